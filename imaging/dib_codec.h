// The project's own decoder for device-independent bitmaps: BMP files,
// packed DIB blocks as the clipboard carries them (CF_DIB, CF_DIBV5) and the
// bitmaps inside ICO/CUR files. The system image library reads none of these
// without a large untrusted dependency, and the transfer-helper's bitmap
// drops need the same parser, so it lives here as pure code: no system calls,
// no global state, safe for any thread, and fuzzed.
//
// Input is hostile. Every size, offset and count is checked with
// overflow-safe arithmetic against the input's length and the caller's
// limits before anything is allocated; a failure leaves the output empty.
//
// Supported: BITMAPCOREHEADER (OS/2, 12 bytes), BITMAPINFOHEADER (40) and its
// extensions up to BITMAPV5HEADER (124); 1, 2, 4, 8, 16, 24 and 32 bits per
// pixel; BI_RGB, BI_RLE8, BI_RLE4, BI_BITFIELDS and BI_ALPHABITFIELDS;
// bottom-up and top-down rows; colour tables; alpha masks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::imaging {

// Compression values of the bitmap header.
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiRle8 = 1;
constexpr std::uint32_t kBiRle4 = 2;
constexpr std::uint32_t kBiBitfields = 3;
constexpr std::uint32_t kBiAlphaBitfields = 6;

enum class DibError {
  None,
  Truncated,    // the input ends before the header, table or pixels do
  Invalid,      // inconsistent or impossible header values, broken RLE
  Unsupported,  // well formed but not something this decoder reads (JPEG/PNG in BMP)
  TooLarge,     // over the caller's limits
};

// Limits from the caller, checked before any allocation.
struct DibLimits {
  std::uint32_t max_side = 65535;          // each of width and height
  std::uint64_t max_pixels = 160'000'000;  // width x height
  std::uint64_t max_bytes = 256ull << 20;  // width x height x 4
};

// Header facts, read without decoding pixels.
struct DibInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t header_size = 0;
  std::uint16_t bit_count = 0;
  std::uint32_t compression = 0;
  bool top_down = false;
};

// A decoded bitmap: straight (not premultiplied) BGRA, rows top-down,
// width * 4 bytes apart. has_alpha is set only when the source carries an
// alpha channel that is not uniformly zero, or RLE left pixels undrawn.
struct DibImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_alpha = false;
  std::vector<std::uint8_t> pixels;
};

// True when the bytes start like a BMP file ("BM") or an ICO/CUR file.
bool LooksLikeBmp(std::span<const std::uint8_t> bytes);
bool LooksLikeIco(std::span<const std::uint8_t> bytes);
// True when the bytes start with one of the defined bitmap header sizes, as
// a packed DIB does. A weak test: use it only after the others failed.
bool LooksLikePackedDib(std::span<const std::uint8_t> bytes);

// A BMP file: BITMAPFILEHEADER, then a packed DIB (the pixel offset from the
// file header). Probe reads the headers only and needs nothing after them,
// so the file's first 154 bytes are enough.
DibError ProbeBmp(std::span<const std::uint8_t> bytes, DibInfo& info);
DibError DecodeBmp(std::span<const std::uint8_t> bytes, const DibLimits& limits, DibImage& image);

// A packed DIB without file header: the header, the colour table or colour
// masks, then the pixel bits right behind them.
DibError ProbePackedDib(std::span<const std::uint8_t> bytes, DibInfo& info);
DibError DecodePackedDib(std::span<const std::uint8_t> bytes, const DibLimits& limits,
                         DibImage& image);

// One picture of an ICO/CUR directory.
struct IcoEntry {
  std::uint32_t width = 0;  // as the directory says (0 there means 256)
  std::uint32_t height = 0;
  std::uint32_t bit_count = 0;
  bool png = false;        // the entry's bytes are a PNG stream
  std::size_t offset = 0;  // within the file, checked to lie inside it
  std::size_t size = 0;
};

// Picks the best entry: the largest area, then the most bits per pixel.
DibError SelectIcoEntry(std::span<const std::uint8_t> bytes, IcoEntry& entry);
// Decodes a bitmap entry (not PNG): a packed DIB whose height covers the
// colour rows and the 1-bit AND mask; masked pixels become transparent, and
// 32-bit entries use their fourth byte as alpha.
DibError DecodeIcoBitmap(std::span<const std::uint8_t> entry_bytes, const DibLimits& limits,
                         DibImage& image);

}  // namespace velmora::imaging
