#include <cairo.h>
#include <errno.h>
#include <fcntl.h>
#include <poppler.h>
#include <sys/stat.h>

#include <mutex>

#include "documents/pdf_document.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

// poppler's core library reports parse problems through a process-wide
// callback that its glib interface does not declare; without one it prints
// them on standard error. The declaration matches the core's exported
// function (the category is an int-sized enum there).
enum ErrorCategory : int;
void setErrorCallback(void (*callback)(ErrorCategory category, long long position,
                                       const char* message));

namespace velmora::platform {
namespace {

void DiscardPopplerMessage(ErrorCategory, long long, const char*) {}

void SilencePoppler() {
  static std::once_flag once;
  std::call_once(once, [] { setErrorCallback(DiscardPopplerMessage); });
}

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using DocumentHandle = std::unique_ptr<PopplerDocument, GObjectUnref>;
using PageHandle = std::unique_ptr<PopplerPage, GObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};

}  // namespace

struct PdfDocument::State {
  DocumentHandle document;
};

PdfDocument::PdfDocument() : state_(std::make_unique<State>()) {}
PdfDocument::~PdfDocument() = default;

PdfOpenResult PdfDocument::Open(const std::u16string& path) {
  SilencePoppler();
  state_->document.reset();
  UniqueFd fd(::open(ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int error = errno;
    return error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR ||
                   error == EBUSY || error == ETXTBSY
               ? PdfOpenResult::Unreachable
               : PdfOpenResult::Damaged;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return PdfOpenResult::Unreachable;
  // The document owns the descriptor from here on, on failure too.
  GError* raw_error = nullptr;
  PopplerDocument* document = poppler_document_new_from_fd(fd.release(), nullptr, &raw_error);
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (document == nullptr) {
    const bool encrypted =
        error && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_ENCRYPTED;
    return encrypted ? PdfOpenResult::Encrypted : PdfOpenResult::Damaged;
  }
  state_->document.reset(document);
  return PdfOpenResult::Opened;
}

int PdfDocument::PageCount() const {
  return state_->document ? poppler_document_get_n_pages(state_->document.get()) : 0;
}

bool PdfDocument::PageSize(int index, double* width, double* height) const {
  if (!state_->document || index < 0 || index >= PageCount()) return false;
  PageHandle page(poppler_document_get_page(state_->document.get(), index));
  if (!page) return false;
  poppler_page_get_size(page.get(), width, height);
  return true;
}

bool PdfDocument::RenderPage(int index, std::uint32_t width, std::uint32_t height,
                             std::vector<std::uint8_t>& bgra) const {
  bgra.clear();
  double page_width = 0;
  double page_height = 0;
  if (width == 0 || height == 0 || !PageSize(index, &page_width, &page_height) || page_width <= 0 ||
      page_height <= 0) {
    return false;
  }
  PageHandle page(poppler_document_get_page(state_->document.get(), index));
  if (!page) return false;

  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  bgra.assign(stride * height, 0xFF);
  // ARGB32 in native (little-endian) order is premultiplied B, G, R, A bytes:
  // the preview's own layout, so the page is drawn straight into the rows.
  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create_for_data(bgra.data(), CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                          static_cast<int>(height), static_cast<int>(stride)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    bgra.clear();
    return false;
  }
  {
    std::unique_ptr<cairo_t, ContextDestroy> context(cairo_create(surface.get()));
    cairo_set_source_rgb(context.get(), 1, 1, 1);
    cairo_paint(context.get());
    cairo_scale(context.get(), width / page_width, height / page_height);
    // The page's own content without its annotations, as the plug-in
    // renderer draws it, so both renderers give the same preview.
    poppler_page_render_for_printing_with_options(page.get(), context.get(),
                                                  POPPLER_PRINT_DOCUMENT);
    if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) {
      bgra.clear();
      return false;
    }
  }
  cairo_surface_flush(surface.get());
  return true;
}

}  // namespace velmora::platform
