#pragma once
// Runs every task at once on a thread of its own: an idle thread left by an
// earlier task when there is one, else a new thread. Nothing waits behind
// another task, as with a new thread per task, but threads are made only when
// all are busy (making a thread costs far more than handing over a task).
// Idle threads end after a while without work.
#include <functional>

namespace taglib {

// Starts `task`; false when no thread could be had (the task is dropped).
bool runTask(std::function<void()> task);

}  // namespace taglib
