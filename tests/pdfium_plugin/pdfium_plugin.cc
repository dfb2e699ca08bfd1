// A stand-in for the pdfium library, for tests only and never installed:
// the fourteen entry points the preview-helper binds, with pdfium's C
// signatures, implemented over poppler. Like pdfium it sees the document
// only through the block-read callback of its file-access record, so the
// tests can prove the loader, the read budget and the error mapping without
// a pdfium build. Built several times: once whole, once without
// FPDF_GetPageHeightF (VELMORA_PLUGIN_INCOMPLETE) to stand for a library
// that lacks an entry point, and once for each fault a real library may
// have on a document (VELMORA_PLUGIN_FAULT): it crashes, loops or allocates
// without end as it loads one.
#include <cairo.h>
#include <poppler.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <vector>

#define VELMORA_FAULT_CRASH 1
#define VELMORA_FAULT_LOOP 2
#define VELMORA_FAULT_GREEDY 3

namespace {

constexpr unsigned long kErrorSuccess = 0;
constexpr unsigned long kErrorFile = 2;
constexpr unsigned long kErrorFormat = 3;
constexpr unsigned long kErrorPassword = 4;
constexpr int kFormatBgra = 4;
constexpr int kRenderAnnotations = 0x01;
// The plug-in pulls the document in pieces of this size, as pdfium pulls
// its blocks.
constexpr unsigned long kBlock = 1 << 20;

unsigned long last_error = kErrorSuccess;

#ifdef VELMORA_PLUGIN_FAULT
std::vector<char*> kept;  // reachable, so that no allocation is optimised away

// Compiled in only for a fault build, where exactly one of the branches below becomes the body.
// None of them returns, so the load that calls this never gets as far as reading the document.
[[noreturn]] void Misbehave() {
#if VELMORA_PLUGIN_FAULT == VELMORA_FAULT_CRASH
  std::raise(SIGSEGV);
  // Keeps the noreturn promise if the signal is blocked, ignored or handled by a handler that
  // returns.
  for (;;) {
  }
#elif VELMORA_PLUGIN_FAULT == VELMORA_FAULT_LOOP
  // A volatile write counts as a side effect, so the compiler must keep the loop, which it could
  // otherwise assume to end.
  volatile unsigned long spin = 0;
  for (;;) spin = spin + 1u;
#elif VELMORA_PLUGIN_FAULT == VELMORA_FAULT_GREEDY
  for (;;) {
    constexpr std::size_t kPiece = 16u << 20;
    char* piece = new char[kPiece];
    // Writing to every byte makes the system back the piece with real memory; an untouched
    // allocation may only reserve address space.
    std::memset(piece, 1, kPiece);
    kept.push_back(piece);
  }
#endif
}
#endif

// The handle given out for a document. It owns one reference to the poppler object, which
// FPDF_CloseDocument drops before deleting the handle.
struct Document {
  PopplerDocument* document;
};
struct Page {
  PopplerPage* page;
};
// The surface draws straight into the pixels the caller supplied, so the handle owns the surface
// but not that memory.
struct Bitmap {
  cairo_surface_t* surface;
};

}  // namespace

