/*
 * Runs PDF rendering and DOCX text extraction in a forked child and brings the outcome back
 * through one area of memory that parent and child share. Both entry points follow the same path:
 * the child does the work into its own locals, then writes a fixed header at the start of the area
 * and the payload 64 bytes in. The parent reads the area only after the child has finished, and
 * checks the header's sizes before it uses the payload. A failed child yields false, and for a
 * bitmap also a status that tells how it ended.
 */
#include "preview/render/contained_renderer.h"

#include <cstring>

#include "documents/docx_text.h"
#include "platform/process/contained_call.h"
#include "preview/render/render_limits.h"

namespace velmora::preview {
namespace {

// What a child hands back ahead of the pixels or the text it wrote.
struct BitmapResult {
  std::uint32_t rendered;
  std::uint32_t status;
  std::uint32_t width, height, stride;
  std::uint32_t has_alpha;
  std::uint64_t pixel_bytes;
};
struct TextResult {
  std::uint32_t found;
  std::uint32_t units;
};
// The payload starts at this fixed offset whichever header is used; BitmapResult takes 32 of the
// 64 bytes and TextResult 8.
constexpr std::size_t kResultHeaderBytes = 64;
static_assert(sizeof(BitmapResult) <= kResultHeaderBytes &&
              sizeof(TextResult) <= kResultHeaderBytes);

constexpr platform::ContainmentLimits kPdfLimits{
    kPdfRendererTime, kPdfRendererTime* kRendererWallTimeFactor, kRendererMemoryBytes};
constexpr platform::ContainmentLimits kDocxLimits{
    kDocxReaderTime, kDocxReaderTime* kRendererWallTimeFactor, kRendererMemoryBytes};

// `unchanged` comes back when no child could be started, so the caller's earlier status survives.
PreviewStatus StatusOfFailedChild(platform::ContainedEnd end, PreviewStatus unchanged) {
  switch (end) {
    case platform::ContainedEnd::Crashed:
      return PreviewStatus::Unreadable;
    case platform::ContainedEnd::OutOfTime:
    case platform::ContainedEnd::OutOfMemory:
      return PreviewStatus::TooLarge;
    case platform::ContainedEnd::Finished:
    case platform::ContainedEnd::NotStarted:
      break;
  }
  return unchanged;
}

// The child's bitmap as this process will trust it: every size is checked
// against the area and the preview's limits before a byte is copied.
bool TakeBitmap(const BitmapResult& result, std::span<const std::uint8_t> pixels,
                PreviewBitmap& bitmap) {
  // Widened before multiplying, so a large stride and height from the child cannot wrap to a small
  // product. The width check comes before `width * 4` for the same reason: at most 1,048,576 * 4 =
  // 4,194,304.
  const std::uint64_t bytes = static_cast<std::uint64_t>(result.stride) * result.height;
  if (result.width == 0 || result.height == 0 || result.width > kMaxPreviewWidth ||
      result.stride != result.width * 4 || bytes != result.pixel_bytes ||
      bytes > kMaxPreviewPixelBytes || bytes > pixels.size()) {
    return false;
  }
  bitmap.Width = result.width;
  bitmap.Height = result.height;
  bitmap.Stride = result.stride;
  bitmap.HasAlpha = result.has_alpha != 0;
  bitmap.Pixels.assign(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(bytes));
  return true;
}

}  // namespace

bool RenderContained(const BitmapRenderer& render, const PreviewJob& job, PreviewBitmap& bitmap,
                     PreviewStatus& status) {
  bitmap.Clear();
  platform::ContainedCall call(kResultHeaderBytes + kMaxPreviewPixelBytes);
  const PreviewStatus before = status;
  // The child works on its own copy of memory, so assigning to `bitmap` or `status` in here would
  // never reach the parent; only bytes put in `area` do.
  const platform::ContainedEnd end = call.Run(kPdfLimits, [&](std::span<std::uint8_t> area) {
    PreviewBitmap drawn;
    PreviewStatus drawn_status = before;
    BitmapResult result{};
    result.rendered = render(job, drawn, drawn_status) ? 1 : 0;
    result.status = static_cast<std::uint32_t>(drawn_status);
    const std::size_t bytes = drawn.Pixels.size();
    // Pixels that do not fit leave the sizes at zero, which TakeBitmap refuses, so the parent
    // reports Unreadable.
    if (result.rendered && bytes <= area.size() - kResultHeaderBytes) {
      result.width = drawn.Width;
      result.height = drawn.Height;
      result.stride = drawn.Stride;
      result.has_alpha = drawn.HasAlpha ? 1 : 0;
      result.pixel_bytes = bytes;
      std::memcpy(area.data() + kResultHeaderBytes, drawn.Pixels.data(), bytes);
    }
    std::memcpy(area.data(), &result, sizeof result);
  });
  if (end != platform::ContainedEnd::Finished) {
    status = StatusOfFailedChild(end, before);
    return false;
  }
  BitmapResult result;
  std::memcpy(&result, call.result().data(), sizeof result);
  // Taken before `rendered` is looked at, so a renderer's own reason for failing reaches the
  // caller.
  status = static_cast<PreviewStatus>(result.status);
  if (result.rendered == 0) return false;
  if (!TakeBitmap(result, call.result().subspan(kResultHeaderBytes), bitmap)) {
    bitmap.Clear();
    status = PreviewStatus::Unreadable;
    return false;
  }
  return true;
}

bool ExtractFilterTextContained(const std::u16string& path, std::u16string& text) {
  text.clear();
  constexpr std::size_t kTextBytes = documents::kMaxDocumentTextUnits * sizeof(char16_t);
  platform::ContainedCall call(kResultHeaderBytes + kTextBytes);
  const platform::ContainedEnd end = call.Run(kDocxLimits, [&](std::span<std::uint8_t> area) {
    std::u16string found;
    TextResult result{};
    result.found = documents::ExtractFilterText(path, found) ? 1 : 0;
    // Longer text is cut to the units the area has room for.
    result.units =
        static_cast<std::uint32_t>(std::min(found.size(), documents::kMaxDocumentTextUnits));
    std::memcpy(area.data() + kResultHeaderBytes, found.data(), result.units * sizeof(char16_t));
    std::memcpy(area.data(), &result, sizeof result);
  });
  if (end != platform::ContainedEnd::Finished) return false;
  TextResult result;
  std::memcpy(&result, call.result().data(), sizeof result);
  // The count is checked again here because it sizes both the resize and the copy.
  if (result.found == 0 || result.units == 0 || result.units > documents::kMaxDocumentTextUnits)
    return false;
  text.resize(result.units);
  std::memcpy(text.data(), call.result().data() + kResultHeaderBytes,
              result.units * sizeof(char16_t));
  return true;
}

}  // namespace velmora::preview
