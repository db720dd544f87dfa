#include "vyrclient/internal/queue/queue.hpp"
#include "vyrclient/internal/queue/dropqueue.hpp"

// The queue is a template; this unit checks that the header stands alone.
namespace queue {
template class Queue<int>;
template class DropQueue<int>;
}
