#include "preview/render/shell_thumbnail.h"

#include <algorithm>
#include <string>
#include <vector>

#include "documents/thumbnails.h"
#include "imaging/image_codec.h"
#include "preview/job/file_kind.h"
#include "preview/render/image_decoder.h"
#include "preview/render/render_limits.h"

namespace velmora::preview {
namespace {

// Thumbnails are at most 1024 pixels a side by the standard; anything far
// larger came from a misbehaving thumbnailer and is not decoded at all.
constexpr std::uint32_t kMaxThumbnailSide = 8192;
constexpr std::uint64_t kMaxThumbnailPixels = 16'777'216;

bool DecodeThumbnail(const std::vector<std::uint8_t>& png, std::uint32_t box_width,
                     std::uint32_t box_height, PreviewBitmap& bitmap) {
  platform::ImageHeader header;
  if (!platform::ProbeImageMemory(png, header) || header.loader.find("png") == std::string::npos ||
      header.width > kMaxThumbnailSide || header.height > kMaxThumbnailSide ||
      static_cast<std::uint64_t>(header.width) * header.height > kMaxThumbnailPixels) {
    return false;
  }
  const auto [width, height] = FitSize(header.width, header.height, box_width, box_height);
  if (width == 0 || height == 0 || width > kMaxPreviewWidth ||
      static_cast<std::uint64_t>(width) * 4 * height > kMaxPreviewPixelBytes) {
    return false;
  }
  platform::ImageDecodeRequest request;
  request.width = width;
  request.height = height;
  std::vector<std::uint8_t> bgra;
  if (!platform::DecodeImageMemory(png, request, bgra)) return false;
  if (!CopyConvertedPixels(bgra.data(), width, height, bitmap)) return false;

  bool any_alpha = false;
  for (std::size_t i = 3; i < bitmap.Pixels.size() && !any_alpha; i += 4) {
    any_alpha = bitmap.Pixels[i] != 0;
  }
  if (header.has_alpha && any_alpha) {
    bitmap.HasAlpha = true;
    return true;
  }
  if (header.has_alpha) {
    // Premultiplied by an alpha of zero every colour is black: the
    // picture such a thumbnail carries is in its colours alone.
    request.ignore_alpha = true;
    if (!platform::DecodeImageMemory(png, request, bgra)) return false;
    if (!CopyConvertedPixels(bgra.data(), width, height, bitmap)) return false;
  }
  for (std::size_t i = 3; i < bitmap.Pixels.size(); i += 4) bitmap.Pixels[i] = 0xFF;
  bitmap.HasAlpha = false;
  return true;
}

}  // namespace

bool ShellThumbnail(std::u16string_view path, std::uint32_t box_width, std::uint32_t box_height,
                    bool cache_only, PreviewBitmap& bitmap) {
  bitmap.Clear();
  if (path.empty() || box_width == 0 || box_height == 0) return false;
  const std::u16string file(path);
  const std::uint32_t side = std::max(box_width, box_height);
  std::vector<std::uint8_t> png;
  const std::chrono::milliseconds time_limit =
      IsPdf(path) || IsDocx(path) ? kDocumentThumbnailerTime : platform::kThumbnailerTime;
  const bool found = cache_only ? platform::ReadCachedThumbnail(file, side, png)
                                : platform::GenerateThumbnail(file, side, png, time_limit);
  if (!found || !DecodeThumbnail(png, box_width, box_height, bitmap)) {
    bitmap.Clear();
    return false;
  }
  return true;
}

}  // namespace velmora::preview
