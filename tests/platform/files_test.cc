#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/text.h"
#include "tests/platform/fifo_guard.h"
#include "tests/temp_dir.h"

namespace velmora::platform {
namespace {

using velmora::testing::ReadBytes;
using velmora::testing::TempDir;

constexpr HRESULT kHrFileNotFound = MakeHResult(0x80070002u);
constexpr HRESULT kHrPathNotFound = MakeHResult(0x80070003u);
constexpr HRESULT kHrFileTooLarge = MakeHResult(0x800700DFu);

HRESULT WriteAll(File& file, std::string_view bytes) {
  std::size_t written = 0;
  const HRESULT hr = file.Write(bytes.data(), bytes.size(), &written);
  return Succeeded(hr) && written != bytes.size() ? E_FAIL : hr;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  TempDir dir_;
};

TEST_F(FilesTest, CreateNewWritesAndRefusesEveryExistingName) {
  File file;
  ASSERT_EQ(CreateNewFile(dir_.File16("a.bin"), &file), S_OK);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(::fcntl(file.Descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ASSERT_EQ(WriteAll(file, "hello"), S_OK);
  ASSERT_EQ(file.Sync(), S_OK);
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ReadBytes(dir_.File("a.bin")), "hello");

  File again;
  EXPECT_EQ(CreateNewFile(dir_.File16("a.bin"), &again), kHrFileExists);
  EXPECT_FALSE(again.IsOpen());
  EXPECT_EQ(ReadBytes(dir_.File("a.bin")), "hello");

  // A link planted at the name, dangling or not, is never followed.
  dir_.Write("target", "keep");
  ASSERT_EQ(::symlink(dir_.File("target").c_str(), dir_.File("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.File("nowhere").c_str(), dir_.File("dangling").c_str()), 0);
  EXPECT_EQ(CreateNewFile(dir_.File16("link"), &again), kHrFileExists);
  EXPECT_EQ(CreateNewFile(dir_.File16("dangling"), &again), kHrFileExists);
  EXPECT_EQ(ReadBytes(dir_.File("target")), "keep");
  EXPECT_FALSE(PathExists(dir_.File16("nowhere")));
}

TEST_F(FilesTest, MissingFileAndMissingFolderAreTold) {
  File file;
  EXPECT_EQ(OpenForReading(dir_.File16("absent"), &file), kHrFileNotFound);
  EXPECT_EQ(OpenForReading(dir_.File16("absent/x"), &file), kHrPathNotFound);
  EXPECT_EQ(CreateNewFile(dir_.File16("absent/x"), &file), kHrPathNotFound);
  FileAttributes attributes;
  EXPECT_EQ(ReadAttributes(dir_.File16("absent"), &attributes), kHrFileNotFound);
  EXPECT_EQ(ReadAttributes(u"", &attributes), kHrPathNotFound);
}

TEST_F(FilesTest, TruncatingCreateRefusesALink) {
  dir_.Write("target", "keep");
  ASSERT_EQ(::symlink(dir_.File("target").c_str(), dir_.File("link").c_str()), 0);
  File file;
  EXPECT_TRUE(Failed(CreateOrTruncateFile(dir_.File16("link"), &file)));
  EXPECT_EQ(ReadBytes(dir_.File("target")), "keep");

  dir_.Write("state", "old content");
  ASSERT_EQ(CreateOrTruncateFile(dir_.File16("state"), &file), S_OK);
  ASSERT_EQ(WriteAll(file, "new"), S_OK);
  file.Close();
  EXPECT_EQ(ReadBytes(dir_.File("state")), "new");
}

TEST_F(FilesTest, FifosAreRefusedWithoutWaitingForAPeer) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::u16string fifo16 = dir_.File16("fifo");
  HRESULT read = S_OK;
  HRESULT head = S_OK;
  HRESULT whole = S_OK;
  HRESULT truncate = S_OK;
  EXPECT_TRUE(velmora::testing::ReturnsWithoutWaitingOnFifo(fifo, [&] {
    File file;
    read = OpenForReading(fifo16, &file);
    std::string bytes;
    head = ReadFileHead(fifo16, 255, &bytes);
    whole = ReadWholeFile(fifo16, 255, &bytes);
    truncate = CreateOrTruncateFile(fifo16, &file);
  }));
  EXPECT_EQ(read, E_ACCESSDENIED);
  EXPECT_EQ(head, E_ACCESSDENIED);
  EXPECT_EQ(whole, E_ACCESSDENIED);
  EXPECT_EQ(truncate, E_ACCESSDENIED);

  // With a reader at the other end the open itself would succeed; the
  // truncating create still refuses it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  File file;
  EXPECT_EQ(CreateOrTruncateFile(fifo16, &file), E_ACCESSDENIED);
  EXPECT_FALSE(file.IsOpen());
  ::close(reader);
  EXPECT_EQ(OpenForReading(u"/dev/null", &file), E_ACCESSDENIED);

  // Regular files come back as blocking descriptors.
  dir_.Write("plain", "x");
  ASSERT_EQ(OpenForReading(dir_.File16("plain"), &file), S_OK);
  EXPECT_EQ(::fcntl(file.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
  // The plain-file open with its size refuses the FIFO and, unlike
  // OpenForReading, a folder.
  std::uint64_t size = 7;
  File sized;
  EXPECT_EQ(OpenFileForReading(fifo16, &sized, &size), E_ACCESSDENIED);
  EXPECT_EQ(OpenFileForReading(dir_.path16(), &sized, &size), E_ACCESSDENIED);
  EXPECT_FALSE(sized.IsOpen());
  EXPECT_EQ(size, 0u);
  dir_.Write("sized", "abcd");
  ASSERT_EQ(OpenFileForReading(dir_.File16("sized"), &sized, &size), S_OK);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(::fcntl(sized.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(CreateOrTruncateFile(dir_.File16("plain"), &file), S_OK);
  EXPECT_EQ(::fcntl(file.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
}

// Told without opening: a plain file and its size, whoever asks; what
// another user may not read is refused to them (checked as nobody, in a
// child, where this runs as root).
TEST_F(FilesTest, ReadableFileSizeTellsPlainReadableFiles) {
  dir_.Write("open", "12345");
  dir_.Write("private", "123");
  ::chmod(dir_.File("open").c_str(), 0644);
  ::chmod(dir_.File("private").c_str(), 0600);
  ::chmod(dir_.path().c_str(), 0755);
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::uint64_t size = 9;
  EXPECT_TRUE(ReadableFileSize(dir_.File("open"), &size));
  EXPECT_EQ(size, 5u);
  for (const std::string& refused : {dir_.path(), fifo, dir_.File("missing")}) {
    EXPECT_FALSE(ReadableFileSize(refused, &size)) << refused;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
  EXPECT_TRUE(ReadableFileSize(dir_.File("private"), &size));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint64_t seen = 0;
    const bool switched = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    const bool open_ok = ReadableFileSize(dir_.File("open"), &seen) && seen == 5;
    const bool private_refused = !ReadableFileSize(dir_.File("private"), &seen);
    ::_exit(!switched ? 2 : !open_ok ? 3 : !private_refused ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: cannot act as nobody, 3: the readable file refused, "
                                       "4: the private file taken";
}

TEST_F(FilesTest, MoveWithoutReplacingNeverTouchesATakenName) {
  dir_.Write("from", "new");
  dir_.Write("to", "old");
  EXPECT_EQ(MoveWithoutReplacing(dir_.File16("from"), dir_.File16("to")), kHrFileExists);
  EXPECT_EQ(ReadBytes(dir_.File("from")), "new");
  EXPECT_EQ(ReadBytes(dir_.File("to")), "old");

  EXPECT_EQ(MoveWithoutReplacing(dir_.File16("from"), dir_.File16("free")), S_OK);
  EXPECT_FALSE(PathExists(dir_.File16("from")));
  EXPECT_EQ(ReadBytes(dir_.File("free")), "new");

  EXPECT_EQ(MoveWithoutReplacing(dir_.File16("gone"), dir_.File16("x")), kHrFileNotFound);
}

TEST_F(FilesTest, MoveReplacingReplacesInOneStep) {
  dir_.Write("from", "new");
  dir_.Write("to", "old");
  EXPECT_EQ(MoveReplacing(dir_.File16("from"), dir_.File16("to")), S_OK);
  EXPECT_FALSE(PathExists(dir_.File16("from")));
  EXPECT_EQ(ReadBytes(dir_.File("to")), "new");
  EXPECT_EQ(MoveReplacing(dir_.File16("from"), dir_.File16("to")), kHrFileNotFound);
}

// Names in the folder, for telling that no temporary file was left behind.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<DirectoryEntry> entries;
  EXPECT_EQ(ListFolder(FromUtf8(dir.path()), &entries), S_OK);
  std::vector<std::string> names;
  for (const DirectoryEntry& entry : entries) names.push_back(ToUtf8(entry.name));
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FilesTest, ReplacingWritesWholeFilesAndCleansUpAfterFailures) {
  dir_.Write("state", "old");
  for (ReplaceFlush flush :
       {ReplaceFlush::kNone, ReplaceFlush::kContent, ReplaceFlush::kContentAndName}) {
    EXPECT_EQ(ReplaceFile(dir_.File16("state"), dir_.File16("state.writing"), "new", flush), S_OK);
    EXPECT_EQ(ReadBytes(dir_.File("state")), "new");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"state"});
    dir_.Write("state", "old");
  }

  // A private replacement is the user's alone, and leaves no temporary name.
  ASSERT_EQ(ReplaceWithPrivateFile(dir_.File16("key"), "sealed", ReplaceFlush::kContentAndName),
            S_OK);
  struct stat st;
  ASSERT_EQ(::stat(dir_.File("key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadBytes(dir_.File("key")), "sealed");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"key", "state"}));

  // Nothing appears in a folder that does not exist.
  EXPECT_EQ(ReplaceFile(dir_.File16("none/state"), dir_.File16("none/state.writing"), "x",
                        ReplaceFlush::kNone),
            kHrPathNotFound);
  EXPECT_EQ(ReplaceWithPrivateFile(dir_.File16("none/key"), "x", ReplaceFlush::kContent),
            kHrPathNotFound);

  // A rename that fails (a folder holds the name) keeps the old name as it
  // was; the named temporary file stays for the next write, a private one
  // goes.
  ASSERT_EQ(::mkdir(dir_.File("taken").c_str(), 0700), 0);
  dir_.Write("taken/inside", "");
  EXPECT_TRUE(Failed(ReplaceFile(dir_.File16("taken"), dir_.File16("taken.writing"), "x",
                                 ReplaceFlush::kContentAndName)));
  EXPECT_EQ(ReadBytes(dir_.File("taken.writing")), "x");
  ASSERT_EQ(RemoveFile(dir_.File16("taken.writing")), S_OK);
  EXPECT_TRUE(Failed(ReplaceWithPrivateFile(dir_.File16("taken"), "x", ReplaceFlush::kContent)));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"key", "state", "taken"}));
}

TEST_F(FilesTest, AttributesOfFilesFoldersAndLinks) {
  dir_.Write("file", "12345");
  ASSERT_EQ(::mkdir(dir_.File("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("folder", dir_.File("folder-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir_.File("dangling").c_str()), 0);

  FileAttributes a;
  ASSERT_EQ(ReadAttributes(dir_.File16("file"), &a), S_OK);
  EXPECT_FALSE(a.is_directory);
  EXPECT_FALSE(a.is_symlink);
  EXPECT_EQ(a.size, 5u);
  struct stat st;
  ASSERT_EQ(::stat(dir_.File("file").c_str(), &st), 0);
  EXPECT_EQ(a.last_write_time, FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  EXPECT_GT(a.creation_time, 0u);

  ASSERT_EQ(ReadAttributes(dir_.File16("folder"), &a), S_OK);
  EXPECT_TRUE(a.is_directory);
  ASSERT_EQ(ReadAttributes(dir_.File16("folder-link"), &a), S_OK);
  EXPECT_TRUE(a.is_directory);
  EXPECT_TRUE(a.is_symlink);
  ASSERT_EQ(ReadAttributes(dir_.File16("dangling"), &a), S_OK);
  EXPECT_FALSE(a.is_directory);
  EXPECT_TRUE(a.is_symlink);
  EXPECT_TRUE(PathExists(dir_.File16("dangling")));
}

TEST_F(FilesTest, IdentityIsTheSameForTwoSpellings) {
  ASSERT_EQ(::mkdir(dir_.File("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("folder", dir_.File("alias").c_str()), 0);
  FileIdentity folder, alias, dotted, other;
  ASSERT_EQ(ReadIdentity(dir_.File16("folder"), &folder), S_OK);
  ASSERT_EQ(ReadIdentity(dir_.File16("alias"), &alias), S_OK);
  ASSERT_EQ(ReadIdentity(dir_.File16("folder/./"), &dotted), S_OK);
  ASSERT_EQ(ReadIdentity(dir_.path16(), &other), S_OK);
  EXPECT_EQ(folder, alias);
  EXPECT_EQ(folder, dotted);
  EXPECT_FALSE(folder == other);
}

TEST_F(FilesTest, ListingKeepsNamesThatAreNotUtf8) {
  dir_.Write("plain.txt", "abc");
  const std::string odd = "caf\xE9.bin";  // Latin-1 byte, invalid UTF-8
  dir_.Write(odd, "12");
  ASSERT_EQ(::mkdir(dir_.File("sub").c_str(), 0700), 0);

  std::vector<DirectoryEntry> entries;
  ASSERT_EQ(ListFolder(dir_.path16(), &entries), S_OK);
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, FromUtf8(odd));
  EXPECT_EQ(entries[0].attributes.size, 2u);
  EXPECT_EQ(entries[1].name, u"plain.txt");
  EXPECT_EQ(entries[1].attributes.size, 3u);
  EXPECT_EQ(entries[2].name, u"sub");
  EXPECT_TRUE(entries[2].attributes.is_directory);

  // The name from the listing opens the very file again.
  std::string bytes;
  ASSERT_EQ(ReadWholeFile(dir_.path16() + u"/" + entries[0].name, 100, &bytes), S_OK);
  EXPECT_EQ(bytes, "12");

  EXPECT_EQ(ListFolder(dir_.File16("absent"), &entries), kHrFileNotFound);
  EXPECT_TRUE(entries.empty());
}

TEST_F(FilesTest, ReadingWithLimits) {
  dir_.Write("data", "0123456789");
  std::string bytes;
  ASSERT_EQ(ReadFileHead(dir_.File16("data"), 4, &bytes), S_OK);
  EXPECT_EQ(bytes, "0123");
  ASSERT_EQ(ReadFileHead(dir_.File16("data"), 100, &bytes), S_OK);
  EXPECT_EQ(bytes, "0123456789");
  ASSERT_EQ(ReadWholeFile(dir_.File16("data"), 10, &bytes), S_OK);
  EXPECT_EQ(bytes, "0123456789");
  EXPECT_EQ(ReadWholeFile(dir_.File16("data"), 9, &bytes), kHrFileTooLarge);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(ReadWholeFile(dir_.File16("absent"), 9, &bytes), kHrFileNotFound);
  EXPECT_EQ(ReadWholeFile(dir_.path16(), 100, &bytes), E_ACCESSDENIED);
}

TEST_F(FilesTest, FileIsMoveOnlyAndClosesOnce) {
  File first;
  ASSERT_EQ(CreateNewFile(dir_.File16("a"), &first), S_OK);
  const int fd = first.Descriptor();
  File second(std::move(first));
  EXPECT_FALSE(first.IsOpen());
  EXPECT_EQ(second.Descriptor(), fd);
  File third;
  third = std::move(second);
  EXPECT_EQ(third.Descriptor(), fd);
  third.Close();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  std::size_t written = 1;
  EXPECT_EQ(third.Write("x", 1, &written), E_HANDLE);
  EXPECT_EQ(written, 0u);
}

TEST(FileTimeTest, UnixEpochAndBefore1601) {
  EXPECT_EQ(FileTimeFromUnix(0, 0), 116444736000000000u);
  EXPECT_EQ(FileTimeFromUnix(1, 500), 116444736010000005u);
  EXPECT_EQ(FileTimeFromUnix(-11644473601, 0), 0u);
}

}  // namespace
}  // namespace velmora::platform
