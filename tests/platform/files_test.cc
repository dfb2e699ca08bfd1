/*
 * Exercises the file layer on real entries in a temporary folder: creating and opening, moving and
 * replacing, attributes, listings, limited reads and the File handle itself. Tests set up files,
 * links and FIFOs with TempDir and plain system calls, pass UTF-16 paths from File16 to the code
 * under test, and then look at the disk by another way, through ReadBytes or stat on the byte path
 * from File. Two rules recur: a refused call leaves existing content as it was, and a failed call
 * resets its output instead of leaving an old value there.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"
#include "tests/platform/fifo_guard.h"
#include "tests/temp_dir.h"

namespace velmora::platform {
namespace {

using velmora::testing::ReadBytes;
using velmora::testing::TempDir;

// The low 16 bits are the Win32 error codes 2, 3 and 223 (0xDF), under the 0x8007 prefix that
// marks an HRESULT as made from a Win32 error.
constexpr HRESULT kHrFileNotFound = MakeHResult(0x80070002u);
constexpr HRESULT kHrPathNotFound = MakeHResult(0x80070003u);
constexpr HRESULT kHrFileTooLarge = MakeHResult(0x800700DFu);

std::string Text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Turns a short write that reported success into E_FAIL, so that S_OK here means every byte was
// taken.
HRESULT WriteAll(File& file, std::string_view bytes) {
  std::size_t written = 0;
  const HRESULT hr = file.Write(bytes.data(), bytes.size(), &written);
  return Succeeded(hr) && written != bytes.size() ? E_FAIL : hr;
}

class FilesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on paths in a
  // folder that was not made.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  TempDir dir_;
};

TEST_F(FilesTest, CreateNewWritesAndRefusesEveryExistingName) {
  File file;
  ASSERT_EQ(CreateNewFile(dir_.File16("a.bin"), &file), S_OK);
  EXPECT_TRUE(file.IsOpen());
  // Without the close-on-exec flag a program started while the file is open would inherit the
  // descriptor.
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
  // A create that followed the dangling link would have made its target, so the target's absence
  // is checked as well as the error.
  EXPECT_FALSE(PathExists(dir_.File16("nowhere")));
}

TEST_F(FilesTest, MissingFileAndMissingFolderAreTold) {
  File file;
  // The system reports ENOENT both for a missing file and for a missing folder on the way to it,
  // yet callers get different codes: "absent" lacks only its last part, "absent/x" its parent. An
  // empty path counts as a missing path.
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
  // The new text is shorter on purpose: written over the old without truncating, it would leave
  // "new content".
  ASSERT_EQ(WriteAll(file, "new"), S_OK);
  file.Close();
  EXPECT_EQ(ReadBytes(dir_.File("state")), "new");
}

TEST_F(FilesTest, FifosAreRefusedWithoutWaitingForAPeer) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::u16string fifo16 = dir_.File16("fifo");
  // These start as S_OK so that a call that never ran fails the checks below. The lambda writes
  // them by reference from another thread, which has ended by the time the helper returns, because
  // the future from std::async waits for it on destruction.
  HRESULT read = S_OK;
  HRESULT head = S_OK;
  HRESULT whole = S_OK;
  HRESULT truncate = S_OK;
  EXPECT_TRUE(velmora::testing::ReturnsWithoutWaitingOnFifo(fifo, [&] {
    File file;
    read = OpenForReading(fifo16, &file);
    std::vector<std::uint8_t> bytes;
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
  // A character device is refused like the FIFO: the rule is about what kind of file it is, not
  // about whether opening it would block.
  EXPECT_EQ(OpenForReading(u"/dev/null", &file), E_ACCESSDENIED);

  // Regular files come back as blocking descriptors.
  dir_.Write("plain", "x");
  ASSERT_EQ(OpenForReading(dir_.File16("plain"), &file), S_OK);
  // A nonblocking open is the usual way not to wait on a FIFO; the flag must not stay on the
  // descriptor the caller gets.
  EXPECT_EQ(::fcntl(file.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
  // The plain-file open with its size refuses the FIFO and, unlike
  // OpenForReading, a folder.
  std::uint64_t size = 7;
  File sized;
  EXPECT_EQ(OpenFileForReading(fifo16, &sized, &size), E_ACCESSDENIED);
  EXPECT_EQ(OpenFileForReading(dir_.path16(), &sized, &size), E_ACCESSDENIED);
  EXPECT_FALSE(sized.IsOpen());
  // The size began as 7, so 0 shows that a refused open resets it.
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
TEST_F(FilesTest, CheckReadableFileTellsPlainReadableFiles) {
  dir_.Write("open", "12345");
  dir_.Write("private", "123");
  ::chmod(dir_.File("open").c_str(), 0644);
  ::chmod(dir_.File("private").c_str(), 0600);
  ::chmod(dir_.path().c_str(), 0755);
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::uint64_t size = 9;
  EXPECT_EQ(CheckReadableFile(dir_.File16("open"), &size), S_OK);
  EXPECT_EQ(size, 5u);
  const struct {
    std::string path;
    HRESULT hr;
  } refused[] = {
      {dir_.path(), E_ACCESSDENIED},
      {fifo, E_ACCESSDENIED},
      {dir_.File("missing"), kHrFileNotFound},
      {dir_.File("missing/x"), kHrPathNotFound},
  };
  for (const auto& c : refused) {
    // Set again before each call, because the last one left 0 and a size that was not reset would
    // go unnoticed.
    size = 9;
    EXPECT_EQ(CheckReadableFile(FromUtf8(c.path), &size), c.hr) << c.path;
    EXPECT_EQ(size, 0u) << c.path;
  }
  // The checks above have already run for any user; only the part that changes identity is
  // skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
  EXPECT_EQ(CheckReadableFile(dir_.File16("private"), &size), S_OK);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child cannot report through the test macros, since their failures would stay in its own
  // copy of the process. It tells the parent by exit status, and _exit keeps it from running the
  // fixture's cleanup.
  if (child == 0) {
    std::uint64_t seen = 0;
    // The group has to change first: once the user is no longer root, setgid would be refused.
    const bool switched = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    const bool open_ok = CheckReadableFile(dir_.File16("open"), &seen) == S_OK && seen == 5;
    const bool private_refused = CheckReadableFile(dir_.File16("private"), &seen) == E_ACCESSDENIED;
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
  // A refused move leaves both sides alone: the source must still be there as well as the target.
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
  // The first move used up the source, so repeating it finds nothing to move.
  EXPECT_EQ(MoveReplacing(dir_.File16("from"), dir_.File16("to")), kHrFileNotFound);
}

// Names in the folder, for telling that no temporary file was left behind.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  EXPECT_EQ(ListFolder(dir.path16(),
                       [&](const DirectoryEntry& entry) { names.push_back(ToUtf8(entry.name)); }),
            S_OK);
  // A folder is listed in no particular order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FilesTest, ReplacingWritesWholeFilesAndCleansUpAfterFailures) {
  dir_.Write("state", "old");
  // The flush level decides how much is forced to disk, not what the folder shows afterwards, so
  // the same outcome is expected for all three.
  for (ReplaceFlush flush :
       {ReplaceFlush::kNone, ReplaceFlush::kContent, ReplaceFlush::kContentAndName}) {
    EXPECT_EQ(ReplaceFile(dir_.File16("state"), dir_.File16("state.writing"), "new", flush), S_OK);
    EXPECT_EQ(ReadBytes(dir_.File("state")), "new");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"state"});
    // Back to the old content, or the next pass would find "new" already there and prove nothing.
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
  // A file cannot be renamed over a folder, so writing the temporary file succeeds and the last
  // step fails, which is the point where cleaning up matters.
  dir_.Write("taken/inside", "");
  EXPECT_TRUE(Failed(ReplaceFile(dir_.File16("taken"), dir_.File16("taken.writing"), "x",
                                 ReplaceFlush::kContentAndName)));
  EXPECT_EQ(ReadBytes(dir_.File("taken.writing")), "x");
  // Removed by hand because ReplaceFile leaves it; otherwise it would show up in the listing below
  // and hide whether the private variant cleaned up.
  ASSERT_EQ(RemoveFile(dir_.File16("taken.writing")), S_OK);
  EXPECT_TRUE(Failed(ReplaceWithPrivateFile(dir_.File16("taken"), "x", ReplaceFlush::kContent)));
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"key", "state", "taken"}));
}

TEST_F(FilesTest, AttributesOfFilesFoldersAndLinks) {
  dir_.Write("file", "12345");
  ASSERT_EQ(::mkdir(dir_.File("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("folder", dir_.File("folder-link").c_str()), 0);
  ASSERT_EQ(::symlink("file", dir_.File("file-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir_.File("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir_.File("fifo").c_str(), 0600), 0);

  FileAttributes a;
  ASSERT_EQ(ReadAttributes(dir_.File16("file"), &a), S_OK);
  EXPECT_EQ(a.size, 5u);
  struct stat st;
  ASSERT_EQ(::stat(dir_.File("file").c_str(), &st), 0);
  // Both sides go through FileTimeFromUnix, so nanoseconds are cut to 100 ns units in the same way
  // and the times can be compared exactly.
  EXPECT_EQ(a.last_write_time, FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  EXPECT_EQ(a.last_access_time, FileTimeFromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec));
  // struct stat has no creation time to compare with, so this only asks that one was filled in.
  EXPECT_GT(a.creation_time, 0u);
  // Device and inode together name a file; an inode number alone can repeat on another file
  // system.
  EXPECT_EQ(a.identity, (FileIdentity{st.st_dev, st.st_ino}));

  // A link as named shows as a link, described by its target; followed, it
  // is its target alone, and a dangling one is not there.
  const struct {
    const char* name;
    Links links;
    // Where reading fails, the three flags are still checked and must all be false, as for the
    // dangling link when followed. Read as named, that link is a symlink but neither folder nor
    // regular file, having no target to describe it.
    HRESULT hr;
    bool is_directory, is_regular, is_symlink;
  } cases[] = {
      {"file", Links::kOwn, S_OK, false, true, false},
      {"folder", Links::kOwn, S_OK, true, false, false},
      {"fifo", Links::kOwn, S_OK, false, false, false},
      {"folder-link", Links::kOwn, S_OK, true, false, true},
      {"file-link", Links::kOwn, S_OK, false, true, true},
      {"dangling", Links::kOwn, S_OK, false, false, true},
      {"folder-link", Links::kFollow, S_OK, true, false, false},
      {"file-link", Links::kFollow, S_OK, false, true, false},
      {"dangling", Links::kFollow, kHrFileNotFound, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.links == Links::kOwn ? " as named" : " followed"));
    FileAttributes found;
    ASSERT_EQ(ReadAttributes(dir_.File16(c.name), &found, c.links), c.hr);
    EXPECT_EQ(found.is_directory, c.is_directory);
    EXPECT_EQ(found.is_regular, c.is_regular);
    EXPECT_EQ(found.is_symlink, c.is_symlink);
  }
  FileAttributes through_link;
  ASSERT_EQ(ReadAttributes(dir_.File16("file-link"), &through_link), S_OK);
  // A symlink's own size is the length of its text, 4 for "file"; 5 shows that the size is the
  // target's.
  EXPECT_EQ(through_link.size, 5u);
  EXPECT_EQ(through_link.identity, a.identity);
  // The name is taken even though it leads nowhere, so it counts as existing.
  EXPECT_TRUE(PathExists(dir_.File16("dangling")));
}

TEST_F(FilesTest, IdentityIsTheSameForTwoSpellings) {
  ASSERT_EQ(::mkdir(dir_.File("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("folder", dir_.File("alias").c_str()), 0);
  // Follows links, so that an alias gives the identity of the folder it leads to. The lambda
  // returns a value and so can only use EXPECT; a failed read is reported with its path and the
  // comparison goes on.
  auto identity = [](const std::u16string& path) {
    FileAttributes found;
    EXPECT_EQ(ReadAttributes(path, &found, Links::kFollow), S_OK) << ToUtf8(path);
    return found.identity;
  };
  const FileIdentity folder = identity(dir_.File16("folder"));
  EXPECT_EQ(identity(dir_.File16("alias")), folder);
  EXPECT_EQ(identity(dir_.File16("folder/./")), folder);
  // The parent must differ, or an identity that was the same for everything would pass the checks
  // above.
  EXPECT_FALSE(identity(dir_.path16()) == folder);
}

// The preview cache's folder is the user's alone, and its lookups move only
// the access time, which pruning orders by.
TEST_F(FilesTest, PrivateFolderAndAccessTime) {
  ASSERT_EQ(CreatePrivateFolder(dir_.File16("cache")), S_OK);
  struct stat st;
  ASSERT_EQ(::stat(dir_.File("cache").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder is an error and not a success, so a caller that accepts one must handle
  // this code itself.
  EXPECT_EQ(CreatePrivateFolder(dir_.File16("cache")), kHrFileExists);
  EXPECT_EQ(CreatePrivateFolder(dir_.File16("absent/cache")), kHrPathNotFound);

  dir_.Write("preview", "x");
  ASSERT_EQ(::symlink("preview", dir_.File("link").c_str()), 0);
  // The first entry is the access time and the second the write time. They differ so that mixing
  // them up would show.
  const timespec long_ago[2] = {{1'000'000, 0}, {2'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir_.File("preview").c_str(), long_ago, 0), 0);
  ASSERT_EQ(TouchLastAccess(dir_.File16("link")), S_OK);
  ASSERT_EQ(::stat(dir_.File("preview").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1'000'000) << "a link is touched itself, never its target";

  const std::uint64_t before = CurrentFileTime();
  ASSERT_EQ(TouchLastAccess(dir_.File16("preview")), S_OK);
  FileAttributes a;
  ASSERT_EQ(ReadAttributes(dir_.File16("preview"), &a), S_OK);
  // 10,000,000 units of 100 ns are one second of slack, added to the file's time rather than taken
  // from the clock's.
  EXPECT_GE(a.last_access_time + 10'000'000, before);  // the file system's clock may be coarse
  // Still the value set by utimensat: a touch that also moved the write time would fail here.
  EXPECT_EQ(a.last_write_time, FileTimeFromUnix(2'000'000, 0));
  EXPECT_EQ(TouchLastAccess(dir_.File16("absent")), kHrFileNotFound);
}

TEST_F(FilesTest, ReadAtReadsAnywhereWithoutMovingThePosition) {
  dir_.Write("ten", "0123456789");
  File file;
  std::uint64_t size = 0;
  ASSERT_EQ(OpenFileForReading(dir_.File16("ten"), &file, &size), S_OK);
  // Reading up to or past the end is not an error: at 8, asking for 5 of 10 bytes gives the last
  // 2, and at 10 or 100 the call succeeds with none.
  const struct {
    std::uint64_t position;
    std::size_t size;
    std::string expected;
  } cases[] = {
      {0, 10, "0123456789"}, {3, 4, "3456"}, {8, 5, "89"}, {10, 1, ""}, {100, 1, ""},
  };
  for (const auto& c : cases) {
    char buffer[16] = {};
    // Starts at an impossible count, so a call that left it unset would be noticed.
    std::size_t got = 99;
    ASSERT_EQ(file.ReadAt(c.position, buffer, c.size, &got), S_OK) << c.position;
    EXPECT_EQ(std::string(buffer, got), c.expected) << c.position;
  }
  char first = 0;
  std::size_t got = 0;
  // This is the first plain Read, after all the positioned ones; it must still begin at byte 0.
  ASSERT_EQ(file.Read(&first, 1, &got), S_OK);
  EXPECT_EQ(first, '0') << "ReadAt moved the position";
  file.Close();
  EXPECT_EQ(file.ReadAt(0, &first, 1, &got), E_HANDLE);
  // A closed file also resets the count, which was 1 after the Read above, so a caller that looks
  // only at the count sees no data.
  EXPECT_EQ(got, 0u);
}

TEST_F(FilesTest, ListingKeepsNamesThatAreNotUtf8) {
  dir_.Write("plain.txt", "abc");
  // 0xE9 would begin a three-byte UTF-8 sequence, but the '.' after it cannot continue one.
  const std::string odd = "caf\xE9.bin";  // Latin-1 byte, invalid UTF-8
  dir_.Write(odd, "12");
  ASSERT_EQ(::mkdir(dir_.File("sub").c_str(), 0700), 0);

  std::vector<DirectoryEntry> entries;
  ASSERT_EQ(
      ListFolder(dir_.path16(), [&](const DirectoryEntry& entry) { entries.push_back(entry); }),
      S_OK);
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  // Exactly the three entries made above: "." and ".." are not passed to the visitor.
  ASSERT_EQ(entries.size(), 3u);
  // The listing and FromUtf8 must turn the bad byte into the same units, and the conversion back
  // must restore it. A replacement character would lose the byte, and the read below would not
  // find the file.
  EXPECT_EQ(entries[0].name, FromUtf8(odd));
  EXPECT_EQ(entries[0].attributes.size, 2u);
  EXPECT_EQ(entries[1].name, u"plain.txt");
  EXPECT_EQ(entries[1].attributes.size, 3u);
  EXPECT_EQ(entries[2].name, u"sub");
  EXPECT_TRUE(entries[2].attributes.is_directory);

  // The name from the listing opens the very file again.
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(ReadWholeFile(dir_.path16() + u"/" + entries[0].name, 100, &bytes), S_OK);
  EXPECT_EQ(Text(bytes), "12");

  bool visited = false;
  EXPECT_EQ(ListFolder(dir_.File16("absent"), [&](const DirectoryEntry&) { visited = true; }),
            kHrFileNotFound);
  // A folder that cannot be opened is told by the result alone, without calling the visitor.
  EXPECT_FALSE(visited);
}

TEST_F(FilesTest, ReadingWithLimits) {
  dir_.Write("data", "0123456789");
  const std::u16string data = dir_.File16("data");
  const std::u16string missing = dir_.File16("absent");
  const std::u16string folder = dir_.path16();
  // Whatever the outcome, a failure leaves nothing behind.
  const struct {
    const char* name;
    // Picks the function: ReadWholeFile refuses a file longer than max_bytes, while ReadFileHead
    // cuts it there. The limit itself is allowed, so 10 bytes pass a limit of 10 and fail one of
    // 9.
    bool whole;
    // A reference, so the paths have to be named variables that outlive the table.
    const std::u16string& path;
    std::size_t max_bytes;
    HRESULT hr;
    std::string expected;
  } cases[] = {
      {"head, cut", false, data, 4, S_OK, "0123"},
      {"head, shorter file", false, data, 100, S_OK, "0123456789"},
      {"head, nothing asked", false, data, 0, S_OK, ""},
      {"head, missing", false, missing, 4, kHrFileNotFound, ""},
      {"head, folder", false, folder, 4, E_ACCESSDENIED, ""},
      {"whole, exactly the limit", true, data, 10, S_OK, "0123456789"},
      {"whole, over the limit", true, data, 9, kHrFileTooLarge, ""},
      {"whole, missing", true, missing, 9, kHrFileNotFound, ""},
      {"whole, folder", true, folder, 100, E_ACCESSDENIED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Old content in the vector shows that a read replaces it rather than adding to it, and that a
    // failure or a read of 0 bytes clears it.
    std::vector<std::uint8_t> bytes = {'o', 'l', 'd'};
    const HRESULT hr = c.whole ? ReadWholeFile(c.path, c.max_bytes, &bytes)
                               : ReadFileHead(c.path, c.max_bytes, &bytes);
    EXPECT_EQ(hr, c.hr);
    EXPECT_EQ(Text(bytes), c.expected);
  }
}

// A file that holds more than its open said (as /proc's files, of size 0,
// always do) is read whole to its real end, and still within the limit;
// the head stops at the size the open saw.
TEST_F(FilesTest, WholeReadsFollowAFileThatOutgrowsItsSize) {
  std::vector<std::uint8_t> bytes;
  // The limit of 1 << 24 bytes, 16 MiB, leaves ample room for the process's own map, which has one
  // line for each mapping.
  ASSERT_EQ(ReadWholeFile(u"/proc/self/maps", 1 << 24, &bytes), S_OK);
  EXPECT_GT(bytes.size(), 1u);
  EXPECT_EQ(bytes.back(), '\n');
  // The size seen at the open is 0 and would pass any limit, so the limit has to be held against
  // the bytes actually read. What was read before the refusal is dropped.
  EXPECT_EQ(ReadWholeFile(u"/proc/self/maps", 1, &bytes), kHrFileTooLarge);
  EXPECT_TRUE(bytes.empty());
  // With a size of 0 at the open the head has nothing to read, which is a success and not an
  // error.
  ASSERT_EQ(ReadFileHead(u"/proc/self/maps", 100, &bytes), S_OK);
  EXPECT_TRUE(bytes.empty());
}

TEST_F(FilesTest, FileIsMoveOnlyAndClosesOnce) {
  File first;
  ASSERT_EQ(CreateNewFile(dir_.File16("a"), &first), S_OK);
  const int fd = first.Descriptor();
  File second(std::move(first));
  // The moved-from object is looked at on purpose: it must count as closed, or both objects would
  // close the same descriptor, perhaps after its number had gone to another file.
  EXPECT_FALSE(first.IsOpen());
  EXPECT_EQ(second.Descriptor(), fd);
  File third;
  third = std::move(second);
  EXPECT_EQ(third.Descriptor(), fd);
  third.Close();
  // fcntl fails on a number that is no longer open. This holds because nothing opens a file
  // between the Close and the check; a new descriptor could take the same number.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  std::size_t written = 1;
  EXPECT_EQ(third.Write("x", 1, &written), E_HANDLE);
  // The count began as 1, so 0 shows that a write on a closed file claims nothing written.
  EXPECT_EQ(written, 0u);
}

}  // namespace
}  // namespace velmora::platform
