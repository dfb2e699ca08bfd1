/*
 * Checks how RowsForDrop turns a helper's state file and exit code into the words, numbers and
 * flags of a drop's row. Batch and Item write the sections as plain text, and State encodes that
 * text and runs it through the real parser, so the tests depend on the file's format as well as on
 * the wording. An exit code that is not set stands for a helper that is still running. The first
 * test covers the row's header, the second the rows of its items.
 */
#include "shelf/drop_rows.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace velmora::shelf {
namespace {

// The state file as the helper writes it; no text: no file yet.
host::StateFile State(const std::string& text) {
  if (text.empty()) return {};
  std::string crlf;
  for (char c : text) {
    // Callers write bare "\n"; text that already had "\r\n" would end up with two carriage
    // returns.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return host::ParseStateFile("\xFF\xFE" + platform::ToUtf16LeBytes(platform::FromUtf8(crlf)));
}

// ItemCount is written as given and not taken from the items, so callers keep it in step with the
// Item sections they append.
std::string Batch(const std::string& status, int items) {
  return "[Batch]\nProtocol=2\nHelperVersion=0.9.0\nBatchId=b\nStatus=" + status +
         "\nError=\nStarted=\nFinished=\nItemCount=" + std::to_string(items) + "\n";
}

// The section number and the id are fixed, so a state can hold only one of these. A total of -1
// stands for a size that is not known.
std::string Item(const std::string& name, const std::string& status, long long done,
                 long long total, long long speed, const std::string& error = "",
                 const std::string& code = "", const std::string& final_path = "",
                 const std::string& source = "本地临时文件") {
  return "\n[Item:001]\nId=item-1\nName=" + name + "\nSource=" + source + "\nStatus=" + status +
         "\nDone=" + std::to_string(done) + "\nTotal=" + std::to_string(total) +
         "\nSpeed=" + std::to_string(speed) + "\nError=" + error + "\nErrorCode=" + code +
         "\nFinalPath=" + final_path +
         "\nCreated=\nStarted=\nFinished=\nRetryable=0\nResumable=0\n";
}

TEST(DropRowsTest, DropHeaderSaysWhatTheDropWaitsFor) {
  struct Case {
    const char* what;
    std::string state;
    std::optional<int> exit_code;
    std::string status, english;
    bool cancellable;
  };
  // The first and last cases have the same empty state; the exit code alone turns "starting" into
  // a helper that died, and ends the chance to cancel.
  const Case cases[] = {
      {"before the helper wrote anything", "", std::nullopt, "Starting", "starting", true},
      {"in the queue", Batch("Queued", 0), std::nullopt, "Queued", "waiting for a transfer slot",
       true},
      {"receiving", Batch("Preparing", 1) + Item("a", "Receiving", 5, 10, 100), std::nullopt,
       "Preparing", "preparing", true},
      {"done", Batch("Completed", 1) + Item("a", "Completed", 10, 10, 0, "", "", "/in/a"), 0,
       "Completed", "1 of 1 saved", false},
      {"failed", Batch("Failed", 1) + Item("a", "Failed", 0, 10, 0, "x", "HDropCopyFailed"), 4,
       "Failed", "0 of 1 saved, 1 failed", false},
      {"helper died without a report", "", 139, "Starting",
       "the helper ended without a report (exit code 139)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DropRow row = RowsForDrop("t", State(c.state), c.exit_code);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.english, c.english);
    EXPECT_EQ(row.cancellable, c.cancellable);
  }
}

TEST(DropRowsTest, ItemRowsShowTheHelpersWordsAndEnglish) {
  // 1,500,000 of 3,000,000 bytes is the fraction 0.5. Units are decimal: 1,500,000 reads as 1.5
  // MB, where units of 1024 would give 1.4.
  DropRow row = RowsForDrop(
      "t", State(Batch("Preparing", 1) + Item("big.bin", "Receiving", 1500000, 3000000, 850000)),
      std::nullopt);
  ASSERT_EQ(row.items.size(), 1u);
  ItemRow item = row.items[0];
  EXPECT_EQ(item.id, "item-1");
  EXPECT_DOUBLE_EQ(item.fraction, 0.5);
  EXPECT_EQ(item.bytes_text, "1.5 MB of 3.0 MB");
  EXPECT_EQ(item.speed_text, "850 KB/s");
  EXPECT_EQ(item.helper_text, "本地临时文件");
  EXPECT_EQ(item.english, "receiving, copied from the source's file");
  EXPECT_TRUE(item.cancellable);
  EXPECT_FALSE(item.saved);

  // With no known total the fraction is -1, not 0. The English line carries over the 0x80070002
  // from the error text.
  row = RowsForDrop(
      "t",
      State(Batch("Failed", 1) + Item("a.txt", "Failed", 0, -1, 0,
                                      "来源临时文件已不可用：0x80070002 No such file or directory",
                                      "SourceUnavailable")),
      4);
  item = row.items[0];
  EXPECT_EQ(item.helper_text, "来源临时文件已不可用：0x80070002 No such file or directory");
  EXPECT_EQ(item.english, "the source's file is gone or cannot be opened (0x80070002)");
  EXPECT_DOUBLE_EQ(item.fraction, -1);
  EXPECT_FALSE(item.cancellable);

  // Once saved, the fraction is 1 even though the total was never known.
  row = RowsForDrop("t",
                    State(Batch("Completed", 1) + Item("拖入图片_1.png", "Completed", 70, -1, 0, "",
                                                       "", "/in/拖入图片_1.png", "PNG 图片数据")),
                    0);
  item = row.items[0];
  EXPECT_TRUE(item.saved);
  EXPECT_DOUBLE_EQ(item.fraction, 1);
  EXPECT_EQ(item.english, "saved, PNG picture data");
  EXPECT_EQ(item.speed_text, "");
}

}  // namespace
}  // namespace velmora::shelf
