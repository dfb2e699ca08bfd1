// The photo-like JPEG the picture benches decode: blurred noise in three
// related bands, so that it compresses and decodes like a camera's picture.
#pragma once

#include <string>

namespace velmora::bench {

// Writes a `width` x `height` baseline JPEG (quality 90) to `path` with
// libvips, which must be started; false when any step fails.
bool MakePhoto(const std::string& path, int width, int height);

}  // namespace velmora::bench
