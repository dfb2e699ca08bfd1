#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/files.h"
#include "platform/process/contained_call.h"

namespace velmora::platform {
namespace {

// The area starts with the child's word on how the work ended, set only
// after the work returned; a child that dies leaves it as it was (zero).
// The header is a cache line, so the result that follows stays aligned.
constexpr std::size_t kHeaderBytes = 64;
constexpr std::uint32_t kWorkReturned = 1;
constexpr std::uint32_t kWorkOutOfMemory = 2;
// How often the parent looks at the child's resident memory. An allocation
// without end grows by a few gigabytes a second at most, so the child
// passes its limit by tens of megabytes before it is killed.
constexpr std::chrono::milliseconds kMemoryLook{5};

// Resident bytes of a process from its statm ("self" for this one); 0 when
// it cannot be read.
std::uint64_t ResidentBytes(const char* process) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/statm", process);
  std::FILE* statm = std::fopen(path, "re");
  if (statm == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void StoreWord(std::uint8_t* area, std::uint32_t value) {
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(area), value, __ATOMIC_SEQ_CST);
}

std::uint32_t LoadWord(const std::uint8_t* area) {
  return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(area), __ATOMIC_SEQ_CST);
}

[[noreturn]] void RunChild(pid_t parent, const ContainmentLimits& limits, std::uint8_t* area,
                           std::size_t result_bytes,
                           const std::function<void(std::span<std::uint8_t>)>& work) {
  // Never outlive the service: a child of a helper that was killed goes
  // with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  const rlimit core{0, 0};
  ::setrlimit(RLIMIT_CORE, &core);
  // The parent's clock is the limit; this one stops a child the parent can
  // no longer watch.
  const rlim_t cpu_seconds = static_cast<rlim_t>(
      std::chrono::duration_cast<std::chrono::seconds>(limits.cpu_time).count() + 1);
  const rlimit cpu{cpu_seconds, cpu_seconds};
  ::setrlimit(RLIMIT_CPU, &cpu);
  try {
    work(std::span<std::uint8_t>(area + kHeaderBytes, result_bytes));
    StoreWord(area, kWorkReturned);
  } catch (const std::bad_alloc&) {
    StoreWord(area, kWorkOutOfMemory);
  } catch (...) {
  }
  // No destructor or exit handler of the parent's runs in the child.
  ::_exit(0);
}

// The CPU time a child has used so far; zero when it cannot be read.
std::chrono::nanoseconds CpuTimeOf(clockid_t clock, bool have_clock) {
  timespec used{};
  if (!have_clock || ::clock_gettime(clock, &used) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// Reaps the child if it has ended; never blocks.
bool Reaped(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done == 0) return false;
    if (errno != EINTR) return true;  // not ours to wait for any more
  }
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ContainedCall::ContainedCall(std::size_t result_bytes) {
  const std::size_t bytes = kHeaderBytes + result_bytes;
  void* area = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return;
  area_ = static_cast<std::uint8_t*>(area);
  area_bytes_ = bytes;
}

ContainedCall::~ContainedCall() {
  if (area_ != nullptr) ::munmap(area_, area_bytes_);
}

std::span<const std::uint8_t> ContainedCall::result() const {
  if (area_ == nullptr) return {};
  return std::span<const std::uint8_t>(area_ + kHeaderBytes, area_bytes_ - kHeaderBytes);
}

ContainedEnd ContainedCall::Run(const ContainmentLimits& limits,
                                const std::function<void(std::span<std::uint8_t>)>& work) {
  if (area_ == nullptr) return ContainedEnd::NotStarted;
  StoreWord(area_, 0);
  const std::uint64_t memory_limit = ResidentBytes("self") + limits.memory_bytes;
  const auto deadline = std::chrono::steady_clock::now() + limits.wall_time;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return ContainedEnd::NotStarted;
  if (pid == 0) RunChild(parent, limits, area_, area_bytes_ - kHeaderBytes, work);

  // Readable once the child has ended, so a quick child is seen at once.
  File ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  char process[32];
  std::snprintf(process, sizeof process, "%d", static_cast<int>(pid));
  clockid_t cpu_clock{};
  const bool have_clock = ::clock_getcpuclockid(pid, &cpu_clock) == 0;
  for (;;) {
    if (Reaped(pid)) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || CpuTimeOf(cpu_clock, have_clock) >= limits.cpu_time) {
      KillAndReap(pid);
      return ContainedEnd::OutOfTime;
    }
    if (ResidentBytes(process) > memory_limit) {
      KillAndReap(pid);
      return ContainedEnd::OutOfMemory;
    }
    const auto wait = std::min<std::chrono::steady_clock::duration>(kMemoryLook, deadline - now);
    const int wait_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (ended.Descriptor() >= 0) {
      pollfd event{ended.Descriptor(), POLLIN, 0};
      ::poll(&event, 1, wait_ms);
    } else {
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    }
  }
  switch (LoadWord(area_)) {
    case kWorkReturned:
      return ContainedEnd::Finished;
    case kWorkOutOfMemory:
      return ContainedEnd::OutOfMemory;
    default:
      return ContainedEnd::Crashed;
  }
}

}  // namespace velmora::platform
