/*
 * Checks how a path becomes a preview: first the file's kind by name, then its identity and
 * protection, then the full PreviewFile call with its cache. The lower layers are tested alone
 * with small tables of cases, and the fixture class at the end of them runs whole jobs against
 * files made in a temporary folder. The cache lives inside that folder, so counting its files
 * shows when something was stored. Order matters in the cache tests, where a first request draws
 * the file and a later one must find it stored.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "preview/cache/cache_store.h"
#include "preview/job/file_identity.h"
#include "preview/job/file_kind.h"
#include "preview/job/preview_file.h"
#include "tests/preview/preview_test_support.h"

namespace velmora::preview {
namespace {

using testing::TempFolderTest;

struct KindCase {
  std::u16string path;
  std::u16string extension;
  FileKind kind;
};

// The expected values fix the name rules. Letters are lowered, only the last dot counts, a leading
// dot starts no extension and a trailing dot is one by itself. A stream suffix such as ":meta" is
// dropped, so "report.txt:meta" still gives ".txt", and the share part of a UNC path has no
// extension even with a dot in it. Names with an empty or unlisted extension fall to Image.
TEST(FileKindTest, ExtensionAndKindOfNames) {
  const KindCase cases[] = {
      {u"C:\\docs\\Read.Me.MD", u".md", FileKind::Markdown},
      {u"/home/u/notes.markdown", u".markdown", FileKind::Markdown},
      {u"table.CSV", u".csv", FileKind::DelimitedTable},
      {u"d/t.tsv", u".tsv", FileKind::DelimitedTable},
      {u"/src/.gitignore", u"", FileKind::Image},
      {u"/src/Dockerfile", u"", FileKind::Image},
      {u"/src/x.dockerfile", u".dockerfile", FileKind::TextCode},
      {u"C:\\r\\report.txt:meta", u".txt", FileKind::TextCode},
      {u"C:report.log", u".log", FileKind::TextCode},
      {u"/dir.d/README", u"", FileKind::Image},
      {u"archive.tar.gz", u".gz", FileKind::Image},
      {u"ends.", u".", FileKind::Image},
      {u"x", u"", FileKind::Image},
      {u"..", u"", FileKind::Image},
      {u"\\\\server\\share.txt", u"", FileKind::Image},
      {u"\\\\server\\share\\a.PDF", u".pdf", FileKind::Pdf},
      {u"letter.Docx", u".docx", FileKind::Docx},
      {u"photo.jpeg", u".jpeg", FileKind::Image},
      {u"main.R", u".r", FileKind::TextCode},
  };
  for (const KindCase& c : cases) {
    // The UTF-8 copy serves only as the failure message, naming the row that broke.
    const std::string name = platform::ToUtf8(c.path);
    EXPECT_EQ(ExtensionOf(c.path), c.extension) << name;
    EXPECT_EQ(KindOf(c.path), c.kind) << name;
  }
}

// Markdown and tables have kinds and renderers of their own, yet must still count as text, so a
// test for TextCode alone would not replace IsTextLike.
TEST(FileKindTest, MarkdownAndTablesAreTextLike) {
  EXPECT_TRUE(IsTextLike(u"a.md"));
  EXPECT_TRUE(IsTextLike(u"a.tsv"));
  EXPECT_FALSE(IsTextLike(u"a.pdf"));
  EXPECT_EQ(RendererId(KindOf(u"a.md")), u"markdown-semantic");
  EXPECT_EQ(RendererId(KindOf(u"a.csv")), u"delimited-table");
  EXPECT_EQ(RendererId(KindOf(u"a.log")), u"text-code");
  EXPECT_EQ(RendererId(KindOf(u"a.pdf")), u"pdf-pdfium-or-winrt-or-shell-first-page");
  EXPECT_EQ(RendererId(KindOf(u"a.docx")), u"docx-semantic-or-shell");
  EXPECT_EQ(RendererId(KindOf(u"a.png")), u"image-wic-shell");
}

class FileIdentityTest : public TempFolderTest {};

TEST_F(FileIdentityTest, SizeTimeAndIndexOfAFile) {
  const auto path = Write("a.txt", "12345");
  // The two times differ so that the LastWrite check below can tell which of them was read; it
  // expects the second.
  testing::SetTimes(path, 1'600'000'000, 1'700'000'000);
  FileIdentity identity;
  ASSERT_TRUE(GetFileIdentity(U16(path), &identity));
  EXPECT_EQ(identity.Size, 5u);
  // LastWrite counts 100 ns ticks from 1601, as a Windows FILETIME does. The Unix time is moved by
  // the 11,644,473,600 seconds between 1601 and 1970 and then scaled: 13,344,473,600 s becomes
  // 133,444,736,000,000,000 ticks.
  EXPECT_EQ(identity.LastWrite, (1'700'000'000ULL + 11'644'473'600ULL) * 10'000'000ULL);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The inode number plays the part of the Windows file index, which is why a rename keeps it.
  EXPECT_EQ(identity.FileIndex, st.st_ino);
  EXPECT_NE(identity.FileIndex, 0u);
}

TEST_F(FileIdentityTest, RenameKeepsIdentityAndCopyChangesIt) {
  const auto path = Write("a.txt", "text");
  FileIdentity before, renamed, copied;
  ASSERT_TRUE(GetFileIdentity(U16(path), &before));
  std::filesystem::rename(path, root() / "b.txt");
  ASSERT_TRUE(GetFileIdentity(U16(root() / "b.txt"), &renamed));
  // The copy is made while b.txt still exists, so the file system cannot hand the same inode to
  // both.
  std::filesystem::copy_file(root() / "b.txt", root() / "c.txt");
  ASSERT_TRUE(GetFileIdentity(U16(root() / "c.txt"), &copied));
  EXPECT_EQ(before.FileIndex, renamed.FileIndex);
  EXPECT_EQ(before.VolumeSerial, renamed.VolumeSerial);
  EXPECT_NE(before.FileIndex, copied.FileIndex);
}

// A directory has an inode and times too, but must be refused like a missing file.
TEST_F(FileIdentityTest, MissingFilesAndDirectoriesHaveNone) {
  FileIdentity identity;
  EXPECT_FALSE(GetFileIdentity(U16(root() / "missing"), &identity));
  EXPECT_FALSE(GetFileIdentity(U16(root()), &identity));
}

TEST_F(FileIdentityTest, ReadFilePrefixReadsAtMostTheMaximum) {
  const auto path = Write("a.bin", "abcdefgh");
  std::vector<std::uint8_t> bytes;
  // Starting from 99 shows that a successful read sets the error to 0 and does not just leave it
  // alone.
  std::uint32_t error = 99;
  ASSERT_TRUE(ReadFilePrefix(U16(path), 3, &bytes, &error));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
  EXPECT_EQ(error, 0u);
  // The vector still holds "abc" here; a size of 8 and not 11 shows that the bytes are replaced,
  // not appended. A maximum beyond the end of the file is no error.
  ASSERT_TRUE(ReadFilePrefix(U16(path), 100, &bytes, &error));
  EXPECT_EQ(bytes.size(), 8u);
  EXPECT_FALSE(ReadFilePrefix(U16(root() / "missing"), 10, &bytes, &error));
  EXPECT_EQ(error, 2u);  // ERROR_FILE_NOT_FOUND
  // For a directory only some non-zero error is required, not a particular code.
  EXPECT_FALSE(ReadFilePrefix(U16(root()), 10, &bytes, &error));
  EXPECT_NE(error, 0u);
}

TEST_F(FileIdentityTest, ProtectedDocuments) {
  // Eight signature bytes and the five of " rest" make 13. The "short.docx" row keeps seven of
  // them, one too few to match.
  const std::string cfb("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 rest", 13);
  struct Case {
    std::string name;
    std::string bytes;
    bool is_protected;
  };
  // The extension decides which test applies: a PDF is searched for "/Encrypt" in exactly that
  // case, a .docx is compared with the signature, and the same bytes under .txt or .doc mean
  // nothing. In "late.pdf" the word starts at byte 9 + 1,048,576, which is past the part that is
  // searched.
  const Case cases[] = {
      {"enc.pdf", "%PDF-1.7\n<< /Encrypt 5 0 R >>", true},
      {"lower.pdf", "%PDF-1.7\n<< /encrypt 5 0 R >>", false},
      {"late.pdf", "%PDF-1.7\n" + std::string(1 << 20, ' ') + "/Encrypt", false},
      {"plain.pdf", "%PDF-1.7\n1 0 obj", false},
      {"locked.docx", cfb, true},
      {"short.docx", cfb.substr(0, 7), false},
      {"zip.docx", "PK\x03\x04 zip", false},
      {"enc.txt", "/Encrypt", false},
      {"cfb.doc", cfb, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsProtectedDocument(U16(Write(c.name, c.bytes))), c.is_protected) << c.name;
  }
  // A file that cannot be read counts as not protected, so a caller has to find out by other means
  // that it is missing.
  EXPECT_FALSE(IsProtectedDocument(U16(root() / "missing.pdf")));
}

// PreviewFile through the real renderers and a real cache folder.
class PreviewFileTest : public TempFolderTest {
 protected:
  // The file need not exist, as only its path is stored; the refusal cases rely on that. Calling
  // this twice for an unchanged file gives equal jobs, which the cache tests need for a hit.
  PreviewJob Job(const std::filesystem::path& path) {
    PreviewJob job;
    job.Width = 200;
    job.Height = 150;
    job.Path = U16(path);
    job.CacheDirectory = U16(root() / "preview-cache-v1");
    return job;
  }
  // Before the first store the cache folder may not exist. With the error code the iterator then
  // starts at its end and the count is 0, where the plain constructor would throw.
  std::size_t CacheFiles() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root() / "preview-cache-v1", ec)) {
      n += IsCacheFileName(U16(e.path().filename())) ? 1 : 0;
    }
    return n;
  }
};

TEST_F(PreviewFileTest, RefusalsNeedNoRenderer) {
  const std::string cfb("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  struct Case {
    std::filesystem::path path;
    PreviewStatus status;
  };
  // The name says text but the entry is a directory, so the extension alone must not decide.
  std::filesystem::create_directories(root() / "folder.txt");
  ASSERT_EQ(::mkfifo((root() / "pipe.txt").c_str(), 0600), 0);
  const Case cases[] = {
      {root() / "folder.txt", PreviewStatus::Unavailable},
      {root() / "missing.png", PreviewStatus::Unavailable},
      {root() / "pipe.txt", PreviewStatus::Unavailable},  // would block a reader
      {"/dev/null", PreviewStatus::Unavailable},
      {Write("secret.pdf", "%PDF-1.4 /Encrypt"), PreviewStatus::Protected},
      {Write("secret.docx", cfb), PreviewStatus::Protected},
      // No shell thumbnail and no document renderer on this system.
      {Write("plain.pdf", "%PDF-1.4\n"), PreviewStatus::DocumentFailed},
      {Write("plain.docx", "PK\x03\x04"), PreviewStatus::DocumentFailed},
      {Write("binary.txt", std::string(64, '\0')), PreviewStatus::Unreadable},
      {Write("junk.png", "not a picture"), PreviewStatus::Failed},
  };
  // The failure status depends on the kind: NUL bytes in a text file give Unreadable, a broken
  // picture gives Failed, and a document that nothing can draw gives DocumentFailed.
  for (const Case& c : cases) {
    PreviewBitmap bitmap;
    PreviewSource source = PreviewSource::None;
    EXPECT_EQ(PreviewFile(Job(c.path), bitmap, source), c.status) << c.path;
    EXPECT_TRUE(bitmap.Empty()) << c.path;
  }
}

TEST_F(PreviewFileTest, TextIsRenderedAndThenServedFromTheCache) {
  const auto path = Write("notes.csv", "a,b\n1,2\n");
  PreviewBitmap bitmap;
  PreviewSource source = PreviewSource::None;
  ASSERT_EQ(PreviewFile(Job(path), bitmap, source), PreviewStatus::Ready);
  EXPECT_EQ(source, PreviewSource::RenderedDocument);
  // Rows are packed at four bytes a pixel, with no padding.
  EXPECT_EQ(bitmap.Stride, bitmap.Width * 4);
  EXPECT_EQ(CacheFiles(), 1u);

  // A new bitmap shows that the pixels come from this call. The source variable is reused and must
  // change from RenderedDocument to CachedDocument.
  PreviewBitmap again;
  ASSERT_EQ(PreviewFile(Job(path), again, source), PreviewStatus::Ready);
  EXPECT_EQ(source, PreviewSource::CachedDocument);
  EXPECT_FALSE(again.Empty());
}

TEST_F(PreviewFileTest, TheCacheStepCanWaitUntilAfterTheAnswer) {
  const auto text = Write("notes.md", "# Notes\n\n- one\n");
  PreviewBitmap bitmap;
  PreviewSource source = PreviewSource::None;
  // Passing this object makes PreviewFile hand back the store step instead of doing it; nothing
  // reaches the cache until Run is called.
  PendingCacheFill later;
  ASSERT_EQ(PreviewFile(Job(text), bitmap, source, later), PreviewStatus::Ready);
  EXPECT_EQ(source, PreviewSource::RenderedDocument);
  EXPECT_FALSE(bitmap.Empty());
  EXPECT_TRUE(later.due);
  EXPECT_EQ(CacheFiles(), 0u);  // answered before anything was stored
  later.Run();
  EXPECT_EQ(CacheFiles(), 1u);
  EXPECT_FALSE(later.due);
  // A cache hit leaves nothing to store, so the same object can go into the next request.
  ASSERT_EQ(PreviewFile(Job(text), bitmap, source, later), PreviewStatus::Ready);
  EXPECT_EQ(source, PreviewSource::CachedDocument);
  EXPECT_FALSE(later.due);

  // Nothing is due for a picture, or without the cache.
  PreviewJob uncached = Job(Write("other.txt", "x\n"));
  uncached.UseCache = false;
  ASSERT_EQ(PreviewFile(uncached, bitmap, source, later), PreviewStatus::Ready);
  EXPECT_FALSE(later.due);
  ASSERT_EQ(PreviewFile(Job(WriteFlatPng("photo.png", 40, 30)), bitmap, source, later),
            PreviewStatus::Ready);
  EXPECT_FALSE(later.due);
}

TEST_F(PreviewFileTest, ImagesAreDecodedButNeverCachedByInteractiveRequests) {
  const auto path = WriteFlatPng("photo.png", 400, 300);
  PreviewBitmap bitmap;
  PreviewSource source = PreviewSource::None;
  ASSERT_EQ(PreviewFile(Job(path), bitmap, source), PreviewStatus::Ready);
  EXPECT_EQ(source, PreviewSource::DecodedImage);
  // The 400 x 300 picture is halved to fill the 200 x 150 box exactly.
  EXPECT_EQ(bitmap.Width, 200u);
  EXPECT_EQ(bitmap.Height, 150u);
  EXPECT_EQ(CacheFiles(), 0u);

  // Filled by a cache-fill request, the next answer comes from the cache.
  FileIdentity identity;
  // FillCache wants the identity of the file as it is now, so it is read right before the fill.
  ASSERT_TRUE(GetFileIdentity(U16(path), &identity));
  PreviewStatus status;
  ASSERT_TRUE(FillCache(Job(path), identity, &status));
  ASSERT_EQ(PreviewFile(Job(path), bitmap, source), PreviewStatus::Ready);
  EXPECT_EQ(source, PreviewSource::CachedImage);
}

TEST_F(PreviewFileTest, ImageOverTheFileSizeLimitIsNotDecoded) {
  const auto path = WriteNoisePng("big.png", 700, 700, false);  // about 1.4 MiB
  // Guards the premise: noise barely compresses, and 700 x 700 x 3 is 1,470,000 bytes, which lies
  // between the limits of 1 MiB and 2 MiB tried below.
  ASSERT_GT(std::filesystem::file_size(path), 1u << 20);
  PreviewJob job = Job(path);
  job.MaxImageFileMiB = 1;
  PreviewBitmap bitmap;
  PreviewSource source = PreviewSource::None;
  EXPECT_EQ(PreviewFile(job, bitmap, source), PreviewStatus::Failed);
  job.MaxImageFileMiB = 2;
  EXPECT_EQ(PreviewFile(job, bitmap, source), PreviewStatus::Ready);
}

TEST_F(PreviewFileTest, CacheFillOrderFallsBackToTheImageDecoder) {
  // A PNG named .txt is refused by the text renderer and decoded as a picture.
  const auto png = WriteFlatPng("x.png", 64, 64);
  std::filesystem::rename(png, root() / "picture.txt");
  PreviewJob job = Job(root() / "picture.txt");
  PreviewBitmap bitmap;
  PreviewStatus status = PreviewStatus::Failed;
  EXPECT_TRUE(RenderForCache(job, bitmap, status));
  // A picture smaller than the 200 x 150 box is not enlarged.
  EXPECT_EQ(bitmap.Width, 64u);

  // A PDF the system renderer cannot open keeps that renderer's status once
  // the picture decoder and the shell have failed too.
  PreviewBitmap none;
  status = PreviewStatus::Failed;
  EXPECT_FALSE(RenderForCache(Job(Write("doc.pdf", "%PDF-1.4\n")), none, status));
  EXPECT_EQ(status, PreviewStatus::Unreadable);
  EXPECT_TRUE(none.Empty());
}

}  // namespace
}  // namespace velmora::preview
