// Time sources of the transfer-helper: a 32-bit millisecond tick for
// throttling and the local wall-clock time for the timestamps the host reads.
// Both are plain reads of the system clocks and thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::platform {

// Milliseconds since an arbitrary start (CLOCK_MONOTONIC), truncated to 32
// bits, so it wraps about every 49.7 days. Callers compare two ticks only by
// unsigned subtraction, which the wrap does not disturb.
std::uint32_t TickCount();

// The current local time as 14 digits "YYYYMMDDhhmmss", zero-padded.
std::u16string LocalTimestamp();

}  // namespace velmora::platform
