#include "transfer/adapters/filelist/file_copy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/text.h"
#include "tests/temp_dir.h"
#include "tests/transfer/one_item_fixture.h"

namespace velmora::transfer {
namespace {

using velmora::testing::ReadBytes;

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 4096);
  return bytes;
}

class FileCopyTest : public testing::OneItemTest {
 protected:
  HRESULT Copy(const std::string& source_path, std::uint64_t* done,
               std::uint64_t expected_size = 0) {
    platform::File source;
    const HRESULT opened = platform::OpenForReading(platform::FromUtf8(source_path), &source);
    if (Failed(opened)) return opened;
    Progress progress(request_, writer_, index_, item_.Id);
    const HRESULT hr = CopyFileWithProgress(source, out_, progress, expected_size);
    *done = progress.Done();
    return hr;
  }
  void FreshOutput() {
    out_.Close();
    ::unlink(dir_.File("out.bin").c_str());
    ASSERT_EQ(platform::CreateNewFile(dir_.File16("out.bin"), &out_), S_OK);
  }
};

TEST_F(FileCopyTest, CopiesEveryByteAndCountsThem) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 3 * kCopyChunkBytes + 17}) {
    SCOPED_TRACE(size);
    const std::string data = Pattern(size);
    FreshOutput();
    std::uint64_t done = 0;
    EXPECT_EQ(Copy(dir_.Write("in.bin", data), &done), S_OK);
    EXPECT_EQ(done, size);
    EXPECT_EQ(Output(), data);
  }
}

// Files the kernel's file-to-file copy cannot take, or takes as empty
// although they have content, still land whole.
TEST_F(FileCopyTest, FilesTheKernelCannotCopyAreReadInstead) {
  std::uint64_t done = 0;
  ASSERT_EQ(Copy("/proc/self/status", &done), S_OK);
  const std::string status = Output();
  EXPECT_NE(status.find("Name:"), std::string::npos) << status;
  EXPECT_EQ(done, status.size());

  // Another file system: the shared-memory folder when this machine has one.
  const std::string shm = "/dev/shm/velmora-file-copy-" + std::to_string(::getpid());
  {
    std::ofstream out(shm, std::ios::binary);
    if (!out) GTEST_SKIP() << "no /dev/shm here";
    const std::string data = Pattern(kCopyChunkBytes + 5);
    out << data;
  }
  const std::string expected = ReadBytes(shm);
  out_.Close();
  ::unlink(dir_.File("out.bin").c_str());
  ASSERT_EQ(platform::CreateNewFile(dir_.File16("out.bin"), &out_), S_OK);
  const HRESULT hr = Copy(shm, &done);
  ::unlink(shm.c_str());
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(Output(), expected);
  EXPECT_EQ(done, expected.size());
}

// The size a copy is told to expect is the source's at its open; a source
// that grew or shrank since still lands as it is when copied, never cut at
// the expected size nor padded to it.
TEST_F(FileCopyTest, ASourceThatChangedSinceItsSizeWasTakenLandsAsItIs) {
  struct Case {
    const char* what;
    std::size_t actual;
    std::uint64_t expected;
  };
  constexpr std::size_t kSmall = 16 * 1024;
  const Case cases[] = {
      {"as expected", kSmall, kSmall},
      {"as expected, whole pieces", 2 * kCopyChunkBytes, 2 * kCopyChunkBytes},
      {"as expected, past a piece", kCopyChunkBytes + 3, kCopyChunkBytes + 3},
      {"grew by a byte", kSmall + 1, kSmall},
      {"grew past a piece", kCopyChunkBytes + 700, kSmall},
      {"grew from whole pieces", kCopyChunkBytes + 1, kCopyChunkBytes},
      {"shrank", kSmall - 100, kSmall},
      {"shrank to nothing", 0, kSmall},
      {"shrank below a piece", kSmall, kCopyChunkBytes + 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshOutput();
    const std::string data = Pattern(c.actual);
    std::uint64_t done = 0;
    EXPECT_EQ(Copy(dir_.Write("in.bin", data), &done, c.expected), S_OK);
    EXPECT_EQ(done, c.actual);
    EXPECT_EQ(Output(), data);
  }
}

TEST_F(FileCopyTest, CancelStopsAfterTheFirstMebibyte) {
  const std::string data = Pattern(3 * kCopyChunkBytes);
  const std::string source = dir_.Write("in.bin", data);
  dir_.Write("cancel", "item-1\r\n");
  std::uint64_t done = 0;
  EXPECT_EQ(Copy(source, &done), kHrCancelled);
  EXPECT_EQ(Output(), data.substr(0, kCopyChunkBytes));
}

// A source written while it is read gives bytes that are no whole version
// of it; only a source left alone passes. Each case opens a real file, does
// what a writer would, and compares the open file's attributes.
TEST_F(FileCopyTest, ASourceWrittenDuringTheCopyIsCaught) {
  struct Case {
    const char* what;
    void (*write)(const std::string& path);
    HRESULT expected;
  };
  const Case cases[] = {
      {"left alone", [](const std::string&) {}, S_OK},
      {"only read", [](const std::string& path) { ReadBytes(path); }, S_OK},
      {"cut shorter", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 10), 0); },
       HResultFromWin32(win32::kHandleEof)},
      {"emptied and written again shorter",
       [](const std::string& path) { std::ofstream(path, std::ios::trunc) << "new"; },
       HResultFromWin32(win32::kHandleEof)},
      {"appended to", [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; },
       HResultFromWin32(win32::kSharingViolation)},
      {"rewritten in place, same size",
       [](const std::string& path) {
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(5);
         f << 'X';
       },
       HResultFromWin32(win32::kSharingViolation)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.Write("source.bin", Pattern(4096));
    platform::File source;
    ASSERT_EQ(platform::OpenForReading(platform::FromUtf8(path), &source), S_OK);
    platform::FileAttributes opened;
    ASSERT_EQ(platform::ReadOpenFileAttributes(source, &opened), S_OK);
    EXPECT_EQ(opened.size, 4096u);
    // Timestamps are taken from a clock that may not move between two
    // writes this close together; a pause makes the rewrite visible.
    ::usleep(20'000);
    c.write(path);
    platform::FileAttributes now;
    ASSERT_EQ(platform::ReadOpenFileAttributes(source, &now), S_OK);
    EXPECT_EQ(SourceUnchangedDuringCopy(opened, now), c.expected);
  }
}

}  // namespace
}  // namespace velmora::transfer
