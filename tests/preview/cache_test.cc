#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "preview/cache/cache_key.h"
#include "preview/cache/cache_store.h"
#include "preview/job/file_identity.h"
#include "tests/preview/preview_test_support.h"

namespace velmora::preview {
namespace {

namespace fs = std::filesystem;
using testing::TempFolderTest;

PreviewJob KeyJob(std::u16string path) {
  PreviewJob job;
  job.Path = std::move(path);
  return job;
}

TEST(CacheKeyTest, KeyTextAndDigestOfTheReferenceExample) {
  const PreviewJob job = KeyJob(u"C:\\logs\\app.log");
  const FileIdentity identity{7, 9, 100, 250};
  EXPECT_EQ(CacheKeyText(job, identity), u"7|9|100|250|text-code|4|1024|96|1");
  // printf '7|9|100|250|text-code|4|1024|96|1' | iconv -t UTF-16LE | sha256sum
  EXPECT_EQ(ComputeCacheKey(job, identity),
            u"35fb57ec70b29f34b1066315fd1eda8f371eae25b8862e64a0978c267a2beb8b");
}

TEST(CacheKeyTest, WithoutAFileIndexThePathIsNormalisedAndLowerCased) {
  const FileIdentity no_index{7, 0, 100, 250};
  EXPECT_EQ(CacheKeyText(KeyJob(u"C:/Docs/./A/../Notes.TXT"), no_index),
            u"c:\\docs\\notes.txt|100|250|text-code|4|1024|96|1");
  const std::u16string key = ComputeCacheKey(KeyJob(u"C:\\docs\\notes.txt"), no_index);
  for (const char16_t* same : {u"C:\\DOCS\\Notes.txt", u"C:/docs/notes.txt",
                               u"C:\\docs\\sub\\..\\notes.txt", u"C:\\docs\\.\\notes.txt"}) {
    EXPECT_EQ(ComputeCacheKey(KeyJob(same), no_index), key) << platform::ToUtf8(same);
  }
}

TEST(CacheKeyTest, LexicalNormalForm) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"/a/b/../c", u"\\a\\c"},
      {u"a/./b//c", u"a\\b\\c"},
      {u"/../a", u"\\a"},
      {u"../a/../../b", u"..\\..\\b"},
      {u"a/..", u""},
      {u"C:\\x\\..\\y", u"C:\\y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(LexicallyNormal(in), out) << platform::ToUtf8(in);
}

TEST(CacheKeyTest, RenderingSettingsChangeTheKeyAndBoxLimitsDoNot) {
  const FileIdentity identity{1, 2, 3, 4};
  const PreviewJob base = KeyJob(u"/x/a.txt");
  const std::u16string key = ComputeCacheKey(base, identity);
  ASSERT_EQ(key.size(), 64u);

  auto changed = [&](auto edit) {
    PreviewJob job = base;
    edit(job);
    return ComputeCacheKey(job, identity) != key;
  };
  EXPECT_TRUE(changed([](PreviewJob& j) { j.Dpi = 144; }));
  EXPECT_TRUE(changed([](PreviewJob& j) { j.CacheEdge = 512; }));
  EXPECT_TRUE(changed([](PreviewJob& j) { j.KeyRevision = 2; }));
  EXPECT_TRUE(changed([](PreviewJob& j) { j.Path = u"/x/a.md"; }));
  EXPECT_FALSE(changed([](PreviewJob& j) { j.Width = 20; }));
  EXPECT_FALSE(changed([](PreviewJob& j) { j.Height = 900; }));
  EXPECT_FALSE(changed([](PreviewJob& j) { j.MaxPreviewKiB = 128; }));
  EXPECT_FALSE(changed([](PreviewJob& j) { j.UseCache = false; }));
  EXPECT_NE(ComputeCacheKey(base, FileIdentity{1, 2, 3, 5}), key);  // touched file
}

TEST(CacheFileNameTest, OnlyKeysWithPngOrJpg) {
  const std::u16string hex64(64, u'a');
  const std::pair<std::u16string, bool> cases[] = {
      {hex64 + u".png", true},
      {u"0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef.JPG", true},
      {std::u16string(63, u'a') + u".png", false},
      {std::u16string(65, u'a') + u".png", false},
      {hex64 + u".jpeg", false},
      {hex64 + u".png.writing", false},
      {std::u16string(63, u'a') + u"g.png", false},
      {hex64, false},
  };
  for (const auto& [name, ok] : cases)
    EXPECT_EQ(IsCacheFileName(name), ok) << platform::ToUtf8(name);
}

class CacheDirectoryTest : public TempFolderTest {};

TEST_F(CacheDirectoryTest, NameAndKindOfTheDirectory) {
  EXPECT_TRUE(EnsureCacheDirectory(U16(root() / "Preview-Cache-V1")));
  EXPECT_TRUE(fs::is_directory(root() / "Preview-Cache-V1"));
  EXPECT_TRUE(EnsureCacheDirectory(U16(root() / "Preview-Cache-V1")));  // exists now
  EXPECT_FALSE(EnsureCacheDirectory(u""));
  EXPECT_FALSE(EnsureCacheDirectory(U16(root() / "cache")));
  EXPECT_FALSE(EnsureCacheDirectory(U16(root() / "preview-cache-v1") + u"/"));
  EXPECT_FALSE(EnsureCacheDirectory(U16(root() / "no-parent" / "preview-cache-v1")));
  Write("file/preview-cache-v1", "x");
  EXPECT_FALSE(EnsureCacheDirectory(U16(root() / "file" / "preview-cache-v1")));
  EXPECT_FALSE(fs::exists(root() / "cache"));
  EXPECT_FALSE(fs::exists(root() / "no-parent"));
}

TEST_F(CacheDirectoryTest, SymlinkIsRefusedAndItsTargetUntouched) {
  fs::create_directories(root() / "elsewhere");
  const auto victim = Write("elsewhere/" + std::string(64, 'b') + ".png", "old preview");
  testing::SetTimes(victim, 1000, 1000);  // far beyond any age limit
  fs::create_directory_symlink(root() / "elsewhere", root() / "preview-cache-v1");
  const std::u16string dir = U16(root() / "preview-cache-v1");
  EXPECT_FALSE(EnsureCacheDirectory(dir));

  const auto text = Write("a.txt", "hello");
  FileIdentity identity;
  ASSERT_TRUE(GetFileIdentity(U16(text), &identity));
  PreviewJob job;
  job.Width = job.Height = 100;
  job.Path = U16(text);
  job.CacheDirectory = dir;
  PreviewBitmap bitmap;
  PreviewStatus status;
  EXPECT_FALSE(LookupCache(job, identity, bitmap));
  EXPECT_FALSE(FillCache(job, identity, &status));
  EXPECT_EQ(status, PreviewStatus::Failed);
  PruneCache(job);
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(root() / "elsewhere")) names.push_back(e.path());
  EXPECT_EQ(names, std::vector<fs::path>{victim});
}

class CacheStoreTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    dir_ = root() / "preview-cache-v1";
  }
  PreviewJob Job(const fs::path& file) {
    PreviewJob job;
    job.Width = 160;
    job.Height = 120;
    job.Path = U16(file);
    job.CacheDirectory = U16(dir_);
    return job;
  }
  FileIdentity Identity(const fs::path& file) {
    FileIdentity identity;
    EXPECT_TRUE(GetFileIdentity(U16(file), &identity));
    return identity;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(CacheStoreTest, FillThenLookupServesTheFittedPreviewAndTouchesIt) {
  const auto text = Write("a.md", "# Heading\n\ntext\n");
  PreviewStatus status = PreviewStatus::Failed;
  ASSERT_TRUE(FillCache(Job(text), Identity(text), &status));
  EXPECT_EQ(status, PreviewStatus::Ready);
  const std::string key = platform::ToUtf8(ComputeCacheKey(Job(text), Identity(text)));
  ASSERT_EQ(Names(), std::vector<std::string>{key + ".png"});  // documents are PNG

  const fs::path cached = dir_ / (key + ".png");
  testing::SetTimes(cached, 1'000'000, 1'000'000);
  PreviewBitmap bitmap;
  ASSERT_TRUE(LookupCache(Job(text), Identity(text), bitmap));
  EXPECT_LE(bitmap.Width, 160u);
  EXPECT_LE(bitmap.Height, 120u);
  struct stat st;
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  EXPECT_GT(st.st_atime, 1'600'000'000);  // now, the young end of pruning
  EXPECT_EQ(st.st_mtime, 1'000'000);      // last write untouched

  PreviewJob off = Job(text);
  off.UseCache = false;
  EXPECT_FALSE(LookupCache(off, Identity(text), bitmap));
  EXPECT_FALSE(FillCache(off, Identity(text), &status));
}

TEST_F(CacheStoreTest, RenamedFileStillHitsAndRewrittenOrCopiedFileMisses) {
  const auto text = Write("a.txt", "hello");
  testing::SetTimes(text, 1'700'000'000, 1'700'000'000);
  PreviewStatus status;
  ASSERT_TRUE(FillCache(Job(text), Identity(text), &status));
  const fs::path moved = root() / "sub" / "b.txt";
  fs::create_directories(moved.parent_path());
  fs::rename(text, moved);
  PreviewBitmap bitmap;
  EXPECT_TRUE(LookupCache(Job(moved), Identity(moved), bitmap));

  fs::copy_file(moved, root() / "c.txt");
  testing::SetTimes(root() / "c.txt", 1'700'000'000, 1'700'000'000);
  EXPECT_FALSE(LookupCache(Job(root() / "c.txt"), Identity(root() / "c.txt"), bitmap));
  testing::SetTimes(moved, 1'700'000'000, 1'700'000'001);  // touched, same content
  EXPECT_FALSE(LookupCache(Job(moved), Identity(moved), bitmap));
}

TEST_F(CacheStoreTest, OpaqueDecodedImagesAreJpegAndTranslucentOnesPng) {
  const auto opaque = WriteFlatPng("flat.png", 300, 200);
  const auto translucent = WriteNoisePng("glass.png", 40, 40, true);
  PreviewStatus status;
  ASSERT_TRUE(FillCache(Job(opaque), Identity(opaque), &status));
  ASSERT_TRUE(FillCache(Job(translucent), Identity(translucent), &status));
  const std::string a = platform::ToUtf8(ComputeCacheKey(Job(opaque), Identity(opaque)));
  const std::string b = platform::ToUtf8(ComputeCacheKey(Job(translucent), Identity(translucent)));
  EXPECT_TRUE(fs::exists(dir_ / (a + ".jpg")));
  EXPECT_TRUE(fs::exists(dir_ / (b + ".png")));
}

TEST_F(CacheStoreTest, LadderWithCacheEdge600) {
  const auto text = Write("a.txt", "x");
  PreviewJob job = Job(text);
  job.CacheEdge = 600;
  job.MaxPreviewKiB = 128;
  std::vector<std::uint32_t> sizes;
  // Random pixels at every size: no rung of the ladder fits 128 KiB.
  auto noisy = [&](const PreviewJob& sized, PreviewBitmap& bitmap, PreviewStatus&) {
    sizes.push_back(sized.Width);
    EXPECT_EQ(sized.Width, sized.Height);
    bitmap.Width = bitmap.Height = sized.Width;
    bitmap.Stride = bitmap.Width * 4;
    bitmap.Pixels.resize(static_cast<std::size_t>(bitmap.Stride) * bitmap.Height);
    std::uint32_t seed = 12345;
    for (std::uint8_t& byte : bitmap.Pixels) {
      seed = seed * 1103515245 + 12345;
      byte = static_cast<std::uint8_t>(seed >> 24);
    }
    for (std::size_t i = 3; i < bitmap.Pixels.size(); i += 4) bitmap.Pixels[i] = 255;
    return true;
  };
  PreviewStatus status = PreviewStatus::Ready;
  EXPECT_FALSE(FillCache(job, Identity(text), &status, noisy));
  EXPECT_EQ(status, PreviewStatus::Failed);
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{600, 600, 512}));
  EXPECT_TRUE(Names().empty());

  // Fitting at the last rung stores that one.
  sizes.clear();
  auto fits_small = [&](const PreviewJob& sized, PreviewBitmap& bitmap, PreviewStatus& s) {
    if (sized.Width > 512) return noisy(sized, bitmap, s);
    sizes.push_back(sized.Width);
    bitmap.Width = bitmap.Height = sized.Width;
    bitmap.Stride = bitmap.Width * 4;
    bitmap.Pixels.assign(static_cast<std::size_t>(bitmap.Stride) * bitmap.Height, 255);
    return true;
  };
  EXPECT_TRUE(FillCache(job, Identity(text), &status, fits_small));
  EXPECT_EQ(status, PreviewStatus::Ready);
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{600, 600, 512}));
  EXPECT_EQ(Names().size(), 1u);
}

