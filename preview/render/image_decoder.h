// Image files to previews: the decoder every image request, cache fill and
// cache lookup goes through, plus the two helpers the document renderers
// share (FitSize for the box arithmetic, from imaging/, and
// CopyConvertedPixels to fill a PreviewBitmap from rows they drew
// themselves).
//
// The decoder reads the picture's header first and refuses anything over the
// job's limits before a single pixel is decoded. It turns the picture upright
// by its EXIF orientation, converts an embedded colour profile to sRGB and
// scales into the box, never enlarging. BMP, DIB and ICO files go through the
// project's own decoder; everything else through the platform image codec.
//
// All functions are reentrant; none keeps state between calls. The caller
// owns the bitmap; it is replaced on success and left empty on failure.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "imaging/fit_size.h"
#include "preview/preview_types.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {

// The size that fits (width, height) into the box without enlarging
// (imaging/fit_size.h), the one fit every preview picture is drawn at.
using imaging::FitSize;

// Copies width x height pixels of 32-bit premultiplied BGRA (rows top-down,
// width * 4 bytes apart) into `bitmap`, replacing its contents, and sets
// HasAlpha when any alpha byte is below 255. Refuses (false, bitmap left
// empty) when width exceeds kMaxPreviewWidth or the pixels exceed
// kMaxPreviewPixelBytes, or when `source` is null for a non-empty size.
bool CopyConvertedPixels(const std::uint8_t* source, std::uint32_t width, std::uint32_t height,
                         PreviewBitmap& bitmap);

// Decodes the first frame of the image file at `path` into `bitmap`, upright,
// in sRGB, fitted into (box_width, box_height) by FitSize. Uses the job's
// MaxImageSide, MaxImageMegapixels and MaxDecodeMiB (the last only when the
// whole source has to be decoded at full size). Any failure, whether an
// unknown format, a limit, a damaged file or memory, is a plain false with
// the bitmap empty; the caller moves on to its next renderer.
//
// The file's first bytes decide which decoder may look at it; a file that
// starts like no picture is not read further. A picture for the image
// library is read into memory whole, at most MaxImageFileMiB (a larger file
// is refused unread), and the library only ever sees that copy, so another
// program shortening or rewriting the file meanwhile makes at worst a
// damaged picture, never a fault.
bool DecodeImage(std::u16string_view path, std::uint32_t box_width, std::uint32_t box_height,
                 const PreviewJob& job, PreviewBitmap& bitmap);

}  // namespace velmora::preview
