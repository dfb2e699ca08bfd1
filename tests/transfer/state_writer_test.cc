/*
 * Checks the state file through which a batch reports its progress, and the cancel file that can
 * stop it. A StateWriter is built on a request and changed through batch and item calls; the
 * outcome is then read from the writer itself and from the UTF-16 file on disk. Item changes are
 * held back for a time window, so tests can supply a tick counter that they move themselves
 * instead of the system clock. Batch status changes, Flush and the end of the writer put pending
 * changes on disk. IsCancelled reads the cancel file named in the same request.
 */
#include "transfer/state/state_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "platform/text.h"
#include "tests/platform/fifo_guard.h"
#include "tests/temp_dir.h"

namespace velmora::transfer {
namespace {

using velmora::testing::ReadBytes;
using velmora::testing::TempDir;

// The state file decoded; "" when it is missing or has no byte-order mark.
std::u16string ReadState(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  // The size is checked first so that a missing, empty or one-byte file gives an empty text. The
  // mark is then cut off, or it would become the first character of the decoded text.
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return {};
  return platform::FromUtf16LeBytes(std::string_view(bytes).substr(2));
}

class StateWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    request_.BatchId = u"b-1";
    request_.StatePath = dir_.File16("state.ini");
    request_.CancelPath = dir_.File16("cancel");
  }
  std::u16string State() const { return ReadState(dir_.File("state.ini")); }

  TempDir dir_;
  // The writer refers to this object and does not work on a copy: a test below changes StatePath
  // after construction and the writer follows. It must therefore outlive the writer, which holds
  // here because each writer is a local of its test.
  Request request_;
  // Milliseconds. The value stands still unless a test moves it, so with Ticks() a write appears
  // to take no time.
  std::uint32_t tick_ = 100000;
  StateWriter::TickSource Ticks() {
    return [this] { return tick_; };
  }
};

TEST_F(StateWriterTest, EmptyBatchByteForByte) {
  StateWriter writer(request_, Ticks());
  // In the file each CR and each LF becomes one blank, so the CR LF in the middle turns into two
  // blanks and the final LF into one. A raw line break would split the value over two lines of the
  // file.
  writer.SetBatchStatus(u"Queued", u"第一行\r\n第二行\n");
  const std::string bytes = ReadBytes(dir_.File("state.ini"));
  const std::u16string expected =
      u"[Batch]\r\n"
      u"Protocol=2\r\n"
      u"HelperVersion=0.9.0\r\n"
      u"BatchId=b-1\r\n"
      u"Status=Queued\r\n"
      u"Error=第一行  第二行 \r\n"
      u"Started=\r\n"
      u"Finished=\r\n"
      u"ItemCount=0\r\n";
  EXPECT_EQ(bytes, "\xFF\xFE" + platform::ToUtf16LeBytes(expected));
  // Spelled out once without the text helpers: BOM, "[", CR LF at the end.
  ASSERT_GT(bytes.size(), 6u);
  // The length is given because the literal holds a zero byte: "[" is stored as 5B 00, low byte
  // first.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE[\0", 4));
  EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string("\r\0\n\0", 4));
  EXPECT_EQ(::access(dir_.File("state.ini.writing").c_str(), F_OK), -1);
  // The stored error keeps its line breaks.
  EXPECT_EQ(writer.BatchError(), u"第一行\r\n第二行\n");
}

