// The pieces of the batch run that stand on their own: the reading limits of
// the marshal and credential files, and the slot count.
#include "transfer/batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/platform/fifo_guard.h"
#include "tests/temp_dir.h"

namespace velmora::transfer {
namespace {

namespace fs = std::filesystem;

class ReadFileBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    root_ = temp_.path();
  }

  // A file of `size` bytes whose content shows where each byte came from, so
  // a piece read twice or skipped is noticed.
  fs::path MakeFile(const char* name, std::size_t size) {
    const fs::path path = root_ / name;
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      content[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static bool Read(const fs::path& path, std::vector<std::uint8_t>* bytes) {
    return ReadFileBytes(platform::FromUtf8(path.string()), bytes);
  }

  velmora::testing::TempDir temp_;  // removed with everything in it
  fs::path root_;
};

TEST_F(ReadFileBytesTest, ReadsUpToSixteenMebibytesExactly) {
  for (std::size_t size :
       {std::size_t{1}, std::size_t{65'535}, std::size_t{1'048'577}, kMaxReadFileBytes}) {
    const fs::path path = MakeFile("f", size);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(Read(path, &bytes)) << size;
    ASSERT_EQ(bytes.size(), size);
    bool same = true;
    for (std::size_t i = 0; i < size && same; ++i) {
      same = bytes[i] == static_cast<std::uint8_t>((i * 7 + i / 4096) & 0xFF);
    }
    EXPECT_TRUE(same) << size;
  }
}

TEST_F(ReadFileBytesTest, RefusesEmptyTooLargeMissingAndFolders) {
  std::vector<std::uint8_t> bytes = {1, 2, 3};
  EXPECT_FALSE(Read(MakeFile("big", kMaxReadFileBytes + 1), &bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(Read(MakeFile("empty", 0), &bytes));
  EXPECT_FALSE(Read(root_ / "missing", &bytes));
  EXPECT_FALSE(Read(root_, &bytes));
  EXPECT_FALSE(ReadFileBytes(u"", &bytes));

  // A FIFO (a marshal or credential path the host got wrong, or one
  // planted) would block the read forever.
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  bool read = true;
  EXPECT_TRUE(velmora::testing::ReturnsWithoutWaitingOnFifo(fifo.string(),
                                                            [&] { read = Read(fifo, &bytes); }));
  EXPECT_FALSE(read);
}

TEST(TransferSlotCount, ClampsToOneToSix) {
  const std::pair<std::int32_t, int> cases[] = {
      {-5, 1}, {0, 1}, {1, 1}, {3, 3}, {6, 6}, {7, 6}, {100, 6}, {INT32_MIN, 1}, {INT32_MAX, 6}};
  for (auto [given, expected] : cases) EXPECT_EQ(TransferSlotCount(given), expected) << given;
}

}  // namespace
}  // namespace velmora::transfer
