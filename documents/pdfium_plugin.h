// The pdfium plug-in: libpdfium.so, the open-source PDF library, which no
// program of ours links. It is opened by full path from the program's own
// folder, its fourteen entry points bound by name, initialised, and closed
// with its owner, so a plug-in the user replaces or removes takes effect at
// the next document. The plug-in reads a document only through ReadBlock,
// which holds it to a budget of bytes and of CPU time set by the caller.
//
// Reentrant as far as this code goes; the plug-in itself decides whether
// two documents may be open at once, so callers keep to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/shared_library.h"

namespace velmora::documents {

constexpr char kPdfiumFileName[] = "libpdfium.so";
// The plug-in takes a file's length as 32 bits.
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

// Owner of a document or page of the plug-in, closed through the library's
// function for it when the owner goes. Declared page after document, they
// are released in reverse order of creation on every path.
class PdfiumHandle {
 public:
  using Close = void (*)(void*);
  PdfiumHandle(Close close, void* handle) : close_(close), handle_(handle) {}
  ~PdfiumHandle() {
    if (handle_ != nullptr) close_(handle_);
  }
  PdfiumHandle(const PdfiumHandle&) = delete;
  PdfiumHandle& operator=(const PdfiumHandle&) = delete;
  void* get() const { return handle_; }

 private:
  Close close_;
  void* handle_;
};

// What ReadBlock reads from and counts: at most `budget` bytes in all (a
// block read twice counts twice), and nothing once the reading thread's CPU
// time (platform/clock.h) has passed `cpu_deadline`.
struct PdfiumReadContext {
  const platform::File* file = nullptr;
  std::uint64_t total = 0;
  bool over_budget = false;
  std::chrono::nanoseconds cpu_deadline = std::chrono::nanoseconds::max();
  std::uint64_t budget = 0;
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
// `buffer`, 0 otherwise. A request that is empty, above the budget, would
// take all reads past the budget or comes after the CPU deadline sets the
// context's over-budget flag.
int ReadBlock(void* context, unsigned long position, unsigned char* buffer, unsigned long size);

}  // namespace velmora::documents
