#pragma once
// Small helpers shared by the stand-in programs that report on stdout.
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zne-core/internal/base/fileio.hpp"

namespace simconsole {

// Prints one line and flushes it at once (a test reads it while we run);
// safe from any thread.
inline void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Blocks SIGINT and SIGTERM in this thread and every thread started after
// it; the caller takes them with sigwait on the returned set.
inline sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// The JSON object a runner's record file holds; none, with the reason on
// standard error, when the file cannot be read or holds no object.
inline std::optional<nlohmann::json> readRecord(const char* path) {
  auto text = base::readFile(path);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    return std::nullopt;
  }
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) {
    std::fprintf(stderr, "%s: not a JSON object\n", path);
    return std::nullopt;
  }
  return j;
}

}  // namespace simconsole