TEST_F(CacheStoreTest, RendererFailureEndsTheFillWithItsStatus) {
  const auto text = Write("a.txt", "x");
  int calls = 0;
  auto refuses = [&](const PreviewJob&, PreviewBitmap&, PreviewStatus& s) {
    ++calls;
    s = PreviewStatus::TooLarge;
    return false;
  };
  PreviewStatus status;
  EXPECT_FALSE(FillCache(Job(text), Identity(text), &status, refuses));
  EXPECT_EQ(status, PreviewStatus::TooLarge);
  EXPECT_EQ(calls, 1);  // smaller sizes are not tried
}

TEST_F(CacheStoreTest, PreviewTooLargeAtEverySizeLeavesNoFile) {
  const auto noise = WriteNoisePng("noise.png", 1024, 1024, true);
  PreviewJob job = Job(noise);
  job.MaxPreviewKiB = 128;
  PreviewStatus status = PreviewStatus::Ready;
  EXPECT_FALSE(FillCache(job, Identity(noise), &status));
  EXPECT_EQ(status, PreviewStatus::Failed);
  EXPECT_TRUE(Names().empty());
}

TEST_F(CacheStoreTest, CorruptCachedFileIsDeletedAtItsFirstFailedLookup) {
  const auto text = Write("a.txt", "hello");
  ASSERT_TRUE(EnsureCacheDirectory(U16(dir_)));
  const std::string key = platform::ToUtf8(ComputeCacheKey(Job(text), Identity(text)));
  Write("preview-cache-v1/" + key + ".png", "definitely not a png");
  const auto jpg = WriteFlatPng("preview-cache-v1/" + key + ".jpg", 50, 50);  // served second
  PreviewBitmap bitmap;
  EXPECT_TRUE(LookupCache(Job(text), Identity(text), bitmap));
  EXPECT_EQ(Names(), std::vector<std::string>{key + ".jpg"});
}

