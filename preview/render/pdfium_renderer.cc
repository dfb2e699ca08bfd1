#include "preview/render/pdfium_renderer.h"

#include <cmath>

#include "platform/clock.h"
#include "platform/preview_files.h"
#include "platform/process/child_process.h"
#include "platform/text.h"
#include "preview/render/image_decoder.h"

namespace velmora::preview {
namespace {

template <typename Function>
bool Bind(const platform::SharedLibrary& module, const char* name, Function*& entry) {
  entry = reinterpret_cast<Function*>(module.Symbol(name));
  return entry != nullptr;
}

bool BindAll(PdfiumLibrary& l) {
  const platform::SharedLibrary& m = l.module;
  return Bind(m, "FPDF_InitLibrary", l.FPDF_InitLibrary) &&
         Bind(m, "FPDF_DestroyLibrary", l.FPDF_DestroyLibrary) &&
         Bind(m, "FPDF_LoadCustomDocument", l.FPDF_LoadCustomDocument) &&
         Bind(m, "FPDF_GetLastError", l.FPDF_GetLastError) &&
         Bind(m, "FPDF_GetPageCount", l.FPDF_GetPageCount) &&
         Bind(m, "FPDF_LoadPage", l.FPDF_LoadPage) &&
         Bind(m, "FPDF_GetPageWidthF", l.FPDF_GetPageWidthF) &&
         Bind(m, "FPDF_GetPageHeightF", l.FPDF_GetPageHeightF) &&
         Bind(m, "FPDFBitmap_CreateEx", l.FPDFBitmap_CreateEx) &&
         Bind(m, "FPDFBitmap_FillRect", l.FPDFBitmap_FillRect) &&
         Bind(m, "FPDF_RenderPageBitmap", l.FPDF_RenderPageBitmap) &&
         Bind(m, "FPDFBitmap_Destroy", l.FPDFBitmap_Destroy) &&
         Bind(m, "FPDF_ClosePage", l.FPDF_ClosePage) &&
         Bind(m, "FPDF_CloseDocument", l.FPDF_CloseDocument);
}

// Owners of the plug-in's handles, released in reverse order of creation
// on every path.
class DocumentGuard {
 public:
  DocumentGuard(const PdfiumLibrary& library, pdfium::Document document)
      : library_(library), document_(document) {}
  ~DocumentGuard() {
    if (document_ != nullptr) library_.FPDF_CloseDocument(document_);
  }
  DocumentGuard(const DocumentGuard&) = delete;
  DocumentGuard& operator=(const DocumentGuard&) = delete;
  pdfium::Document get() const { return document_; }

 private:
  const PdfiumLibrary& library_;
  pdfium::Document document_;
};

class PageGuard {
 public:
  PageGuard(const PdfiumLibrary& library, pdfium::Page page) : library_(library), page_(page) {}
  ~PageGuard() {
    if (page_ != nullptr) library_.FPDF_ClosePage(page_);
  }
  PageGuard(const PageGuard&) = delete;
  PageGuard& operator=(const PageGuard&) = delete;
  pdfium::Page get() const { return page_; }

 private:
  const PdfiumLibrary& library_;
  pdfium::Page page_;
};

// One pixel per point (72 dpi), the size FitSize then scales into the box.
// The negated comparison also turns a NaN page size into the smallest page.
std::uint32_t PointsToPixels(float points) {
  const double rounded = std::floor(static_cast<double>(points) + 0.5);
  if (!(rounded >= 1)) return 1;
  if (rounded > 4'294'967'295.0) return 4'294'967'295u;
  return static_cast<std::uint32_t>(rounded);
}

PreviewStatus LoadFailureStatus(const PdfiumReadContext& context, unsigned long error) {
  if (context.over_budget) return PreviewStatus::TooLarge;
  if (error == pdfium::kErrorPassword) return PreviewStatus::Protected;
  if (error == pdfium::kErrorFile) return PreviewStatus::Unavailable;
  return PreviewStatus::Unreadable;
}

}  // namespace

// The library's own clean-up runs from its code, so it must come before the
// module is unloaded.
PdfiumLibrary::~PdfiumLibrary() {
  if (initialised) FPDF_DestroyLibrary();
  module.Close();
}

bool PdfiumPluginPresent() {
  const std::string folder = platform::ToUtf8(platform::ExecutableFolder());
  platform::PathStatus status;
  return !folder.empty() &&
         platform::GetPathStatus(platform::FromUtf8(folder + "/" + kPdfiumFileName),
                                 /*follow_links=*/true, &status) &&
         !status.is_directory;
}

bool LoadPdfium(PdfiumLibrary& library) {
  const std::string folder = platform::ToUtf8(platform::ExecutableFolder());
  if (folder.empty()) return false;
  return LoadPdfium(library, folder + "/" + kPdfiumFileName);
}

bool LoadPdfium(PdfiumLibrary& library, const std::string& library_path) {
  if (Failed(library.module.Open(platform::FromUtf8(library_path)))) return false;
  if (!BindAll(library)) return false;
  library.FPDF_InitLibrary();
  library.initialised = true;
  return true;
}

// pdfium pulls every byte through this callback, so the limits are kept
// here rather than trusted to the library: a document that asks for more
// than the read budget in all, or keeps the thread busy past its CPU
// deadline, gets no more bytes (a 0 return fails pdfium's load or draw).
// CPU time, not wall time, so that a busy machine does not fail a fair
// document.
int ReadBlock(void* context, unsigned long position, unsigned char* buffer, unsigned long size) {
  if (context == nullptr) return 0;
  auto& read = *static_cast<PdfiumReadContext*>(context);
  if (read.file == nullptr || !read.file->IsOpen() || buffer == nullptr || size == 0 ||
      size > kPdfiumReadBudget || read.total + size > kPdfiumReadBudget ||
      platform::ThreadCpuTime() > read.cpu_deadline) {
    read.over_budget = true;
    return 0;
  }
  if (!read.file->ReadExactlyAt(position, buffer, size)) return 0;
  read.total += size;
  return 1;
}

bool RenderPdfWithPdfium(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status) {
  const std::string folder = platform::ToUtf8(platform::ExecutableFolder());
  if (folder.empty()) return false;
  return RenderPdfWithPdfium(job, bitmap, status, folder + "/" + kPdfiumFileName);
}

bool RenderPdfWithPdfium(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status,
                         const std::string& library_path) {
  // Loaded for this rendering and unloaded after it: a plug-in the user
  // replaces or removes takes effect at the next PDF, and no state of the
  // library outlives one document.
  PdfiumLibrary library;
  if (!LoadPdfium(library, library_path)) return false;

  platform::RandomAccessFile file;
  if (Failed(file.Open(job.Path))) {
    status = PreviewStatus::Unavailable;
    return false;
  }
  std::uint64_t size = 0;
  if (Failed(file.Size(&size)) || size < 1 || size > kPdfiumMaxFileSize) {
    status = PreviewStatus::TooLarge;
    return false;
  }

  PdfiumReadContext context{&file, 0, false, platform::ThreadCpuTime() + kPdfReadTime};
  pdfium::FileAccess access{static_cast<unsigned long>(size), ReadBlock, &context};
  DocumentGuard document(library, library.FPDF_LoadCustomDocument(&access, nullptr));
  if (document.get() == nullptr) {
    status = LoadFailureStatus(context, library.FPDF_GetLastError());
    return false;
  }
  if (library.FPDF_GetPageCount(document.get()) <= 0) return false;
  PageGuard page(library, library.FPDF_LoadPage(document.get(), 0));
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
