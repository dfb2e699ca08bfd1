// Running outside code (a document library, a plug-in) where its failure is
// contained: in a child process forked from this one, under limits on wall
// time, CPU time and resident memory, answering through a mapping shared
// with this process. A crash, a hang or an allocation without end in the
// child costs that call an outcome, never this process.
//
// The child is a fork without exec: it starts with this process's memory
// as it is (copy-on-write, so a library this process already set up costs
// nothing to set up again), runs only the given work and ends with _exit,
// so no destructor or exit handler of this process runs a second time.
// Only the forking thread exists in the child: the work must not need a
// lock that another thread of this process might hold at that moment.
//
// A ContainedCall owns its mapping and, while Run lasts, its child; Run
// returns only once the child has ended and been reaped. Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace velmora::platform {

struct ContainmentLimits {
  // CPU time the child may use, and wall time from the fork (for a child
  // that is stuck without using the CPU); it is killed at either.
  std::chrono::milliseconds cpu_time{0};
  std::chrono::milliseconds wall_time{0};
  // Resident memory the child may hold beyond what this process held when
  // it forked; the child is killed beyond it.
  std::uint64_t memory_bytes = 0;
};

enum class ContainedEnd {
  // The work returned; what it wrote is in result().
  Finished,
  // The child ended any other way: a signal, a sanitizer's report, an
  // exception that escaped the work, a call to exit.
  Crashed,
  OutOfTime,
  OutOfMemory,
  // No child could be made (no memory for the mapping, no process slot).
  NotStarted,
};

class ContainedCall {
 public:
  // Maps a shared, zero-filled result area of `result_bytes`.
  explicit ContainedCall(std::size_t result_bytes);
  ~ContainedCall();
  ContainedCall(const ContainedCall&) = delete;
  ContainedCall& operator=(const ContainedCall&) = delete;

  // Runs `work` in a child under `limits`; the work writes its result into
  // the span it is given (the shared area). Blocks until the child ended.
  ContainedEnd Run(const ContainmentLimits& limits,
                   const std::function<void(std::span<std::uint8_t> result)>& work);

  // The area as the child left it; meaningful after Finished.
  std::span<const std::uint8_t> result() const;

 private:
  std::uint8_t* area_ = nullptr;  // a header word, then the result
  std::size_t area_bytes_ = 0;
};

}  // namespace velmora::platform