TEST_F(CacheStoreTest, OversizedOrEmptyCachedFileIsSkippedButKept) {
  const auto text = Write("a.txt", "hello");
  ASSERT_TRUE(EnsureCacheDirectory(U16(dir_)));
  const std::string key = platform::ToUtf8(ComputeCacheKey(Job(text), Identity(text)));
  WriteNoisePng("preview-cache-v1/" + key + ".png", 400, 400, false);  // about 470 KiB
  Write("preview-cache-v1/" + key + ".jpg", "");
  PreviewJob job = Job(text);
  job.MaxPreviewKiB = 128;
  PreviewBitmap bitmap;
  EXPECT_FALSE(LookupCache(job, Identity(text), bitmap));
  EXPECT_EQ(Names().size(), 2u);
  job.MaxPreviewKiB = 2048;
  EXPECT_TRUE(LookupCache(job, Identity(text), bitmap));
}

class PruneTest : public CacheStoreTest {
 protected:
  void SetUp() override {
    CacheStoreTest::SetUp();
    fs::create_directories(dir_);
    now_ = ::time(nullptr);
  }
  // A cache file last read `age` seconds ago.
  std::string Entry(int n, std::int64_t age, const std::string& ext = ".png",
                    std::size_t bytes = 10) {
    char stem[65];
    std::snprintf(stem, sizeof stem, "%064x", n);
    const std::string name = std::string(stem) + ext;
    testing::SetTimes(Write("preview-cache-v1/" + name, std::string(bytes, 'x')), now_ - age,
                      now_ - age);
    return name;
  }
  PreviewJob PruneJob() {
    PreviewJob job;
    job.CacheDirectory = U16(dir_);
    job.CacheMaxEntries = 10;
    job.CacheMaxAgeDays = 7;
    job.CacheMaxMiB = 16;
    return job;
  }
  std::int64_t now_ = 0;
};