TEST_F(StateWriterTest, ItemsByteForByte) {
  StateWriter writer(request_, Ticks());
  writer.SetBatchStatus(u"Queued", u"");
  ItemState first;
  first.Id = u"item-6F9619FF-8B86-D011-B42D-00C04FC964FF";
  first.Name = u"report\r\n.pdf";
  first.Source = u"虚拟\n文件";
  first.Status = u"Receiving";
  first.Error = u"写入失败：\r\n0x80070070 disk full";
  first.ErrorCode = u"VirtualWriteFailed";
  first.FinalPath = u"/in/report.pdf";
  // Times that are already set are kept as given. The second item is Queued and so gets no
  // Started, which leaves no current time in the expected text.
  first.Created = u"20250314093006";
  first.Started = u"20250314093007";
  first.Done = 48213;
  first.Speed = 24106500;
  writer.AddItem(first);
  ItemState second;
  second.Id = u"item-2";
  second.Status = u"Queued";
  second.Created = u"20250314093008";
  // Larger than 32 bits can hold, so a narrower total would show up in the file.
  second.Total = 9000000000;
  second.Retryable = true;
  writer.AddItem(second);
  // The tick does not move in this test, so the window cannot end by itself; Flush writes whatever
  // is still pending.
  writer.Flush();

  const std::u16string expected =
      u"[Batch]\r\nProtocol=2\r\nHelperVersion=0.9.0\r\nBatchId=b-1\r\nStatus=Queued\r\n"
      u"Error=\r\nStarted=\r\nFinished=\r\nItemCount=2\r\n"
      u"\r\n"
      u"[Item:001]\r\n"
      u"Id=item-6F9619FF-8B86-D011-B42D-00C04FC964FF\r\n"
      u"Name=report  .pdf\r\n"
      u"Source=虚拟 文件\r\n"
      u"Status=Receiving\r\n"
      u"Done=48213\r\n"
      u"Total=-1\r\n"
      u"Speed=24106500\r\n"
      u"Error=写入失败：  0x80070070 disk full\r\n"
      u"ErrorCode=VirtualWriteFailed\r\n"
      u"FinalPath=/in/report.pdf\r\n"
      u"Created=20250314093006\r\n"
      u"Started=20250314093007\r\n"
      u"Finished=\r\n"
      u"Retryable=0\r\n"
      u"Resumable=0\r\n"
      u"\r\n"
      u"[Item:002]\r\n"
      u"Id=item-2\r\nName=\r\nSource=\r\nStatus=Queued\r\nDone=0\r\nTotal=9000000000\r\n"
      u"Speed=0\r\nError=\r\nErrorCode=\r\nFinalPath=\r\nCreated=20250314093008\r\n"
      u"Started=\r\nFinished=\r\nRetryable=1\r\nResumable=0\r\n";
  EXPECT_EQ(ReadBytes(dir_.File("state.ini")), "\xFF\xFE" + platform::ToUtf16LeBytes(expected));
}

TEST_F(StateWriterTest, SectionNamesPastNineHundredNinetyNine) {
  // Items are added with no state path, so only the last add writes a file.
  StateWriter writer(request_, Ticks());
  const std::u16string state_path = request_.StatePath;
  request_.StatePath.clear();
  // Without a path these adds only fill memory, which spares the test 999 rewrites of a growing
  // file.
  for (int i = 0; i < 999; ++i) writer.AddItem(ItemState{});
  request_.StatePath = state_path;
  writer.AddItem(ItemState{});
  writer.Flush();
  const std::u16string text = State();
  EXPECT_NE(text.find(u"ItemCount=1000\r\n"), std::u16string::npos);
  // The search spans the blank line before the section and the first key after it, so it also
  // checks the layout. Numbers are padded to three digits, and 1000 simply takes four.
  EXPECT_NE(text.find(u"\r\n\r\n[Item:001]\r\nId="), std::u16string::npos);
  EXPECT_NE(text.find(u"\r\n\r\n[Item:010]\r\nId="), std::u16string::npos);
  EXPECT_NE(text.find(u"\r\n\r\n[Item:999]\r\nId="), std::u16string::npos);
  EXPECT_NE(text.find(u"\r\n\r\n[Item:1000]\r\nId="), std::u16string::npos);
  EXPECT_EQ(text.find(u"[Item:0010]"), std::u16string::npos);
  EXPECT_EQ(text.find(u"[Item:1001]"), std::u16string::npos);
}

