/*
 * Derives its loggers from one shared root, built on the first NewLogger call; debug is read at
 * that moment, so changing it later has no effect.
 */
#include "vyr-agent/internal/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include "vyr-agent/pkg/vyrg2/setting/setting.hpp"
#include "vyrclient/internal/util/log.hpp"

namespace internal {

namespace {

// The root is not deleted, so it remains usable while statics are destroyed.
const base::Logger& root() {
  static const base::Logger* log = [] {
    bool debug = setting::GetApplication().debug;
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stdout_sink_mt>()};
    return new base::Logger(std::make_shared<util::LogFormat>(debug), debug ? base::Level::Debug : base::Level::Info,
                            sinks);
  }();
  return *log;
}

}  // namespace

base::Logger NewLogger(std::string_view origin) { return root().WithField("origin", origin); }

}  // namespace internal
