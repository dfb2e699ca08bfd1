#include "preview/render/pdfium_renderer.h"

#include <cmath>

#include "documents/pdfium_plugin.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process/child_process.h"
#include "platform/text.h"
#include "preview/render/image_decoder.h"

namespace velmora::preview {
namespace {

namespace pdfium = documents::pdfium;
using documents::PdfiumLibrary;
using documents::PdfiumReadContext;

// One pixel per point (72 dpi), the size FitSize then scales into the box.
// The negated comparison also turns a NaN page size into the smallest page.
std::uint32_t PointsToPixels(float points) {
  const double rounded = std::floor(static_cast<double>(points) + 0.5);
  if (!(rounded >= 1)) return 1;
  if (rounded > 4'294'967'295.0) return 4'294'967'295u;
  return static_cast<std::uint32_t>(rounded);
}

PreviewStatus LoadFailureStatus(const PdfiumReadContext& context, unsigned long error) {
  // The budget comes first because the plug-in sees a refused read only as a failed one, so its
  // own error code would hide the cause.
  if (context.over_budget) return PreviewStatus::TooLarge;
  if (error == pdfium::kErrorPassword) return PreviewStatus::Protected;
  if (error == pdfium::kErrorFile) return PreviewStatus::Unavailable;
  return PreviewStatus::Unreadable;
}

}  // namespace

bool RenderPdfWithPdfium(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status) {
  const std::string folder = platform::ToUtf8(platform::ExecutableFolder());
  if (folder.empty()) return false;
  return RenderPdfWithPdfium(job, bitmap, status, folder + "/" + documents::kPdfiumFileName);
}

bool RenderPdfWithPdfium(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status,
                         const std::string& library_path) {
  // Loaded for this rendering and unloaded after it: a plug-in the user
  // replaces or removes takes effect at the next PDF, and no state of the
  // library outlives one document.
  PdfiumLibrary library;
  if (!documents::LoadPdfium(library, library_path)) return false;

  // Only a plain file opens: a FIFO or a device in the document's place is
  // refused without waiting.
  platform::File file;
  std::uint64_t size = 0;
  if (Failed(platform::OpenFileForReading(job.Path, &file, &size))) {
    status = PreviewStatus::Unavailable;
    return false;
  }
  if (size < 1 || size > documents::kPdfiumMaxFileSize) {
    status = PreviewStatus::TooLarge;
    return false;
  }

  PdfiumReadContext context{&file, 0, false, platform::ThreadCpuTime() + kPdfReadTime,
                            kPdfiumReadBudget};
  pdfium::FileAccess access{static_cast<unsigned long>(size), documents::ReadBlock, &context};
  documents::PdfiumHandle document(library.FPDF_CloseDocument,
                                   library.FPDF_LoadCustomDocument(&access, nullptr));
  if (document.get() == nullptr) {
    status = LoadFailureStatus(context, library.FPDF_GetLastError());
    return false;
  }
  if (library.FPDF_GetPageCount(document.get()) <= 0) return false;
  documents::PdfiumHandle page(library.FPDF_ClosePage, library.FPDF_LoadPage(document.get(), 0));
  if (page.get() == nullptr) return false;

  const float page_width = library.FPDF_GetPageWidthF(page.get());
  const float page_height = library.FPDF_GetPageHeightF(page.get());
  if (!(page_width > 0) || !(page_height > 0)) return false;
  const auto [width, height] =
      FitSize(PointsToPixels(page_width), PointsToPixels(page_height), job.Width, job.Height);
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (width == 0 || height == 0 || pixels > kMaxPreviewPixelBytes / 4 || width > kMaxPreviewWidth) {
    status = PreviewStatus::TooLarge;
    return false;
  }

  bitmap.Clear();
  bitmap.Width = width;
  bitmap.Height = height;
  bitmap.Stride = width * 4;
  // Pages are drawn on white paper, as a viewer shows them: transparent
  // areas of a page must not show the host's background through.
  bitmap.Pixels.assign(static_cast<std::size_t>(pixels) * 4, 0xFF);
  pdfium::Bitmap canvas = library.FPDFBitmap_CreateEx(
      static_cast<int>(width), static_cast<int>(height), pdfium::kFormatBgra, bitmap.Pixels.data(),
      static_cast<int>(bitmap.Stride));
  if (canvas == nullptr) {
    bitmap.Clear();
    status = PreviewStatus::TooLarge;
    return false;
  }
  library.FPDFBitmap_FillRect(canvas, 0, 0, static_cast<int>(width), static_cast<int>(height),
                              pdfium::kOpaqueWhite);
  library.FPDF_RenderPageBitmap(canvas, page.get(), 0, 0, static_cast<int>(width),
                                static_cast<int>(height), 0, pdfium::kRenderFlags);
  library.FPDFBitmap_Destroy(canvas);

  // Pages load their resources lazily, so the budget can run out while
  // drawing; what was drawn then is incomplete.
  if (context.over_budget) {
    bitmap.Clear();
    status = PreviewStatus::TooLarge;
    return false;
  }
  // Over white paper every pixel is opaque, whatever blending left in the
  // alpha bytes.
  for (std::size_t i = 3; i < bitmap.Pixels.size(); i += 4) bitmap.Pixels[i] = 0xFF;
  bitmap.HasAlpha = false;
  status = PreviewStatus::Ready;
  return true;
}

}  // namespace velmora::preview
