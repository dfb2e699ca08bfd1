// The desktop's thumbnail of a file as a preview, the picture a file manager
// shows: the last resort for every kind of file and the first choice for
// PDF and DOCX in interactive requests. Finding, making and fitting the
// thumbnail is documents/thumbnails.h (ThumbnailInBox, with its alpha
// rule); what the preview adds is how long a thumbnailer may take for each
// kind of file (a PDF's or DOCX's for at most kDocumentThumbnailerTime)
// and that the picture fits the preview block. Never a file-type icon.
//
// Reentrant; nothing is kept between calls except the desktop's cache.
#pragma once

#include <cstdint>
#include <string_view>

#include "preview/preview_types.h"

namespace velmora::preview {

// Fills `bitmap` with the thumbnail fitted into the box (never enlarged),
// HasAlpha as ThumbnailInBox decides it. Cache-only serves a thumbnail the
// desktop already holds for the file as it is now; generating runs the
// thumbnailer registered for the file's type and leaves its result in the
// desktop's cache. False, with the bitmap empty, when there is no
// thumbnail or it is not a picture within the preview's limits.
bool ShellThumbnail(std::u16string_view path, std::uint32_t box_width, std::uint32_t box_height,
                    bool cache_only, PreviewBitmap& bitmap);

}  // namespace velmora::preview
