/*
 * Checks the clock and GUID helpers against fixed values, or against the system clock read around
 * or just before the call. File times count 100-nanosecond steps from 1601, stamps are local time
 * as text, and ticks are 32-bit milliseconds that wrap.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/text.h"

namespace velmora::platform {
namespace {

TEST(ClockTest, FileTimeFromUnixEpochAndBefore1601) {
  EXPECT_EQ(FileTimeFromUnix(0, 0), 116444736000000000u);
  // One second is 10,000,000 units and 500 ns is 5, so 10,000,005 is added to the epoch value.
  EXPECT_EQ(FileTimeFromUnix(1, 500), 116444736010000005u);
  // This is one second before 1601; the unsigned result stops at 0 rather than wrapping.
  EXPECT_EQ(FileTimeFromUnix(-11644473601, 0), 0u);
  const std::uint64_t before = FileTimeFromUnix(::time(nullptr), 0);
  const std::uint64_t now = CurrentFileTime();
  const std::uint64_t after = FileTimeFromUnix(::time(nullptr) + 1, 0);
  EXPECT_GE(now, before);
  EXPECT_LT(now, after);
}

TEST(ClockTest, LocalTimestampIsFourteenDigitsOfLocalTime) {
  // Pin the zone so the check does not depend on the machine.
  const char* old_tz = std::getenv("TZ");
  // Copied because the setenv below may overwrite the text getenv points to.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const time_t before = ::time(nullptr);
  const std::u16string stamp = LocalTimestamp();
  const time_t after = ::time(nullptr);
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  ASSERT_EQ(stamp.size(), 14u);
  for (char16_t c : stamp) ASSERT_TRUE(c >= u'0' && c <= u'9') << ToUtf8(stamp);
  std::set<std::u16string> allowed;
  // The second may turn over during the call, so every second from before to after is allowed.
  for (time_t t = before; t <= after; ++t) {
    struct tm utc;
    ::gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    allowed.insert(FromUtf8(text));
  }
  EXPECT_TRUE(allowed.count(stamp)) << ToUtf8(stamp);
}

TEST(ClockTest, TickCountIsMonotonicMilliseconds) {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint32_t expected = static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(now.tv_sec) * 1000u + now.tv_nsec / 1000000u);
  const std::uint32_t tick = TickCount();
  // Unsigned subtraction stays right across the 32-bit wrap: from 4294967290 to 4 is 10.
  EXPECT_LT(static_cast<std::uint32_t>(tick - expected), 1000u);
}

TEST(RandomTest, GuidTextIsRegistryFormInByteOrder) {
  const Guid guid = {0x6F, 0x96, 0x19, 0xFF, 0x8B, 0x86, 0xD0, 0x11,
                     0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF};
  EXPECT_EQ(GuidText(guid), u"6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

TEST(RandomTest, NewGuidIsVersionFourAndFresh) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 64; ++i) {
    Guid guid;
    ASSERT_EQ(NewGuid(&guid), S_OK);
    EXPECT_EQ(guid[6] >> 4, 4);
    // The top two bits must be binary 10, the RFC 4122 variant.
    EXPECT_EQ(guid[8] >> 6, 2);
    seen.insert(GuidText(guid));
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace velmora::platform
