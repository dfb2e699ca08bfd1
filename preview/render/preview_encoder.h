// Writes a preview bitmap to a file as PNG or JPEG. The cache fill encodes
// into a temporary name and moves it into place only after this succeeded,
// so success means the bytes are on the disk, not just handed to the kernel.
#pragma once

#include <string_view>

#include "preview/preview_types.h"

namespace velmora::preview {

// Quality the cache fill always passes for JPEG previews.
constexpr float kPreviewJpegQuality = 0.82f;

// Encodes `bitmap` (32-bit premultiplied BGRA) at `path`, creating or
// overwriting the file. PNG keeps the alpha channel, converted back to
// straight alpha; JPEG drops it and uses `jpeg_quality` (0..1, clamped).
// Returns true only once the file is complete and flushed to disk. An empty
// bitmap, an inconsistent one, an encoder failure or a failed flush give
// false; a partly written file is left for the caller to delete.
bool EncodePreview(std::u16string_view path, const PreviewBitmap& bitmap, bool png,
                   float jpeg_quality);

}  // namespace velmora::preview
