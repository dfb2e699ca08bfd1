/*
 * Checks how a dropped name becomes a free path in the target folder. SanitizeFileName reduces the
 * incoming text to one storable name, and UniqueTargetPath numbers it when the folder already has
 * it; CreatePartFile is tried for the case where no number is left. The other tests cover the path
 * comparisons and the folder snapshot, whose entries are found by PathKey. Many tests work on real
 * files in a temporary folder, because links, folder identity and timestamps cannot be shown with
 * text alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/text.h"
#include "tests/temp_dir.h"
#include "transfer/landing/file_names.h"
#include "transfer/landing/part_file.h"

namespace velmora::transfer {
namespace {

using velmora::testing::TempDir;

// The table passes data() where a string is built, which works because this view covers a whole
// literal and so ends in a zero.
constexpr std::u16string_view kFallback = u"拖入文件";

// The order of the steps shows in the rows: folders are removed first, then forbidden characters
// become "_", then blanks and dots are trimmed from the end, and leading blanks too. A reserved
// device name gets its "_" behind the whole name, so "Con.txt" becomes "Con.txt_". What is empty
// after that takes the fallback.
TEST(SanitizeFileNameTest, Table) {
  // 196 units, or 200 with ".txt". The limit is 180 units, so the stem is cut to 176 and the
  // extension stays whole.
  const std::u16string stem200(196, u's');
  // 60 units with the dot. An extension is cut to 40, which leaves 140 of the 180 for the stem.
  const std::u16string ext60 = u"." + std::u16string(59, u'e');
  const struct {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"photo.png", u"photo.png"},
      {u"a<b>c?.txt", u"a_b_c_.txt"},
      {u"ab:c\"d|e*f\x01\x1F.txt", u"ab_c_d_e_f__.txt"},
      {u"a:b.txt", u"b.txt"},  // "a:" is a drive, so "b.txt" is relative to it
      {u"C:\\temp\\x.txt", u"x.txt"},
      {u"C:x.txt", u"x.txt"},
      {u"/home/u/x.txt", u"x.txt"},
      {u"..\\..\\etc/passwd", u"passwd"},
      {u"\\\\server\\share\\x.txt", u"x.txt"},
      {u"\\\\server\\share", kFallback.data()},
      {u"dir\\", kFallback.data()},
      {u"report.", u"report"},
      {u"  notes .txt . ", u"notes .txt"},
      {u"..hidden", u"..hidden"},
      {u".gitignore", u".gitignore"},
      {u"...", kFallback.data()},
      {u"   ", kFallback.data()},
      {u"/", kFallback.data()},
      {u"", kFallback.data()},
      {u"CON", u"CON_"},
      {u"Con.txt", u"Con.txt_"},
      {u"lpt9.log", u"lpt9.log_"},
      {u"nul.tar.gz", u"nul.tar.gz"},  // the stem is "nul.tar"
      {u"console.txt", u"console.txt"},
      {u"com10", u"com10"},
      {u"com1 ", u"com1_"},
      {stem200 + u".txt", std::u16string(176, u's') + u".txt"},
      {u"x" + std::u16string(199, u'y') + ext60,
       u"x" + std::u16string(139, u'y') + ext60.substr(0, 40)},
      {std::u16string(180, u'a'), std::u16string(180, u'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeFileName(c.in, kFallback), c.out) << platform::ToUtf8(c.in);
  }
}

TEST(SanitizeFileNameTest, FallbackSkipsCleaningButNotReservedNamesOrLength) {
  // The fallback comes from the caller and keeps its blanks and dots, but it must still be a name
  // that can be created.
  EXPECT_EQ(SanitizeFileName(u"", u"aux"), u"aux_");
  EXPECT_EQ(SanitizeFileName(u"...", u" odd. "), u" odd. ");
  EXPECT_EQ(SanitizeFileName(u"", std::u16string(190, u'f')), std::u16string(180, u'f'));
}

TEST(SanitizeFileNameTest, NamesFitALinuxNameWithRoomForThePartSuffix) {
  // 180 CJK units are 540 bytes of UTF-8; ext4 allows 255 bytes a name.
  const std::u16string name = std::u16string(178, u'图') + u".png";
  const std::u16string safe = SanitizeFileName(name, kFallback);
  // 255 - 192 leaves 63 bytes for what a part file adds around the name.
  EXPECT_LE(platform::ToUtf8(safe).size(), 192u);
  // 62 * 3 + 4 = 190 bytes; one more character would make 193.
  EXPECT_EQ(safe, std::u16string(62, u'图') + u".png");
  // A pair is never split.
  const std::u16string emoji = std::u16string(100, u'x') + u"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀.txt";
  const std::string bytes = platform::ToUtf8(SanitizeFileName(emoji, kFallback));
  EXPECT_LE(bytes.size(), 192u);
  // Each emoji takes four bytes, so a cut that uses the room well leaves at most three of the 192
  // free. A lower result would mean that more was removed than necessary.
  EXPECT_GT(bytes.size(), 188u);
  // Half a pair would show up either as invalid UTF-8 or as the replacement character searched for
  // next.
  EXPECT_TRUE(platform::IsValidUtf8(bytes));
  EXPECT_EQ(bytes.find("\xEF\xBF\xBD"), std::string::npos);  // no U+FFFD
}

TEST(SanitizeFileNameTest, AnOverLongExtensionIsCutAndTheStemKept) {
  // "report." and 100 CJK characters: 307 bytes, nearly all extension.
  const std::u16string name = u"report." + std::u16string(100, u'扩');
  const std::u16string safe = SanitizeFileName(name, kFallback);
  // 7 + 61 * 3 = 190 bytes. Cutting the stem could not help here, as it has just six.
  EXPECT_EQ(safe, u"report." + std::u16string(61, u'扩'));
  // A name that has no extension to cut keeps its own first characters.
  const std::u16string no_stem = SanitizeFileName(u"." + std::u16string(100, u'扩'), kFallback);
  EXPECT_EQ(no_stem, u"." + std::u16string(63, u'扩'));
  // A long stem with a long extension: the extension gives way to 40 bytes.
  const std::u16string both =
      SanitizeFileName(std::u16string(80, u'图') + u"." + std::u16string(80, u'扩'), kFallback);
  // 13 * 3 bytes and the dot make 40 for the extension, and 50 * 3 = 150 for the stem: 190 in all.
  EXPECT_EQ(both, std::u16string(50, u'图') + u"." + std::u16string(13, u'扩'));
  for (const std::u16string& s : {safe, no_stem, both}) {
    EXPECT_LE(platform::ToUtf8(s).size(), 192u);
  }
}

TEST(SanitizeFileNameTest, NamesAreGivenTheFormAListingShowsOnDisk) {
  // Some literals are split in two because a hex escape takes in all hex digits that follow, and
  // the "b" of "b.txt" is one. A raw byte is carried as a unit of the form DCxx: DCC3 DCA9 stands
  // for C3 A9, which is é in UTF-8, whereas FF fits no UTF-8 character and stays escaped.
  const struct {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      // A lone surrogate cannot be stored: the file system holds U+FFFD.
      {u"a\xD800"
       u"b.txt",
       u"a\xFFFD"
       u"b.txt"},
      {u"a\xDC00"
       u"b.txt",
       u"a\xFFFD"
       u"b.txt"},
      {u"tail\xD83D", u"tail\xFFFD"},
      // A raw byte that is not UTF-8 survives as its escape.
      {u"raw\xDCFF.bin", u"raw\xDCFF.bin"},
      // Raw bytes that spell a character are that character on disk.
      {u"caf\xDCC3\xDCA9.txt", u"café.txt"},
      // A real pair is kept.
      {u"\xD83D\xDE00.txt", u"\xD83D\xDE00.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeFileName(c.in, kFallback), c.out) << platform::ToUtf8(c.in);
  }
}

TEST(SplitFileNameTest, Table) {
  const struct {
    std::u16string name, stem, extension;
  } cases[] = {{u"photo.png", u"photo", u".png"},   {u"README", u"README", u""},
               {u".gitignore", u".gitignore", u""}, {u"a.tar.gz", u"a.tar", u".gz"},
               {u"trailing.", u"trailing", u"."},   {u"", u"", u""}};
  for (const auto& c : cases) {
    // In each row, stem and extension joined give back the name, so a number can be put between
    // them without losing a dot.
    const NameParts parts = SplitFileName(c.name);
    EXPECT_EQ(parts.stem, c.stem) << platform::ToUtf8(c.name);
    EXPECT_EQ(parts.extension, c.extension) << platform::ToUtf8(c.name);
  }
}

class LandingNamesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  // An empty file is enough, since what matters is that the name exists.
  void Take(const std::string& name) { dir_.Write(name, ""); }
  std::u16string Unique(std::u16string_view name) { return UniqueTargetPath(dir_.path16(), name); }
  TempDir dir_;
};

// The files pile up from step to step, so each expectation depends on the names taken before it.
// Numbers start at 2 and go in front of the last extension, hence "a.tar (2).gz".
TEST_F(LandingNamesTest, UniqueTargetPathTable) {
  EXPECT_EQ(Unique(u"photo.png"), dir_.File16("photo.png"));
  Take("photo.png");
  EXPECT_EQ(Unique(u"photo.png"), dir_.File16("photo (2).png"));
  Take("photo (2).png");
  EXPECT_EQ(Unique(u"photo.png"), dir_.File16("photo (3).png"));
  Take("README");
  EXPECT_EQ(Unique(u"README"), dir_.File16("README (2)"));
  Take(".gitignore");
  EXPECT_EQ(Unique(u".gitignore"), dir_.File16(".gitignore (2)"));
  Take("a.tar.gz");
  EXPECT_EQ(Unique(u"a.tar.gz"), dir_.File16("a.tar (2).gz"));
  // A folder or a dangling link takes a name just as a file does.
  ASSERT_EQ(::mkdir(dir_.File("folder").c_str(), 0700), 0);
  EXPECT_EQ(Unique(u"folder"), dir_.File16("folder (2)"));
  // The link's target does not exist, so a check that follows links would report the name as free.
  ASSERT_EQ(::symlink("nowhere", dir_.File("link.txt").c_str()), 0);
  EXPECT_EQ(Unique(u"link.txt"), dir_.File16("link (2).txt"));
  // A trailing "/" of the folder is not doubled.
  EXPECT_EQ(UniqueTargetPath(dir_.path16() + u"/", u"new.txt"), dir_.File16("new.txt"));
}

TEST_F(LandingNamesTest, EveryVariantTakenGivesEmpty) {
  // The names are made in a tmpfs folder when one is at hand, which keeps
  // the 99,999 creations quick; the code under test runs unchanged.
  std::optional<TempDir> fast;
  if (::access("/dev/shm", W_OK) == 0) fast.emplace("/dev/shm");
  // Falls back to the ordinary folder if the fast one could not be made, so the test runs either
  // way.
  const TempDir& dir = fast && fast->ok() ? *fast : dir_;
  // Names are created relative to this open folder, which spares a walk along the full path for
  // each file.
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  const auto make = [&](const std::string& name) {
    // O_EXCL makes a name that already exists an error, so each call really takes one more name.
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  };
  make("full.txt");
  // Stops one short of the limit, so that 99999 can be shown to be the last number offered before
  // it is taken too.
  for (int n = 2; n <= 99998; ++n) make("full (" + std::to_string(n) + ").txt");
  EXPECT_EQ(UniqueTargetPath(dir.path16(), u"full.txt"), dir.File16("full (99999).txt"));
  make("full (99999).txt");
  EXPECT_EQ(UniqueTargetPath(dir.path16(), u"full.txt"), u"");
  ::close(folder);

  // A part file is then refused as "file exists", and nothing is created.
  Request request;
  request.BatchId = u"b-1";
  request.TargetPath = dir.path16();
  PartFile part;
  EXPECT_EQ(CreatePartFile(request, u"full.txt", &part), kHrFileExists);
  EXPECT_FALSE(part.Handle.IsOpen());
  EXPECT_EQ(::access(platform::ToUtf8(dir.path16() + u"/.full.txt.b-1.velmora-part").c_str(), F_OK),
            -1);
}

TEST_F(LandingNamesTest, PathKeyAndToLowerCase) {
  EXPECT_EQ(PathKey(u"/in/drops/"), PathKey(u"/in/drops"));
  // Dots, parent steps and doubled slashes are resolved in the text, so two spellings of a path
  // share one key. The root keeps its slash, as it would otherwise become empty.
  EXPECT_EQ(PathKey(u"/in/./x/../drops//"), u"/in/drops");
  EXPECT_NE(PathKey(u"/in/Drops"), PathKey(u"/in/drops"));  // case-sensitive file system
  EXPECT_EQ(PathKey(u"/"), u"/");
  // Just the letters A to Z change; Ä and Ω stay as they are.
  EXPECT_EQ(ToLowerCase(u"ABC.Png ÄÖ Ω"), u"abc.png ÄÖ Ω");
}

TEST_F(LandingNamesTest, IsInFolder) {
  ASSERT_EQ(::mkdir(dir_.File("in").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.File("in/sub").c_str(), 0700), 0);
  // A relative target is resolved from the link's own folder, so "alias" leads to the "in" beside
  // it.
  ASSERT_EQ(::symlink("in", dir_.File("alias").c_str()), 0);
  const std::u16string in = dir_.File16("in");
  EXPECT_TRUE(IsInFolder(dir_.File16("in/a.png"), in));
  EXPECT_TRUE(IsInFolder(dir_.File16("in/a.png"), in + u"/"));
  // Another spelling of the same folder: equal by identity.
  EXPECT_TRUE(IsInFolder(dir_.File16("alias/a.png"), in));
  // The file has to lie directly in the folder; one level deeper does not count.
  EXPECT_FALSE(IsInFolder(dir_.File16("in/sub/a.png"), in));
  EXPECT_FALSE(IsInFolder(dir_.File16("a.png"), in));
  // A bare name has no folder to compare, and an empty folder, tested next, matches nothing.
  EXPECT_FALSE(IsInFolder(u"a.png", in));
  EXPECT_FALSE(IsInFolder(dir_.File16("in/a.png"), u""));
  // Folders that do not exist are compared by their keys.
  EXPECT_TRUE(IsInFolder(dir_.File16("gone/./a.png"), dir_.File16("gone/")));
  // With no folder on disk to identify, the keys decide, and they keep upper and lower case apart.
  EXPECT_FALSE(IsInFolder(dir_.File16("gone/a.png"), dir_.File16("Gone")));
}

TEST_F(LandingNamesTest, IsUnderTempFolder) {
  std::optional<std::string> old;
  // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
  // run.
  if (const char* value = std::getenv("TMPDIR")) old = value;
  ::setenv("TMPDIR", (dir_.path() + "/t/").c_str(), 1);
  // The temporary folder itself is not under itself, with or without a closing slash.
  EXPECT_FALSE(IsUnderTempFolder(dir_.File16("t")));
  EXPECT_FALSE(IsUnderTempFolder(dir_.File16("t/")));
  EXPECT_TRUE(IsUnderTempFolder(dir_.File16("t/x.png")));
  EXPECT_TRUE(IsUnderTempFolder(dir_.File16("t/a/b/x.png")));
  // "tx" begins with "t", so a plain prefix test without the separator would accept it.
  EXPECT_FALSE(IsUnderTempFolder(dir_.File16("tx/x.png")));
  // The parent step leads out of the folder again, so it must be resolved before comparing.
  EXPECT_FALSE(IsUnderTempFolder(dir_.File16("t/../x.png")));
  EXPECT_FALSE(IsUnderTempFolder(dir_.File16("T/x.png")));
  // The variable belongs to the whole process and would affect later tests. The checks above are
  // EXPECT and not ASSERT, so a failed one does not skip this step.
  if (old) {
    ::setenv("TMPDIR", old->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(LandingNamesTest, SnapshotListsTheFilesDirectlyInTheFolder) {
  dir_.Write("a.png", "12345");
  // Part files are listed like other files, which makes two entries with a.png. The folder, the
  // file inside it and the link to it are left out.
  dir_.Write(".a.png.b-1.velmora-part", "1");
  ASSERT_EQ(::mkdir(dir_.File("sub").c_str(), 0700), 0);
  dir_.Write("sub/deep.png", "1");
  ASSERT_EQ(::symlink("sub", dir_.File("sub-link").c_str()), 0);

  // The extra slash must not appear doubled in the stored paths, which are compared below.
  const FolderSnapshot snapshot = SnapshotFolder(dir_.path16() + u"/");
  ASSERT_EQ(snapshot.size(), 2u);
  const auto a = snapshot.find(PathKey(dir_.File16("a.png")));
  ASSERT_NE(a, snapshot.end());
  EXPECT_EQ(a->second.Path, dir_.File16("a.png"));
  EXPECT_EQ(a->second.Size, 5u);
  struct stat st;
  ASSERT_EQ(::stat(dir_.File("a.png").c_str(), &st), 0);
  // Windows file times count 100 ns steps from 1601, and 11644473600 is the number of seconds from
  // then to 1970. The nanoseconds are divided by 100 and rounded down, so 250 ns count as 2 steps.
  EXPECT_EQ(a->second.LastWriteTime,
            (static_cast<std::uint64_t>(st.st_mtim.tv_sec) + 11644473600u) * 10000000u +
                static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100u);
  EXPECT_GT(a->second.CreationTime, 0u);
  EXPECT_TRUE(snapshot.count(PathKey(dir_.File16(".a.png.b-1.velmora-part"))));

  // A missing folder gives an empty snapshot and no error, so from the result alone it cannot be
  // told from an empty folder.
  EXPECT_TRUE(SnapshotFolder(dir_.File16("absent")).empty());
}

}  // namespace
}  // namespace velmora::transfer
