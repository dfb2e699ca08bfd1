// libvips behind the image codec interface.
//
// Every VipsImage and every buffer libvips hands out is owned by a small RAII
// type. Loaders are called by name after their name was checked against the
// allowed set, so a file can never reach a loader outside it, and the same
// set is blocked inside libvips as well in case a loader calls another one.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "imaging/area_resample.h"
#include "imaging/exif_orientation.h"
#include "imaging/image_codec.h"
#include "platform/files.h"
#include "platform/text.h"

namespace velmora::imaging {
namespace {

// Owns one reference to a VipsImage.
class Image {
 public:
  Image() = default;
  explicit Image(VipsImage* image) : image_(image) {}
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  Image(Image&& other) noexcept : image_(other.image_) { other.image_ = nullptr; }
  Image& operator=(Image&& other) noexcept {
    if (this != &other) {
      Reset();
      image_ = other.image_;
      other.image_ = nullptr;
    }
    return *this;
  }
  ~Image() { Reset(); }

  VipsImage* get() const { return image_; }
  // Out-parameter for the vips_* calls; drops the current image first.
  VipsImage** out() {
    Reset();
    return &image_;
  }
  explicit operator bool() const { return image_ != nullptr; }

 private:
  void Reset() {
    if (image_ != nullptr) g_object_unref(image_);
    image_ = nullptr;
  }
  VipsImage* image_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GBuffer = std::unique_ptr<void, GFreeDeleter>;

// libvips keeps its last errors in a process-wide buffer; a failure here is
// reported as a value, so the text is dropped to keep the buffer small.
bool Fail() {
  vips_error_clear();
  return false;
}

// The loader families that may run, by the class names libvips reports,
// with whether they decode at a reduced size themselves.
struct LoaderInfo {
  std::string_view class_prefix;
  std::string_view family;
  bool shrink_on_load;
};
constexpr LoaderInfo kAllowedLoaders[] = {
    {"VipsForeignLoadJpeg", "jpegload", true},  {"VipsForeignLoadWebp", "webpload", true},
    {"VipsForeignLoadPng", "pngload", false},   {"VipsForeignLoadNsgif", "gifload", false},
    {"VipsForeignLoadTiff", "tiffload", false}, {"VipsForeignLoadHeif", "heifload", false},
};

const LoaderInfo* FindAllowedLoader(const char* class_name) {
  if (class_name == nullptr) return nullptr;
  std::string_view name(class_name);
  for (const LoaderInfo& info : kAllowedLoaders) {
    if (!name.starts_with(info.class_prefix)) continue;
    std::string_view rest = name.substr(info.class_prefix.size());
    if (rest == "platform::File" || rest == "Buffer" || rest == "Source") return &info;
  }
  return nullptr;
}

void DropLibraryLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// One-time set-up: the library itself, the loader block list, no operation
// cache (a long-lived process must see a file that changed under the same
// name, and must not keep decoded images around), a single worker thread,
// and no log output (the helpers print nothing).
bool EnsureInitialised() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (VIPS_INIT("velmora") != 0) {
      vips_error_clear();
      return;
    }
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const LoaderInfo& allowed : kAllowedLoaders) {
      vips_operation_block_set(std::string(allowed.class_prefix).c_str(), FALSE);
    }
    vips_cache_set_max(0);
    // One worker: decodes pull their pixels on the calling thread anyway
    // (ComputeInto), and only encoding still runs on the library's workers;
    // with several, a loader error inside libvips's tile caches could race
    // with the other workers and be lost, leaving a black band.
    vips_concurrency_set(1);
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL),
                      DropLibraryLog, nullptr);
    ok = true;
  });
  return ok;
}

// Where the picture comes from: a file path or a block of memory that
// outlives every image made from it.
struct Input {
  const std::string* path = nullptr;
  std::span<const std::uint8_t> bytes;
};

// Owns one reference to a VipsSource.
struct SourceDeleter {
  void operator()(VipsSource* source) const { g_object_unref(source); }
};
using Source = std::unique_ptr<VipsSource, SourceDeleter>;

