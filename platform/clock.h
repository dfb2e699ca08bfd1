// Time sources: a 32-bit millisecond tick for throttling, the local
// wall-clock time for the timestamps the host reads, and a thread's CPU time
// for the budgets of document renderers. All are plain reads of the system
// clocks and thread-safe.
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

// The CPU time the calling thread has used so far (CLOCK_THREAD_CPUTIME_ID):
// the clock of a budget that must not run out while the thread waits for a
// turn on a busy machine.
std::chrono::nanoseconds ThreadCpuTime();

}  // namespace velmora::platform