TEST_F(StateWriterTest, ItemChangesAreCoalescedWithinTheWindowInUnsignedTicks) {
  StateWriter writer(request_, Ticks());
  const std::size_t index = writer.AddItem(ItemState{});  // the first write, at tick 100000
  // The tests below pass force both ways, because neither value gets a change past the window: at
  // 124 ms the forced one still waits.
  const auto set_done = [&](std::uint64_t done, bool force) {
    writer.UpdateItem(
        index, [done](ItemState& item) { item.Done = done; }, force);
  };
  const auto on_disk = [&](std::uint64_t done) {
    // The line breaks on both sides keep a search for 3 from matching a value such as 30.
    const std::u16string line = u"\r\nDone=" + platform::FromUtf8(std::to_string(done)) + u"\r\n";
    return State().find(line) != std::u16string::npos;
  };
  ASSERT_TRUE(on_disk(0));

  // Progress and changes of state alike wait for the end of the window.
  tick_ += 50;
  set_done(1, false);
  EXPECT_TRUE(on_disk(0));
  tick_ += 74;  // 124 ms after the last write
  set_done(2, true);
  EXPECT_TRUE(on_disk(0));
  tick_ += 1;  // 125 ms
  // Only the latest value is written. The values 1 and 2 were replaced in memory and never reached
  // the file.
  set_done(3, false);
  EXPECT_TRUE(on_disk(3));

  // A batch status goes out at once and takes the pending item along.
  set_done(4, true);
  EXPECT_TRUE(on_disk(3));
  writer.SetBatchStatus(kStatusPreparing, u"");
  EXPECT_TRUE(on_disk(4));

  // Across the wrap of the 32-bit tick.
  tick_ = 0xFFFFFFF0u;
  // The tick jumps far past the window, so this is written at once and starts a new window at
  // 0xFFFFFFF0. From there 16 ticks lead to zero, so 0x10 is 16 + 16 = 32 later and 0x6D is 16 +
  // 109 = 125 later. Only an unsigned 32-bit difference gives these values; comparing the ticks
  // directly would see the clock run backwards.
  set_done(5, true);
  EXPECT_TRUE(on_disk(5));
  tick_ = 0x10;  // 32 ms later
  set_done(6, true);
  EXPECT_TRUE(on_disk(5));
  tick_ = 0x6D;  // 125 ms later
  set_done(7, false);
  EXPECT_TRUE(on_disk(7));
}

TEST_F(StateWriterTest, AnItemsLastChangeIsWrittenWhenTheWriterEnds) {
  {
    StateWriter writer(request_, Ticks());
    const std::size_t index = writer.AddItem(ItemState{});
    writer.UpdateItem(
        index, [](ItemState& item) { item.Status = kStatusCompleted; }, true);
    // The tick has not moved, so the file still shows the default status from the add. "Done"
    // follows Status only in an item section, which keeps the batch's own Status line from
    // matching.
    EXPECT_NE(State().find(u"\r\nStatus=Preparing\r\nDone"), std::u16string::npos);
  }
  EXPECT_NE(State().find(u"\r\nStatus=Completed\r\nDone"), std::u16string::npos);
}

TEST_F(StateWriterTest, TheWindowGrowsWithTheCostOfAWrite) {
  // Every read of the clock moves it on by 100 ms, so each write appears to
  // cost 100 ms and the next may come only 400 ms after it began.
  StateWriter writer(request_, [this] { return tick_ += 100; });
  const std::size_t index = writer.AddItem(ItemState{});
  const auto set_done = [&](std::uint64_t done) {
    writer.UpdateItem(
        index, [done](ItemState& item) { item.Done = done; }, false);
  };
  const auto on_disk = [&](std::uint64_t done) {
    const std::u16string line = u"\r\nDone=" + platform::FromUtf8(std::to_string(done)) + u"\r\n";
    return State().find(line) != std::u16string::npos;
  };
  // The write read the clock at its start and at its end, 100 ms apart, and each update reads it
  // once more. This update therefore sees 200 ms, which is already past the basic 125 ms; only the
  // longer window of four times the cost holds it back.
  set_done(1);  // 200 ms after the write began
  EXPECT_TRUE(on_disk(0));
  set_done(2);  // 300 ms
  EXPECT_TRUE(on_disk(0));
  set_done(3);  // 400 ms
  EXPECT_TRUE(on_disk(3));
}

