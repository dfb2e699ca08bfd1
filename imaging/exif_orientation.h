// The orientation tag (274) of an EXIF block, read by the rule the previews
// follow: only a 16- or 32-bit unsigned value counts, and only 1 to 8 turn
// the picture; every other type, count, value or a damaged block means 1.
// The image library's own reading is looser (it converts signed and text
// values and cuts a 32-bit value to 16 bits), so the codec asks this parser.
//
// Pure code over bytes from a file: every offset is checked against the
// block's length; no allocation, no state, safe for any thread, fuzzed.
#pragma once

#include <cstdint>
#include <span>

namespace velmora::imaging {

// `exif` is the EXIF payload as a loader hands it out: a TIFF header ("II*\0"
// or "MM\0*") and its first IFD, optionally preceded by "Exif\0\0".
std::uint32_t ExifOrientation(std::span<const std::uint8_t> exif);

}  // namespace velmora::imaging
