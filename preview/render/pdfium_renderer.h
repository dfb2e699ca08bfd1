// PDF first pages through the pdfium plug-in: libpdfium.so in the
// preview-helper's own folder, loaded, initialised, used and unloaded within
// each rendering, so no plug-in state outlives a call. The plug-in reads the
// document only through ReadBlock, which holds it to a budget of 64 MiB of
// reads in all. Without the plug-in (absent, not loadable, or lacking one of
// its fourteen entry points) the renderer returns false and leaves the
// status alone, and the caller's next renderer runs.
//
// Reentrant as far as this code goes; the plug-in itself decides whether
// two renderings may overlap, so callers keep to one thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/random_access_file.h"
#include "platform/shared_library.h"
#include "preview/preview_types.h"
#include "preview/render/render_limits.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {

constexpr char kPdfiumFileName[] = "libpdfium.so";
constexpr std::uint64_t kPdfiumReadBudget = kPdfReadBudget;
constexpr std::uint64_t kPdfiumMaxFileSize = 4'294'967'295;

// The plug-in's C interface, as pdfium declares it.
namespace pdfium {
using Document = void*;
using Page = void*;
using Bitmap = void*;
struct FileAccess {
  unsigned long file_length;
  int (*get_block)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* param;
};
constexpr unsigned long kErrorFile = 2;
constexpr unsigned long kErrorPassword = 4;
constexpr int kFormatBgra = 4;
constexpr std::uint32_t kOpaqueWhite = 0xFFFFFFFF;
// LCD-optimised text and a limited image cache; annotations are not drawn.
constexpr int kRenderFlags = 0x202;
}  // namespace pdfium

// The loaded plug-in and its entry points; unloads (after
// FPDF_DestroyLibrary when it was initialised) when destroyed.
struct PdfiumLibrary {
  PdfiumLibrary() = default;
  ~PdfiumLibrary();
  PdfiumLibrary(const PdfiumLibrary&) = delete;
  PdfiumLibrary& operator=(const PdfiumLibrary&) = delete;

  platform::SharedLibrary module;
  bool initialised = false;
  void (*FPDF_InitLibrary)() = nullptr;
  void (*FPDF_DestroyLibrary)() = nullptr;
  pdfium::Document (*FPDF_LoadCustomDocument)(pdfium::FileAccess*, const char*) = nullptr;
  unsigned long (*FPDF_GetLastError)() = nullptr;
  int (*FPDF_GetPageCount)(pdfium::Document) = nullptr;
  pdfium::Page (*FPDF_LoadPage)(pdfium::Document, int) = nullptr;
  float (*FPDF_GetPageWidthF)(pdfium::Page) = nullptr;
  float (*FPDF_GetPageHeightF)(pdfium::Page) = nullptr;
  pdfium::Bitmap (*FPDFBitmap_CreateEx)(int, int, int, void*, int) = nullptr;
  int (*FPDFBitmap_FillRect)(pdfium::Bitmap, int, int, int, int, std::uint32_t) = nullptr;
  void (*FPDF_RenderPageBitmap)(pdfium::Bitmap, pdfium::Page, int, int, int, int, int,
                                int) = nullptr;
  void (*FPDFBitmap_Destroy)(pdfium::Bitmap) = nullptr;
  void (*FPDF_ClosePage)(pdfium::Page) = nullptr;
  void (*FPDF_CloseDocument)(pdfium::Document) = nullptr;
};

// What ReadBlock reads from and counts. A read once the reading thread's
// CPU time (platform/clock.h) has passed `cpu_deadline` counts as over the
// budget.
struct PdfiumReadContext {
  const platform::RandomAccessFile* file = nullptr;
  std::uint64_t total = 0;
  bool over_budget = false;
  std::chrono::nanoseconds cpu_deadline = std::chrono::nanoseconds::max();
};

// Whether a file stands at libpdfium.so in this program's folder; without
// one LoadPdfium cannot succeed.
bool PdfiumPluginPresent();

// Loads libpdfium.so from this program's folder (or the given full path),
// binds the fourteen entry points and initialises the library. False when
// any step fails; `library` then unloads whatever was loaded.
bool LoadPdfium(PdfiumLibrary& library);
bool LoadPdfium(PdfiumLibrary& library, const std::string& library_path);

// The block-read callback: 1 when `size` bytes at `position` were read into
// `buffer`, 0 otherwise. A request that is empty, above 64 MiB, would take
// all reads past 64 MiB or comes after the CPU deadline sets the context's
// over-budget flag.
int ReadBlock(void* context, unsigned long position, unsigned char* buffer, unsigned long size);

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
