#pragma once
// A named, ordered list of steps run with one log line per step.
//
//   util::Jobs jobs;
//   jobs.Steps = {{"enrol", [&] { return enrol(); }},
//                 {"register", [&] { return reg(); }, &needRegister}};
//   jobs.Run(log, true);              // stop at the first failure
//   if (jobs.Err) ...                 // the last failed step's error
//
// Each step logs "tasks[n/total] name:<name>, result:success" or
// "tasks[n/total] name:<name> skip" at info level, or
// "tasks[n/total] name:<name>, result:failed, error:<text>" at error level.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zne-core/internal/base/error.hpp"
#include "zne-core/internal/base/log.hpp"

namespace util {

using JobsFunc = std::function<base::Status()>;

struct Job {
  std::string Name;
  JobsFunc Func;
  // When set and false at the moment the step is reached, the step is
  // skipped. Read then, so an earlier step can change it.
  const bool* Condition = nullptr;
};

struct Jobs {
  std::string Name;
  std::vector<Job> Steps;
  // The error of the last step that failed in the latest run.
  std::optional<base::Error> Err;

  void Run(const base::Logger& log, bool stop);
};

}  // namespace util
