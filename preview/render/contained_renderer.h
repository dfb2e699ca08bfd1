// Document renderers run where their failure is contained: the pdfium
// plug-in, poppler and the DOCX reader are outside code working on
// untrusted files, so each rendering runs in a child forked from the
// service (platform/process/contained_call.h) under the limits of
// render_limits.h, and only its result comes back: a bitmap and a status,
// or a document's text. A crash, a hang or a runaway allocation there costs
// that request a status; the service goes on to its next request.
//
// One fork per rendering; the child starts from the service's memory, so
// libraries and fonts already set up are not set up again. Call from one
// thread at a time (the service thread or its idle worker).
#pragma once

#include <functional>
#include <string>

#include "preview/preview_types.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {

using BitmapRenderer = std::function<bool(const PreviewJob&, PreviewBitmap&, PreviewStatus&)>;

// Runs `render` in a child within kPdfRendererTime and
// kRendererMemoryBytes and returns what it returned, with its bitmap and
// status (a status it left alone stays as it was). A child that crashed
// gives false with Unreadable, one killed at its time or memory limit false
// with TooLarge; when no child can be made, false with the status
// untouched, and nothing runs.
bool RenderContained(const BitmapRenderer& render, const PreviewJob& job, PreviewBitmap& bitmap,
                     PreviewStatus& status);

// ExtractFilterText (documents/docx_text.h) in a child within kDocxReaderTime and
// kRendererMemoryBytes. False, with `text` empty, when it finds no text or
// the child fails in any way.
bool ExtractFilterTextContained(const std::u16string& path, std::u16string& text);

}  // namespace velmora::preview
