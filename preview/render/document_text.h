// DOCX previews as text: the paragraphs of the document's main part, one
// chunk per paragraph in reading order (documents/docx_text.h), drawn as a
// text page titled with the file name. The reading is bounded twice: by the
// reader's cap on decompressed bytes, and here by the chunk and text limits
// below, after which the rest of the document is not even parsed.
// Reentrant; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <string>

#include "preview/preview_types.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {

constexpr std::size_t kMaxDocumentTextUnits = 131'072;
constexpr std::size_t kMaxDocumentChunks = 512;

// Fills `text` with every paragraph followed by one LF, at most
// kMaxDocumentChunks paragraphs and kMaxDocumentTextUnits UTF-16 units
// (the text is cut there, even inside a paragraph). True when some text was
// found; false, with `text` empty, for a file that cannot be opened, is not
// a readable DOCX, or holds no text.
bool ExtractFilterText(const std::u16string& path, std::u16string& text);

// The preview of the extracted text, drawn in the fixed-pitch font line by
// line. The text is extracted in a contained child (contained_renderer.h).
// False with Unreadable when it finds nothing or the child fails; otherwise
// the result and status of the text page.
bool RenderDocumentText(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status);

}  // namespace velmora::preview
