// Time sources: a 32-bit millisecond tick for throttling, the local
// wall-clock time for the timestamps the host reads, the system time as a
// FILETIME for comparing with file times (platform/files.h), and a thread's
// CPU time for the budgets of document renderers. All are plain reads of the
// system clocks or pure conversions, and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::platform {

// Milliseconds since an arbitrary start (CLOCK_MONOTONIC), truncated to 32
// bits, so it wraps about every 49.7 days. Callers compare two ticks only by
// unsigned subtraction, which the wrap does not disturb.
std::uint32_t TickCount();

// The current local time as 14 digits "YYYYMMDDhhmmss", zero-padded.
std::u16string LocalTimestamp();

// FILETIME: 100 ns units since 1601-01-01 UTC, the unit of every file time
// the helpers compare or report. Unix time before 1601 becomes 0.
std::uint64_t FileTimeFromUnix(std::int64_t seconds, std::uint32_t nanoseconds);

// The current system time (CLOCK_REALTIME) as a FILETIME.
std::uint64_t CurrentFileTime();

// The CPU time the calling thread has used so far (CLOCK_THREAD_CPUTIME_ID):
// the clock of a budget that must not run out while the thread waits for a
// turn on a busy machine.
std::chrono::nanoseconds ThreadCpuTime();

}  // namespace velmora::platform
