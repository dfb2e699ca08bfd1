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

}  // namespace
}  // namespace velmora::transfer
