#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/process/priority.h"

namespace velmora::platform {
namespace {

// From linux/ioprio.h, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

// Both settings apply to the calling thread only (a Linux thread is a task
// with its own scheduling policy and I/O priority). Failures leave the thread
// at nice +10, which is still below normal.
void MakeCallingThreadIdle() {
  sched_param param{};
  param.sched_priority = 0;
  ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
  ::syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(::syscall(SYS_gettid)),
            kIoprioClassIdle << kIoprioClassShift);
}

}  // namespace

HRESULT LowerProcessPriority() {
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, 0);
  if (now == -1 && errno != 0) return HResultFromErrno(errno);
  if (::setpriority(PRIO_PROCESS, 0, now + 10 > 19 ? 19 : now + 10) != 0) {
    return HResultFromErrno(errno);
  }
  return S_OK;
}

IdleWorker::IdleWorker() : thread_([this] { Loop(); }) {}

IdleWorker::~IdleWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void IdleWorker::Run(const std::function<void()>& task) {
  std::unique_lock lock(mutex_);
  task_ = &task;
  done_ = false;
  wake_.notify_all();
  wake_.wait(lock, [this] { return done_; });
  task_ = nullptr;
}

void IdleWorker::Loop() {
  MakeCallingThreadIdle();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || (task_ != nullptr && !done_); });
    if (stop_) return;
    const std::function<void()>* task = task_;
    lock.unlock();
    (*task)();
    lock.lock();
    done_ = true;
    wake_.notify_all();
  }
}

}  // namespace velmora::platform
