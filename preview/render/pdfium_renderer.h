// PDF first pages through the pdfium plug-in (documents/pdfium_plugin.h),
// loaded, initialised, used and unloaded within each rendering, so no
// plug-in state outlives a call. The plug-in reads the document within the
// preview's budget of 64 MiB of reads in all and kPdfReadTime of CPU.
// Without the plug-in (absent, not loadable, or lacking one of its entry
// points) the renderer returns false and leaves the status alone, and the
// caller's next renderer runs.
//
// Reentrant as far as this code goes; the plug-in itself decides whether
// two renderings may overlap, so callers keep to one thread.
#pragma once

#include <cstdint>
#include <string>

#include "preview/preview_types.h"
#include "preview/render/render_limits.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {

constexpr std::uint64_t kPdfiumReadBudget = kPdfReadBudget;

// Draws page 1 fitted into the job's box, at most one pixel per point, on
// opaque white. On failure the status says why: TooLarge (empty or huge
// file, over the read budget or past kPdfReadTime of CPU, too many pixels),
// Protected (password),
// Unavailable (the file cannot be opened or read), Unreadable (damaged).
// A document without a usable first page returns false, status untouched.
bool RenderPdfWithPdfium(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status);
bool RenderPdfWithPdfium(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status,
                         const std::string& library_path);

}  // namespace velmora::preview
