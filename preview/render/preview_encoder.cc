#include "preview/render/preview_encoder.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "imaging/image_codec.h"
#include "platform/text.h"

namespace velmora::preview {

bool EncodePreview(std::u16string_view path, const PreviewBitmap& bitmap, bool png,
                   float jpeg_quality) {
  if (bitmap.Empty() || bitmap.Width > kMaxPreviewWidth || bitmap.Stride != bitmap.Width * 4 ||
      bitmap.Pixels.size() != static_cast<std::size_t>(bitmap.Stride) * bitmap.Height) {
    return false;
  }
  std::string file = platform::ToUtf8(path);
  if (png) {
    return imaging::EncodePngFile(file, bitmap.Pixels.data(), bitmap.Width, bitmap.Height,
                                  /*premultiplied=*/true);
  }
  float quality = std::isfinite(jpeg_quality) ? std::clamp(jpeg_quality, 0.0f, 1.0f) : 0.0f;
  return imaging::EncodeJpegFile(file, bitmap.Pixels.data(), bitmap.Width, bitmap.Height,
                                 static_cast<int>(std::lround(quality * 100.0f)));
}

}  // namespace velmora::preview
