#include <cairo.h>
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poppler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "documents/pdf_document.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"

// poppler's core library reports parse problems through a process-wide
// callback that its glib interface does not declare; without one it prints
// them on standard error. The declaration matches the core's exported
// function (the category is an int-sized enum there).
enum ErrorCategory : int;
void setErrorCallback(void (*callback)(ErrorCategory category, long long position,
                                       const char* message));

namespace velmora::documents {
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

// A seekable GIO stream over a file descriptor that refuses every read
// beyond its limits. It derives from the memory stream, with every read and
// seek of its own: the renderer reads a stream of that kind straight, while
// any other stream goes through a block cache whose bookkeeping costs time
// in proportion to the file's size at every read (a scan of a 1 GiB file
// took minutes). GObject's type macros want these C-style names.
struct LimitedFileStream {
  GMemoryInputStream parent_instance;
  int fd;
  goffset position;
  goffset size;
  std::uint64_t bytes_read;
  PdfReadLimits limits;
  std::chrono::nanoseconds cpu_at_open;
  bool limit_reached;
};
struct LimitedFileStreamClass {
  GMemoryInputStreamClass parent_class;
};

void limited_file_stream_seekable_init(GSeekableIface* iface);

G_DEFINE_TYPE_WITH_CODE(LimitedFileStream, limited_file_stream, G_TYPE_MEMORY_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_SEEKABLE, limited_file_stream_seekable_init))

LimitedFileStream* AsLimited(void* object) { return reinterpret_cast<LimitedFileStream*>(object); }

gssize ReadLimited(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  LimitedFileStream* self = AsLimited(stream);
  if (self->bytes_read + count > self->limits.max_bytes ||
      platform::ThreadCpuTime() - self->cpu_at_open > self->limits.cpu_time) {
    self->limit_reached = true;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "read limit reached");
    return -1;
  }
  ssize_t got;
  do {
    got = ::pread(self->fd, buffer, count, self->position);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int code = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
    return -1;
  }
  self->position += got;
  self->bytes_read += static_cast<std::uint64_t>(got);
  return got;
}

gboolean CloseLimited(GInputStream* stream, GCancellable*, GError**) {
  LimitedFileStream* self = AsLimited(stream);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  return TRUE;
}

goffset TellLimited(GSeekable* seekable) { return AsLimited(seekable)->position; }
gboolean CanSeekLimited(GSeekable*) { return TRUE; }
gboolean CannotTruncate(GSeekable*) { return FALSE; }

gboolean SeekLimited(GSeekable* seekable, goffset offset, GSeekType type, GCancellable*,
                     GError** error) {
  LimitedFileStream* self = AsLimited(seekable);
  goffset base = 0;
  if (type == G_SEEK_CUR) base = self->position;
  if (type == G_SEEK_END) base = self->size;
  if (offset < -base) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "seek before start");
    return FALSE;
  }
  self->position = base + offset;
  return TRUE;
}

gboolean RefuseTruncate(GSeekable*, goffset, GCancellable*, GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "read-only");
  return FALSE;
}

void limited_file_stream_seekable_init(GSeekableIface* iface) {
  iface->tell = TellLimited;
  iface->can_seek = CanSeekLimited;
  iface->seek = SeekLimited;
  iface->can_truncate = CannotTruncate;
  iface->truncate_fn = RefuseTruncate;
}

gssize SkipLimited(GInputStream* stream, gsize count, GCancellable*, GError**) {
  AsLimited(stream)->position += static_cast<goffset>(count);
  return static_cast<gssize>(count);
}

void limited_file_stream_class_init(LimitedFileStreamClass* type) {
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(type);
  stream->read_fn = ReadLimited;
  stream->skip = SkipLimited;
  stream->close_fn = CloseLimited;
}

void limited_file_stream_init(LimitedFileStream* self) {
  self->fd = -1;
  self->position = 0;
  self->size = 0;
  self->bytes_read = 0;
  new (&self->limits) PdfReadLimits();
  self->cpu_at_open = std::chrono::nanoseconds(0);
  self->limit_reached = false;
}

using StreamHandle = std::unique_ptr<LimitedFileStream, GObjectUnref>;

// Takes `fd`, which stays open until the stream is closed or finalised.
StreamHandle MakeLimitedStream(int fd, goffset size, const PdfReadLimits& limits) {
  StreamHandle stream(
      static_cast<LimitedFileStream*>(g_object_new(limited_file_stream_get_type(), nullptr)));
  stream->fd = fd;
  stream->size = size;
  stream->limits = limits;
  stream->cpu_at_open = platform::ThreadCpuTime();
  return stream;
}

struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};

}  // namespace

struct PdfDocument::State {
  // The document holds a reference to the stream as well; this one lets
  // the limits be asked about after each call.
  StreamHandle stream;
  DocumentHandle document;
};

PdfDocument::PdfDocument() : state_(std::make_unique<State>()) {}
PdfDocument::~PdfDocument() = default;

PdfOpenResult PdfDocument::Open(const std::u16string& path, const PdfReadLimits& limits) {
  SilencePoppler();
  state_->document.reset();
  state_->stream.reset();
  platform::File fd(::open(platform::ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Descriptor() < 0) {
    const int error = errno;
    return error == EACCES || error == EPERM || error == ENOENT || error == ENOTDIR ||
                   error == EBUSY || error == ETXTBSY
               ? PdfOpenResult::Unreachable
               : PdfOpenResult::Damaged;
  }
  struct stat info {};
  if (::fstat(fd.Descriptor(), &info) != 0 || !S_ISREG(info.st_mode))
    return PdfOpenResult::Unreachable;
  if (info.st_size <= 0) return PdfOpenResult::Damaged;
  state_->stream = MakeLimitedStream(fd.Release(), info.st_size, limits);
  GError* raw_error = nullptr;
  PopplerDocument* document = poppler_document_new_from_stream(
      G_INPUT_STREAM(state_->stream.get()), info.st_size, nullptr, nullptr, &raw_error);
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (document == nullptr) {
    if (state_->stream->limit_reached) return PdfOpenResult::OverReadLimit;
    const bool encrypted =
        error && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_ENCRYPTED;
    return encrypted ? PdfOpenResult::Encrypted : PdfOpenResult::Damaged;
  }
  state_->document.reset(document);
  return PdfOpenResult::Opened;
}

bool PdfDocument::ReadLimitReached() const {
  return state_->stream && state_->stream->limit_reached;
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

}  // namespace velmora::documents
