#include "preview/job/preview_file.h"

#include "documents/pdfium_plugin.h"
#include "preview/cache/cache_store.h"
#include "preview/job/file_identity.h"
#include "preview/job/file_kind.h"
#include "preview/render/contained_renderer.h"
#include "preview/render/document_text.h"
#include "preview/render/image_decoder.h"
#include "preview/render/pdfium_renderer.h"
#include "preview/render/shell_thumbnail.h"
#include "preview/render/system_pdf_renderer.h"
#include "preview/text/text_preview.h"

namespace velmora::preview {
namespace {

constexpr bool kCacheOnly = true;
constexpr bool kGenerating = false;

// Documents that were drawn are worth keeping; the result of the fill does
// not change the answer, which already has its bitmap.
void StoreInCache(const PreviewJob& job, const FileIdentity& identity, PendingCacheFill& later) {
  if (!job.UseCache) return;
  later.due = true;
  later.job = job;
  later.identity = identity;
}

// Sets source together with the Ready status; the other returns of PreviewFile leave source
// untouched.
PreviewStatus Ready(PreviewSource& source, PreviewSource value) {
  source = value;
  return PreviewStatus::Ready;
}

}  // namespace

void PendingCacheFill::Run() {
  if (!due) return;
  due = false;
  PreviewStatus ignored;
  FillCache(job, identity, &ignored);
}

PreviewStatus PreviewFile(const PreviewJob& job, PreviewBitmap& bitmap, PreviewSource& source) {
  PendingCacheFill later;
  const PreviewStatus status = PreviewFile(job, bitmap, source, later);
  later.Run();
  return status;
}

PreviewStatus PreviewFile(const PreviewJob& job, PreviewBitmap& bitmap, PreviewSource& source,
                          PendingCacheFill& later) {
  later.due = false;
  bitmap.Clear();
  FileIdentity identity;
  if (!GetFileIdentity(job.Path, &identity)) return PreviewStatus::Unavailable;

  const bool text_like = IsTextLike(job.Path);
  const bool pdf = IsPdf(job.Path);
  const bool docx = IsDocx(job.Path);
  if (LookupCache(job, identity, bitmap)) {
    return Ready(source, text_like || pdf || docx ? PreviewSource::CachedDocument
                                                  : PreviewSource::CachedImage);
  }
  bitmap.Clear();

  if (text_like) {
    PreviewStatus status = PreviewStatus::Failed;
    if (!RenderTextPreview(job, bitmap, status)) {
      bitmap.Clear();
      return status;
    }
    StoreInCache(job, identity, later);
    return Ready(source, PreviewSource::RenderedDocument);
  }

  if ((pdf || docx) && IsProtectedDocument(job.Path)) return PreviewStatus::Protected;

  if (docx) {
    if (ShellThumbnail(job.Path, job.Width, job.Height, kCacheOnly, bitmap)) {
      return Ready(source, PreviewSource::ShellDocument);
    }
    bitmap.Clear();
    PreviewStatus status = PreviewStatus::Failed;
    if (RenderDocumentText(job, bitmap, status)) {
      StoreInCache(job, identity, later);
      return Ready(source, PreviewSource::RenderedDocument);
    }
    bitmap.Clear();
    return PreviewStatus::DocumentFailed;
  }

  if (pdf) {
    if (ShellThumbnail(job.Path, job.Width, job.Height, kCacheOnly, bitmap)) {
      return Ready(source, PreviewSource::ShellDocument);
    }
    bitmap.Clear();
    if (ShellThumbnail(job.Path, job.Width, job.Height, kGenerating, bitmap)) {
      // A thumbnail the shell had to make means nobody has this file yet:
      // the fill renders the real first page for the next request.
      StoreInCache(job, identity, later);
      return Ready(source, PreviewSource::ShellDocument);
    }
    bitmap.Clear();
    return PreviewStatus::DocumentFailed;
  }

  const std::uint64_t max_image_bytes = static_cast<std::uint64_t>(job.MaxImageFileMiB) << 20;
  if (identity.Size <= max_image_bytes &&
      DecodeImage(job.Path, job.Width, job.Height, job, bitmap)) {
    return Ready(source, PreviewSource::DecodedImage);
  }
  bitmap.Clear();
  if (ShellThumbnail(job.Path, job.Width, job.Height, kCacheOnly, bitmap)) {
    return Ready(source, PreviewSource::ShellImage);
  }
  bitmap.Clear();
  return PreviewStatus::Failed;
}

bool RenderForCache(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status) {
  bitmap.Clear();
  // A PDF that poppler could not read within the budget is not handed to
  // the desktop's thumbnailer either: it draws with poppler too, outside
  // any budget of ours, and would only spend its own time limit on the
  // same scan.
  bool beyond_budget = false;
  if (IsTextLike(job.Path)) {
    if (RenderTextPreview(job, bitmap, status)) return true;
  } else if (IsDocx(job.Path)) {
    if (RenderDocumentText(job, bitmap, status)) return true;
  } else if (IsPdf(job.Path)) {
    // Both renderers run contained; the plug-in's child is not even made
    // when there is no plug-in to load.
    const auto pdfium = [](const PreviewJob& j, PreviewBitmap& b, PreviewStatus& s) {
      return RenderPdfWithPdfium(j, b, s);
    };
    if (documents::PdfiumPluginPresent() && RenderContained(pdfium, job, bitmap, status))
      return true;
    const PreviewStatus first = status;
    bitmap.Clear();
    if (RenderContained(RenderPdfWithSystem, job, bitmap, status)) return true;
    beyond_budget = status == PreviewStatus::TooLarge;
    if (first == PreviewStatus::TooLarge || first == PreviewStatus::Protected ||
        first == PreviewStatus::Unavailable) {
      status = first;
    }
  }
  bitmap.Clear();
  if (DecodeImage(job.Path, job.Width, job.Height, job, bitmap)) return true;
  bitmap.Clear();
  if (!beyond_budget && ShellThumbnail(job.Path, job.Width, job.Height, kGenerating, bitmap)) {
    return true;
  }
  bitmap.Clear();
  return false;
}

}  // namespace velmora::preview
