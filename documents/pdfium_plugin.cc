#include "documents/pdfium_plugin.h"

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process/child_process.h"
#include "platform/text.h"

namespace velmora::documents {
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

}  // namespace

// The library's own clean-up runs from its code, so it must come before the
// module is unloaded.
PdfiumLibrary::~PdfiumLibrary() {
  if (initialised) FPDF_DestroyLibrary();
  module.Close();
}

bool PdfiumPluginPresent() {
  const std::string folder = platform::ToUtf8(platform::ExecutableFolder());
  platform::FileAttributes found;
  return !folder.empty() &&
         Succeeded(platform::ReadAttributes(platform::FromUtf8(folder + "/" + kPdfiumFileName),
                                            &found, platform::Links::kFollow)) &&
         !found.is_directory;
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
      size > read.budget || read.total + size > read.budget ||
      platform::ThreadCpuTime() > read.cpu_deadline) {
    read.over_budget = true;
    return 0;
  }
  std::size_t got = 0;
  if (Failed(read.file->ReadAt(position, buffer, size, &got)) || got != size) return 0;
  read.total += size;
  return 1;
}

}  // namespace velmora::documents