TEST_F(PruneTest, AgeAndAbandonedTemporaryFiles) {
  const std::int64_t day = 86400;
  const std::string fresh = Entry(1, day);
  const std::string old = Entry(2, 8 * day, ".JPG");
  testing::SetTimes(Write("preview-cache-v1/abc.png.writing", "x"), now_, now_ - 2 * day);
  testing::SetTimes(Write("preview-cache-v1/new.png.writing", "x"), now_, now_ - 3600);
  testing::SetTimes(Write("preview-cache-v1/download.part", "x"), now_, now_ - 2 * day);
  testing::SetTimes(Write("preview-cache-v1/a.part", "x"), now_, now_ - 30 * day);
  testing::SetTimes(Write("preview-cache-v1/notes.txt", "x"), now_ - 30 * day, now_ - 30 * day);
  PruneCache(PruneJob());
  std::vector<std::string> expected = {fresh, "a.part", "new.png.writing", "notes.txt"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(), expected);
}

TEST_F(PruneTest, CountKeepsTheMostRecentlyRead) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back(Entry(i, 100 * (12 - i)));  // 0 is the oldest
  // Neither counted nor deleted: not cache file names.
  const std::string short_stem = std::string(63, 'c') + ".png";
  Write("preview-cache-v1/" + short_stem, "x");
  const std::string jpeg = Entry(99, 100000, ".jpeg");
  PruneCache(PruneJob());
  std::vector<std::string> expected(names.begin() + 2, names.end());
  expected.push_back(short_stem);
  expected.push_back(jpeg);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(), expected);
}

TEST_F(PruneTest, LookupMovesAFileToTheYoungEnd) {
  const auto text = Write("a.txt", "hello");
  PreviewStatus status;
  ASSERT_TRUE(FillCache(Job(text), Identity(text), &status));
  const std::string key = platform::ToUtf8(ComputeCacheKey(Job(text), Identity(text)));
  testing::SetTimes(dir_ / (key + ".png"), now_ - 5000, now_ - 5000);  // the oldest
  for (int i = 0; i < 10; ++i) Entry(i, 1000);
  PreviewBitmap bitmap;
  ASSERT_TRUE(LookupCache(Job(text), Identity(text), bitmap));
  PruneCache(PruneJob());
  const auto names = Names();
  EXPECT_EQ(names.size(), 10u);
  EXPECT_TRUE(std::find(names.begin(), names.end(), key + ".png") != names.end());
}

TEST_F(PruneTest, TotalSizeIsTrimmedFromTheOldest) {
  // Sparse files: their size counts, their blocks cost nothing.
  auto sparse = [&](int n, std::int64_t age) {
    const std::string name = Entry(n, age);
    fs::resize_file(dir_ / name, 9u << 20);
    testing::SetTimes(dir_ / name, now_ - age, now_ - age);
    return name;
  };
  sparse(1, 300);
  const std::string b = sparse(2, 200);
  const std::string small = Entry(3, 400);  // the oldest, but tiny
  PruneCache(PruneJob());                   // 18 MiB > 16 MiB
  // Walking from the oldest, the tiny one goes first, then the 9 MiB one.
  EXPECT_EQ(Names(), std::vector<std::string>{b});
}

}  // namespace
}  // namespace velmora::preview
