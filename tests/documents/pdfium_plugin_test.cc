// The pdfium plug-in's block reads, which hold the library to its budget
// of bytes and of CPU time. Loading and drawing through real plug-ins is
// tested with the renderer (tests/preview/pdf_test.cc).
#include "documents/pdfium_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/preview/preview_test_support.h"

namespace velmora::documents {
namespace {

// 64 MiB in bytes. The cases below sit just under, at and over this number.
constexpr std::uint64_t kBudget = 67'108'864;
// The largest value the type can hold, so the CPU clock cannot reach it and only the byte budget
// is at work.
constexpr std::chrono::nanoseconds kNoDeadline = std::chrono::nanoseconds::max();

class PdfiumPluginTest : public preview::testing::TempFolderTest {};

TEST_F(PdfiumPluginTest, ReadBlockKeepsToTheBudget) {
  const auto path = Write("ten.bin", "0123456789");
  platform::File file;
  std::uint64_t size = 0;
  ASSERT_EQ(platform::OpenFileForReading(platform::FromUtf8(path.string()), &file, &size), S_OK);
  unsigned char buffer[16] = {};
  struct Case {
    const char* name;
    std::uint64_t total_before;
    unsigned long position, size;
    bool with_buffer;
    int result;
    bool over_budget;
    std::uint64_t total_after;
  };
  // Only a successful read adds to the total: 3 + 5 = 8 for the inner block. Running past the end
  // of the file fails without touching `over_budget`, while an empty request or a missing buffer
  // sets it. The budget itself may be reached but not passed: 67,108,859 + 5 fits exactly,
  // 67,108,860 + 10 does not.
  const Case cases[] = {
      {"whole file", 0, 0, 10, true, 1, false, 10},
      {"inner block", 3, 4, 5, true, 1, false, 8},
      {"past the end", 0, 6, 5, true, 0, false, 0},
      {"empty request", 0, 0, 0, true, 0, true, 0},
      {"no buffer", 0, 0, 4, false, 0, true, 0},
      {"one request over 64 MiB", 0, 0, 67'108'865, true, 0, true, 0},
      {"budget used up exactly", 67'108'859, 0, 5, true, 1, false, 67'108'864},
      {"budget exceeded", 67'108'860, 0, 10, true, 0, true, 67'108'860},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context for each case, since a refused read leaves `over_budget` set in it.
    PdfiumReadContext context{&file, c.total_before, false, kNoDeadline, kBudget};
    EXPECT_EQ(ReadBlock(&context, c.position, c.with_buffer ? buffer : nullptr, c.size), c.result);
    EXPECT_EQ(context.over_budget, c.over_budget);
    EXPECT_EQ(context.total, c.total_after);
  }
  EXPECT_EQ(ReadBlock(nullptr, 0, buffer, 1), 0);

  // The deadline is the CPU time already spent, so it has passed when the read starts. Four bytes
  // fit both file and budget, which leaves the deadline as the only reason to refuse.
  PdfiumReadContext late{&file, 0, false, platform::ThreadCpuTime(), kBudget};
  EXPECT_EQ(ReadBlock(&late, 0, buffer, 4), 0);
  EXPECT_TRUE(late.over_budget);
}

}  // namespace
}  // namespace velmora::documents
