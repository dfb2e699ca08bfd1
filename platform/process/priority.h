// Process priority of the preview-helper.
//
// The helper runs below normal (nice +10) for its whole life. A normal user
// cannot raise a lowered priority again, so the idle priority of cache fills
// is a separate worker thread that is idle (SCHED_IDLE, idle I/O class) from
// its first instruction and runs each task while the caller waits for it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/hresult.h"

namespace velmora::platform {

// nice +10 for the process (every later thread inherits it), at most 19;
// the errno HRESULT of getpriority or setpriority when the kernel refuses.
HRESULT LowerProcessPriority();

// One idle-priority thread that runs tasks one at a time.
class IdleWorker {
 public:
  IdleWorker();
  ~IdleWorker();
  IdleWorker(const IdleWorker&) = delete;
  IdleWorker& operator=(const IdleWorker&) = delete;

  // Runs `task` on the idle thread and returns when it is done. Tasks must
  // not throw.
  void Run(const std::function<void()>& task);

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void()>* task_ = nullptr;
  bool done_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmora::platform
