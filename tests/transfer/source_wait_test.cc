// The wait for files a source is still writing: real files held open for
// writing by this test, the cancel file, and the limit given short.
#include "transfer/adapters/filelist/source_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_readiness.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/temp_dir.h"

namespace velmora::transfer {
namespace {

using platform::FromUtf8;
using Clock = std::chrono::steady_clock;

// The answer while some process still has the file open for writing. It is a reason to go on
// waiting, unlike E_ACCESSDENIED, which ends the wait at once.
constexpr HRESULT kHrSharingViolation = HResultFromWin32(win32::kSharingViolation);
// The answer of a wait whose limit ran out while the file was still held.
constexpr HRESULT kHrTimeout = HResultFromWin32(win32::kTimeout);

class SourceWaitTest : public ::testing::Test {
 protected:
  // The cancel file is only named here, not created, so nothing is cancelled until a test writes
  // it.
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    request_.TargetPath = temp_.path16();
    request_.CancelPath = temp_.File16("cancel.txt");
    request_.StatePath = temp_.File16("state.ini");
    request_.BatchId = u"wait-batch";
  }

  std::u16string Path(const char* name) const { return temp_.File16(name); }

  velmora::testing::TempDir temp_;
  Request request_;
};

TEST_F(SourceWaitTest, ReadinessFollowsTheWriter) {
  const std::string file = temp_.Write("photo.jpg", "abc");
  std::uint64_t size = 0;
  EXPECT_EQ(platform::ReadableFileSize(FromUtf8(file), &size), S_OK);
  EXPECT_EQ(size, 3u);

  // Holding the file open for writing is enough to make it unready; no byte needs to be written.
  const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(platform::ReadableFileSize(FromUtf8(file), &size), kHrSharingViolation);
  platform::FileAttributes found;
  ASSERT_EQ(platform::ReadAttributes(FromUtf8(file), &found), S_OK);
  // The scan for writers is given the file's identity, not its path, so the identity is read once
  // and used again after the writer has closed.
  const platform::FileIdentity id = found.identity;
  EXPECT_TRUE(platform::HasWriterAmongUserProcesses(id));
  ::close(writer);
  EXPECT_FALSE(platform::HasWriterAmongUserProcesses(id));
  EXPECT_EQ(platform::ReadableFileSize(FromUtf8(file), &size), S_OK);

  // A reader is no writer, for the lease and the scan alike.
  const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(platform::HasWriterAmongUserProcesses(id));
  EXPECT_EQ(platform::ReadableFileSize(FromUtf8(file), &size), S_OK);
  ::close(reader);
}

// The copy reads the very descriptor the readiness was judged on.
TEST_F(SourceWaitTest, AFinishedFileIsOpenedForReadingWithItsSize) {
  const std::string file = temp_.Write("photo.jpg", "abcdef");
  platform::FinishedFile found;
  ASSERT_EQ(platform::OpenFinishedFile(FromUtf8(file), &found), S_OK);
  EXPECT_EQ(found.size, 6u);
  EXPECT_FALSE(found.is_directory);
  ASSERT_TRUE(found.file.IsOpen());
  // The descriptor handed out must be in blocking mode, whatever flags were used to open it.
  EXPECT_EQ(::fcntl(found.file.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
  // Larger than the six bytes of the file, so the count returned by Read shows where the file
  // ends.
  char bytes[8] = {};
  std::size_t got = 0;
  EXPECT_EQ(found.file.Read(bytes, sizeof bytes, &got), S_OK);
  EXPECT_EQ(std::string(bytes, got), "abcdef");

  const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  platform::FinishedFile held;
  EXPECT_EQ(platform::OpenFinishedFile(FromUtf8(file), &held), kHrSharingViolation);
  EXPECT_FALSE(held.file.IsOpen());
  ::close(writer);

  platform::FinishedFile folder;
  // A folder gives the same error as a pipe. The flag is set despite the failure, so a caller can
  // tell the two apart.
  EXPECT_EQ(platform::OpenFinishedFile(temp_.path16(), &folder), E_ACCESSDENIED);
  EXPECT_TRUE(folder.is_directory);
  EXPECT_FALSE(folder.file.IsOpen());
  platform::FinishedFile missing;
  EXPECT_EQ(platform::OpenFinishedFile(Path("missing.jpg"), &missing),
            HResultFromWin32(win32::kFileNotFound));
  EXPECT_FALSE(missing.is_directory);
}

TEST_F(SourceWaitTest, NamesThatAreNotPlainFiles) {
  std::uint64_t size = 7;
  EXPECT_EQ(platform::ReadableFileSize(Path("missing.jpg"), &size),
            HResultFromWin32(win32::kFileNotFound));
  // A missing folder has its own code, distinct from a missing file in a folder that exists.
  EXPECT_EQ(platform::ReadableFileSize(Path("no-folder/x.jpg"), &size),
            HResultFromWin32(win32::kPathNotFound));
  const std::string fifo = temp_.File("pipe.jpg");
  // Nobody opens the other end, so a plain blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(platform::ReadableFileSize(FromUtf8(fifo), &size), E_ACCESSDENIED);
  EXPECT_EQ(platform::ReadableFileSize(temp_.path16(), &size), E_ACCESSDENIED);
  // Not a reason to wait: the wait ends at once with the error.
  const auto start = Clock::now();
  // The limit is a minute and the check below allows five seconds, so a wait that ran to its limit
  // could not pass.
  EXPECT_EQ(WaitForReadableFile(request_, FromUtf8(fifo), u"", &size, {}, 60'000), E_ACCESSDENIED);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SourceWaitTest, AClosedFileIsReportedAtOnceWithoutACallback) {
  temp_.Write("done.bin", std::string(5000, 'x'));
  int calls = 0;
  std::uint64_t size = 0;
  // The callback reports sizes during a wait. This file is ready at the first attempt, so there is
  // nothing to report.
  EXPECT_EQ(
      WaitForReadableFile(request_, Path("done.bin"), u"", &size, [&](std::uint64_t) { ++calls; }),
      S_OK);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(calls, 0);
}

TEST_F(SourceWaitTest, WaitsForAFileThatAppearsAndForItsWriter) {
  const std::string file = temp_.File("late.bin");
  // Nothing exists for 400 ms. Then six pieces of 1000 bytes follow, 100 ms apart, with the file
  // held open until the stream is destroyed at the end of the lambda. The wait thus lasts about a
  // second and must end with 6000 bytes.
  std::thread source([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 6; ++i) {
      // Without the flush the pieces could stay in the stream's buffer, and the size on disk would
      // not grow.
      out << std::string(1000, 'a') << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<std::uint64_t> sizes;
  std::uint64_t size = 0;
  const HRESULT hr = WaitForReadableFile(request_, FromUtf8(file), u"", &size,
                                         [&](std::uint64_t s) { sizes.push_back(s); });
  source.join();
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(size, 6000u);
  // An assertion rather than an expectation, because front() and back() need a filled vector.
  ASSERT_GE(sizes.size(), 4u);
  EXPECT_EQ(sizes.front(), 0u);  // not there yet
  EXPECT_GT(sizes.back(), 0u);   // growing
  // The last report may already be 6000, since the file stays open for another 100 ms after the
  // sixth piece.
  EXPECT_LE(sizes.back(), 6000u);
}

TEST_F(SourceWaitTest, GivesUpAtTheLimit) {
  const std::string file = temp_.Write("held.bin", "x");
  const int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::uint64_t size = 0;
  const auto start = Clock::now();
  EXPECT_EQ(WaitForReadableFile(request_, FromUtf8(file), u"", &size, {}, 300), kHrTimeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  ::close(writer);
  // The 300 ms applied to that one call; the default limit is unchanged.
  EXPECT_EQ(SourceWaitLimitMs(), kSourceWaitLimitMs);
}

TEST_F(SourceWaitTest, TheCancelFileEndsTheWait) {
  const std::string file = temp_.Write("held.bin", "x");
  const int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::uint64_t size = 0;
  // An item's id cancels only a wait for that item.
  temp_.Write("cancel.txt", "item-1");
  // The item id is empty here, so the "item-1" in the cancel file does not match and the wait runs
  // to its limit. The next call passes that id and is cancelled.
  EXPECT_EQ(WaitForReadableFile(request_, FromUtf8(file), u"", &size, {}, 400), kHrTimeout);
  EXPECT_EQ(WaitForReadableFile(request_, FromUtf8(file), u"item-1", &size, {}, 60'000),
            kHrCancelled);
  temp_.Write("cancel.txt", "BATCH\r\n");
  // BATCH ends a wait whatever it is for, and the CR LF behind it is not part of the word.
  EXPECT_EQ(WaitForReadableFile(request_, FromUtf8(file), u"", &size, {}, 60'000), kHrCancelled);
  ::close(writer);
  // Cancelled before the first attempt, even for a file that is ready.
  EXPECT_EQ(WaitForReadableFile(request_, Path("cancel.txt"), u"", &size), kHrCancelled);
}

TEST_F(SourceWaitTest, WaitForSourceReadyShowsTheGrowingFile) {
  StateWriter writer(request_);
  ItemState item;
  item.Id = u"item-a";
  const std::size_t index = writer.AddItem(item);
  const std::string file = temp_.Write("growing.bin", std::string(100, 'g'));
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Adds four bytes to the first 100 just before closing, so the final size of 104 shows that it
  // was taken after the writer had finished.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    ASSERT_EQ(::write(fd, "tail", 4), 4);
    ::close(fd);
  });
  std::uint64_t size = 0;
  EXPECT_EQ(WaitForSourceReady(request_, FromUtf8(file), writer, index, u"item-a", &size), S_OK);
  // The thread uses fd by reference and closes it, so it has to end before the test does.
  closer.join();
  EXPECT_EQ(size, 104u);
  const ItemState shown = writer.Item(index);
  EXPECT_EQ(shown.Status, u"Receiving");
  EXPECT_EQ(shown.Source, u"来源正在直接写入目标文件夹");
  // The total stays unknown while the source is growing; only Done follows the size.
  EXPECT_EQ(shown.Total, -1);
  // The last size shown can be 100 or 104, depending on whether the wait looked between the write
  // and the close.
  EXPECT_GE(shown.Done, 100u);
}

}  // namespace
}  // namespace velmora::transfer
