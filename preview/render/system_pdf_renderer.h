// PDF first pages through the system PDF renderer (documents/pdf_document.h),
// for cache fills in which the pdfium plug-in failed or is absent. Page 1 is
// drawn at the fitted size of its media box, at most one pixel per point, on
// opaque white. The renderer reads the file within the same budget as the
// plug-in (kPdfReadBudget, kPdfReadTime). Reentrant; every document is
// opened and closed within the call.
#pragma once

#include <cstdint>

#include "preview/preview_types.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {

// Pixel bytes a system rendering may produce before it counts as too large.
constexpr std::uint64_t kMaxSystemPdfBytes = 16'777'216;

// True with status Ready and an opaque bitmap. False with Unavailable when
// the file cannot be reached (no access, missing, not a plain file),
// TooLarge when the fitted page would exceed kMaxSystemPdfBytes or reading
// the document needs more than the read budget or time, and
// Unreadable for everything else: damaged, password-protected, no pages, a
// page without area, more pixels than a preview holds.
bool RenderPdfWithSystem(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status);

}  // namespace velmora::preview
