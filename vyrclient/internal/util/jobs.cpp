/*
 * Runs the steps in order on the calling thread; a step that fails sets Err, a later failure
 * replaces it, and a later success leaves it.
 */
#include "vyrclient/internal/util/jobs.hpp"

namespace util {

void Jobs::Run(const base::Logger& log, bool stop) {
  // A destructor writes the closing line, so it also comes on the early return and when an
  // exception from a step unwinds the call.
  struct Done {
    const base::Logger& log;
    const std::string& name;
    ~Done() {
      if (!name.empty()) log.Infof("Job:%s done", name);
    }
  } done{log, Name};
  if (!Name.empty()) log.Infof("Job:%s doing", Name);

  Err.reset();
  const std::size_t total = Steps.size();
  for (std::size_t i = 0; i < total; ++i) {
    const Job& step = Steps[i];
    const std::size_t n = i + 1;
    if (step.Condition != nullptr && !*step.Condition) {
      log.Infof("tasks[%d/%d] name:%s skip", n, total, step.Name);
      continue;
    }
    // An empty Func counts as a failed step instead of throwing bad_function_call.
    base::Status r = step.Func ? step.Func() : base::fail("step has no action");
    if (r) {
      log.Infof("tasks[%d/%d] name:%s, result:success", n, total, step.Name);
      continue;
    }
    Err = r.error();
    log.Errorf("tasks[%d/%d] name:%s, result:failed, error:%s", n, total, step.Name, r.error());
    if (stop) return;
  }
}

}  // namespace util
