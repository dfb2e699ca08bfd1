// The image adapter: PNG blocks written unchanged, packed DIBs checked by
// their header arithmetic and encoded as PNG, the opaque 32-bit DIB, names
// within one second, and bmpsuite pictures that must land pixel for pixel.
#include "transfer/adapters/images/image_drop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/image_codec.h"
#include "platform/text.h"
#include "tests/temp_dir.h"
#include "tests/transfer/virtual_data_object.h"

namespace velmora::transfer {
namespace {

namespace fs = std::filesystem;
const std::string kTestData = VELMORA_TESTDATA;

// Writes the value little-endian byte by byte, whatever the host's byte order. The string must
// already reach to at + 4, as nothing here makes it longer.
void PutU32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void PutU16(std::string& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}

// A packed DIB: header of `header_size` bytes, then `extra` bytes (table,
// masks) and the pixel bytes.
std::string Dib(std::uint32_t header_size, std::int32_t width, std::int32_t height,
                std::uint16_t bits, std::uint32_t compression, std::uint32_t colours_used,
                std::size_t tail_bytes) {
  // Everything starts as zero, so fields not set below, the colour table and the pixels are all
  // zero. The header must be at least 36 bytes long for the last write to stay inside it.
  std::string b(header_size + tail_bytes, '\0');
  PutU32(b, 0, header_size);
  // The cast keeps the two's complement bits, so a negative height, which marks a top-down bitmap,
  // would be stored as the format expects.
  PutU32(b, 4, static_cast<std::uint32_t>(width));
  PutU32(b, 8, static_cast<std::uint32_t>(height));
  PutU16(b, 12, 1);
  PutU16(b, 14, bits);
  PutU32(b, 16, compression);
  PutU32(b, 32, colours_used);
  return b;
}

// A file that cannot be opened reads as an empty string, so callers notice it through their size
// or content checks.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns four bytes per pixel in BGRA order. When the probe fails, the result is empty and the
// two sizes stay untouched, which is why callers set them to 0 first.
std::vector<std::uint8_t> DecodePng(const std::string& path, std::uint32_t* w, std::uint32_t* h) {
  imaging::ImageHeader header;
  std::vector<std::uint8_t> bgra;
  if (!imaging::ProbeImageFile(path, header)) return bgra;
  imaging::ImageDecodeRequest request;
  request.width = *w = header.width;
  request.height = *h = header.height;
  imaging::DecodeImageFile(path, request, bgra);
  return bgra;
}

// Each Drop offers one block under the format its adapter name stands for and runs the adapter.
// The writer and the counters live as long as the test, so several drops add up, and Last gives
// the newest item.
class ExtractImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    // Landed pictures get a folder of their own, so the state file next to it does not show up in
    // TargetFiles.
    target_ = temp_.File("target");
    fs::create_directory(target_);
    request_.Protocol = 2;
    request_.BatchId = u"0123456789abcdef";
    request_.TargetPath = platform::FromUtf8(target_);
    request_.StatePath = temp_.File16("state.ini");
    request_.CancelPath = temp_.File16("cancel");
  }

  // PNG is a registered format and is offered by name, while the two bitmap formats have fixed
  // standard numbers. Any adapter name other than Png and DibV5 is offered as CF_DIB.
  HRESULT Drop(std::u16string adapter, std::string bytes) {
    request_.Adapter = adapter;
    testing::Offer offer;
    offer.bytes = std::move(bytes);
    if (adapter == u"Png") {
      data_.Add(u"PNG", offer);
    } else {
      data_.AddStandard(adapter == u"DibV5" ? dataobject::kCfDibV5 : dataobject::kCfDib, offer);
    }
    return ExtractImage(request_, data_, writer_, saved_, failed_);
  }

  // Needs at least one item, since the index would wrap around on an empty writer.
  ItemState Last() const { return writer_.Item(writer_.ItemCount() - 1); }