// Every load reads through a source: a file is opened by its exact name
// (libvips's own file-name handling would read "[...]" at the end of a name
// as load options), memory is borrowed without a copy. The file is opened
// here, without waiting, and must be a plain file: a FIFO put in its place
// would block a plain open until some writer came. libvips keeps its own
// duplicate of the descriptor.
Source MakeSource(const Input& input) {
  VipsSource* source = nullptr;
  if (input.path != nullptr) {
    platform::File fd;
    std::uint64_t size = 0;
    if (Failed(platform::OpenFileForReading(platform::FromUtf8(*input.path), &fd, &size)))
      return Source();
    source = vips_source_new_from_descriptor(fd.Descriptor());
  } else {
    source = vips_source_new_from_memory(input.bytes.data(), input.bytes.size());
  }
  if (source == nullptr) vips_error_clear();
  return Source(source);
}

const char* FindLoader(VipsSource* source) {
  const char* nickname = vips_foreign_find_load_source(source);
  if (nickname == nullptr) vips_error_clear();
  return nickname;
}

// Opens the first frame lazily (header only). For a decode, `shrink` > 1
// asks a JPEG loader for a reduced-size decode and `scale` < 1 a WebP loader.
bool Open(VipsSource* source, const char* nickname, bool sequential, int shrink, double scale,
          Image& image) {
  const LoaderInfo* info = FindAllowedLoader(nickname);
  if (info == nullptr) return false;
  VipsAccess access = sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
  int rc;
  if (info->family == "jpegload" && shrink > 1) {
    rc = vips_call(nickname, source, image.out(), "access", access, "fail_on", VIPS_FAIL_ON_ERROR,
                   "shrink", shrink, nullptr);
  } else if (info->family == "webpload" && scale < 1.0) {
    rc = vips_call(nickname, source, image.out(), "access", access, "fail_on", VIPS_FAIL_ON_ERROR,
                   "scale", scale, nullptr);
  } else {
    rc = vips_call(nickname, source, image.out(), "access", access, "fail_on", VIPS_FAIL_ON_ERROR,
                   nullptr);
  }
  if (rc != 0 || !image) return Fail();
  return true;
}

// The loader's orientation says whether the picture still needs turning (a
// HEIF loader has already applied its own transforms and reports 1); the
// value itself comes from the EXIF block under the strict rule, since the
// library also accepts signed, text and cut-down values. A TIFF without an
// EXIF block carries the tag itself, already typed by its reader.
std::uint32_t OrientationOf(VipsImage* image) {
  int loader_value = 1;
  if (vips_image_get_typeof(image, VIPS_META_ORIENTATION) == 0 ||
      vips_image_get_int(image, VIPS_META_ORIENTATION, &loader_value) != 0) {
    vips_error_clear();
    return 1;
  }
  if (loader_value < 2 || loader_value > 8) return 1;
  const void* exif = nullptr;
  std::size_t exif_size = 0;
  if (vips_image_get_typeof(image, VIPS_META_EXIF_NAME) != 0 &&
      vips_image_get_blob(image, VIPS_META_EXIF_NAME, &exif, &exif_size) == 0) {
    return ExifOrientation({static_cast<const std::uint8_t*>(exif), exif_size});
  }
  vips_error_clear();
  return static_cast<std::uint32_t>(loader_value);
}

bool ReadHeader(const Input& input, ImageHeader& header) {
  header = ImageHeader{};
  if (!EnsureInitialised()) return false;
  Source source = MakeSource(input);
  if (!source) return false;
  const char* nickname = FindLoader(source.get());
  const LoaderInfo* info = FindAllowedLoader(nickname);
  Image image;
  if (info == nullptr || !Open(source.get(), nickname, false, 1, 1.0, image)) return false;
  VipsImage* im = image.get();
  if (vips_image_get_width(im) <= 0 || vips_image_get_height(im) <= 0) return false;
  header.width = static_cast<std::uint32_t>(vips_image_get_width(im));
  header.height = static_cast<std::uint32_t>(vips_image_get_height(im));
  header.orientation = OrientationOf(im);
  header.has_icc_profile = vips_image_get_typeof(im, VIPS_META_ICC_NAME) != 0;
  header.has_alpha = vips_image_hasalpha(im) != 0;
  header.can_shrink_on_load = info->shrink_on_load;
  header.loader = std::string(info->family);
  return true;
}

struct RegionDeleter {
  void operator()(VipsRegion* region) const { g_object_unref(region); }
};
using Region = std::unique_ptr<VipsRegion, RegionDeleter>;

