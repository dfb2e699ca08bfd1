#include "preview/render/document_text.h"

#include <string>

#include "platform/paths.h"
#include "preview/render/contained_renderer.h"
#include "preview/text/text_preview.h"

namespace velmora::preview {

bool RenderDocumentText(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status) {
  // The reader runs contained; the text comes back and is drawn here, with
  // the fonts this process already has.
  std::u16string text;
  if (!ExtractFilterTextContained(job.Path, text)) {
    status = PreviewStatus::Unreadable;
    return false;
  }
  const std::u16string title = platform::FileNameOf(job.Path);
  return RenderTextPreview(job, bitmap, status, text, title);
}

}  // namespace velmora::preview
