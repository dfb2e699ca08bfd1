#include <malloc.h>

#include "platform/process/heap.h"

namespace velmora::platform {

void UseOneHeapForAllThreads() {
  // A hint: a C library without the setting keeps its arenas.
  ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace velmora::platform
