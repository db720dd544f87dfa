/*
 * Collects log output in memory for tests: Captured joins a debug-level logger, the Lines format
 * and a StringSink, whose text can be read while other threads log.
 */
#pragma once
// A logger whose lines ("<level> [<key>:<value>] <message>") a test can read.
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "zne-core/internal/base/log.hpp"

namespace ipc::testing {

class Lines : public base::Formatter {
 public:
  std::string Format(const base::Entry& e) const override {
    std::string s(base::levelName(e.level));
    for (const auto& [k, v] : e.fields) s += " [" + k + ":" + v + "]";
    return s + " " + e.message + "\n";
  }
};

class StringSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard g(mutex_);
    return text_;
  }

 protected:
  // base_sink already holds mutex_ here, so locking it again would deadlock; text() takes the same
  // mutex.
  void sink_it_(const spdlog::details::log_msg& msg) override { text_.append(msg.payload.data(), msg.payload.size()); }
  void flush_() override {}

 private:
  std::string text_;
};

struct Captured {
  // Must be declared before log, whose initializer uses it.
  std::shared_ptr<StringSink> sink = std::make_shared<StringSink>();
  base::Logger log{std::make_shared<Lines>(), base::Level::Debug, {sink}};
  std::string text() { return sink->text(); }
};

}  // namespace ipc::testing
