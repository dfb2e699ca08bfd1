// Telling pictures apart and comparing them: whether a name is a picture by
// its extension, the name with a trailing copy number cut off (so that
// "cat (2).jpg" and "cat.jpg" stand for one picture), and the pixel size of
// a picture file read from its header alone.
//
// Names may come from outside (a file list of another program), so they are
// split as that program would: "\" and "/" both separate folders, a drive
// ("C:") is skipped, and the name ends at its first ":".
//
// All functions are thread-safe and report no errors.
#pragma once

#include <string>
#include <string_view>

#include "transfer/adapters/images/reconcile_records.h"

namespace velmora::transfer {

// The file-name part of `path` split into stem and extension: the extension
// runs from the last "." to the end, except that a leading "." does not
// count, "." and ".." have none, and a name ending in "." has just that dot.
struct ImageNameParts {
  std::u16string stem;
  std::u16string extension;
};
ImageNameParts SplitImageName(std::u16string_view path);

// Whether the extension, ASCII-lower-cased, is one of .jpg .jpeg .jpe .png
// .gif .webp .bmp .dib .tif .tiff .ico .heic .heif .avif.
bool IsImageFileName(std::u16string_view path);

// The file-name part without a trailing " (N)" copy number of decimal digits
// in its stem: "photo (12).JPG" -> "photo.JPG"; "photo (a).jpg",
// "photo ().jpg" and "photo(2).jpg" stay as they are. Letter case is kept.
std::u16string CanonicalImageName(std::u16string_view path);

// The pixel size of the first frame, from the header only: the project's own
// reader for BMP and ICO files, the image library's header read for the
// formats it is allowed to open. Valid false (all zero) for anything that
// cannot be measured: missing, not a plain file, damaged, unknown, or a zero
// side.
ImageQuality ProbeImageQuality(std::u16string_view path);

}  // namespace velmora::transfer
