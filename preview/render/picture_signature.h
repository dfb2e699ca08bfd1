// Which decoder may look at a file, decided from its first bytes alone. A
// file whose start matches no picture format is never read further, whatever
// its name or size: a disk image or archive named like anything at all costs
// one short read, not a pass over gigabytes.
//
// Pure code; safe for any thread.
#pragma once

#include <cstdint>
#include <span>

namespace velmora::preview {

// How many leading bytes the decision needs at most.
constexpr std::uint64_t kSignatureBytes = 64;

enum class PictureSignature {
  None,   // no picture format this helper reads
  Codec,  // JPEG, PNG, GIF, WebP, TIFF, HEIF/AVIF: the platform image codec
  Dib,    // BMP, ICO or CUR: the project's own bitmap decoder
};

// Packed DIB blocks (a clipboard bitmap saved as it was) have no magic bytes
// and are not recognised here; the bitmap decoder tests for them itself.
PictureSignature SignatureOf(std::span<const std::uint8_t> head);

}  // namespace velmora::preview
