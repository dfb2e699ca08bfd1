/*
 * Reads the system clocks through POSIX calls and converts the results to a tick, a digit string,
 * a FILETIME or a chrono duration. CurrentFileTime passes its reading through FileTimeFromUnix, so
 * both share one epoch shift.
 */
#include <time.h>

#include <cstdio>

#include "platform/clock.h"

namespace velmora::platform {

std::uint32_t TickCount() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::u16string LocalTimestamp() {
  const time_t now = ::time(nullptr);
  struct tm local;
  // If the local conversion fails, the timestamp falls back to UTC.
  if (::localtime_r(&now, &local) == nullptr) ::gmtime_r(&now, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u",
                static_cast<unsigned>(local.tm_year + 1900),
                static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday),
                static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                static_cast<unsigned>(local.tm_sec));
  // The text is plain ASCII digits, so widening each char gives valid UTF-16.
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

std::uint64_t FileTimeFromUnix(std::int64_t seconds, std::uint32_t nanoseconds) {
  constexpr std::int64_t kEpochDifference = 11644473600;  // 1601-01-01 to 1970-01-01
  // This check keeps the sum below from being negative before its cast to unsigned. Second 0 with
  // 250 ns becomes 116444736000000000 + 2, the odd 50 ns being dropped.
  if (seconds < -kEpochDifference) return 0;
  return static_cast<std::uint64_t>(seconds + kEpochDifference) * 10000000u + nanoseconds / 100u;
}

std::uint64_t CurrentFileTime() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return FileTimeFromUnix(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
}

std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace velmora::platform
