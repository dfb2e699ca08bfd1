#include "preview/render/system_pdf_renderer.h"

#include <cmath>
#include <vector>

#include "documents/pdf_document.h"
#include "preview/render/image_decoder.h"
#include "preview/render/render_limits.h"

namespace velmora::preview {
namespace {

// Rounds half up, so 595.5 gives 596. Unlike a page side of 0.5, one of 0.4 becomes 0; FitSize
// then returns (0, 0) and the page is refused.
std::uint32_t RoundSide(double points) {
  const double rounded = std::floor(points + 0.5);
  if (rounded > 4'294'967'295.0) return 4'294'967'295u;
  return rounded < 0 ? 0 : static_cast<std::uint32_t>(rounded);
}

}  // namespace

bool RenderPdfWithSystem(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status) {
  status = PreviewStatus::Unreadable;
  documents::PdfDocument document;
  const documents::PdfReadLimits limits{kPdfReadBudget, kPdfReadTime};
  switch (document.Open(job.Path, limits)) {
    case documents::PdfOpenResult::Opened:
      break;
    case documents::PdfOpenResult::Unreachable:
      status = PreviewStatus::Unavailable;
      return false;
    case documents::PdfOpenResult::OverReadLimit:
      status = PreviewStatus::TooLarge;
      return false;
    case documents::PdfOpenResult::Encrypted:
    case documents::PdfOpenResult::Damaged:
      return false;
  }
  // Pages and their resources are read lazily: a later call that ran out
  // of reads failed for that reason, whatever it returned.
  const auto fail = [&] {
    if (document.ReadLimitReached()) status = PreviewStatus::TooLarge;
    return false;
  };
  if (document.PageCount() <= 0) return fail();
  double page_width = 0;
  double page_height = 0;
  if (!document.PageSize(0, &page_width, &page_height) || !(page_width > 0) || !(page_height > 0)) {
    return fail();
  }
  const auto [width, height] =
      FitSize(RoundSide(page_width), RoundSide(page_height), job.Width, job.Height);
  if (width == 0 || height == 0) return false;
  const std::uint64_t bytes = static_cast<std::uint64_t>(width) * height * 4;
  if (bytes > kMaxSystemPdfBytes) {
    status = PreviewStatus::TooLarge;
    return false;
  }
  if (bytes > kMaxPreviewPixelBytes || width > kMaxPreviewWidth) return false;

  std::vector<std::uint8_t> bgra;
  if (!document.RenderPage(0, width, height, bgra) || document.ReadLimitReached()) return fail();
  // Drawn on white, yet a page's own blend modes may leave alpha below 255
  // in places; the preview is opaque.
  for (std::size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 0xFF;
  if (!CopyConvertedPixels(bgra.data(), width, height, bitmap)) return false;
  status = PreviewStatus::Ready;
  return true;
}

}  // namespace velmora::preview