  std::vector<std::string> TargetFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target_)) names.push_back(e.path().filename());
    return names;
  }

  velmora::testing::TempDir temp_;
  std::string target_;
  Request request_;
  StateWriter writer_{request_};
  testing::MemoryDataObject data_;
  std::int32_t saved_ = 0;
  std::int32_t failed_ = 0;
};

TEST_F(ExtractImageTest, PngBlocksNeedTheSignatureAndAreWrittenUnchanged) {
  // The PNG signature is eight bytes long and this block stops after seven. The length is passed
  // explicitly here and below, where the text contains NULs that would otherwise end the string
  // early.
  EXPECT_EQ(Drop(u"Png", std::string("\x89PNG\r\n\x1A", 7)), kHrInvalidData);
  EXPECT_EQ(Last().Status, u"Failed");
  EXPECT_EQ(Last().ErrorCode, u"ImageEncodeFailed");
  EXPECT_EQ(Last().Error, u"图片保存为 PNG 失败：0x8007000D The data is invalid.");
  EXPECT_EQ(Drop(u"Png", std::string("GIF89a\0\0\0\0", 10)), kHrInvalidData);
  EXPECT_TRUE(TargetFiles().empty());
  EXPECT_EQ(failed_, 2);

  std::vector<std::uint8_t> png;
  const std::uint8_t pixels[4 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 128};
  ASSERT_TRUE(imaging::EncodePngMemory(pixels, 2, 2, false, png));
  // Comparing the landed file with these exact bytes rules out a decode and a new encode on the
  // way, which could give the same pixels in different bytes.
  const std::string bytes(png.begin(), png.end());
  ASSERT_EQ(Drop(u"Png", bytes), S_OK);
  const ItemState item = Last();
  EXPECT_EQ(item.Status, u"Completed");
  EXPECT_EQ(item.Source, u"PNG 图片数据");
  EXPECT_EQ(item.Total, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(item.Done, bytes.size());
  EXPECT_EQ(ReadAll(platform::ToUtf8(item.FinalPath)), bytes);
  EXPECT_EQ(saved_, 1);
}

TEST_F(ExtractImageTest, HeaderArithmeticRefusesInconsistentBitmaps) {
  struct Case {
    const char* what;
    std::string block;
    HRESULT expected;
  };
  // 8 bits, no colour count: 40 + 1024 bytes come before the bits.
  const Case cases[] = {
      {"shorter than a header", std::string(39, '\0'), kHrInvalidData},
      {"8-bit, exactly 1064 bytes", Dib(40, 1, 1, 8, 0, 0, 1024), kHrInvalidData},
      {"8-bit, 1068 bytes", Dib(40, 1, 1, 8, 0, 0, 1028), S_OK},
      {"BI_BITFIELDS behind a 40-byte header needs the masks", Dib(40, 1, 1, 32, 3, 0, 12),
       kHrInvalidData},
      {"V5 BI_BITFIELDS has its masks inside", Dib(124, 1, 1, 32, 3, 0, 4), S_OK},
      {"pixels cut short", Dib(40, 4, 4, 24, 0, 0, 8), kHrInvalidData},
      {"width 0", Dib(40, 0, 1, 24, 0, 0, 4), kHrInvalidData},
  };
  for (const Case& c : cases) {
    std::string block = c.block;
    // Dib leaves the masks at zero. A V5 header keeps red, green and blue at offsets 40, 44 and
    // 48, and they must be set for the pixel to mean anything.
    if (block.size() >= 124 && block[0] == 124) {
      PutU32(block, 40, 0x00FF0000);
      PutU32(block, 44, 0x0000FF00);
      PutU32(block, 48, 0x000000FF);
    }
    EXPECT_EQ(Drop(block.size() >= 124 ? u"DibV5" : u"Dib", block), c.expected) << c.what;
    EXPECT_EQ(Last().Status, Succeeded(c.expected) ? u"Completed" : u"Failed") << c.what;
  }
  // Five of the seven cases are refused, and each of them must count as one failed item.
  EXPECT_EQ(failed_, 5);
  EXPECT_EQ(saved_, 2);
}

TEST_F(ExtractImageTest, MissingFormatIsAGetDataFailure) {
  request_.Adapter = u"Dib";
  EXPECT_EQ(ExtractImage(request_, data_, writer_, saved_, failed_), DV_E_FORMATETC);
  EXPECT_EQ(writer_.ItemCount(), 1u);
  EXPECT_EQ(Last().ErrorCode, u"ImageGetData");
  EXPECT_EQ(Last().Error, u"读取图片数据失败：0x80040064 Invalid FORMATETC structure");
  EXPECT_EQ(Last().Source, u"位图数据");
  // The format is now present but offered as a stream only. That gives a different code from a
  // missing format, and it counts as a second failure.
  testing::Offer stream;
  stream.tymed = dataobject::kTymedIStream;
  data_.Add(u"PNG", stream);
  request_.Adapter = u"Png";
  EXPECT_EQ(ExtractImage(request_, data_, writer_, saved_, failed_), DV_E_TYMED);
  EXPECT_EQ(failed_, 2);
}

TEST_F(ExtractImageTest, ThirtyTwoBitDibWithZeroAlphaIsSavedOpaque) {
  // The fourth byte of both pixels is 0. Taken as alpha it would make the PNG fully transparent,
  // so the result must have 255 there and unchanged colours. 32-bit pixels have no colour table,
  // so they start right at offset 40.
  std::string block = Dib(40, 2, 1, 32, 0, 0, 8);
  const char px[8] = {10, 20, 30, 0, 40, 50, 60, 0};
  block.replace(40, 8, px, 8);
  ASSERT_EQ(Drop(u"Dib", block), S_OK);
  const ItemState item = Last();
  std::uint32_t w = 0, h = 0;
  const auto bgra = DecodePng(platform::ToUtf8(item.FinalPath), &w, &h);
  ASSERT_EQ(bgra.size(), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(bgra.begin(), bgra.end()),
            (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
  // A bitmap reports no speed, and its size is the PNG's.
  EXPECT_EQ(item.Speed, 0u);
  EXPECT_EQ(item.Done, fs::file_size(platform::ToUtf8(item.FinalPath)));
  EXPECT_EQ(item.Total, static_cast<std::int64_t>(item.Done));
}

TEST_F(ExtractImageTest, TwoDropsInOneSecondGetTwoNames) {
  const std::string block = Dib(40, 1, 1, 24, 0, 0, 4);
  ASSERT_EQ(Drop(u"Dib", block), S_OK);
  const ItemState first = Last();
  ASSERT_EQ(Drop(u"Dib", block), S_OK);
  const ItemState second = Last();
  // The names carry the time to the second. Two different names mean there was no clash to
  // resolve, so the check would be empty.
  if (first.Name != second.Name) GTEST_SKIP() << "the clock turned a second in between";
  EXPECT_NE(first.FinalPath, second.FinalPath);
  // Takes off ".png" to build the expected numbered name. The item's Name stays the same for both
  // drops, and the number appears in FinalPath alone.
  const std::u16string stem = first.Name.substr(0, first.Name.size() - 4);
  EXPECT_EQ(fs::path(platform::ToUtf8(second.FinalPath)).filename().string(),
            platform::ToUtf8(stem) + " (2).png");
  EXPECT_EQ(first.Name.substr(0, 5), u"拖入图片_");
}

// The reference of a bmpsuite variant that the suite draws like another.
std::string DrawnAlike(const std::string& stem) {
  for (const char* pal8 : {"pal8topdown", "pal8rle", "pal8v4", "pal8v5", "pal8-0"}) {
    if (stem == pal8) return "pal8";
  }
  for (const char* rgb24 : {"rgb32", "rgb32bf", "rgb24pal"}) {
    if (stem == rgb24) return "rgb24";
  }
  // Stands for no known equivalent: the caller then looks for "-.png" and passes over the picture
  // when there is no such file.
  return "-";
}

// bmpsuite's good pictures, dropped as the DIB part of their files, land as
// PNGs that decode to the suite's reference renderings.
TEST_F(ExtractImageTest, BmpSuitePicturesLandAsTheirReferences) {
  const std::string suite = kTestData + "/images/bmp/bmpsuite/";
  if (!fs::exists(suite)) GTEST_SKIP() << "no test data at " << suite;
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(suite + "g")) {
    const std::string file = ReadAll(entry.path());
    std::string reference = suite + "html/" + entry.path().stem().string() + ".png";
    if (!fs::exists(reference))
      reference = suite + "html/" + DrawnAlike(entry.path().stem()) + ".png";
    // 54 bytes are the 14-byte file header and the smallest 40-byte info header. Pictures without
    // a reference rendering are left out of the comparison.
    if (file.size() < 54 || !fs::exists(reference)) continue;
    // BITMAPFILEHEADER off; bits moved up to where the packed layout has them.
    const std::uint32_t bits_at = static_cast<std::uint8_t>(file[10]) |
                                  static_cast<std::uint8_t>(file[11]) << 8 |
                                  static_cast<std::uint8_t>(file[12]) << 16;
    std::string dib = file.substr(14, bits_at - 14) + file.substr(bits_at);
    // The low byte is enough, since the header sizes 12, 40, 108 and 124 all fit in it.
    const std::uint32_t header = static_cast<std::uint8_t>(dib[0]);
    if (header == 12) continue;  // OS/2 core headers have no biClrUsed to check
    const HRESULT hr = Drop(header > 40 ? u"DibV5" : u"Dib", dib);
    // A refused picture is reported and the loop goes on, so one run lists every refusal.
    if (Failed(hr)) {
      ADD_FAILURE() << entry.path() << " " << std::hex << hr;
      continue;
    }
    std::uint32_t w = 0, h = 0, rw = 0, rh = 0;
    const auto got = DecodePng(platform::ToUtf8(Last().FinalPath), &w, &h);
    const auto want = DecodePng(reference, &rw, &rh);
    ASSERT_EQ(w, rw) << entry.path();
    ASSERT_EQ(h, rh) << entry.path();
    ASSERT_EQ(got.size(), want.size()) << entry.path();
    // The mean difference per byte must stay below one level, which leaves room for rounding when
    // colours are scaled to 8 bits. For a 100 × 100 picture, 40,000 bytes, the differences may add
    // up to just under 40,000.
    double sum = 0;
    for (std::size_t i = 0; i < got.size(); ++i) sum += std::abs(int(got[i]) - int(want[i]));
    EXPECT_LT(sum / static_cast<double>(got.size()), 1.0) << entry.path();
    ++compared;
  }
  // Pictures are skipped silently above, so without this floor the test would pass even if nothing
  // had been compared.
  EXPECT_GE(compared, 17);
}

// A real clipboard CF_DIBV5 block repeats its three masks behind the header;
// the grey background must stay where the picture has it.
TEST_F(ExtractImageTest, ClipboardDibV5DumpLandsUnshifted) {
  const std::string path = kTestData + "/images/dib/image-rs-windows_dibv5_dump.bin";
  if (!fs::exists(path)) GTEST_SKIP() << "no test data at " << path;
  ASSERT_EQ(Drop(u"DibV5", ReadAll(path)), S_OK);
  std::uint32_t w = 0, h = 0;
  const auto bgra = DecodePng(platform::ToUtf8(Last().FinalPath), &w, &h);
  ASSERT_EQ(w, 237u);
  ASSERT_EQ(h, 28u);
  // A row is 237 × 4 = 948 bytes, so this range covers the last 7 pixels of row 20 and the first
  // 13 of row 21. Reading the 12 bytes of repeated masks as pixels would shift the picture by
  // three pixels, and other values would appear at this edge.
  for (std::size_t i = 19880; i < 19960; ++i) {
    EXPECT_TRUE(bgra[i] == 31 || bgra[i] == 255) << i << " " << int(bgra[i]);
  }
}

}  // namespace
}  // namespace velmora::transfer