// Computes every pixel of `image` into `out` (rows top-down, no padding,
// RowBytes apart) on the calling thread, in strips from the top, so a
// sequential loader is read in order. The library's own sinks hand the work
// to its worker threads, which are made once and kept: one made by the idle
// cache-fill thread would stay idle and then do the interactive decodes too.
// Pulling the pixels here keeps every decode at the priority of the thread
// that asked for it, and a loader's error comes straight back instead of
// through a tile cache.
std::size_t RowBytes(VipsImage* image) {
  return static_cast<std::size_t>(VIPS_IMAGE_SIZEOF_PEL(image)) * vips_image_get_width(image);
}

bool ComputeInto(VipsImage* image, std::uint8_t* out) {
  const int width = vips_image_get_width(image);
  const int height = vips_image_get_height(image);
  const std::size_t row_bytes = RowBytes(image);
  Region region(vips_region_new(image));
  if (!region) return Fail();
  // About a megabyte a strip: few calls, and little memory beside the rows.
  const int strip = static_cast<int>(std::clamp<std::size_t>((1u << 20) / row_bytes, 16, 1024));
  for (int top = 0; top < height; top += strip) {
    VipsRect rect{0, top, width, std::min(strip, height - top)};
    if (vips_region_prepare(region.get(), &rect) != 0) return Fail();
    for (int y = 0; y < rect.height; ++y) {
      std::memcpy(out + static_cast<std::size_t>(top + y) * row_bytes,
                  VIPS_REGION_ADDR(region.get(), 0, top + y), row_bytes);
    }
  }
  return true;
}

bool ComputeRows(VipsImage* image, std::vector<std::uint8_t>& rows) {
  rows.clear();
  if (vips_image_get_width(image) <= 0 || vips_image_get_height(image) <= 0) return false;
  rows.resize(RowBytes(image) * static_cast<std::size_t>(vips_image_get_height(image)));
  if (!ComputeInto(image, rows.data())) {
    rows.clear();
    return false;
  }
  return true;
}

void FreePixelBuffer(VipsImage*, gpointer buffer) { g_free(buffer); }

// The computed pixels of `image` as a new image in memory, with its
// interpretation and colour profile, so later steps read memory only. The
// pixels are computed straight into the new image's buffer, which the image
// frees when it closes.
bool ComputeToMemory(Image& image) {
  VipsImage* in = image.get();
  const int width = vips_image_get_width(in);
  const int height = vips_image_get_height(in);
  if (width <= 0 || height <= 0) return false;
  const std::size_t bytes = RowBytes(in) * static_cast<std::size_t>(height);
  auto* buffer = static_cast<std::uint8_t*>(g_try_malloc(bytes));
  if (buffer == nullptr) return false;
  if (!ComputeInto(in, buffer)) {
    g_free(buffer);
    return false;
  }
  Image decoded(vips_image_new_from_memory(buffer, bytes, width, height, vips_image_get_bands(in),
                                           vips_image_get_format(in)));
  if (!decoded) {
    g_free(buffer);
    return Fail();
  }
  g_signal_connect(decoded.get(), "postclose", G_CALLBACK(FreePixelBuffer), buffer);
  decoded.get()->Type = in->Type;
  // Some loaders (HEIF) lend the profile bytes from their own decoder, which
  // goes away with the loader's image: keep a copy of our own.
  const void* profile = nullptr;
  std::size_t profile_size = 0;
  if (vips_image_get_typeof(in, VIPS_META_ICC_NAME) != 0 &&
      vips_image_get_blob(in, VIPS_META_ICC_NAME, &profile, &profile_size) == 0) {
    vips_image_set_blob_copy(decoded.get(), VIPS_META_ICC_NAME, profile, profile_size);
  }
  image = std::move(decoded);
  return true;
}

// The largest JPEG reduction (1, 2, 4 or 8) that still leaves at least the
// target size, as the DCT scaling rounds up.
int JpegShrink(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
               std::uint32_t target_height) {
  for (int shrink : {8, 4, 2}) {
    if (width / static_cast<std::uint32_t>(shrink) >= target_width &&
        height / static_cast<std::uint32_t>(shrink) >= target_height) {
      return shrink;
    }
  }
  return 1;
}