TEST_F(StateWriterTest, TheWindowGrowsWithTheSizeOfTheFile) {
  // An item of 1 M characters makes a state file of more than 1.5 MiB (three
  // times 512 KiB), so the next write may come 375 ms after it.
  StateWriter writer(request_, Ticks());
  ItemState big;
  // Two bytes a character make 2,000,000 bytes, more than 1.5 MiB (1,572,864) but less than 2 MiB
  // (2,097,152). That is three full steps of 512 KiB, and 3 * 125 ms gives 375 ms.
  big.Error = std::u16string(1'000'000, u'x');
  const std::size_t index = writer.AddItem(big);
  const auto set_done = [&](std::uint64_t done) {
    writer.UpdateItem(
        index, [done](ItemState& item) { item.Done = done; }, true);
  };
  const auto on_disk = [&](std::uint64_t done) {
    const std::u16string line = u"\r\nDone=" + platform::FromUtf8(std::to_string(done)) + u"\r\n";
    return State().find(line) != std::u16string::npos;
  };
  // The tick stood still during the write, so its cost counts as zero and only the size sets the
  // window. 250 ms would be enough for two steps but not for three.
  tick_ += 250;
  set_done(1);
  EXPECT_TRUE(on_disk(0));
  tick_ += 125;
  set_done(2);
  EXPECT_TRUE(on_disk(2));
}

