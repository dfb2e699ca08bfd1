// The desktop's thumbnail of a file, the picture a file manager shows
// (documents/thumbnails.h): the last resort for every kind of file and the
// first choice for PDF and DOCX in interactive requests. Cache-only serves a
// thumbnail the desktop already holds for the file as it is now;
// generating runs the thumbnailer registered for the file's type and leaves
// its result in the desktop's cache (a PDF's or DOCX's thumbnailer for at
// most kDocumentThumbnailerTime). Never a file-type icon.
//
// Reentrant; nothing is kept between calls except the desktop's cache.
#pragma once

#include <cstdint>
#include <string_view>

#include "preview/preview_types.h"

namespace velmora::preview {

// Fills `bitmap` with the thumbnail fitted into the box (never enlarged).
// Alpha: a thumbnail without an alpha channel, or with every alpha byte
// zero, comes back opaque with HasAlpha false; one with an alpha channel
// holding some non-zero alpha keeps its pixels and sets HasAlpha, even when
// every pixel is opaque. False, with the bitmap empty, when there is no
// thumbnail or it is not a picture within the preview's limits.
bool ShellThumbnail(std::u16string_view path, std::uint32_t box_width, std::uint32_t box_height,
                    bool cache_only, PreviewBitmap& bitmap);

}  // namespace velmora::preview