// Brings any loaded picture to 8-bit sRGB with 3 or 4 bands (4 = alpha).
bool ToSrgb8(Image& image, bool convert_profile) {
  Image next;
  if (convert_profile && vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) != 0) {
    // A profile that lcms cannot use leaves the numbers as they are.
    if (vips_icc_transform(image.get(), next.out(), "srgb", "embedded", TRUE, "depth", 8,
                           nullptr) == 0) {
      image = std::move(next);
    } else {
      vips_error_clear();
    }
  }
  VipsInterpretation interpretation = vips_image_guess_interpretation(image.get());
  if (interpretation != VIPS_INTERPRETATION_sRGB) {
    if (vips_colourspace(image.get(), next.out(), VIPS_INTERPRETATION_sRGB, nullptr) == 0) {
      image = std::move(next);
    } else {
      vips_error_clear();
    }
  }
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    bool wide = vips_image_get_format(image.get()) == VIPS_FORMAT_USHORT;
    if (vips_cast(image.get(), next.out(), VIPS_FORMAT_UCHAR, "shift", wide ? TRUE : FALSE,
                  nullptr) != 0) {
      return Fail();
    }
    image = std::move(next);
  }
  int bands = vips_image_get_bands(image.get());
  bool alpha = vips_image_hasalpha(image.get()) != 0;
  if (bands < 3) {
    // Grey (with or without alpha) that the colour space step left alone.
    Image grey, rest;
    if (vips_extract_band(image.get(), grey.out(), 0, nullptr) != 0) return Fail();
    VipsImage* parts[3] = {grey.get(), grey.get(), grey.get()};
    if (vips_bandjoin(parts, next.out(), 3, nullptr) != 0) return Fail();
    if (bands == 2) {
      Image rgb = std::move(next);
      if (vips_extract_band(image.get(), rest.out(), 1, nullptr) != 0) return Fail();
      VipsImage* with_alpha[2] = {rgb.get(), rest.get()};
      if (vips_bandjoin(with_alpha, next.out(), 2, nullptr) != 0) return Fail();
      alpha = true;
    }
    image = std::move(next);
    bands = vips_image_get_bands(image.get());
  }
  int keep = alpha && bands >= 4 ? 4 : 3;
  if (bands != keep) {
    if (vips_extract_band(image.get(), next.out(), 0, "n", keep, nullptr) != 0) return Fail();
    image = std::move(next);
  }
  return true;
}

// Hands out the rows of `image` top-down, computed on the calling thread in
// strips of about a megabyte, like ComputeInto.
class StripReader {
 public:
  explicit StripReader(VipsImage* image)
      : image_(image),
        region_(vips_region_new(image)),
        strip_(static_cast<int>(std::clamp<std::size_t>((1u << 20) / RowBytes(image), 16, 1024))) {}
  StripReader(const StripReader&) = delete;
  StripReader& operator=(const StripReader&) = delete;

  const std::uint8_t* Row(std::uint32_t row) {
    const int y = static_cast<int>(row);
    if (!region_ || y >= vips_image_get_height(image_)) return nullptr;
    if (y < top_ || y >= top_ + height_) {
      VipsRect rect{0, y, vips_image_get_width(image_),
                    std::min(strip_, vips_image_get_height(image_) - y)};
      if (vips_region_prepare(region_.get(), &rect) != 0) {
        vips_error_clear();
        return nullptr;
      }
      top_ = y;
      height_ = rect.height;
    }
    return reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region_.get(), 0, y));
  }

 private:
  VipsImage* image_;
  Region region_;
  int strip_;
  int top_ = 0;
  int height_ = 0;
};

// Computes `image` (8-bit, 1 to 4 bands) scaled to exactly width x height
// into `rows`, by area averaging, reading its rows once from the top on the
// calling thread. `premultiply` turns straight alpha (4 bands) into
// premultiplied alpha on the way.
bool ComputeScaled(VipsImage* image, std::uint32_t width, std::uint32_t height, bool premultiply,
                   std::vector<std::uint8_t>& rows) {
  rows.clear();
  if (vips_image_get_format(image) != VIPS_FORMAT_UCHAR || vips_image_get_width(image) <= 0 ||
      vips_image_get_height(image) <= 0) {
    return false;
  }
  ResampleGeometry geometry;
  geometry.in_width = static_cast<std::uint32_t>(vips_image_get_width(image));
  geometry.in_height = static_cast<std::uint32_t>(vips_image_get_height(image));
  geometry.out_width = width;
  geometry.out_height = height;
  geometry.bands = vips_image_get_bands(image);
  geometry.premultiply = premultiply;
  if (geometry.bands < 1 || geometry.bands > 4) return false;
  rows.resize(static_cast<std::size_t>(width) * height * geometry.bands);
  StripReader reader(image);
  if (!ResampleArea(
          geometry, [&reader](std::uint32_t row) { return reader.Row(row); }, rows.data())) {
    rows.clear();
    return false;
  }
  return true;
}

