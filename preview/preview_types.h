// Types shared by the preview service and every renderer: the status and
// source codes the host reads from the block, and the canvas renderers fill.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::preview {

enum class PreviewStatus : std::uint32_t {
  Ready = 2,
  Failed = 3,
  DocumentFailed = 4,
  TooLarge = 5,
  Protected = 6,
  Unavailable = 7,
  Unreadable = 8,
};

enum class PreviewSource : std::uint32_t {
  None = 0,
  CachedImage = 1,
  ShellImage = 2,
  DecodedImage = 3,
  RenderedDocument = 4,
  ShellDocument = 5,
  CachedDocument = 6,
};

// Largest pixel area a preview may have: the Pixels field of the block.
constexpr std::uint32_t kMaxPreviewPixelBytes = 4'194'304;
constexpr std::uint32_t kMaxPreviewWidth = 1'048'576;

// 32-bit premultiplied BGRA, rows top-down, Stride == Width * 4. The caller
// owns it; a renderer replaces its contents. All zero means no image.
struct PreviewBitmap {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint32_t Stride = 0;
  bool HasAlpha = false;
  std::vector<std::uint8_t> Pixels;

  bool Empty() const { return Width == 0 || Height == 0; }
  void Clear() { *this = PreviewBitmap{}; }
};

}  // namespace velmora::preview
