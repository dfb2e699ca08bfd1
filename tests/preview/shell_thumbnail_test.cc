// The desktop's thumbnail as a preview: the picture handed over into the
// preview's bitmap within the preview block, and the interactive PDF path
// that ends in the preview cache.
#include "preview/render/shell_thumbnail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "preview/job/preview_file.h"
#include "tests/documents/thumbnail_fixtures.h"
#include "tests/preview/image_fixtures.h"
#include "tests/preview/pdf_fixtures.h"
#include "tests/preview/preview_test_support.h"

namespace velmora::preview {
namespace {

namespace fs = std::filesystem;

constexpr bool kGenerating = false;

TEST_F(DesktopThumbnailTest, ThumbnailBecomesTheBitmapWithinThePreviewBlock) {
  RegisterThumbnailer("copy", "cp %i %o", "image/png;");
  PreviewBitmap bitmap;
  ASSERT_TRUE(
      ShellThumbnail(U16(Picture("translucent.png", 4, 128)), 128, 128, kGenerating, bitmap));
  EXPECT_EQ(bitmap.Width, 128u);
  EXPECT_EQ(bitmap.Height, 85u);
  EXPECT_EQ(bitmap.Stride, 128u * 4);
  EXPECT_EQ(bitmap.Pixels.size(), std::size_t{128} * 4 * 85);
  EXPECT_TRUE(bitmap.HasAlpha);

  // 1600 x 1200 fits a 2048 box at its own size: 7.3 MiB of pixels, more
  // than the block holds.
  const fs::path large = root() / "large.png";
  testing_images::WriteFixture(large.string(), 1600, 1200,
                               [](int, int) {
                                 return testing_images::Rgba{10, 20, 30, 255};
                               },
                               {});
  EXPECT_FALSE(ShellThumbnail(U16(large), 2048, 2048, kGenerating, bitmap));
  EXPECT_TRUE(bitmap.Empty());
  EXPECT_TRUE(ShellThumbnail(U16(large), 1024, 1024, kGenerating, bitmap));
  EXPECT_EQ(bitmap.Width, 1024u);
}

// The system's PDF thumbnailer, as setup installs it: the first request
// makes the thumbnail and fills the preview cache, the next finds the
// cached preview, and without that the desktop's cached thumbnail.
TEST_F(DesktopThumbnailTest, InteractivePdfPathFillsBothCaches) {
  if (!fs::exists("/usr/share/thumbnailers/evince.thumbnailer")) {
    GTEST_SKIP() << "no PDF thumbnailer installed";
  }
  const fs::path pdf = Write("letter.pdf", testing::MakePdf({testing::PdfPage{}}));
  fs::create_directories(root() / "previews");
  PreviewJob job;
  job.Path = U16(pdf);
  job.Width = 256;
  job.Height = 256;
  job.CacheDirectory = U16(root() / "previews" / "preview-cache-v1");

  PreviewBitmap bitmap;
  PreviewSource source = PreviewSource::None;
  ASSERT_EQ(PreviewFile(job, bitmap, source), PreviewStatus::Ready);
  EXPECT_EQ(source, PreviewSource::ShellDocument);
  EXPECT_EQ(CacheEntries().size(), 1u);
  ASSERT_EQ(std::distance(fs::directory_iterator(root() / "previews" / "preview-cache-v1"),
                          fs::directory_iterator()),
            1);

  ASSERT_EQ(PreviewFile(job, bitmap, source), PreviewStatus::Ready);
  EXPECT_EQ(source, PreviewSource::CachedDocument);
  EXPECT_EQ(bitmap.Width, 197u);
  EXPECT_EQ(bitmap.Height, 256u);

  fs::remove_all(root() / "previews" / "preview-cache-v1");
  ASSERT_EQ(PreviewFile(job, bitmap, source), PreviewStatus::Ready);
  EXPECT_EQ(source, PreviewSource::ShellDocument);
}

}  // namespace
}  // namespace velmora::preview
