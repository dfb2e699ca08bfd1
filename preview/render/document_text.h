// DOCX previews as text: the document's paragraphs, read in a contained
// child by the project's DOCX reader within its limits
// (documents/docx_text.h), drawn as a text page titled with the file name.
// Reentrant; nothing is kept between calls.
#pragma once

#include "preview/preview_types.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {

// The preview of the extracted text, drawn in the fixed-pitch font line by
// line. The text is extracted in a contained child (contained_renderer.h).
// False with Unreadable when it finds nothing or the child fails; otherwise
// the result and status of the text page.
bool RenderDocumentText(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status);

}  // namespace velmora::preview
