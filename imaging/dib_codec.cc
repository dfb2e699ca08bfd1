// The project's own BMP / packed DIB / ICO decoder. Pure code: it reads the
// caller's bytes and fills a vector, nothing else.
//
// Sizes are carried in 64-bit unsigned arithmetic from values of at most 32
// bits, so no product of two of them can wrap; every offset is compared with
// the input's length before it is read.
#include "imaging/dib_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

namespace velmora::imaging {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint16_t U16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t U32(Bytes b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::int32_t I32(Bytes b, std::size_t at) { return static_cast<std::int32_t>(U32(b, at)); }

constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kOs2V2HeaderSize = 64;
constexpr std::uint32_t kMaxHeaderSize = 124;
constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// The header sizes that exist: core, info, the V2/V3 extensions that add
// the masks, OS/2 2.x, V4 and V5.
bool KnownHeaderSize(std::uint32_t size) {
  return size == kCoreHeaderSize || size == kInfoHeaderSize || size == 52 || size == 56 ||
         size == kOs2V2HeaderSize || size == 108 || size == kMaxHeaderSize;
}

// One colour channel described by a bit mask of the pixel value.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  int bits = 0;

  static Channel From(std::uint32_t mask) {
    Channel c;
    c.mask = mask;
    if (mask == 0) return c;
    c.shift = std::countr_zero(mask);
    // Width up to the highest set bit, so a mask with holes still scales.
    c.bits = 32 - std::countl_zero(mask) - c.shift;
    return c;
  }

  std::uint8_t Extract(std::uint32_t value) const {
    if (mask == 0) return 0;
    std::uint64_t v = (value & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    std::uint64_t max = (1ull << bits) - 1;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

// Everything the pixel decoder needs, gathered and checked from the header.
struct Layout {
  DibInfo info;
  std::size_t header_at = 0;  // where the DIB header starts in the input
  std::size_t table_at = 0;   // colour table
  std::uint32_t table_entries = 0;
  std::uint32_t table_entry_size = 4;
  std::size_t default_bits_at = 0;  // right behind header, masks and table
  Channel red, green, blue, alpha;
  bool has_masks = false;
};

// Reads and checks the header. With `header_only`, what follows the header
// (masks behind a plain header, the colour table) is neither read nor
// required to be present, so a probe can work on the first bytes alone.
DibError ReadLayout(Bytes bytes, std::size_t header_at, Layout& layout, bool header_only = false) {
  layout = Layout{};
  layout.header_at = header_at;
  if (bytes.size() < header_at || bytes.size() - header_at < 4) return DibError::Truncated;
  std::uint32_t header_size = U32(bytes, header_at);
  if (!KnownHeaderSize(header_size)) return DibError::Invalid;
  if (bytes.size() - header_at < header_size) return DibError::Truncated;
  DibInfo& info = layout.info;
  info.header_size = header_size;
  std::uint64_t width, height;
  std::uint32_t colours_used = 0;
  if (header_size == kCoreHeaderSize) {
    width = U16(bytes, header_at + 4);
    height = U16(bytes, header_at + 6);
    if (U16(bytes, header_at + 8) != 1) return DibError::Invalid;  // planes
    info.bit_count = U16(bytes, header_at + 10);
    info.compression = kBiRgb;
    layout.table_entry_size = 3;
  } else {
    std::int32_t w = I32(bytes, header_at + 4);
    std::int32_t h = I32(bytes, header_at + 8);
    if (w <= 0 || h == 0 || h == std::numeric_limits<std::int32_t>::min()) {
      return DibError::Invalid;
    }
    width = static_cast<std::uint64_t>(w);
    info.top_down = h < 0;
    height = static_cast<std::uint64_t>(h < 0 ? -static_cast<std::int64_t>(h) : h);
    if (U16(bytes, header_at + 12) != 1) return DibError::Invalid;  // planes
    info.bit_count = U16(bytes, header_at + 14);
    info.compression = U32(bytes, header_at + 16);
    colours_used = U32(bytes, header_at + 32);
    // OS/2 2.x reuses 3 and 4 for Huffman and RLE24, which nothing writes
    // any more; only its plain encodings are read.
    if (header_size == kOs2V2HeaderSize && info.compression > kBiRle4) {
      return DibError::Unsupported;
    }
  }
  if (width == 0 || height == 0) return DibError::Invalid;
  info.width = static_cast<std::uint32_t>(width);
  info.height = static_cast<std::uint32_t>(height);

  const std::uint16_t bpp = info.bit_count;
  if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return DibError::Invalid;
  }
  switch (info.compression) {
    case kBiRgb:
      break;
    case kBiRle8:
      if (bpp != 8 || info.top_down) return DibError::Invalid;
      break;
    case kBiRle4:
      if (bpp != 4 || info.top_down) return DibError::Invalid;
      break;
    case kBiBitfields:
    case kBiAlphaBitfields:
      if (bpp != 16 && bpp != 32) return DibError::Invalid;
      break;
    case 4:  // JPEG
    case 5:  // PNG
      return DibError::Unsupported;
    default:
      return DibError::Invalid;
  }

  std::uint64_t at = header_at + static_cast<std::uint64_t>(header_size);
  if (header_only) return DibError::None;
  if (info.compression == kBiBitfields || info.compression == kBiAlphaBitfields) {
    layout.has_masks = true;
    std::size_t mask_count = info.compression == kBiAlphaBitfields ? 4 : 3;
    std::size_t masks_at;
    if (header_size >= 52) {
      // The masks are part of the header; V3 (56) and later hold alpha too.
      // A V2 header (52) has no alpha mask, whatever the compression says:
      // the four bytes after it are not the header's to read.
      masks_at = header_at + 40;
      mask_count = header_size >= 56 ? 4 : 3;
    } else {
      // A plain header is followed by the masks.
      masks_at = static_cast<std::size_t>(at);
      at += 4 * mask_count;
      if (at > bytes.size()) return DibError::Truncated;
    }
    layout.red = Channel::From(U32(bytes, masks_at));
    layout.green = Channel::From(U32(bytes, masks_at + 4));
    layout.blue = Channel::From(U32(bytes, masks_at + 8));
    if (mask_count == 4) layout.alpha = Channel::From(U32(bytes, masks_at + 12));
  } else if (bpp == 16) {
    layout.red = Channel::From(0x7C00);
    layout.green = Channel::From(0x03E0);
    layout.blue = Channel::From(0x001F);
  } else if (bpp == 32) {
    layout.red = Channel::From(0x00FF0000);
    layout.green = Channel::From(0x0000FF00);
    layout.blue = Channel::From(0x000000FF);
  }

  // The colour table: required for indexed pixels, optional (and skipped)
  // otherwise. Entries beyond what the bit depth can index are never used.
  std::uint64_t entries = colours_used;
  if (bpp <= 8) {
    std::uint64_t indexable = 1ull << bpp;
    if (entries == 0) entries = indexable;
  }
  std::uint64_t table_bytes = entries * layout.table_entry_size;
  std::uint64_t remaining = bytes.size() - at;
  if (table_bytes > remaining) {
    // An oversized count that the data cannot hold: damage, unless the
    // indexable part of the table is there.
    if (bpp > 8) return DibError::Invalid;
    std::uint64_t needed = (1ull << bpp) * layout.table_entry_size;
    if (colours_used == 0 || needed > remaining) return DibError::Truncated;
    table_bytes = needed;
    entries = 1ull << bpp;
  }
  layout.table_at = static_cast<std::size_t>(at);
  layout.table_entries =
      bpp <= 8 ? static_cast<std::uint32_t>(std::min<std::uint64_t>(entries, 1ull << bpp)) : 0;
  layout.default_bits_at = static_cast<std::size_t>(at + table_bytes);
  return DibError::None;
}

DibError CheckLimits(const DibInfo& info, const DibLimits& limits) {
  std::uint64_t pixels = static_cast<std::uint64_t>(info.width) * info.height;
  if (info.width > limits.max_side || info.height > limits.max_side || pixels > limits.max_pixels ||
      pixels * 4 > limits.max_bytes) {
    return DibError::TooLarge;
  }
  return DibError::None;
}

std::uint64_t RowBytes(std::uint32_t width, std::uint32_t bpp) {
  return (static_cast<std::uint64_t>(width) * bpp + 31) / 32 * 4;
}

struct Palette {
  std::array<std::array<std::uint8_t, 3>, 256> bgr{};
  std::uint32_t size = 0;

  void Load(Bytes bytes, const Layout& layout) {
    size = layout.table_entries;
    for (std::uint32_t i = 0; i < size; ++i) {
      std::size_t at = layout.table_at + static_cast<std::size_t>(i) * layout.table_entry_size;
      bgr[i] = {bytes[at], bytes[at + 1], bytes[at + 2]};
    }
  }
  // An index past the table draws black, as the system decoder does.
  void Put(std::uint32_t index, std::uint8_t* dst) const {
    if (index < size) {
      dst[0] = bgr[index][0];
      dst[1] = bgr[index][1];
      dst[2] = bgr[index][2];
    } else {
      dst[0] = dst[1] = dst[2] = 0;
    }
    dst[3] = 255;
  }
};

// Decodes uncompressed rows. Returns whether any alpha value was non-zero
// (only meaningful when the layout has an alpha channel).
bool DecodeRows(Bytes bits, const Layout& layout, const Palette& palette, bool use_alpha,
                DibImage& image) {
  const std::uint32_t w = layout.info.width, h = layout.info.height, bpp = layout.info.bit_count;
  const std::size_t row_bytes = static_cast<std::size_t>(RowBytes(w, bpp));
  bool any_alpha = false;
  for (std::uint32_t row = 0; row < h; ++row) {
    const std::uint8_t* src = bits.data() + static_cast<std::size_t>(row) * row_bytes;
    std::uint32_t out_row = layout.info.top_down ? row : h - 1 - row;
    std::uint8_t* dst = image.pixels.data() + static_cast<std::size_t>(out_row) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, dst += 4) {
      switch (bpp) {
        case 1:
        case 2:
        case 4: {
          std::uint32_t per_byte = 8 / bpp;
          std::uint32_t shift = 8 - bpp * (x % per_byte + 1);
          palette.Put((src[x / per_byte] >> shift) & ((1u << bpp) - 1), dst);
          break;
        }
        case 8:
          palette.Put(src[x], dst);
          break;
        case 24:
          dst[0] = src[x * 3];
          dst[1] = src[x * 3 + 1];
          dst[2] = src[x * 3 + 2];
          dst[3] = 255;
          break;
        default: {
          std::uint32_t v = bpp == 16
                                ? static_cast<std::uint32_t>(src[x * 2] | (src[x * 2 + 1] << 8))
                                : U32(Bytes(src, row_bytes), static_cast<std::size_t>(x) * 4);
          dst[0] = layout.blue.Extract(v);
          dst[1] = layout.green.Extract(v);
          dst[2] = layout.red.Extract(v);
          if (use_alpha && layout.alpha.mask != 0) {
            dst[3] = layout.alpha.Extract(v);
            any_alpha |= dst[3] != 0;
          } else if (use_alpha && bpp == 32) {
            dst[3] = src[x * 4 + 3];  // an icon's 32-bit entry: the fourth byte
            any_alpha |= dst[3] != 0;
          } else {
            dst[3] = 255;
          }
          break;
        }
      }
    }
  }
  return any_alpha;
}

// Decodes RLE8 / RLE4 data. Pixels the stream skips (by a delta, an early
// end of line or an early end) stay transparent.
DibError DecodeRle(Bytes data, const Layout& layout, const Palette& palette, DibImage& image,
                   bool& has_undrawn) {
  const std::uint32_t w = layout.info.width, h = layout.info.height;
  const bool four = layout.info.compression == kBiRle4;
  std::uint64_t drawn = 0;
  std::uint32_t x = 0, y = 0;  // y counts stored rows from the bottom
  std::size_t at = 0;
  auto put = [&](std::uint32_t index) -> bool {
    if (x >= w || y >= h) return false;
    std::uint8_t* dst = image.pixels.data() + (static_cast<std::size_t>(h - 1 - y) * w + x) * 4;
    palette.Put(index, dst);
    ++x;
    ++drawn;
    return true;
  };
  bool ended = false;
  while (!ended && at + 2 <= data.size()) {
    std::uint8_t count = data[at], value = data[at + 1];
    at += 2;
    if (count > 0) {
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t index = four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value;
        if (!put(index)) return DibError::Invalid;
      }
      continue;
    }
    switch (value) {
      case 0:  // end of line
        x = 0;
        ++y;
        break;
      case 1:  // end of bitmap
        ended = true;
        break;
      case 2: {  // delta
        if (at + 2 > data.size()) {
          ended = true;
          break;
        }
        x += data[at];
        y += data[at + 1];
        at += 2;
        if (x > w || y > h) return DibError::Invalid;
        break;
      }
      default: {  // absolute run of `value` pixels, padded to 16 bits
        std::size_t length = four ? (value + 1u) / 2 : value;
        std::size_t padded = length + (length & 1);
        if (at + length > data.size()) return DibError::Invalid;
        for (std::uint32_t i = 0; i < value; ++i) {
          std::uint8_t byte = data[at + (four ? i / 2 : i)];
          std::uint32_t index = four ? (i % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte;
          if (!put(index)) return DibError::Invalid;
        }
        at += std::min(padded, data.size() - at);
        break;
      }
    }
    if (y > h) return DibError::Invalid;
  }
  has_undrawn = drawn < static_cast<std::uint64_t>(w) * h;
  return DibError::None;
}

enum class Kind { Plain, Icon };

// Decodes the bitmap whose header starts at layout.header_at and whose bits
// start at bits_at. For an icon, the header height covers the colour rows
// and the AND mask, which follows the colour rows.
DibError DecodeLayout(Bytes bytes, Layout layout, std::size_t bits_at, const DibLimits& limits,
                      Kind kind, DibImage& image) {
  image = DibImage{};
  DibInfo& info = layout.info;
  if (kind == Kind::Icon) {
    if (info.compression != kBiRgb && info.compression != kBiBitfields) {
      return DibError::Unsupported;
    }
    info.height /= 2;
    if (info.height == 0) return DibError::Invalid;
  }
  if (DibError e = CheckLimits(info, limits); e != DibError::None) return e;
  if (bits_at > bytes.size()) return DibError::Truncated;
  Bytes bits = bytes.subspan(bits_at);
  const bool rle = info.compression == kBiRle8 || info.compression == kBiRle4;
  std::uint64_t image_bytes = rle ? 0 : RowBytes(info.width, info.bit_count) * info.height;
  if (image_bytes > bits.size()) return DibError::Truncated;

  Palette palette;
  palette.Load(bytes, layout);
  image.width = info.width;
  image.height = info.height;
  image.pixels.assign(static_cast<std::size_t>(info.width) * info.height * 4, 0);

  if (rle) {
    bool undrawn = false;
    if (DibError e = DecodeRle(bits, layout, palette, image, undrawn); e != DibError::None) {
      image = DibImage{};
      return e;
    }
    image.has_alpha = undrawn;
    return DibError::None;
  }

  bool alpha_source = layout.alpha.mask != 0 || (kind == Kind::Icon && info.bit_count == 32);
  bool any_alpha = DecodeRows(bits, layout, palette, alpha_source, image);
  if (alpha_source && !any_alpha) {
    // An alpha channel that is zero everywhere is unused, not invisible:
    // writers routinely leave it so.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
    alpha_source = false;
  }
  if (kind == Kind::Icon && !alpha_source) {
    // The AND mask: 1 = transparent. A mask cut short is ignored.
    std::uint64_t mask_row = RowBytes(info.width, 1);
    Bytes mask = bits.subspan(static_cast<std::size_t>(image_bytes));
    if (mask_row * info.height <= mask.size()) {
      for (std::uint32_t row = 0; row < info.height; ++row) {
        const std::uint8_t* src = mask.data() + static_cast<std::size_t>(row * mask_row);
        std::uint32_t out_row = info.top_down ? row : info.height - 1 - row;
        std::uint8_t* dst =
            image.pixels.data() + static_cast<std::size_t>(out_row) * info.width * 4;
        for (std::uint32_t x = 0; x < info.width; ++x) {
          if ((src[x / 8] >> (7 - x % 8)) & 1) {
            std::fill_n(dst + x * 4, 4, std::uint8_t{0});
            alpha_source = true;
          }
        }
      }
    }
  }
  if (alpha_source) {
    image.has_alpha = false;
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
      if (image.pixels[i] != 255) {
        image.has_alpha = true;
        break;
      }
    }
  }
  return DibError::None;
}

// Where the bits of a packed DIB start. The masks of a BI_BITFIELDS bitmap
// sit inside a V4/V5 header, but clipboard blocks made by the system often
// repeat them as three more values behind it; the block's length tells
// which layout it has.
std::size_t PackedBitsOffset(Bytes bytes, const Layout& layout) {
  std::size_t at = layout.default_bits_at;
  const DibInfo& info = layout.info;
  if (info.compression == kBiBitfields && info.header_size > kInfoHeaderSize) {
    std::uint64_t image_bytes = RowBytes(info.width, info.bit_count) * info.height;
    if (bytes.size() >= at && bytes.size() - at == image_bytes + 12) at += 12;
  }
  return at;
}

DibError FileBitsOffset(Bytes bytes, const Layout& layout, std::size_t& bits_at) {
  std::uint32_t offset = U32(bytes, 10);
  // An offset into the headers is damage; fall back to the packed layout.
  if (offset < kFileHeaderSize + layout.info.header_size) {
    bits_at = layout.default_bits_at;
    return DibError::None;
  }
  if (offset > bytes.size()) return DibError::Truncated;
  bits_at = offset;
  return DibError::None;
}

}  // namespace

