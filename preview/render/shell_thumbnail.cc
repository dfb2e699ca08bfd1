#include "preview/render/shell_thumbnail.h"

#include <string>
#include <utility>

#include "documents/thumbnails.h"
#include "preview/job/file_kind.h"
#include "preview/render/render_limits.h"

namespace velmora::preview {

bool ShellThumbnail(std::u16string_view path, std::uint32_t box_width, std::uint32_t box_height,
                    bool cache_only, PreviewBitmap& bitmap) {
  bitmap.Clear();
  documents::ThumbnailRequest request;
  request.box_width = box_width;
  request.box_height = box_height;
  request.cache_only = cache_only;
  request.time_limit =
      IsPdf(path) || IsDocx(path) ? kDocumentThumbnailerTime : documents::kThumbnailerTime;
  request.max_pixel_bytes = kMaxPreviewPixelBytes;
  documents::ThumbnailPicture picture;
  if (!documents::ThumbnailInBox(std::u16string(path), request, picture)) return false;
  bitmap.Width = picture.width;
  bitmap.Height = picture.height;
  bitmap.Stride = picture.width * 4;
  bitmap.HasAlpha = picture.has_alpha;
  bitmap.Pixels = std::move(picture.bgra);
  return true;
}

}  // namespace velmora::preview
