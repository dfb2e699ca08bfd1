// Renderer choice: how an interactive request is answered (cache, renderer of
// the file's kind, shell thumbnail) and which renderers fill the cache.
#pragma once

#include "preview/preview_types.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {

// Answers one interactive request into `bitmap` (replaced) and returns its
// status; `source` is set when the status is Ready. Documents that were
// rendered are also stored in the cache when the job uses it; images never.
PreviewStatus PreviewFile(const PreviewJob& job, PreviewBitmap& bitmap, PreviewSource& source);

// The cache-fill order for a job whose Width and Height are the cache size:
// the document renderer of the file's kind, then the image decoder and the
// shell's thumbnail for anything still without a bitmap. `status` starts at
// Failed with the caller and keeps the most telling failure.
bool RenderForCache(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status);

}  // namespace velmora::preview