bool LooksLikeBmp(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
}

bool LooksLikeIco(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 6 && bytes[0] == 0 && bytes[1] == 0 && (bytes[2] == 1 || bytes[2] == 2) &&
         bytes[3] == 0 && (bytes[4] != 0 || bytes[5] != 0);
}

bool LooksLikePackedDib(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  return KnownHeaderSize(U32(bytes, 0));
}

DibError ProbeBmp(std::span<const std::uint8_t> bytes, DibInfo& info) {
  info = DibInfo{};
  if (bytes.size() < kFileHeaderSize) return DibError::Truncated;
  if (!LooksLikeBmp(bytes)) return DibError::Invalid;
  Layout layout;
  if (DibError e = ReadLayout(bytes, kFileHeaderSize, layout, true); e != DibError::None) return e;
  info = layout.info;
  return DibError::None;
}

DibError DecodeBmp(std::span<const std::uint8_t> bytes, const DibLimits& limits, DibImage& image) {
  image = DibImage{};
  if (bytes.size() < kFileHeaderSize) return DibError::Truncated;
  if (!LooksLikeBmp(bytes)) return DibError::Invalid;
  Layout layout;
  if (DibError e = ReadLayout(bytes, kFileHeaderSize, layout); e != DibError::None) return e;
  std::size_t bits_at = 0;
  if (DibError e = FileBitsOffset(bytes, layout, bits_at); e != DibError::None) return e;
  return DecodeLayout(bytes, layout, bits_at, limits, Kind::Plain, image);
}

