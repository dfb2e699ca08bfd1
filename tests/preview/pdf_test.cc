// PDF first pages through the pdfium plug-in (the poppler-backed stand-in
// of tests/pdfium_plugin) and through the system renderer, on PDFs made
// here and on the shared real-world samples.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "preview/job/preview_file.h"
#include "preview/render/contained_renderer.h"
#include "preview/render/pdfium_renderer.h"
#include "preview/render/system_pdf_renderer.h"
#include "tests/preview/pdf_fixtures.h"
#include "tests/preview/preview_test_support.h"

namespace velmora::preview {
namespace {

using testing::MakePdf;
using testing::PdfPage;

// Gives a square box, so the longer side of the page decides the scale. No cache folder is set, as
// the renderers are called directly or through RenderForCache, which hands back the bitmap.
PreviewJob BoxJob(const std::filesystem::path& path, std::uint32_t box) {
  PreviewJob job;
  job.Path = platform::FromUtf8(path.string());
  job.Width = box;
  job.Height = box;
  return job;
}

using Renderer = std::function<bool(const PreviewJob&, PreviewBitmap&, PreviewStatus&)>;

// Binds the plug-in path, which leaves the three parameters that Renderer expects and lets both
// renderers share one table.
bool WithPlugin(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status) {
  return RenderPdfWithPdfium(job, bitmap, status, VELMORA_PDFIUM_PLUGIN);
}

struct NamedRenderer {
  const char* name;
  Renderer render;
};
// Tests that loop over this table demand the same result from both renderers; where their statuses
// differ, a test calls them by name instead.
const NamedRenderer kRenderers[] = {{"pdfium", WithPlugin}, {"system", RenderPdfWithSystem}};

// The point must lie inside the bitmap, as nothing is checked here. Widening y first keeps the row
// offset from wrapping at 32 bits on a large picture.
bool IsWhite(const PreviewBitmap& bitmap, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &bitmap.Pixels[static_cast<std::size_t>(y) * bitmap.Stride + x * 4];
  return p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
}

// Alpha is the fourth byte of a pixel, so the scan starts at index 3. An empty bitmap passes,
// which is why the caller checks the size as well.
bool AllOpaque(const PreviewBitmap& bitmap) {
  for (std::size_t i = 3; i < bitmap.Pixels.size(); i += 4) {
    if (bitmap.Pixels[i] != 255) return false;
  }
  return true;
}

// A band of the page's colour is drawn near the top: the renderer drew the
// page's content, not just the white background.
bool HasBlueBand(const PreviewBitmap& bitmap) {
  // MakePdf puts the band 60 to 120 points below the top edge, and this row aims at 80 points on a
  // 792-point page. On the 612-point landscape page at full size it is row 612 * 80 / 792 = 61,
  // only just inside the band, so moving the band or changing the 80 can break that case.
  const std::uint32_t y = bitmap.Height * 80 / 792;
  const std::uint8_t* p =
      &bitmap.Pixels[static_cast<std::size_t>(y) * bitmap.Stride + bitmap.Width / 2 * 4];
  // Bytes are in blue, green, red, alpha order. The band's 0.2 0.4 0.8 comes to about 51, 102 and
  // 204, so blue passes 150 and red stays under 100, while white fails on red. Halving the width
  // before multiplying by 4 keeps the offset on a pixel boundary: 395 gives 197 * 4 = 788.
  return p[0] > 150 && p[2] < 100;
}

class PdfTest : public testing::TempFolderTest {
 protected:
  // An empty list is allowed and gives a document whose page count is 0.
  std::filesystem::path WritePdf(const std::string& name, const std::vector<PdfPage>& pages) {
    return Write(name, MakePdf(pages));
  }
};

TEST_F(PdfTest, FirstPageFitsTheBoxAtMostOnePixelPerPoint) {
  // The second page is square, so drawing it by mistake would show in the size.
  const auto letter = WritePdf("letter.pdf", {PdfPage{}, PdfPage{300, 300, "second"}});
  const auto landscape = WritePdf("landscape.pdf", {PdfPage{792, 612}});
  struct Case {
    std::filesystem::path path;
    std::uint32_t box, width, height;
  };
  // The scale is the box over the longer side, capped at 1, and the shorter side is rounded down.
  // Into 512 a letter page gets 612 * 512 / 792 = 395.6, so 395; into 1024 it stays at 612 x 792.
  const Case cases[] = {
      {letter, 1024, 612, 792},
      {letter, 512, 395, 512},
      {landscape, 512, 512, 395},
      {landscape, 1024, 792, 612},
  };
  for (const NamedRenderer& renderer : kRenderers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(renderer.name) + " " + c.path.filename().string() + " into " +
                   std::to_string(c.box));
      PreviewBitmap bitmap;
      PreviewStatus status = PreviewStatus::Failed;
      ASSERT_TRUE(renderer.render(BoxJob(c.path, c.box), bitmap, status));
      EXPECT_EQ(status, PreviewStatus::Ready);
      EXPECT_EQ(bitmap.Width, c.width);
      EXPECT_EQ(bitmap.Height, c.height);
      EXPECT_EQ(bitmap.Stride, c.width * 4);
      EXPECT_FALSE(bitmap.HasAlpha);
      EXPECT_TRUE(AllOpaque(bitmap));
      EXPECT_TRUE(IsWhite(bitmap, 0, 0));
      // The far corner is checked too, so a page drawn short of the last row or column over an
      // unpainted background does not pass.
      EXPECT_TRUE(IsWhite(bitmap, c.width - 1, c.height - 1));
      EXPECT_TRUE(HasBlueBand(bitmap));
    }
  }
}