TEST_F(StateWriterTest, APendingChangeReachesTheFileWithoutAnotherCall) {
  // The system clock: the writer's own thread writes when the window ends.
  StateWriter writer(request_);
  // The batch is set to Preparing, so the Completed searched for below can only come from the
  // item.
  writer.SetBatchStatus(kStatusPreparing, u"");
  const std::size_t index = writer.AddItem(ItemState{});
  writer.UpdateItem(
      index, [](ItemState& item) { item.Status = kStatusCompleted; }, true);
  bool written = false;
  // Looks every 10 ms for about two seconds at most. State() only reads the file, so the polling
  // does not itself cause the write.
  for (int i = 0; i < 200 && !written; ++i) {
    written = State().find(u"\r\nStatus=Completed\r\n") != std::u16string::npos;
    if (!written) ::usleep(10'000);
  }
  EXPECT_TRUE(written);
  EXPECT_EQ(writer.Item(index).Status, kStatusCompleted);
}

TEST_F(StateWriterTest, MissingFolderWritesNothingAndCarriesOn) {
  request_.StatePath = dir_.File16("absent/state.ini");
  StateWriter writer(request_);
  writer.SetBatchStatus(u"Preparing", u"");
  const std::size_t index = writer.AddItem(ItemState{});
  writer.UpdateItem(
      index, [](ItemState& item) { item.Status = u"Completed"; }, true);
  writer.SetBatchStatus(u"Completed", u"");
  // Failed writes do not reach the caller. Every call still updates the state in memory, and the
  // missing folder is not created for it.
  EXPECT_EQ(writer.BatchStatus(), u"Completed");
  EXPECT_EQ(writer.Item(index).Status, u"Completed");
  EXPECT_EQ(::access(dir_.File("absent").c_str(), F_OK), -1);
}

TEST_F(StateWriterTest, BatchTimestamps) {
  StateWriter writer(request_, Ticks());
  writer.SetBatchStatus(u"Queued", u"");
  // Queued does not count as started; the first status after it sets the time.
  EXPECT_TRUE(writer.BatchStarted().empty());
  writer.SetBatchStatus(u"Preparing", u"");
  const std::u16string started = writer.BatchStarted();
  EXPECT_TRUE(std::regex_match(platform::ToUtf8(started), std::regex("[0-9]{14}")));
  EXPECT_TRUE(writer.BatchFinished().empty());
  writer.SetBatchStatus(u"Failed", u"x");
  // The start time is set once and kept through later status changes.
  EXPECT_EQ(writer.BatchStarted(), started);
  EXPECT_EQ(writer.BatchFinished().size(), 14u);
  writer.SetBatchStatus(u"Cancelled", u"");
  // Each call replaces the error text, so the empty one wipes the "x" of the failure.
  EXPECT_EQ(writer.BatchError(), u"");
  EXPECT_EQ(writer.BatchFinished().size(), 14u);
  EXPECT_NE(State().find(u"\r\nFinished=" + writer.BatchFinished() + u"\r\n"),
            std::u16string::npos);
}

TEST_F(StateWriterTest, ItemTimestamps) {
  StateWriter writer(request_, Ticks());
  ItemState queued;
  queued.Status = u"Queued";
  const std::size_t q = writer.AddItem(queued);
  // Created is stamped by the add itself, while Started waits until the item leaves Queued.
  EXPECT_EQ(writer.Item(q).Created.size(), 14u);
  EXPECT_TRUE(writer.Item(q).Started.empty());
  writer.UpdateItem(
      q, [](ItemState& item) { item.Status = u"Preparing"; }, true);
  EXPECT_EQ(writer.Item(q).Started.size(), 14u);

  ItemState plain;
  const std::size_t p = writer.AddItem(plain);
  // The default status is Preparing, so this item counts as started when it is added and both
  // fields get the same time.
  EXPECT_EQ(writer.Item(p).Started, writer.Item(p).Created);

  // Added terminal: no Finished until the next update stamps it.
  ItemState failed;
  failed.Status = u"Failed";
  const std::size_t f = writer.AddItem(failed);
  EXPECT_TRUE(writer.Item(f).Finished.empty());
  // The function changes nothing. The update itself looks at the resulting status and stamps
  // Finished when it is a final one and the field is empty.
  writer.UpdateItem(
      f, [](ItemState&) {}, true);
  EXPECT_EQ(writer.Item(f).Finished.size(), 14u);

  // A later terminal status does not move Finished.
  ItemState early;
  // A date that the current clock cannot produce, so any new stamp would be noticed.
  early.Finished = u"19990101000000";
  const std::size_t e = writer.AddItem(early);
  writer.UpdateItem(
      e, [](ItemState& item) { item.Status = u"Failed"; }, true);
  writer.UpdateItem(
      e, [](ItemState& item) { item.Status = u"NeedsAttention"; }, true);
  EXPECT_EQ(writer.Item(e).Finished, u"19990101000000");
  EXPECT_EQ(writer.Item(e).Status, u"NeedsAttention");
}

// A finished item is kept only as its written section once it has been
// written; asked for or changed again, it is the item it was, and the file
// after a later change holds exactly what it would have held.
TEST_F(StateWriterTest, AFinishedItemWrittenOnceIsReadBackWhole) {
  StateWriter writer(request_, Ticks());
  ItemState done;
  done.Id = u"item-1";
  // A name that was not UTF-8 keeps its bytes as lone surrogates; one
  // beyond the basic plane takes a pair.
  done.Name = std::u16string(u"报告 ") + char16_t{0xDC80} + u"\U0001F600 (2).pdf";
  done.Source = u"公开 URL";
  done.Status = u"Completed";
  done.Done = 123456789012ull;
  done.Total = -1;
  done.Speed = 42;
  done.Error = u"文件已保存：0x80070005 Access is denied.";
  done.ErrorCode = u"SomeCode";
  done.FinalPath = u"/in/报告 (2).pdf";
  done.Started = u"20270102000000";
  done.Finished = u"20270102000001";
  done.Retryable = true;
  const std::size_t index = writer.AddItem(done);
  // Taken before the flush, while the item still has its fields. It also supplies the Created
  // time, which the add stamped because done leaves it empty.
  const ItemState added = writer.Item(index);
  writer.Flush();  // the section is written: the fields may go
  const ItemState read = writer.Item(index);
  // The same checks run on the item before and after its fields were dropped, so a value lost or
  // altered on the way through the written text shows up.
  for (const ItemState* item : {&added, &read}) {
    EXPECT_EQ(item->Id, done.Id);
    EXPECT_EQ(item->Name, done.Name);
    EXPECT_EQ(item->Source, done.Source);
    EXPECT_EQ(item->Status, done.Status);
    EXPECT_EQ(item->Done, done.Done);
    EXPECT_EQ(item->Total, done.Total);
    EXPECT_EQ(item->Speed, done.Speed);
    EXPECT_EQ(item->Error, done.Error);
    EXPECT_EQ(item->ErrorCode, done.ErrorCode);
    EXPECT_EQ(item->FinalPath, done.FinalPath);
    EXPECT_EQ(item->Created, added.Created);
    EXPECT_EQ(item->Started, done.Started);
    EXPECT_EQ(item->Finished, done.Finished);
    EXPECT_EQ(item->Retryable, done.Retryable);
    EXPECT_EQ(item->Resumable, done.Resumable);
  }
  const std::u16string before = State();
  EXPECT_NE(before.find(u"Name=" + done.Name + u"\r\n"), std::u16string::npos);
  writer.UpdateItem(
      index, [](ItemState& item) { item.Status = u"NeedsAttention"; }, true);
  writer.Flush();
  std::u16string expected = before;
  // Only the status may differ between the two files. The 16 below is the length of
  // "Status=Completed", so the replacement leaves the rest of the line alone, and the full
  // comparison also proves that Started and Finished did not move.
  const std::size_t status = expected.find(u"Status=Completed");
  ASSERT_NE(status, std::u16string::npos);
  expected.replace(status, 16, u"Status=NeedsAttention");
  EXPECT_EQ(State(), expected);
  EXPECT_EQ(writer.Item(index).FinalPath, done.FinalPath);
}

TEST_F(StateWriterTest, UpdateOutOfRangeChangesAndWritesNothing) {
  StateWriter writer(request_, Ticks());
  // With one item the only valid index is 0, so the 1 used below is the first one out of range.
  writer.AddItem(ItemState{});
  const std::string before = ReadBytes(dir_.File("state.ini"));
  ::unlink(dir_.File("state.ini").c_str());
  bool called = false;
  writer.UpdateItem(
      1, [&](ItemState&) { called = true; }, true);
  EXPECT_FALSE(called);
  // The file was removed before the update, so any write would have brought it back.
  EXPECT_EQ(::access(dir_.File("state.ini").c_str(), F_OK), -1);
  EXPECT_EQ(writer.ItemCount(), 1u);
  EXPECT_FALSE(before.empty());
}

TEST_F(StateWriterTest, CancelFileRules) {
  // Only the first line counts. It ends at a CR or LF, loses a UTF-8 mark and surrounding blanks,
  // and is then compared with regard to case. BATCH matches whatever id is asked for, and an id
  // matches only itself. In the 300-byte case 250 blanks and the five letters of BATCH make
  // exactly the 255 bytes that are read, so the letters behind them are never seen.
  const struct {
    const char* name;
    std::string content;
    bool batch;       // IsCancelled with an empty id
    bool item;        // with "item-1"
    bool other_item;  // with "item-2"
  } cases[] = {
      {"BATCH with CR LF", "BATCH\r\nitem-2\r\n", true, true, true},
      {"BATCH with LF only", "BATCH\n", true, true, true},
      {"id with blanks", "  item-1 \t\r\n", false, true, false},
      {"id on a later line", "item-2\nitem-1\n", false, false, true},
      {"lower-case batch", "batch\r\n", false, false, false},
      {"utf-8 bom before BATCH",
       "\xEF\xBB\xBF"
       "BATCH",
       true, true, true},
      {"utf-8 bom alone", "\xEF\xBB\xBF", false, false, false},
      {"utf-8 bom before id", "\xEF\xBB\xBFitem-1", false, true, false},
      {"utf-16 text never matches",
       std::string("\xFF\xFE"
                   "B\0A\0T\0C\0H\0",
                   12),
       false, false, false},
      {"empty file", "", false, false, false},
      {"case of the id counts", "ITEM-1", false, false, false},
      // Only 255 bytes are read: the cut makes this line "   ...   BATCH".
      {"300-byte first line", std::string(250, ' ') + "BATCH" + std::string(45, 'z'), true, true,
       true},
      {"CR ends the line", "item-1\rBATCH", false, true, false},
  };
  for (const auto& c : cases) {
    // The file is replaced for each case under the same path, so the answer has to come from a
    // fresh read each time.
    dir_.Write("cancel", c.content);
    EXPECT_EQ(IsCancelled(request_, u""), c.batch) << c.name;
    EXPECT_EQ(IsCancelled(request_, u"item-1"), c.item) << c.name;
    EXPECT_EQ(IsCancelled(request_, u"item-2"), c.other_item) << c.name;
  }

  // An id longer than what is read can never match.
  const std::string long_id = "item-" + std::string(300, 'A');
  dir_.Write("cancel", long_id);
  EXPECT_FALSE(IsCancelled(request_, platform::FromUtf8(long_id)));
  EXPECT_TRUE(IsCancelled(request_, platform::FromUtf8(long_id.substr(0, 255))));
}

TEST_F(StateWriterTest, NoCancelFileCancelsNothing) {
  // SetUp only names the cancel file; it does not exist unless a test writes it.
  EXPECT_FALSE(IsCancelled(request_, u"item-1"));  // missing
  request_.CancelPath.clear();
  dir_.Write("BATCH", "BATCH");
  EXPECT_FALSE(IsCancelled(request_, u""));
  request_.CancelPath = dir_.path16();  // a folder
  EXPECT_FALSE(IsCancelled(request_, u""));
}

TEST_F(StateWriterTest, AFifoAtTheCancelPathCancelsNothingAndNeverBlocks) {
  ASSERT_EQ(::mkfifo(dir_.File("cancel").c_str(), 0600), 0);
  // Both start as true, so the false expected below has to come from the calls.
  bool batch = true;
  bool item = true;
  // Opening a pipe for reading normally blocks until someone opens it for writing, which would
  // stall a transfer that merely asks whether it was cancelled.
  EXPECT_TRUE(velmora::testing::ReturnsWithoutWaitingOnFifo(dir_.File("cancel"), [&] {
    batch = IsCancelled(request_, u"");
    item = IsCancelled(request_, u"item-1");
  }));
  EXPECT_FALSE(batch);
  EXPECT_FALSE(item);
}

TEST_F(StateWriterTest, AFifoAtTheTemporaryStatePathIsNotWrittenThrough) {
  // The state is first written under this temporary name, which is gone after a successful write.
  // A pipe there would block a plain open for writing until a reader came.
  ASSERT_EQ(::mkfifo(dir_.File("state.ini.writing").c_str(), 0600), 0);
  StateWriter writer(request_, Ticks());
  EXPECT_TRUE(velmora::testing::ReturnsWithoutWaitingOnFifo(
      dir_.File("state.ini.writing"), [&] { writer.SetBatchStatus(kStatusPreparing, u""); }));
  // With the temporary name unusable nothing is written at all; the writer does not fall back to
  // writing state.ini directly.
  EXPECT_EQ(::access(dir_.File("state.ini").c_str(), F_OK), -1);
}

TEST(NewItemIdTest, ItemPrefixAndUpperCaseGuid) {
  const std::u16string first = NewItemId();
  const std::u16string second = NewItemId();
  // Five characters of "item-" and 36 of the GUID: 32 digits and four dashes.
  EXPECT_EQ(first.size(), 41u);
  EXPECT_TRUE(std::regex_match(
      platform::ToUtf8(first),
      std::regex("item-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << platform::ToUtf8(first);
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace velmora::transfer