DibError ProbePackedDib(std::span<const std::uint8_t> bytes, DibInfo& info) {
  info = DibInfo{};
  Layout layout;
  if (DibError e = ReadLayout(bytes, 0, layout, true); e != DibError::None) return e;
  info = layout.info;
  return DibError::None;
}

DibError DecodePackedDib(std::span<const std::uint8_t> bytes, const DibLimits& limits,
                         DibImage& image) {
  image = DibImage{};
  Layout layout;
  if (DibError e = ReadLayout(bytes, 0, layout); e != DibError::None) return e;
  return DecodeLayout(bytes, layout, PackedBitsOffset(bytes, layout), limits, Kind::Plain, image);
}

DibError SelectIcoEntry(std::span<const std::uint8_t> bytes, IcoEntry& entry) {
  entry = IcoEntry{};
  if (bytes.size() < 6) return DibError::Truncated;
  if (!LooksLikeIco(bytes)) return DibError::Invalid;
  std::uint32_t count = U16(bytes, 4);
  bool found = false;
  DibError problem = DibError::Invalid;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t at = 6 + static_cast<std::size_t>(i) * 16;
    if (at + 16 > bytes.size()) {
      problem = DibError::Truncated;
      break;
    }
    IcoEntry candidate;
    candidate.width = bytes[at] == 0 ? 256 : bytes[at];
    candidate.height = bytes[at + 1] == 0 ? 256 : bytes[at + 1];
    std::uint32_t size = U32(bytes, at + 8);
    std::uint32_t offset = U32(bytes, at + 12);
    if (offset > bytes.size() || size > bytes.size() - offset || size < 8) {
      problem = DibError::Truncated;
      continue;
    }
    candidate.offset = offset;
    candidate.size = size;
    Bytes data = bytes.subspan(offset, size);
    candidate.png = std::equal(std::begin(kPngSignature), std::end(kPngSignature), data.begin());
    if (candidate.png) {
      candidate.bit_count = 32;
    } else if (data.size() >= 16) {
      // The directory's own bit count is unreliable (cursors keep a hot
      // spot there); the entry's header says what it holds.
      candidate.bit_count = U16(data, 14);
    } else {
      problem = DibError::Truncated;
      continue;
    }
    std::uint64_t area = static_cast<std::uint64_t>(candidate.width) * candidate.height;
    std::uint64_t best = static_cast<std::uint64_t>(entry.width) * entry.height;
    if (!found || area > best || (area == best && candidate.bit_count > entry.bit_count)) {
      entry = candidate;
      found = true;
    }
  }
  if (!found) {
    entry = IcoEntry{};
    return problem;
  }
  return DibError::None;
}

DibError DecodeIcoBitmap(std::span<const std::uint8_t> entry_bytes, const DibLimits& limits,
                         DibImage& image) {
  image = DibImage{};
  Layout layout;
  if (DibError e = ReadLayout(entry_bytes, 0, layout); e != DibError::None) return e;
  return DecodeLayout(entry_bytes, layout, layout.default_bits_at, limits, Kind::Icon, image);
}

}  // namespace velmora::imaging
