// Renderers whose slots in the chains exist but whose engines are not part of
// this build yet: PDF through the pdfium plug-in and through the system PDF
// renderer, DOCX text, and shell thumbnails. Each reports itself missing the
// way its engine does when it is absent (false, status untouched), so every
// chain falls through to its next renderer exactly as on a machine without
// that engine.
#pragma once

#include <cstdint>
#include <string_view>

#include "preview/preview_types.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {

bool RenderPdfWithPdfium(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status);
bool RenderPdfWithSystem(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status);
bool RenderDocumentText(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status);

// cache_only: serve only a thumbnail the shell already has; otherwise the
// shell may generate one.
bool ShellThumbnail(std::u16string_view path, std::uint32_t box_width, std::uint32_t box_height,
                    bool cache_only, PreviewBitmap& bitmap);

}  // namespace velmora::preview
