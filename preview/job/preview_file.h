// Renderer choice: how an interactive request is answered (cache, renderer of
// the file's kind, shell thumbnail) and which renderers fill the cache.
#pragma once

#include "preview/job/file_identity.h"
#include "preview/preview_types.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {

// The cache step of an interactive request, kept for after its answer: the
// fill of a document that was just drawn. Run does it (once); a step that
// is not due does nothing.
struct PendingCacheFill {
  bool due = false;
  PreviewJob job;
  FileIdentity identity;

  void Run();
};

// Answers one interactive request into `bitmap` (replaced) and returns its
// status; `source` is set when the status is Ready. Documents that were
// rendered are also stored in the cache when the job uses it; images never.
PreviewStatus PreviewFile(const PreviewJob& job, PreviewBitmap& bitmap, PreviewSource& source);

// The same, with the cache step left in `later` instead of run, so that a
// caller can give the answer first and run the step after it (the answer
// does not depend on the step, which only keeps what was drawn).
PreviewStatus PreviewFile(const PreviewJob& job, PreviewBitmap& bitmap, PreviewSource& source,
                          PendingCacheFill& later);

// The cache-fill order for a job whose Width and Height are the cache size:
// the document renderer of the file's kind, then the image decoder and the
// shell's thumbnail for anything still without a bitmap (but not for a PDF
// that poppler found beyond the read budget). `status` starts at Failed
// with the caller and keeps the most telling failure.
bool RenderForCache(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status);

}  // namespace velmora::preview
