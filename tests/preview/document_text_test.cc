// DOCX previews: the document's text, read in a contained child, drawn as a
// text page, or Unreadable when the document holds none.
#include "preview/render/document_text.h"

#include <gtest/gtest.h>

#include "tests/documents/docx_fixtures.h"
#include "tests/preview/preview_test_support.h"

namespace velmora::preview {
namespace {

using testing_docx::Body;
using testing_docx::Paragraph;
using testing_docx::WriteDocxFile;

class DocumentTextTest : public testing::TempFolderTest {};

TEST_F(DocumentTextTest, RenderDocumentTextDrawsTheTextOrReportsUnreadable) {
  PreviewJob job;
  job.Width = 512;
  job.Height = 512;
  WriteDocxFile(root() / "letter.docx", Body(Paragraph("Dear reader") + Paragraph("Bye")));
  job.Path = U16(root() / "letter.docx");
  PreviewBitmap bitmap;
  PreviewStatus status = PreviewStatus::Failed;
  ASSERT_TRUE(RenderDocumentText(job, bitmap, status));
  EXPECT_EQ(status, PreviewStatus::Ready);
  EXPECT_FALSE(bitmap.Empty());
  EXPECT_FALSE(bitmap.HasAlpha);

  WriteDocxFile(root() / "picture.docx", Body("<w:p><w:r><w:drawing/></w:r></w:p>"));
  job.Path = U16(root() / "picture.docx");
  bitmap.Clear();
  status = PreviewStatus::Failed;
  EXPECT_FALSE(RenderDocumentText(job, bitmap, status));
  EXPECT_EQ(status, PreviewStatus::Unreadable);
  EXPECT_TRUE(bitmap.Empty());
}

}  // namespace
}  // namespace velmora::preview