extern "C" {

// The caller fills in this record, so the order and types of its fields are part of the binary
// interface. A result of 0 from m_GetBlock means the read failed.
struct FPDF_FILEACCESS {
  unsigned long m_FileLen;
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  void* m_Param;
};

__attribute__((visibility("default"))) void FPDF_InitLibrary() { last_error = kErrorSuccess; }

__attribute__((visibility("default"))) void FPDF_DestroyLibrary() {}

__attribute__((visibility("default"))) void* FPDF_LoadCustomDocument(FPDF_FILEACCESS* access,
                                                                     const char* password) {
#ifdef VELMORA_PLUGIN_FAULT
  Misbehave();
#endif
  if (access == nullptr || access->m_GetBlock == nullptr) {
    last_error = kErrorFile;
    return nullptr;
  }
  // The whole document is gathered in memory first, because poppler is given it as one block of
  // bytes.
  std::vector<unsigned char> bytes(access->m_FileLen);
  for (unsigned long at = 0; at < access->m_FileLen; at += kBlock) {
    // The last piece is cut to what is left: a file of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5
    // MiB. The callback is therefore never asked for bytes past m_FileLen.
    const unsigned long size = access->m_FileLen - at < kBlock ? access->m_FileLen - at : kBlock;
    if (access->m_GetBlock(access->m_Param, at, bytes.data() + at, size) == 0) {
      last_error = kErrorFile;
      return nullptr;
    }
  }
  // g_bytes_new copies the data, so the document does not depend on the vector, which is gone when
  // this function returns.
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GError* error = nullptr;
  PopplerDocument* document = poppler_document_new_from_bytes(data, password, &error);
  g_bytes_unref(data);
  if (document == nullptr) {
    // GLib error codes are unique only within their domain, so the domain is compared first. A
    // missing or wrong password is told apart from every other failure to open, which counts as a
    // bad format.
    last_error =
        error != nullptr && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_ENCRYPTED
            ? kErrorPassword
            : kErrorFormat;
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  last_error = kErrorSuccess;
  return new Document{document};
}

__attribute__((visibility("default"))) unsigned long FPDF_GetLastError() { return last_error; }

__attribute__((visibility("default"))) int FPDF_GetPageCount(void* document) {
  return poppler_document_get_n_pages(static_cast<Document*>(document)->document);
}

// The page reference from poppler passes to the new handle and is dropped in FPDF_ClosePage. If
// poppler has no page to give, the result is null and last_error stays as it was.
__attribute__((visibility("default"))) void* FPDF_LoadPage(void* document, int index) {
  PopplerPage* page = poppler_document_get_page(static_cast<Document*>(document)->document, index);
  return page != nullptr ? new Page{page} : nullptr;
}

__attribute__((visibility("default"))) float FPDF_GetPageWidthF(void* page) {
  double width = 0;
  double height = 0;
  poppler_page_get_size(static_cast<Page*>(page)->page, &width, &height);
  return static_cast<float>(width);
}

#ifndef VELMORA_PLUGIN_INCOMPLETE
__attribute__((visibility("default"))) float FPDF_GetPageHeightF(void* page) {
  double width = 0;
  double height = 0;
  poppler_page_get_size(static_cast<Page*>(page)->page, &width, &height);
  return static_cast<float>(height);
}
#endif

__attribute__((visibility("default"))) void* FPDFBitmap_CreateEx(int width, int height, int format,
                                                                 void* first_scan, int stride) {
  if (format != kFormatBgra || first_scan == nullptr || width <= 0 || height <= 0) return nullptr;
  // No pixels are copied, so the caller's buffer must outlive the bitmap.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      static_cast<unsigned char*>(first_scan), CAIRO_FORMAT_ARGB32, width, height, stride);
  // Cairo reports failure, such as a stride it cannot use, through an error surface and not a null
  // pointer, so the status has to be asked for.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  return new Bitmap{surface};
}

__attribute__((visibility("default"))) int FPDFBitmap_FillRect(void* bitmap, int left, int top,
                                                               int width, int height,
                                                               std::uint32_t color) {
  cairo_t* cairo = cairo_create(static_cast<Bitmap*>(bitmap)->surface);
  // SOURCE replaces the pixels, alpha included. The default operator would blend, and a
  // transparent fill would then change nothing.
  cairo_set_operator(cairo, CAIRO_OPERATOR_SOURCE);
  // The colour is packed as 0xAARRGGBB: 0xFF336699 gives red 0.2, green 0.4, blue 0.6 and alpha 1.
  cairo_set_source_rgba(cairo, ((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0,
                        (color & 0xFF) / 255.0, ((color >> 24) & 0xFF) / 255.0);
  cairo_rectangle(cairo, left, top, width, height);
  cairo_fill(cairo);
  cairo_destroy(cairo);
  return 1;
}

__attribute__((visibility("default"))) void FPDF_RenderPageBitmap(void* bitmap, void* page,
                                                                  int start_x, int start_y,
                                                                  int size_x, int size_y, int,
                                                                  int flags) {
  PopplerPage* poppler_page = static_cast<Page*>(page)->page;
  double width = 0;
  double height = 0;
  poppler_page_get_size(poppler_page, &width, &height);
  cairo_t* cairo = cairo_create(static_cast<Bitmap*>(bitmap)->surface);
  // Translating before scaling keeps start_x and start_y in bitmap pixels. A page 600 wide drawn
  // at size_x 300 is then scaled by 0.5 from that corner.
  cairo_translate(cairo, start_x, start_y);
  cairo_scale(cairo, size_x / width, size_y / height);
  if ((flags & kRenderAnnotations) != 0) {
    poppler_page_render(poppler_page, cairo);
  } else {
    // Printing with POPPLER_PRINT_DOCUMENT draws the page content alone, without annotations.
    poppler_page_render_for_printing_with_options(poppler_page, cairo, POPPLER_PRINT_DOCUMENT);
  }
  cairo_destroy(cairo);
  // Completes any pending drawing, so the caller can read its own buffer as soon as this returns.
  cairo_surface_flush(static_cast<Bitmap*>(bitmap)->surface);
}

__attribute__((visibility("default"))) void FPDFBitmap_Destroy(void* bitmap) {
  cairo_surface_destroy(static_cast<Bitmap*>(bitmap)->surface);
  delete static_cast<Bitmap*>(bitmap);
}

__attribute__((visibility("default"))) void FPDF_ClosePage(void* page) {
  g_object_unref(static_cast<Page*>(page)->page);
  delete static_cast<Page*>(page);
}

__attribute__((visibility("default"))) void FPDF_CloseDocument(void* document) {
  g_object_unref(static_cast<Document*>(document)->document);
  delete static_cast<Document*>(document);
}

}  // extern "C"
