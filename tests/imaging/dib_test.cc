/*
 * Builds small bitmaps and icons byte by byte and checks what the decoder makes of them. The case
 * tables describe a bitmap by its fields, and PackedDib writes those fields without checking them,
 * so one builder serves both valid and broken input. One suite compares decoded pixels with
 * expected colours from the top row down; the other expects a certain error and an image left
 * empty. The single tests after them wrap such bytes in a BMP or ICO container, vary where the
 * masks stand, or read a stored clipboard dump.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/dib_codec.h"

// The case tables name only the header fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmora::imaging {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian, keeping the low 16 bits only, whatever the caller passes.
void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A hand-made bitmap: header of `header_size` bytes (12, 40, 56, 108 or
// 124), masks behind a 40-byte header when given, colour table, bits.
struct BitmapFields {
  // Also selects the layout PackedDib writes: 12 means 16-bit sides and three-byte palette
  // entries, and more than 40 means masks inside the header.
  std::uint32_t header_size = 40;
  std::int32_t width = 2;
  std::int32_t height = 2;  // negative: top-down
  std::uint16_t bit_count = 24;
  std::uint32_t compression = kBiRgb;
  // Zero stands for the full table of the bit depth, 256 entries at 8 bits, however many colours
  // palette really holds.
  std::uint32_t colours_used = 0;
  std::vector<std::uint32_t> masks;    // R, G, B[, A]
  std::vector<std::uint32_t> palette;  // 0x00RRGGBB
  // Stored exactly as given, so a case supplies its own row padding to four bytes and its own row
  // order.
  Bytes bits;
};

// Lays out header, masks, colour table and bits without gaps, as a clipboard block has them.
// Nothing is checked against anything else, which is how the error cases get headers that promise
// more than follows.
Bytes PackedDib(const BitmapFields& s) {
  Bytes b;
  Put32(b, s.header_size);
  // The core header ends after the bit count; it has no compression, no colour count and no masks,
  // so those fields of the case are dropped here.
  if (s.header_size == 12) {
    Put16(b, static_cast<std::uint32_t>(s.width));
    Put16(b, static_cast<std::uint32_t>(s.height));
    Put16(b, 1);
    Put16(b, s.bit_count);
  } else {
    Put32(b, static_cast<std::uint32_t>(s.width));
    // A negative height goes out as its two's complement bits, which is how the format marks rows
    // stored from the top down.
    Put32(b, static_cast<std::uint32_t>(s.height));
    Put16(b, 1);
    Put16(b, s.bit_count);
    Put32(b, s.compression);
    Put32(b, static_cast<std::uint32_t>(s.bits.size()));
    Put32(b, 2835);
    Put32(b, 2835);
    Put32(b, s.colours_used);
    Put32(b, 0);
    if (s.header_size > 40) {
      // All four mask fields are written, with 0 for those the case leaves out, so three masks
      // mean no alpha.
      for (std::size_t i = 0; i < 4; ++i) Put32(b, i < s.masks.size() ? s.masks[i] : 0);
      // Pads a V4 or V5 header with zeros to its declared length. It can cut as well: for the
      // invalid size 41 the 56 bytes written so far shrink to 41, so the declared size stays true.
      b.resize(s.header_size, 0);
    } else {
      for (std::uint32_t m : s.masks) Put32(b, m);
    }
  }
  // Entries are stored blue first: 0xFF0000, red, becomes 00 00 FF and then a reserved zero byte,
  // which the core header's table does not have.
  for (std::uint32_t c : s.palette) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(static_cast<std::uint8_t>(c >> 8));
    b.push_back(static_cast<std::uint8_t>(c >> 16));
    if (s.header_size != 12) b.push_back(0);
  }
  b.insert(b.end(), s.bits.begin(), s.bits.end());
  return b;
}

// Puts the 14-byte file header before a packed bitmap. The offset is passed relative to the bitmap
// and stored relative to the file, hence the 14 added to it; it is not checked, so a test can
// point it anywhere.
Bytes BmpFile(const Bytes& dib, std::uint32_t bits_offset_in_dib) {
  Bytes b = {'B', 'M'};
  Put32(b, static_cast<std::uint32_t>(14 + dib.size()));
  Put32(b, 0);
  Put32(b, 14 + bits_offset_in_dib);
  b.insert(b.end(), dib.begin(), dib.end());
  return b;
}

// Pixel (x, y) of the top-down output as 0xAARRGGBB.
std::uint32_t PixelAt(const DibImage& image, std::uint32_t x, std::uint32_t y) {
  // Four bytes a pixel and no padding between rows, so the index needs only the width.
  const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
  // The alpha byte is widened before the shift, because 255 << 24 does not fit in a signed int;
  // the other three bytes do fit after theirs.
  return static_cast<std::uint32_t>(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
}

// One bitmap with the picture it must decode to. The expected height is not stored: it follows
// from the number of pixels and the width.
struct PixelCase {
  const char* name;
  BitmapFields fields;
  // Expected output, row by row from the top, as 0xAARRGGBB.
  std::vector<std::uint32_t> pixels;
  // Whether the decoder should report alpha in use, which is not the same as the header having an
  // alpha mask.
  bool has_alpha;
};

class DibPixels : public testing::TestWithParam<PixelCase> {};

TEST_P(DibPixels, DecodesToTopDownBgra) {
  const PixelCase& c = GetParam();
  DibImage image;
  ASSERT_EQ(DecodePackedDib(PackedDib(c.fields), DibLimits{}, image), DibError::None);
  ASSERT_EQ(image.width, static_cast<std::uint32_t>(c.fields.width));
  // The height in the case may be negative, so the pixel count is compared instead. This has to be
  // an ASSERT: the loops below index c.pixels by the decoded size.
  ASSERT_EQ(image.height * image.width, c.pixels.size());
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      EXPECT_EQ(PixelAt(image, x, y), c.pixels[y * image.width + x])
          << std::hex << "x=" << x << " y=" << y;
    }
  }
  EXPECT_EQ(image.has_alpha, c.has_alpha);
}

// Expected colours carry an alpha of 255, since bitmaps without usable alpha must come out opaque.
const std::uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF,
                    kBlack = 0xFF000000;

// Rows are padded to four bytes and indices are read from the high bits down: in pal1 the first
// row, 101, is white, black, white and lands at the bottom. In the rle8 case, 0 3 1 2 2 0 is three
// literal indices and a pad byte, 1 2 is one pixel of index 2, 0 2 0 1 moves up a row and 0 1 ends
// the picture. With 4-bit masks a channel is scaled to the full range, so the word 0x8F00 gives
// alpha 0x88 and red 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Depths, DibPixels,
    testing::Values(
        // Bottom-up: the first stored row is the bottom one.
        PixelCase{"pal1",
                  {.width = 3,
                   .bit_count = 1,
                   .palette = {0x000000, 0xFFFFFF},
                   .bits = {0b10100000, 0, 0, 0, 0b01000000, 0, 0, 0}},
                  {kBlack, kWhite, kBlack, kWhite, kBlack, kWhite},
                  false},
        PixelCase{"pal2",
                  {.width = 3,
                   .height = 1,
                   .bit_count = 2,
                   .palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF},
                   .bits = {0b01101100, 0, 0, 0}},
                  {kRed, kGreen, kBlue},
                  false},
        PixelCase{"pal4",
                  {.width = 3,
                   .height = 1,
                   .bit_count = 4,
                   .colours_used = 3,
                   .palette = {0x000000, 0xFF0000, 0x00FF00},
                   .bits = {0x12, 0x00, 0, 0}},
                  {kRed, kGreen, kBlack},
                  false},
        // An index past the table draws black.
        PixelCase{"pal8",
                  {.width = 2,
                   .height = 1,
                   .bit_count = 8,
                   .colours_used = 2,
                   .palette = {0x0000FF, 0xFF0000},
                   .bits = {1, 7, 0, 0}},
                  {kRed, kBlack},
                  false},
        PixelCase{"pal8_top_down",
                  {.width = 1,
                   .height = -2,
                   .bit_count = 8,
                   .colours_used = 2,
                   .palette = {0x0000FF, 0xFF0000},
                   .bits = {1, 0, 0, 0, 0, 0, 0, 0}},
                  {kRed, kBlue},
                  false},
        PixelCase{"core_header_pal1",
                  {.header_size = 12,
                   .width = 2,
                   .height = 1,
                   .bit_count = 1,
                   .palette = {0x00FF00, 0x0000FF},
                   .bits = {0b01000000, 0, 0, 0}},
                  {kGreen, kBlue},
                  false},
        PixelCase{"rgb24_rows_padded",
                  {.width = 1, .bit_count = 24, .bits = {0, 0, 255, 0, 255, 0, 0, 0}},
                  {kBlue, kRed},
                  false},
        PixelCase{"rgb16_555",
                  {.width = 2, .height = 1, .bit_count = 16, .bits = {0x00, 0x7C, 0x1F, 0x00}},
                  {kRed, kBlue},
                  false},
        PixelCase{"rgb16_565_bitfields",
                  {.width = 2,
                   .height = 1,
                   .bit_count = 16,
                   .compression = kBiBitfields,
                   .masks = {0xF800, 0x07E0, 0x001F},
                   .bits = {0xE0, 0x07, 0x00, 0xF8}},
                  {kGreen, kRed},
                  false},
        // The fourth byte of a plain 32-bit bitmap is padding, not alpha.
        PixelCase{"rgb32_fourth_byte_ignored",
                  {.width = 1, .height = 1, .bit_count = 32, .bits = {255, 0, 0, 7}},
                  {kBlue},
                  false},
        PixelCase{"rgba32_v5_alpha_mask",
                  {.header_size = 124,
                   .width = 2,
                   .height = 1,
                   .bit_count = 32,
                   .compression = kBiBitfields,
                   .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
                   .bits = {0, 0, 255, 128, 0, 255, 0, 255}},
                  {0x80FF0000, kGreen},
                  true},
        // An alpha channel that is zero everywhere is unused.
        PixelCase{"rgba32_all_zero_alpha_is_opaque",
                  {.header_size = 124,
                   .width = 1,
                   .height = 1,
                   .bit_count = 32,
                   .compression = kBiBitfields,
                   .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
                   .bits = {255, 255, 255, 0}},
                  {kWhite},
                  false},
        PixelCase{"alphabitfields_after_plain_header",
                  {.width = 1,
                   .height = 1,
                   .bit_count = 16,
                   .compression = kBiAlphaBitfields,
                   .masks = {0x0F00, 0x00F0, 0x000F, 0xF000},
                   .bits = {0x00, 0x8F, 0, 0}},
                  {
                      0x88FF0000,
                  },
                  true},
        // RLE8: an absolute run, a run, then a delta past the top row,
        // whose pixels stay undrawn and so transparent.
        PixelCase{"rle8",
                  {.width = 4,
                   .height = 2,
                   .bit_count = 8,
                   .compression = kBiRle8,
                   .colours_used = 3,
                   .palette = {0x000000, 0xFF0000, 0x0000FF},
                   .bits = {0, 3, 1, 2, 2, 0, 1, 2, 0, 2, 0, 1, 0, 1}},
                  {0, 0, 0, 0, kRed, kBlue, kBlue, kBlue},
                  true},
        PixelCase{"rle4",
                  {.width = 3,
                   .height = 1,
                   .bit_count = 4,
                   .compression = kBiRle4,
                   .colours_used = 2,
                   .palette = {0xFF0000, 0x00FF00},
                   .bits = {3, 0x01, 0, 1}},
                  {kRed, kGreen, kRed},
                  false}),
    [](const testing::TestParamInfo<PixelCase>& info) { return std::string(info.param.name); });

// One broken bitmap and the error it must give. The damage lies in the fields themselves, in cut,
// or in bits that are too few for the header.
struct ErrorCase {
  const char* name;
  BitmapFields fields;
  std::size_t cut = 0;  // bytes removed from the end
  DibError error;
};

class DibErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(DibErrors, FailsCleanly) {
  const ErrorCase& c = GetParam();
  Bytes bytes = PackedDib(c.fields);
  // The cut is held to the size of the block, since the subtraction is unsigned and would wrap
  // round to a huge length.
  bytes.resize(bytes.size() - std::min(c.cut, bytes.size()));
  DibImage image;
  DibLimits limits;
  // Low limits let a case fail by a small step: a side of 1001 is over the first, and 1000 x 101 =
  // 101,000 pixels is over the second though both sides pass. The byte limit equals 100,000 pixels
  // at four bytes each.
  limits.max_side = 1000;
  limits.max_pixels = 100'000;
  limits.max_bytes = 400'000;
  EXPECT_EQ(DecodePackedDib(bytes, limits, image), c.error);
  // A failed decode must not hand back half a picture: neither pixels nor a size may be left in
  // the image.
  EXPECT_TRUE(image.pixels.empty());
  EXPECT_EQ(image.width, 0u);
}

// The default 2x2 picture at 24 bits needs two rows of 8 bytes, so 16 bytes less one is truncated,
// and a 40-byte header less 30 leaves only 10. The palette case has two entries where a colour
// count of zero promises 256. In the RLE cases a run of 3 meets a row of 2 pixels, and a delta
// goes up 5 rows in a picture of one. Oversized cases have no pixel data and must still give
// TooLarge, not Truncated, so the limits have to be tested before the length.
INSTANTIATE_TEST_SUITE_P(
    Hostile, DibErrors,
    testing::Values(
        ErrorCase{"pixels_cut_short", {.bits = Bytes(16, 0)}, 1, DibError::Truncated},
        ErrorCase{"header_cut_short", {.bits = {}}, 30, DibError::Truncated},
        ErrorCase{"palette_cut_short",
                  {.bit_count = 8, .palette = {1, 2}, .bits = {}},
                  0,
                  DibError::Truncated},
        ErrorCase{"zero_width", {.width = 0, .bits = Bytes(16, 0)}, 0, DibError::Invalid},
        ErrorCase{"negative_width", {.width = -4, .bits = Bytes(16, 0)}, 0, DibError::Invalid},
        ErrorCase{"most_negative_height",
                  {.height = INT32_MIN, .bits = Bytes(16, 0)},
                  0,
                  DibError::Invalid},
        ErrorCase{"bit_count_7", {.bit_count = 7, .bits = Bytes(16, 0)}, 0, DibError::Invalid},
        ErrorCase{
            "header_size_41", {.header_size = 41, .bits = Bytes(16, 0)}, 0, DibError::Invalid},
        ErrorCase{"rle_top_down",
                  {.height = -2,
                   .bit_count = 8,
                   .compression = kBiRle8,
                   .palette = std::vector<std::uint32_t>(256, 0),
                   .bits = {0, 1}},
                  0,
                  DibError::Invalid},
        ErrorCase{"rle_with_wrong_depth",
                  {.bit_count = 24, .compression = kBiRle8, .bits = {0, 1}},
                  0,
                  DibError::Invalid},
        ErrorCase{"bitfields_at_24_bits",
                  {.bit_count = 24,
                   .compression = kBiBitfields,
                   .masks = {1, 2, 4},
                   .bits = Bytes(16, 0)},
                  0,
                  DibError::Invalid},
        ErrorCase{"rle_run_past_row_end",
                  {.width = 2,
                   .height = 1,
                   .bit_count = 8,
                   .compression = kBiRle8,
                   .palette = std::vector<std::uint32_t>(256, 0),
                   .bits = {3, 1, 0, 1}},
                  0,
                  DibError::Invalid},
        ErrorCase{"rle_delta_past_bottom",
                  {.width = 2,
                   .height = 1,
                   .bit_count = 8,
                   .compression = kBiRle8,
                   .palette = std::vector<std::uint32_t>(256, 0),
                   .bits = {0, 2, 0, 5, 1, 1}},
                  0,
                  DibError::Invalid},
        ErrorCase{
            "embedded_jpeg", {.compression = 4, .bits = Bytes(16, 0)}, 0, DibError::Unsupported},
        // Sizes whose byte count overflows 32 bits, with no pixel data at
        // all: refused by the limits before anything is allocated or read.
        ErrorCase{"huge_sides",
                  {.width = 0x7FFFFFFF, .height = 0x7FFFFFFF, .bits = {}},
                  0,
                  DibError::TooLarge},
        ErrorCase{
            "over_side_limit", {.width = 1001, .height = 1, .bits = {}}, 0, DibError::TooLarge},
        ErrorCase{
            "over_pixel_limit", {.width = 1000, .height = 101, .bits = {}}, 0, DibError::TooLarge},
        // RLE can describe a huge picture in two bytes; the limit holds.
        ErrorCase{"rle_bomb",
                  {.width = 60000,
                   .height = 60000,
                   .bit_count = 8,
                   .compression = kBiRle8,
                   .palette = std::vector<std::uint32_t>(256, 0),
                   .bits = {0, 1}},
                  0,
                  DibError::TooLarge}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(DibCodec, BmpFileUsesTheFileHeaderOffset) {
  BitmapFields fields{.width = 1, .height = 1, .bit_count = 24, .bits = {}};
  Bytes dib = PackedDib(fields);
  std::uint32_t bits_at = static_cast<std::uint32_t>(dib.size()) + 6;  // a gap
  // Six filler bytes, then one pixel and its padding byte. The bits start at 46, not at 40 where
  // the header ends, so a decoder that ignored the offset would read the colour 9, 9, 9 instead of
  // green.
  dib.insert(dib.end(), {9, 9, 9, 9, 9, 9, 0, 255, 0, 0});
  Bytes file = BmpFile(dib, bits_at);
  DibInfo info;
  ASSERT_EQ(ProbeBmp(file, info), DibError::None);
  EXPECT_EQ(info.width, 1u);
  EXPECT_EQ(info.bit_count, 24);
  DibImage image;
  ASSERT_EQ(DecodeBmp(file, DibLimits{}, image), DibError::None);
  EXPECT_EQ(PixelAt(image, 0, 0), kGreen);

  // The probe needs the headers only, not the table or pixels behind them.
  BitmapFields palette{.width = 300, .height = -200, .bit_count = 8, .bits = {}};
  // The offset allows for the 40-byte header and a table of 256 four-byte entries, neither table
  // nor pixels being there.
  Bytes headers = BmpFile(PackedDib(palette), 40 + 1024);
  ASSERT_EQ(ProbeBmp(headers, info), DibError::None);
  EXPECT_EQ(info.width, 300u);
  // The probe gives the height without its sign; the direction of the rows is in top_down.
  EXPECT_EQ(info.height, 200u);
  EXPECT_TRUE(info.top_down);
  // The same bytes that satisfy the probe are too short for a decode, which needs the table and
  // the pixels.
  EXPECT_EQ(DecodeBmp(headers, DibLimits{}, image), DibError::Truncated);

  Bytes no_magic = file;
  no_magic[0] = 'X';
  EXPECT_EQ(DecodeBmp(no_magic, DibLimits{}, image), DibError::Invalid);
  // The bits would start at 1014 in a file of 64 bytes. That counts as missing data, whereas the
  // wrong magic above makes the file invalid.
  Bytes offset_past_end = BmpFile(dib, 1000);
  EXPECT_EQ(DecodeBmp(offset_past_end, DibLimits{}, image), DibError::Truncated);
}

TEST(DibCodec, PackedBitfieldsFindTheirBits) {
  // A 40-byte header is followed by its three masks; the bits come after.
  BitmapFields plain{.width = 1,
                     .height = 1,
                     .bit_count = 32,
                     .compression = kBiBitfields,
                     .masks = {0xFF0000, 0xFF00, 0xFF},
                     .bits = {255, 0, 0, 0}};
  DibImage image;
  ASSERT_EQ(DecodePackedDib(PackedDib(plain), DibLimits{}, image), DibError::None);
  EXPECT_EQ(PixelAt(image, 0, 0), kBlue);

  // A V5 header holds the masks itself; clipboard blocks may still repeat
  // them behind it, which the block's length reveals.
  BitmapFields v5 = plain;
  // PackedDib now writes the masks into the header, so the bits follow directly at byte 124.
  v5.header_size = 124;
  ASSERT_EQ(DecodePackedDib(PackedDib(v5), DibLimits{}, image), DibError::None);
  EXPECT_EQ(PixelAt(image, 0, 0), kBlue);
  Bytes repeated = PackedDib(v5);
  // Red, green and blue masks as little-endian 32-bit values, the same three the header holds.
  std::vector<std::uint8_t> masks = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0};
  // The block grows from 128 to 140 bytes. Taking the bits from byte 124 as before would read the
  // red mask as the pixel and give red; blue shows that the 12 repeated bytes were skipped.
  repeated.insert(repeated.begin() + 124, masks.begin(), masks.end());
  ASSERT_EQ(DecodePackedDib(repeated, DibLimits{}, image), DibError::None);
  EXPECT_EQ(PixelAt(image, 0, 0), kBlue);
}

// A minimal ICO with the given entries (directory sizes, data blocks).
Bytes IcoFile(const std::vector<std::pair<std::uint8_t, Bytes>>& entries) {
  Bytes b;
  // The six-byte directory header: a reserved zero, type 1 for icons, and the number of entries.
  Put16(b, 0);
  Put16(b, 1);
  Put16(b, static_cast<std::uint32_t>(entries.size()));
  // Image data starts after the whole directory of 16 bytes an entry, so with one entry the first
  // block is at 22 and with three at 54.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (const auto& [side, data] : entries) {
    // Width and height get the same byte. A side of 256 does not fit in it and is written as 0.
    b.push_back(side);
    b.push_back(side);
    b.push_back(0);
    b.push_back(0);
    Put16(b, 1);
    // The directory claims 32 bits for each entry, whatever the data holds; the 24-bit bitmap
    // below has to be decoded by its own header.
    Put16(b, 32);
    Put32(b, static_cast<std::uint32_t>(data.size()));
    Put32(b, offset);
    // Offsets add up in entry order, so the data blocks must be appended in that same order after
    // the loop.
    offset += static_cast<std::uint32_t>(data.size());
  }
  for (const auto& entry : entries) b.insert(b.end(), entry.second.begin(), entry.second.end());
  return b;
}

TEST(DibCodec, IconEntriesAndAndMask) {
  // 2x2, 24 bits, the header height doubled for the AND mask; the mask's
  // top row (stored last) hides the right pixel.
  BitmapFields colour{.width = 2,
                      .height = 4,
                      .bit_count = 24,
                      .bits = {0,          0, 255, 0,   255, 0,   0, 0,  // bottom row: red, green
                               255,        0, 0,   255, 255, 255, 0, 0,  // top row: blue, white
                               0,          0, 0,   0,                    // mask, bottom row
                               0b01000000, 0, 0,   0}};                  // mask, top row
  // Just the eight-byte PNG signature and two more bytes. That is enough for choosing an entry,
  // because the chosen one is not decoded here.
  Bytes small_png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0};
  // Sides of 16, 2 and 256. The largest stands last with the side byte 0, so neither taking the
  // first entry nor comparing the raw bytes would find it.
  Bytes ico = IcoFile({{16, small_png}, {2, PackedDib(colour)}, {0, small_png}});
  IcoEntry entry;
  ASSERT_EQ(SelectIcoEntry(ico, entry), DibError::None);
  EXPECT_TRUE(entry.png);  // the 256x256 one (side byte 0)
  EXPECT_EQ(entry.width, 256u);

  Bytes bitmap_only = IcoFile({{2, PackedDib(colour)}});
  ASSERT_EQ(SelectIcoEntry(bitmap_only, entry), DibError::None);
  ASSERT_FALSE(entry.png);
  DibImage image;
  // The entry's offset and size cut the bitmap out of the file; it has no file header of its own,
  // only the doubled height that the icon decoder has to halve.
  ASSERT_EQ(
      DecodeIcoBitmap(std::span(bitmap_only).subspan(entry.offset, entry.size), DibLimits{}, image),
      DibError::None);
  ASSERT_EQ(image.height, 2u);
  EXPECT_EQ(PixelAt(image, 0, 0), kBlue);
  // The stored colour is white, but the mask bit for x = 1 in the top row is set, so the pixel
  // comes out as zero in all four channels.
  EXPECT_EQ(PixelAt(image, 1, 0), 0u);  // masked
  EXPECT_EQ(PixelAt(image, 0, 1), kRed);
  EXPECT_EQ(PixelAt(image, 1, 1), kGreen);
  EXPECT_TRUE(image.has_alpha);

  Bytes outside = bitmap_only;
  // Byte 18 is the low byte of the offset field: 6 for the directory header and 12 into the entry.
  // The offset goes from 22 to 255, while the file has 86 bytes.
  outside[18] = 0xFF;  // the entry's offset now points past the end
  EXPECT_EQ(SelectIcoEntry(outside, entry), DibError::Truncated);
  // A packed bitmap starts with its header size, here 40, where an icon has its reserved zero.
  EXPECT_FALSE(LooksLikeIco(PackedDib(colour)));
}

std::string TestData(const std::string& relative) {
  return std::string(VELMORA_TESTDATA) + "/" + relative;
}

// A file that cannot be opened gives an empty result and no error; the test below takes that as a
// sign to skip.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(DibCodec, ClipboardDibV5DumpKeepsItsRowsInPlace) {
  Bytes dump = ReadAll(TestData("images/dib/image-rs-windows_dibv5_dump.bin"));
  if (dump.empty()) GTEST_SKIP() << "test data absent";
  DibImage image;
  ASSERT_EQ(DecodePackedDib(dump, DibLimits{}, image), DibError::None);
  ASSERT_EQ(image.width, 237u);
  ASSERT_EQ(image.height, 28u);
  // Bytes 19880..19959 of the RGBA picture lie on the editor's grey
  // background; a decoder that reads the bits 12 bytes early shifts yellow
  // text pixels into them.
  for (std::size_t i = 19880; i < 19960; ++i) {
    // The range is 20 whole pixels, 4970 to 4989. At a width of 237 they run from x = 230 in row
    // 20 over the edge to x = 12 in row 21, so an error in the row length would show as well.
    std::size_t pixel = i / 4, channel = i % 4;
    // Maps an RGBA position to the decoder's BGRA order: channel 0, red, is read at 2, green stays
    // at 1, blue is at 0 and alpha stays at 3.
    std::uint8_t value = image.pixels[pixel * 4 + (channel == 3 ? 3 : 2 - channel)];
    // The grey background has 31 in its colour channels, and 255 is the opaque alpha.
    EXPECT_TRUE(value == 31 || value == 255) << "byte " << i << " = " << int(value);
  }
}

}  // namespace
}  // namespace velmora::imaging