// Where output pixel (x, y) of the upright picture lies in the stored one
// (stored size w x h), for each EXIF orientation.
inline void SourceOf(std::uint32_t orientation, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                     std::uint32_t h, std::uint32_t& sx, std::uint32_t& sy) {
  switch (orientation) {
    case 2:
      sx = w - 1 - x;
      sy = y;
      break;
    case 3:
      sx = w - 1 - x;
      sy = h - 1 - y;
      break;
    case 4:
      sx = x;
      sy = h - 1 - y;
      break;
    case 5:
      sx = y;
      sy = x;
      break;
    case 6:
      sx = y;
      sy = h - 1 - x;
      break;
    case 7:
      sx = w - 1 - y;
      sy = h - 1 - x;
      break;
    case 8:
      sx = w - 1 - y;
      sy = x;
      break;
    default:
      sx = x;
      sy = y;
      break;
  }
}

bool RotatesSideways(std::uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

// Three 8-bit sRGB bands and no profile to convert: nothing for ToSrgb8 to do.
bool IsPlainSrgb8(VipsImage* image, bool convert_profile) {
  return vips_image_get_format(image) == VIPS_FORMAT_UCHAR && vips_image_get_bands(image) == 3 &&
         vips_image_guess_interpretation(image) == VIPS_INTERPRETATION_sRGB &&
         (!convert_profile || vips_image_get_typeof(image, VIPS_META_ICC_NAME) == 0);
}

// Turns RGB or premultiplied RGBA rows into upright premultiplied BGRA.
void ToUprightBgra(const std::uint8_t* rgb, std::uint32_t w, std::uint32_t h, int bands,
                   std::uint32_t orientation, std::vector<std::uint8_t>& out) {
  bool sideways = RotatesSideways(orientation);
  std::uint32_t out_width = sideways ? h : w;
  std::uint32_t out_height = sideways ? w : h;
  out.resize(static_cast<std::size_t>(out_width) * out_height * 4);
  std::uint8_t* dst = out.data();
  if (bands == 3 && orientation <= 1) {
    // The common case, upright and opaque: one straight pass.
    const std::size_t count = static_cast<std::size_t>(w) * h;
    for (std::size_t i = 0; i < count; ++i, rgb += 3, dst += 4) {
      dst[0] = rgb[2];
      dst[1] = rgb[1];
      dst[2] = rgb[0];
      dst[3] = 255;
    }
    return;
  }
  for (std::uint32_t y = 0; y < out_height; ++y) {
    for (std::uint32_t x = 0; x < out_width; ++x, dst += 4) {
      std::uint32_t sx, sy;
      SourceOf(orientation, x, y, w, h, sx, sy);
      const std::uint8_t* src = rgb + (static_cast<std::size_t>(sy) * w + sx) * bands;
      std::uint8_t alpha = bands == 4 ? src[3] : 255;
      // Resampling can ring a colour above its alpha; premultiplied data
      // must never hold that.
      dst[0] = std::min(src[2], alpha);
      dst[1] = std::min(src[1], alpha);
      dst[2] = std::min(src[0], alpha);
      dst[3] = alpha;
    }
  }
}

bool Decode(const Input& input, const ImageDecodeRequest& request,
            std::vector<std::uint8_t>& bgra) {
  bgra.clear();
  if (request.width == 0 || request.height == 0 || !EnsureInitialised()) return false;
  Source source = MakeSource(input);
  if (!source) return false;
  const char* nickname = FindLoader(source.get());
  const LoaderInfo* info = FindAllowedLoader(nickname);
  if (info == nullptr) return false;

  // The stored (pre-orientation) target size; scaling happens before the
  // picture is turned upright.
  bool sideways = RotatesSideways(request.orientation);
  std::uint32_t target_width = sideways ? request.height : request.width;
  std::uint32_t target_height = sideways ? request.width : request.height;

  int shrink = 1;
  double scale = 1.0;
  Image image;
  if (request.shrink_on_load && info->shrink_on_load) {
    Image header;
    if (!Open(source.get(), nickname, false, 1, 1.0, header)) return false;
    auto width = static_cast<std::uint32_t>(vips_image_get_width(header.get()));
    auto height = static_cast<std::uint32_t>(vips_image_get_height(header.get()));
    if (target_width > width || target_height > height) return false;
    if (info->family == "jpegload") {
      shrink = JpegShrink(width, height, target_width, target_height);
    } else {
      scale = std::max(static_cast<double>(target_width) / width,
                       static_cast<double>(target_height) / height);
    }
  }
  // A fresh source for the decode: the header read above may have left
  // the first one anywhere.
  Source decode_source = MakeSource(input);
  if (!decode_source || !Open(decode_source.get(), nickname, true, shrink, scale, image)) {
    return false;
  }
  // A picture that is already what the preview needs (8-bit sRGB without
  // alpha, at the target size) is read straight from the loader, and one
  // that only needs scaling is scaled straight from it. Anything else is
  // decoded into memory before the colour steps run on it. Every read is
  // one thread's region request, so a loader's error always comes back as
  // a failure (with worker threads, libvips's caches could lose it and
  // leave a black band).
  if (IsPlainSrgb8(image.get(), request.convert_profile) &&
      vips_image_get_width(image.get()) == static_cast<int>(target_width) &&
      vips_image_get_height(image.get()) == static_cast<int>(target_height)) {
    std::vector<std::uint8_t> rows;
    if (!ComputeRows(image.get(), rows)) return false;
    ToUprightBgra(rows.data(), target_width, target_height, 3, request.orientation, bgra);
    return true;
  }
  if (!IsPlainSrgb8(image.get(), request.convert_profile) && !ComputeToMemory(image)) return false;
  if (!ToSrgb8(image, request.convert_profile)) return false;

  int bands = vips_image_get_bands(image.get());
  Image next;
  if (bands == 4 && request.ignore_alpha) {
    if (vips_extract_band(image.get(), next.out(), 0, "n", 3, nullptr) != 0) return Fail();
    image = std::move(next);
    bands = 3;
  }
  // A picture with alpha is scaled in premultiplied space, so that the
  // colour of invisible pixels never bleeds into the visible edge.
  std::vector<std::uint8_t> rows;
  if (!ComputeScaled(image.get(), target_width, target_height, /*premultiply=*/bands == 4, rows)) {
    return false;
  }
  if (rows.size() != static_cast<std::size_t>(target_width) * target_height * bands) return false;
  ToUprightBgra(rows.data(), target_width, target_height, bands, request.orientation, bgra);
  return true;
}

// Straight-alpha RGBA (or RGB without alpha) from BGRA rows.
std::vector<std::uint8_t> ToRgb(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                bool premultiplied, bool keep_alpha) {
  std::size_t count = static_cast<std::size_t>(width) * height;
  int bands = keep_alpha ? 4 : 3;
  std::vector<std::uint8_t> rgb(count * bands);
  std::uint8_t* dst = rgb.data();
  for (std::size_t i = 0; i < count; ++i, bgra += 4, dst += bands) {
    unsigned alpha = bgra[3];
    for (int c = 0; c < 3; ++c) {
      unsigned value = bgra[2 - c];
      if (premultiplied && keep_alpha) {
        value = alpha == 0 ? 0 : std::min(255u, (value * 255 + alpha / 2) / alpha);
      }
      dst[c] = static_cast<std::uint8_t>(value);
    }
    if (keep_alpha) dst[3] = static_cast<std::uint8_t>(alpha);
  }
  return rgb;
}

// Writes the encoded bytes and flushes them to disk before reporting success.
bool WriteFileFlushed(const std::string& path, const void* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = Succeeded(platform::WriteWhole(fd, data, size)) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool SaneSize(std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && width <= VIPS_MAX_COORD && height <= VIPS_MAX_COORD;
}

}  // namespace

bool ProbeImageFile(const std::string& path, ImageHeader& header) {
  return ReadHeader(Input{&path, {}}, header);
}

bool ProbeImageMemory(std::span<const std::uint8_t> bytes, ImageHeader& header) {
  if (bytes.empty()) return false;
  return ReadHeader(Input{nullptr, bytes}, header);
}

bool DecodeImageFile(const std::string& path, const ImageDecodeRequest& request,
                     std::vector<std::uint8_t>& bgra) {
  return Decode(Input{&path, {}}, request, bgra);
}

bool DecodeImageMemory(std::span<const std::uint8_t> bytes, const ImageDecodeRequest& request,
                       std::vector<std::uint8_t>& bgra) {
  bgra.clear();
  if (bytes.empty()) return false;
  return Decode(Input{nullptr, bytes}, request, bgra);
}

bool ScaleBgraPixels(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                     std::uint32_t out_width, std::uint32_t out_height,
                     std::vector<std::uint8_t>& out) {
  out.clear();
  if (bgra == nullptr || !SaneSize(width, height) || !SaneSize(out_width, out_height) ||
      !EnsureInitialised()) {
    return false;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  ResampleGeometry geometry{width, height, out_width, out_height, 4, false};
  out.resize(static_cast<std::size_t>(out_width) * out_height * 4);
  auto row_at = [bgra, row_bytes](std::uint32_t row) { return bgra + row * row_bytes; };
  if (!ResampleArea(geometry, row_at, out.data())) {
    out.clear();
    return false;
  }
  for (std::size_t i = 0; i < out.size(); i += 4) {
    for (int c = 0; c < 3; ++c) out[i + c] = std::min(out[i + c], out[i + 3]);
  }
  return true;
}

bool EncodePngMemory(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                     bool premultiplied, std::vector<std::uint8_t>& png) {
  png.clear();
  if (bgra == nullptr || !SaneSize(width, height) || !EnsureInitialised()) return false;
  std::vector<std::uint8_t> rgba = ToRgb(bgra, width, height, premultiplied, true);
  Image image(vips_image_new_from_memory(rgba.data(), rgba.size(), static_cast<int>(width),
                                         static_cast<int>(height), 4, VIPS_FORMAT_UCHAR));
  if (!image) return Fail();
  image.get()->Type = VIPS_INTERPRETATION_sRGB;
  void* data = nullptr;
  std::size_t size = 0;
  if (vips_pngsave_buffer(image.get(), &data, &size, nullptr) != 0) return Fail();
  GBuffer owned(data);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  png.assign(bytes, bytes + size);
  return true;
}

bool EncodePngFile(const std::string& path, const std::uint8_t* bgra, std::uint32_t width,
                   std::uint32_t height, bool premultiplied) {
  std::vector<std::uint8_t> png;
  return EncodePngMemory(bgra, width, height, premultiplied, png) &&
         WriteFileFlushed(path, png.data(), png.size());
}

bool EncodeJpegFile(const std::string& path, const std::uint8_t* bgra, std::uint32_t width,
                    std::uint32_t height, int quality) {
  if (bgra == nullptr || !SaneSize(width, height) || !EnsureInitialised()) return false;
  quality = std::clamp(quality, 1, 100);
  std::vector<std::uint8_t> rgb = ToRgb(bgra, width, height, false, false);
  Image image(vips_image_new_from_memory(rgb.data(), rgb.size(), static_cast<int>(width),
                                         static_cast<int>(height), 3, VIPS_FORMAT_UCHAR));
  if (!image) return Fail();
  image.get()->Type = VIPS_INTERPRETATION_sRGB;
  void* data = nullptr;
  std::size_t size = 0;
  if (vips_jpegsave_buffer(image.get(), &data, &size, "Q", quality, nullptr) != 0) return Fail();
  GBuffer owned(data);
  return WriteFileFlushed(path, data, size);
}

bool PrepareCodecThreads() {
  constexpr std::uint32_t kSide = 8;
  std::vector<std::uint8_t> bgra(kSide * kSide * 4, 255);
  std::vector<std::uint8_t> png;
  if (!EncodePngMemory(bgra.data(), kSide, kSide, false, png)) return false;
  Image image(vips_image_new_from_memory(bgra.data(), kSide * kSide * 3, kSide, kSide, 3,
                                         VIPS_FORMAT_UCHAR));
  if (!image) return Fail();
  void* data = nullptr;
  std::size_t size = 0;
  if (vips_jpegsave_buffer(image.get(), &data, &size, nullptr) != 0) return Fail();
  GBuffer owned(data);
  return true;
}

}  // namespace velmora::imaging
