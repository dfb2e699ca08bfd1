#include "preview/render/picture_signature.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "imaging/dib_codec.h"

namespace velmora::preview {
namespace {

bool StartsWith(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() &&
         std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

// The ISO base media brands of still pictures that the HEIF loader reads.
// A video (an .mp4, a .mov) shares the container but none of these brands.
bool IsHeifBrand(std::span<const std::uint8_t> brand) {
  static constexpr std::string_view kBrands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                                 "hevm", "hevs", "mif1", "msf1", "avif", "avis"};
  return std::any_of(std::begin(kBrands), std::end(kBrands), [&](std::string_view b) {
    return std::memcmp(brand.data(), b.data(), 4) == 0;
  });
}

// "ftyp" box first: its major brand, then the compatible brands that fit in
// the bytes at hand.
bool LooksLikeHeif(std::span<const std::uint8_t> head) {
  if (!StartsWith(head, 4, "ftyp") || head.size() < 12) return false;
  const std::size_t box =
      static_cast<std::size_t>(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
  if (box < 16) return false;
  const std::size_t end = std::min(box, head.size());
  if (IsHeifBrand(head.subspan(8, 4))) return true;
  for (std::size_t at = 16; at + 4 <= end; at += 4) {
    if (IsHeifBrand(head.subspan(at, 4))) return true;
  }
  return false;
}

}  // namespace

PictureSignature SignatureOf(std::span<const std::uint8_t> head) {
  if (StartsWith(head, 0, "\xFF\xD8\xFF") || StartsWith(head, 0, "\x89PNG\r\n\x1A\n") ||
      StartsWith(head, 0, "GIF87a") || StartsWith(head, 0, "GIF89a") ||
      (StartsWith(head, 0, "RIFF") && StartsWith(head, 8, "WEBP")) ||
      StartsWith(head, 0, std::string_view("II*\0", 4)) ||
      StartsWith(head, 0, std::string_view("MM\0*", 4)) ||
      StartsWith(head, 0, std::string_view("II+\0", 4)) ||
      StartsWith(head, 0, std::string_view("MM\0+", 4)) || LooksLikeHeif(head)) {
    return PictureSignature::Codec;
  }
  if (imaging::LooksLikeBmp(head) || imaging::LooksLikeIco(head)) return PictureSignature::Dib;
  return PictureSignature::None;
}

}  // namespace velmora::preview
