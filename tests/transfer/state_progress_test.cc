/*
 * Exercises the two copy routines, one for a block in memory and one for a stream, together with
 * the Progress object both report to. The fixture supplies the request, the state writer, an item
 * and the output file. A test that wants a stop writes the cancel file before the copy begins,
 * then compares the result code with the bytes that reached the output. For streams a scripted
 * source also counts the reads, which shows whether the copy stopped where it should. The last two
 * tests cover the error text and the trimming helper and need no fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "platform/text.h"
#include "tests/temp_dir.h"
#include "tests/transfer/one_item_fixture.h"
#include "transfer/state/progress.h"

namespace velmora::transfer {
namespace {

// A stream that plays back scripted reads and counts them.
class ScriptedStream : public platform::ByteStream {
 public:
  // One answer to one Read. The bytes count for any success code, so S_FALSE can end the stream
  // and still deliver data.
  struct Step {
    HRESULT hr;
    std::string bytes;
  };
  explicit ScriptedStream(std::deque<Step> steps) : steps_(std::move(steps)) {}

  // A read beyond the script is a test failure, so a copy that misses the end of the stream is
  // caught instead of looping.
  HRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* read) override {
    ++reads_;
    *read = 0;
    if (steps_.empty()) {
      ADD_FAILURE() << "read after the end of the stream";
      return E_UNEXPECTED;
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    // A step is handed over whole and never split, so it must fit into what one Read asks for. The
    // largest used here is kCopyChunkBytes.
    EXPECT_LE(step.bytes.size(), size);
    std::memcpy(buffer, step.bytes.data(), step.bytes.size());
    // A failing step leaves the count at 0, whatever bytes it carries.
    if (Succeeded(step.hr)) *read = static_cast<std::uint32_t>(step.bytes.size());
    return step.hr;
  }
  int reads() const { return reads_; }

 private:
  std::deque<Step> steps_;
  int reads_ = 0;
};

using ProgressTest = testing::OneItemTest;

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Only the low eight bits are kept, so i * 7 alone would repeat every 256 bytes. The second term
  // adds one per 4096 bytes, which makes neighbouring blocks differ: offset 0 gives 0 and offset
  // 4096 gives 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  return bytes;
}

TEST_F(ProgressTest, WritesEverythingInMebibytePieces) {
  // Three full pieces and a remainder of 17 bytes, so the short last piece is covered too.
  const std::string data = Pattern(3 * kCopyChunkBytes + 17);
  Progress progress(request_, writer_, index_, item_.Id);
  EXPECT_EQ(WriteWithProgress(out_, data.data(), data.size(), progress), S_OK);
  EXPECT_EQ(progress.Done(), data.size());
  EXPECT_EQ(Output(), data);
}

TEST_F(ProgressTest, ZeroLengthWritesNothing) {
  Progress progress(request_, writer_, index_, item_.Id);
  // A null pointer is accepted when the length is 0.
  EXPECT_EQ(WriteWithProgress(out_, nullptr, 0, progress), S_OK);
  EXPECT_EQ(progress.Done(), 0u);
  EXPECT_EQ(Output(), "");
}

TEST_F(ProgressTest, CancelStopsAfterTheFirstMebibyte) {
  const std::string data = Pattern(3 * kCopyChunkBytes);
  dir_.Write("cancel", "item-1\r\n");
  Progress progress(request_, writer_, index_, item_.Id);
  EXPECT_EQ(WriteWithProgress(out_, data.data(), data.size(), progress), kHrCancelled);
  // The cancel file is there from the start, yet one whole piece is written: the check follows
  // each write and does not precede the first.
  EXPECT_EQ(Output(), data.substr(0, kCopyChunkBytes));
}

TEST_F(ProgressTest, CancelOfAnotherItemDoesNotStopTheCopy) {
  const std::string data = Pattern(2 * kCopyChunkBytes);
  dir_.Write("cancel", "item-2\r\n");
  Progress progress(request_, writer_, index_, item_.Id);
  EXPECT_EQ(WriteWithProgress(out_, data.data(), data.size(), progress), S_OK);
  dir_.Write("cancel", "BATCH");
  // Add returns false when the copy should stop. Adding 0 asks that question without counting more
  // bytes.
  EXPECT_FALSE(progress.Add(0));
}

TEST_F(ProgressTest, WriteFailureIsTheSystemError) {
  // This Linux device can be opened, but every write to it fails with ENOSPC, which gives a full
  // disk without filling one.
  platform::File full;
  ASSERT_EQ(platform::CreateOrTruncateFile(u"/dev/full", &full), S_OK);
  const std::string data = Pattern(1000);
  Progress progress(request_, writer_, index_, item_.Id);
  EXPECT_EQ(WriteWithProgress(full, data.data(), data.size(), progress),
            MakeHResult(0x80070070u));  // ERROR_DISK_FULL from ENOSPC
}

TEST_F(ProgressTest, RefreshesTheItemOnceTheWindowHasPassed) {
  Progress progress(request_, writer_, index_, item_.Id);
  // Sleeping 10 ms past the window makes the very next Add refresh the item.
  std::this_thread::sleep_for(std::chrono::milliseconds(Progress::kWindowMs + 10));
  EXPECT_TRUE(progress.Add(1000));
  const ItemState item = writer_.Item(index_);
  EXPECT_EQ(item.Done, 1000u);
  EXPECT_EQ(item.Status, u"Receiving");
  EXPECT_GT(item.Speed, 0u);
  // At least one full window has passed, so 1000 bytes over exactly kWindowMs is the highest speed
  // possible. A longer sleep only lowers it.
  EXPECT_LE(item.Speed, 1000u * 1000u / Progress::kWindowMs);
  EXPECT_EQ(progress.Speed(), item.Speed);
}

TEST_F(ProgressTest, StreamEndingAtOnceGivesAnEmptyFile) {
  ScriptedStream stream({{S_FALSE, ""}});
  Progress progress(request_, writer_, index_, item_.Id);
  EXPECT_EQ(CopyStreamWithProgress(stream, out_, progress), S_OK);
  EXPECT_EQ(stream.reads(), 1);
  EXPECT_EQ(Output(), "");
}

TEST_F(ProgressTest, LastBytesComeWithTheEndOfTheStream) {
  ScriptedStream stream({{S_OK, "abc"}, {S_FALSE, "def"}});
  Progress progress(request_, writer_, index_, item_.Id);
  EXPECT_EQ(CopyStreamWithProgress(stream, out_, progress), S_OK);
  EXPECT_EQ(stream.reads(), 2);
  EXPECT_EQ(Output(), "abcdef");
}

TEST_F(ProgressTest, ReadWithNoBytesEndsTheStream) {
  // S_OK with no bytes counts as the end as well. A third read would run past the script and fail
  // the test.
  ScriptedStream stream({{S_OK, "abc"}, {S_OK, ""}});
  Progress progress(request_, writer_, index_, item_.Id);
  EXPECT_EQ(CopyStreamWithProgress(stream, out_, progress), S_OK);
  EXPECT_EQ(stream.reads(), 2);
  EXPECT_EQ(Output(), "abc");
}

TEST_F(ProgressTest, FailingStreamReturnsItsCode) {
  ScriptedStream stream({{S_OK, "abc"}, {RPC_E_DISCONNECTED, ""}});
  Progress progress(request_, writer_, index_, item_.Id);
  EXPECT_EQ(CopyStreamWithProgress(stream, out_, progress), RPC_E_DISCONNECTED);
  EXPECT_EQ(stream.reads(), 2);
  // What arrived before the failure stays in the output; the copy does not take it back.
  EXPECT_EQ(Output(), "abc");
}

TEST_F(ProgressTest, CancelledStreamStopsReading) {
  const std::string chunk = Pattern(kCopyChunkBytes);
  // Only the first step may be played. Its bytes are written before the cancel is noticed, so the
  // output holds exactly one chunk.
  ScriptedStream stream({{S_OK, chunk}, {S_OK, chunk}, {S_FALSE, "tail"}});
  dir_.Write("cancel", "BATCH");
  Progress progress(request_, writer_, index_, item_.Id);
  EXPECT_EQ(CopyStreamWithProgress(stream, out_, progress), kHrCancelled);
  EXPECT_EQ(stream.reads(), 1);
  EXPECT_EQ(Output(), chunk);
}

TEST(HResultTextTest, CodeAndSystemMessage) {
  EXPECT_EQ(HResultText(kHrCancelled), u"0x800704C7 The operation was canceled by the user.");
  // The system has no message for this code, so the text ends after the digits, without a trailing
  // blank.
  EXPECT_EQ(HResultText(MakeHResult(0x8004ABCDu)), u"0x8004ABCD");
  EXPECT_EQ(HResultText(S_OK).substr(0, 10), u"0x00000000");
  const std::u16string not_found = HResultText(MakeHResult(0x80070002u));
  // Ten characters of code and one blank make 11, so anything longer proves that a message
  // follows. The checks on the last character make sure its line break is gone.
  ASSERT_GT(not_found.size(), 11u);
  EXPECT_EQ(not_found.substr(0, 11), u"0x80070002 ");
  EXPECT_NE(not_found.back(), u'\n');
  EXPECT_NE(not_found.back(), u'\r');
  // A missing folder is what the code most often means, whatever errno said.
  EXPECT_EQ(HResultText(MakeHResult(0x80070003u)),
            u"0x80070003 The system cannot find the path specified.");
}

// Trimming works on both ends only, so the blank inside "a b" stays, and text made up of nothing
// but blanks becomes empty.
TEST(TrimWhitespaceTest, Table) {
  const struct {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"", u""},
      {u"  a b  ", u"a b"},
      {u"\t\r\n\v\fx\f\v\n\r\t", u"x"},
      {u"   ", u""},
      {u"\u3000x\u00A0", u"\u3000x\u00A0"},  // not white space in the C locale
      {u"item-1", u"item-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimWhitespace(c.in), c.out) << platform::ToUtf8(c.in);
}

}  // namespace
}  // namespace velmora::transfer