TEST_F(PdfTest, FailuresReportTheStatusOfEachRenderer) {
  const std::string letter = MakePdf({PdfPage{}});
  struct Case {
    std::filesystem::path path;
    PreviewStatus pdfium;  // Failed: status left untouched
    PreviewStatus system;
  };
  // The two renderers disagree on an empty file and on one without pages, so the columns cannot be
  // merged. The first 40 bytes kept in "cut.pdf" end inside the catalog object, before any page.
  const Case cases[] = {
      {Write("empty.pdf", ""), PreviewStatus::TooLarge, PreviewStatus::Unreadable},
      {WritePdf("no-pages.pdf", {}), PreviewStatus::Failed, PreviewStatus::Unreadable},
      {Write("garbage.pdf", "%PDF-1.4\nthis is not a document\n"), PreviewStatus::Unreadable,
       PreviewStatus::Unreadable},
      {Write("cut.pdf", letter.substr(0, 40)), PreviewStatus::Unreadable,
       PreviewStatus::Unreadable},
      {root() / "missing.pdf", PreviewStatus::Unavailable, PreviewStatus::Unavailable},
      {root(), PreviewStatus::Unavailable, PreviewStatus::Unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    PreviewBitmap bitmap;
    PreviewStatus status = PreviewStatus::Failed;
    EXPECT_FALSE(WithPlugin(BoxJob(c.path, 512), bitmap, status));
    EXPECT_EQ(status, c.pdfium);
    EXPECT_TRUE(bitmap.Empty());
    // Reset so that the plug-in's answer cannot pass for the system renderer's.
    status = PreviewStatus::Failed;
    EXPECT_FALSE(RenderPdfWithSystem(BoxJob(c.path, 512), bitmap, status));
    EXPECT_EQ(status, c.system);
    EXPECT_TRUE(bitmap.Empty());
  }
}

// Mode 0 takes read permission even from the owner, which is the user running the test, so opening
// fails although the file exists and is a valid PDF.
TEST_F(PdfTest, UnreadableFileIsUnavailable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  const auto path = WritePdf("locked.pdf", {PdfPage{}});
  ::chmod(path.c_str(), 0);
  PreviewBitmap bitmap;
  PreviewStatus status = PreviewStatus::Failed;
  EXPECT_FALSE(WithPlugin(BoxJob(path, 512), bitmap, status));
  EXPECT_EQ(status, PreviewStatus::Unavailable);
  EXPECT_FALSE(RenderPdfWithSystem(BoxJob(path, 512), bitmap, status));
  EXPECT_EQ(status, PreviewStatus::Unavailable);
}

TEST_F(PdfTest, PasswordIsProtectedForThePluginAndUnreadableForTheSystemRenderer) {
  const auto plain = WritePdf("plain.pdf", {PdfPage{}});
  const auto locked = root() / "locked.pdf";
  // The arguments are the user password, the owner password and the key length. Opening without a
  // password fails because the user password is not empty. The single quotes hold as long as the
  // folder's path contains none.
  const std::string command = "qpdf --encrypt secret owner 256 -- '" + plain.string() + "' '" +
                              locked.string() + "' >/dev/null 2>&1";
  // Any non-zero exit skips the test, not just a missing program.
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "qpdf is not installed";
  PreviewBitmap bitmap;
  PreviewStatus status = PreviewStatus::Failed;
  EXPECT_FALSE(WithPlugin(BoxJob(locked, 512), bitmap, status));
  EXPECT_EQ(status, PreviewStatus::Protected);
  // The status still says Protected here, so the renderer has to write its own answer for the next
  // check to pass.
  EXPECT_FALSE(RenderPdfWithSystem(BoxJob(locked, 512), bitmap, status));
  EXPECT_EQ(status, PreviewStatus::Unreadable);
  // The cache fill keeps the plug-in's answer; with no plug-in beside this
  // program it has only the system renderer's.
  status = PreviewStatus::Failed;
  EXPECT_FALSE(RenderForCache(BoxJob(locked, 512), bitmap, status));
  EXPECT_EQ(status, PreviewStatus::Unreadable);
}

TEST_F(PdfTest, MissingOrIncompletePluginLeavesTheStatusAndTheSystemRendererTakesOver) {
  const auto letter = WritePdf("letter.pdf", {PdfPage{}});
  const auto not_a_library = Write("libpdfium.so", "not a library");
  // Four ways for loading to fail: no such file, a file that is no library, a library lacking
  // needed functions, and a bare name without a folder.
  const std::string plugins[] = {(root() / "absent" / "libpdfium.so").string(),
                                 not_a_library.string(), VELMORA_PDFIUM_PLUGIN_INCOMPLETE,
                                 "libpdfium.so"};
  for (const std::string& plugin : plugins) {
    SCOPED_TRACE(plugin);
    PreviewBitmap bitmap;
    // DocumentFailed is only a marker: finding it unchanged proves that a plug-in which cannot be
    // used does not touch the status, so the caller can go on to the next renderer.
    PreviewStatus status = PreviewStatus::DocumentFailed;
    EXPECT_FALSE(RenderPdfWithPdfium(BoxJob(letter, 512), bitmap, status, plugin));
    EXPECT_EQ(status, PreviewStatus::DocumentFailed);
    EXPECT_TRUE(bitmap.Empty());
  }
  // This test program has no plug-in beside it: the fill draws with the
  // system renderer.
  PreviewBitmap bitmap;
  PreviewStatus status = PreviewStatus::Failed;
  ASSERT_TRUE(RenderForCache(BoxJob(letter, 512), bitmap, status));
  // The size matches the letter page in the 512 box above, so a complete first page was drawn.
  EXPECT_EQ(bitmap.Width, 395u);
  EXPECT_EQ(bitmap.Height, 512u);
}

TEST_F(PdfTest, DocumentNeedingMoreThanTheReadBudgetIsTooLarge) {
  // The plug-in reads the whole file; a sparse file just over 64 MiB costs
  // nothing to make.
  const std::string pdf = MakePdf({PdfPage{}});
  const auto path = Write("huge.pdf", pdf);
  // Here truncate lengthens the file: the valid PDF stays in front and a hole of zeros follows.
  // The refusal is therefore due to size and not to damage.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kPdfiumReadBudget + 4096)), 0);
  PreviewBitmap bitmap;
  PreviewStatus status = PreviewStatus::Failed;
  EXPECT_FALSE(WithPlugin(BoxJob(path, 512), bitmap, status));
  EXPECT_EQ(status, PreviewStatus::TooLarge);
  EXPECT_TRUE(bitmap.Empty());
}

// Files in this test program's own thumbnail cache (see
// thumbnail_cache_environment.cc), failure records included.
std::size_t ThumbnailCacheFiles() {
  // Without the variable there is no folder to look in and the count is 0.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::size_t files = 0;
  std::error_code ec;
  if (cache == nullptr) return 0;
  // The error-code forms end the walk quietly when the folder is missing or cannot be read, where
  // the plain ones would throw and fail the test for an unrelated reason.
  for (auto it = std::filesystem::recursive_directory_iterator(cache, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    files += it->is_regular_file();
  }
  return files;
}

TEST_F(PdfTest, LargeBrokenFilesEndWithinTheReadBudget) {
  // Without a cross-reference table both renderers rebuild the document by
  // scanning the file; 1 GiB of zeros behind the header, and the first half
  // of a real document padded to 1 GiB as a download cut short leaves it.
  // Sparse, so they cost no disk.
  const std::string letter = MakePdf({PdfPage{}});
  const auto zeros = Write("zeros.pdf", "%PDF-1.4\n");
  // MakePdf writes the cross-reference table and trailer last, so the first half has neither.
  const auto cut = Write("cut-short.pdf", letter.substr(0, letter.size() / 2));
  for (const auto& path : {zeros, cut}) {
    ASSERT_EQ(::truncate(path.c_str(), 1ll << 30), 0);
  }
  for (const auto& path : {zeros, cut}) {
    for (const NamedRenderer& renderer : kRenderers) {
      SCOPED_TRACE(std::string(renderer.name) + " " + path.filename().string());
      // The counter runs for the whole program, so only the difference across one rendering says
      // what that rendering read.
      const std::uint64_t read_before = testing::BytesReadSoFar();
      PreviewBitmap bitmap;
      PreviewStatus status = PreviewStatus::Failed;
      EXPECT_FALSE(renderer.render(BoxJob(path, 512), bitmap, status));
      EXPECT_EQ(status, PreviewStatus::TooLarge);
      EXPECT_TRUE(bitmap.Empty());
      // One MiB above the budget is tolerated; reading the whole 1 GiB would go far past it.
      EXPECT_LE(testing::BytesReadSoFar() - read_before, kPdfReadBudget + (1u << 20));
    }
    // The fill's chain stops there: the desktop's thumbnailer, which reads
    // with poppler outside the budget, is not run (it would leave its
    // result or a failure record in the thumbnail cache).
    SCOPED_TRACE(path.filename().string() + " through the fill's chain");
    // Taken before the fill and compared after it, since earlier tests may have left files there.
    const std::size_t thumbnails_before = ThumbnailCacheFiles();
    PreviewBitmap bitmap;
    PreviewStatus status = PreviewStatus::Failed;
    EXPECT_FALSE(RenderForCache(BoxJob(path, 512), bitmap, status));
    EXPECT_EQ(status, PreviewStatus::TooLarge);
    EXPECT_EQ(ThumbnailCacheFiles(), thumbnails_before);
  }
}

// The faulty plug-ins run in the same test that goes on afterwards, so RenderContained has to turn
// a crash, an endless loop or runaway memory use into false and a status. A crash gives
// Unreadable, while the two that exhaust a limit give TooLarge.
TEST_F(PdfTest, APluginThatCrashesLoopsOrEatsMemoryCostsOnlyItsRendering) {
  const auto letter = WritePdf("letter.pdf", {PdfPage{}});
  struct Case {
    const char* plugin;
    PreviewStatus status;
  };
  const Case cases[] = {
      {"crashing", PreviewStatus::Unreadable},
      {"looping", PreviewStatus::TooLarge},
      {"greedy", PreviewStatus::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    // The fault is chosen by folder, because the library has the same file name in each.
    const std::string plugin =
        std::string(VELMORA_PDFIUM_FAULTY_PLUGINS_DIR) + "/" + c.plugin + "/libpdfium.so";
    // Captures the path by reference, which is fine because the call below ends before the path
    // goes out of scope.
    const auto faulty = [&](const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status) {
      return RenderPdfWithPdfium(job, bitmap, status, plugin);
    };
    PreviewBitmap bitmap;
    PreviewStatus status = PreviewStatus::Failed;
    EXPECT_FALSE(RenderContained(faulty, BoxJob(letter, 512), bitmap, status));
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(bitmap.Empty());
  }
  // Contained renderers that work give what they would give in process.
  for (const NamedRenderer& renderer : kRenderers) {
    SCOPED_TRACE(renderer.name);
    PreviewBitmap bitmap;
    PreviewStatus status = PreviewStatus::Failed;
    ASSERT_TRUE(RenderContained(renderer.render, BoxJob(letter, 512), bitmap, status));
    EXPECT_EQ(status, PreviewStatus::Ready);
    EXPECT_EQ(bitmap.Width, 395u);
    EXPECT_EQ(bitmap.Height, 512u);
    EXPECT_FALSE(bitmap.HasAlpha);
    EXPECT_TRUE(HasBlueBand(bitmap));
  }
  PreviewBitmap bitmap;
  // A status the renderer leaves alone must come back through containment as it went in. Otherwise
  // an absent plug-in would look like a failed document and the fallback to the next renderer
  // would be lost.
  PreviewStatus status = PreviewStatus::DocumentFailed;
  const auto absent = [&](const PreviewJob& job, PreviewBitmap& b, PreviewStatus& s) {
    return RenderPdfWithPdfium(job, b, s, (root() / "absent.so").string());
  };
  EXPECT_FALSE(RenderContained(absent, BoxJob(letter, 512), bitmap, status));
  EXPECT_EQ(status, PreviewStatus::DocumentFailed);
}

// The shared samples: real producers' files, encrypted and damaged ones.
TEST_F(PdfTest, SharedSamples) {
  const std::filesystem::path folder = std::filesystem::path(VELMORA_TESTDATA) / "pdf";
  // The samples are optional, so a checkout without them skips the test.
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no " << folder;
  struct Case {
    const char* name;
    PreviewStatus pdfium, system;
    std::uint32_t width, height;  // into 512
  };
  // Width 361 fits a 595 x 842 point page: 595 * 512 / 842 = 361.8, rounded down. The protected
  // file expects 0 x 0, as its bitmap stays empty.
  const Case cases[] = {
      {"pypdf-crazyones.pdf", PreviewStatus::Ready, PreviewStatus::Ready, 395, 512},
      {"qpdf-11-pages.pdf", PreviewStatus::Ready, PreviewStatus::Ready, 395, 512},
      {"pypdf-indirect-rotation.pdf", PreviewStatus::Ready, PreviewStatus::Ready, 395, 512},
      {"pypdf-r6-owner-password.pdf", PreviewStatus::Ready, PreviewStatus::Ready, 361, 512},
      // Its README names a user password, but the file's user password is
      // empty ("asdfzxcv" opens it as the owner): it opens like the one above.
      {"pypdf-r6-user-password.pdf", PreviewStatus::Ready, PreviewStatus::Ready, 361, 512},
      {"qpdf-bad-xref-entry.pdf", PreviewStatus::Ready, PreviewStatus::Ready, 395, 512},
      {"qpdf-damaged-stream.pdf", PreviewStatus::Ready, PreviewStatus::Ready, 395, 512},
      {"qpdf-20-pages-encrypted.pdf", PreviewStatus::Protected, PreviewStatus::Unreadable, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreviewJob job = BoxJob(folder / c.name, 512);
    PreviewBitmap bitmap;
    PreviewStatus status = PreviewStatus::Failed;
    // The return value must be true exactly when the expected status is Ready.
    EXPECT_EQ(WithPlugin(job, bitmap, status), c.pdfium == PreviewStatus::Ready);
    EXPECT_EQ(status, c.pdfium);
    EXPECT_EQ(bitmap.Width, c.width);
    EXPECT_EQ(bitmap.Height, c.height);
    // Both results are cleared so that the size and status checked next can only come from the
    // system renderer.
    bitmap.Clear();
    status = PreviewStatus::Failed;
    EXPECT_EQ(RenderPdfWithSystem(job, bitmap, status), c.system == PreviewStatus::Ready);
    EXPECT_EQ(status, c.system);
    EXPECT_EQ(bitmap.Width, c.width);
    EXPECT_EQ(bitmap.Height, c.height);
  }
}

}  // namespace
}  // namespace velmora::preview
