#include "preview/render/document_text.h"

#include "documents/docx_text.h"
#include "platform/paths.h"
#include "preview/render/contained_renderer.h"
#include "preview/text/text_preview.h"

namespace velmora::preview {

bool ExtractFilterText(const std::u16string& path, std::u16string& text) {
  text.clear();
  std::size_t chunks = 0;
  const auto take = [&](std::u16string_view paragraph) {
    const std::size_t room = kMaxDocumentTextUnits - text.size();
    text.append(paragraph.substr(0, room));
    if (text.size() < kMaxDocumentTextUnits) text.push_back(u'\n');
    ++chunks;
    return chunks < kMaxDocumentChunks && text.size() < kMaxDocumentTextUnits;
  };
  // A document cut at the reader's cap keeps the text read before the cut;
  // only damage discards it.
  const platform::DocxReadResult result = platform::ReadDocxText(path, take);
  if (result != platform::DocxReadResult::Complete && result != platform::DocxReadResult::Cut) {
    text.clear();
    return false;
  }
  return !text.empty();
}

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
