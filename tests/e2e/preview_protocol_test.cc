// The preview-helper's protocol through the real binaries: velmora-host
// creates the block and events, starts velmora-preview and bends the
// protocol with its test hooks; the tests read its JSON report and the block
// it dumps after the last answer.
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/image_codec.h"
#include "preview/preview_block.h"
#include "tests/e2e/e2e_harness.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;

// A minimal PNG writer (stored deflate blocks), so the fixtures need no
// image library: grey at 1 bit per pixel for the large picture, RGB at 8
// bits for the others.
class PngWriter {
 public:
  // Builds the whole file in memory from one row repeated height times, so every picture is a
  // single flat colour. In the one-bit form rgb is ignored and all samples stay 0, which is black.
  // The chunks must go out as IHDR, IDAT, IEND, because PNG readers depend on that order.
  static std::string Encode(std::uint32_t width, std::uint32_t height, bool one_bit_grey,
                            const std::array<std::uint8_t, 3>& rgb) {
    // One-bit rows are packed eight pixels to a byte and rounded up: 8000 pixels take 1000 bytes.
    // RGB takes three bytes a pixel, so a width of 2 takes 6.
    const std::size_t row_bytes = one_bit_grey ? (width + 7) / 8 : width * 3;
    std::string raw;
    raw.reserve((row_bytes + 1) * height);
    std::string row(row_bytes, '\0');
    if (!one_bit_grey) {
      for (std::uint32_t x = 0; x < width; ++x) std::memcpy(&row[x * 3], rgb.data(), 3);
    }
    for (std::uint32_t y = 0; y < height; ++y) {
      raw.push_back('\0');  // filter: none
      raw += row;
    }
    std::string ihdr;
    Put32(ihdr, width);
    Put32(ihdr, height);
    // Bit depth, then colour type: 1 and 0 for one-bit grey, 8 and 2 for RGB. They must agree with
    // the row layout chosen above.
    ihdr.push_back(one_bit_grey ? 1 : 8);
    ihdr.push_back(one_bit_grey ? 0 : 2);
    // Compression, filter method and interlace, for all of which 0 is the plain choice.
    ihdr.append(3, '\0');
    std::string png("\x89PNG\r\n\x1a\n", 8);
    Chunk(png, "IHDR", ihdr);
    Chunk(png, "IDAT", Zlib(raw));
    Chunk(png, "IEND", "");
    return png;
  }

 private:
  static void Put32(std::string& out, std::uint32_t v) {
    // PNG integers are big-endian, so the top byte goes first: 1024 becomes 00 00 04 00. The
    // Adler-32 sum at the end of the zlib stream needs the same order.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  }
  // The CRC-32 that PNG asks for, least significant bit first. The table is built on the first
  // call and reused by later ones.
  static std::uint32_t Crc(const std::string& bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
      std::array<std::uint32_t, 256> t{};
      for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
      }
      return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    // The bytes are read as unsigned char, since a negative char would spread its sign bits over
    // the upper part of the sum.
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
  }
  // The length counts the data alone, while the CRC covers the type and the data, so the two are
  // joined before the sum is taken.
  static void Chunk(std::string& png, const char* type, const std::string& data) {
    Put32(png, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type) + data;
    png += body;
    Put32(png, Crc(body));
  }
  // Wraps the bytes as a zlib stream without compressing them. A 1024 x 1024 RGB picture has 3073
  // * 1024 = 3146752 raw bytes, which makes 48 full blocks and a last one of 1072.
  static std::string Zlib(const std::string& raw) {
    std::string out("\x78\x01", 2);
    std::size_t at = 0;
    // The body runs at least once, so empty input still gets the final block a deflate stream must
    // have.
    do {
      // A stored block holds its length in 16 bits, so 65535 bytes is the most it can take.
      const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
      // Bit 0 marks the last block and the zero type bits mean stored. Stored data ends on a byte
      // boundary, so each block's header can be written as a whole byte.
      out.push_back(at + n == raw.size() ? 1 : 0);
      out.push_back(static_cast<char>(n & 0xFF));
      out.push_back(static_cast<char>(n >> 8));
      // The length is followed by its complement, both low byte first, and decoders reject a
      // mismatch: 1072 goes out as 30 04 CF FB.
      out.push_back(static_cast<char>(~n & 0xFF));
      out.push_back(static_cast<char>((~n >> 8) & 0xFF));
      out.append(raw, at, n);
      at += n;
    } while (at < raw.size());
    // Adler-32 over the uncompressed bytes. Reducing at each step keeps both sums below 65521, so
    // they fit the two 16-bit halves joined below.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
      a = (a + c) % 65521;
      b = (b + a) % 65521;
    }
    Put32(out, b << 16 | a);
    return out;
  }
};

class PreviewProtocolTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    // One folder for all Preview calls of a test, so a later run can find what an earlier one
    // stored.
    cache_ = (temp() / "preview-cache-v1").string();
  }

  // The common options go in front of the test's own, which leaves the hooks and then the files at
  // the end of the command line.
  RunResult Preview(std::vector<std::string> args) {
    // The helper renders at nice +10 and fills the cache at idle priority,
    // so a busy machine can hold an answer back for long: the timeout is
    // generous, and an answered request never waits for it.
    args.insert(args.begin(), {"preview", "--json", "--overwrite", "--cache", cache_, "--out",
                               (temp() / "out").string(), "--timeout", "120"});
    return RunHost(args, std::chrono::seconds(400));
  }

  // The colour is given as RGB; the full-size test looks for the same three values reversed, as
  // BGRA. With one_bit set it has no effect.
  fs::path Png(const std::string& name, std::uint32_t w, std::uint32_t h, bool one_bit = false) {
    return WriteFile(temp() / name, PngWriter::Encode(w, h, one_bit, {200, 120, 40}));
  }

  // Meaningful only after a run that was given --dump-block with Dump(), since both use the same
  // path.
  std::vector<std::uint8_t> Block() {
    const std::string bytes = ReadFile(temp() / "block.bin");
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  // Copies the bytes instead of casting the pointer, so the offset needs no alignment. The four
  // bytes from offset must lie inside the block.
  static std::uint32_t U32(const std::vector<std::uint8_t>& block, std::size_t offset) {
    std::uint32_t v = 0;
    std::memcpy(&v, block.data() + offset, 4);
    return v;
  }
  std::string Dump() const { return (temp() / "block.bin").string(); }

  std::string cache_;
};

// Expands to two statements, so it belongs directly in a test body; an unbraced if would guard
// only the first.
#define REQUIRE_PREVIEW_BINARIES()        \
  VELMORA_REQUIRE_BINARY("velmora-host"); \
  VELMORA_REQUIRE_BINARY("velmora-preview")

TEST_F(PreviewProtocolTest, StartUpFailuresGiveTheirExitCodes) {
  REQUIRE_PREVIEW_BINARIES();
  const std::string text = WriteFile(temp() / "a.txt", "hello\n").string();
  struct Case {
    std::vector<std::string> hooks;
    int exit_code;
  };
  // Each row breaks one thing. The helper exits with 1 for a wrong command line, 2 when one of the
  // named objects is left out, and 3 when the block's version, magic or size does not fit.
  const Case cases[] = {
      {{"--helper-arg", "--Shared", "--helper-arg", "{name}"}, 1},
      {{"--helper-arg", "--shared", "--helper-arg", "{name}", "--helper-arg", "extra"}, 1},
      {{"--helper-arg", "--shared"}, 1},
      {{"--omit", "Map"}, 2},
      {{"--omit", "Request"}, 2},
      {{"--omit", "Response"}, 2},
      {{"--omit", "Shutdown"}, 2},
      {{"--set", "Version=4"}, 3},
      {{"--set", "Magic=0x504D4C57"}, 3},
      {{"--block-bytes", "4268287"}, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.hooks;
    args.push_back(text);
    const RunResult run = Preview(args);
    // Names the failing row by its second hook word, so every row needs at least two.
    SCOPED_TRACE(c.hooks[1]);
    ASSERT_EQ(run.exit_code, 4) << run.err;
    EXPECT_EQ(run.json["helper_exit"], c.exit_code);
    EXPECT_EQ(run.json["previews"][0]["answered"], false);
  }
}

// The box is clamped to 1 x 1024. The 2 x 4000 picture then scales by min(1/2, 1024/4000) = 0.256,
// giving a height of 1024 and a width of 0.512, which is reported as 1.
TEST_F(PreviewProtocolTest, BoxOfZeroBy5000IsServedAsOneBy1024) {
  REQUIRE_PREVIEW_BINARIES();
  const fs::path tall = Png("tall.png", 2, 4000);
  const RunResult run = Preview({"--set", "Width=0", "--set", "Height=5000", tall.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto& p = run.json["previews"][0];
  EXPECT_EQ(p["status"], "Ready");
  EXPECT_EQ(p["source"], "DecodedImage");
  EXPECT_EQ(p["width"], 1);
  EXPECT_EQ(p["height"], 1024);
  EXPECT_EQ(run.json["helper_exit"], 0);
}

TEST_F(PreviewProtocolTest, HelperServesBelowNormalPriority) {
  REQUIRE_PREVIEW_BINARIES();
  const fs::path text = WriteFile(temp() / "a.txt", "hello\n");
  const RunResult run = Preview({text.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.json.contains("helper_nice"));
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  // The nice value is inherited from the test through the host, so the expectation is relative to
  // it and stops at the system's limit: 0 gives 10, and 12 gives 19.
  EXPECT_EQ(run.json["helper_nice"], std::min(own + 10, 19));
}

TEST_F(PreviewProtocolTest, EmptyPathGetsNoAnswerAndServingGoesOn) {
  REQUIRE_PREVIEW_BINARIES();
  const fs::path text = WriteFile(temp() / "a.txt", "hello\n");
  // The host waits only a short while for the empty Path's answer, and the
  // whole timeout for the next one.
  RunResult run = Preview({"", text.string()});
  ASSERT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.json["previews"][0]["answered"], false);
  EXPECT_EQ(run.json["previews"][1]["status"], "Ready");
  // The helper outlived the empty path and ended normally after the second answer.
  EXPECT_EQ(run.json["helper_exit"], 0);
}

TEST_F(PreviewProtocolTest, ShutdownTogetherWithRequestEndsWithoutServing) {
  REQUIRE_PREVIEW_BINARIES();
  const fs::path text = WriteFile(temp() / "a.txt", "hello\n");
  const RunResult run =
      Preview({"--shutdown-with-request", "--dump-block", Dump(), text.string(), text.string()});
  ASSERT_EQ(run.exit_code, 4) << run.err;
  EXPECT_EQ(run.json["helper_exit"], 0);
  EXPECT_EQ(run.json["previews"][0]["answered"], false);
  EXPECT_EQ(run.json["previews"][1]["sent"], false);
  // The status field still holds 0, so the helper wrote no answer before it left.
  EXPECT_EQ(U32(Block(), preview::kStatusOffset), 0u);
  EXPECT_FALSE(fs::exists(cache_));  // nothing was even looked up
}

TEST_F(PreviewProtocolTest, FullSizeAnswerFillsTheWholePixelField) {
  REQUIRE_PREVIEW_BINARIES();
  const fs::path square = Png("square.png", 1024, 1024);
  // Box and picture are the same size, so no scaling can alter the colours. 0xCD is 205, which
  // matches none of the four expected bytes, so an untouched pixel always counts as wrong.
  const RunResult run = Preview(
      {"--box", "1024x1024", "--prefill-pixels", "0xCD", "--dump-block", Dump(), square.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.json["previews"][0]["status"], "Ready");
  const std::vector<std::uint8_t> block = Block();
  EXPECT_EQ(U32(block, preview::kResultWidthOffset), 1024u);
  EXPECT_EQ(U32(block, preview::kResultHeightOffset), 1024u);
  // 1024 pixels of 4 bytes, with no padding between rows.
  EXPECT_EQ(U32(block, preview::kResultStrideOffset), 4096u);
  EXPECT_EQ(U32(block, preview::kResultSourceOffset), 3u);
  // Every pixel is the picture's colour as BGRA; none of the 0xCD filler is left.
  std::size_t wrong = 0;
  // Mismatches are counted and checked once, so a bad picture gives one failure instead of up to a
  // million.
  for (std::size_t i = 0; i < preview::kPixelsBytes; i += 4) {
    const std::uint8_t* p = block.data() + preview::kPixelsOffset + i;
    wrong += !(p[0] == 40 && p[1] == 120 && p[2] == 200 && p[3] == 255);
  }
  EXPECT_EQ(wrong, 0u);
  ASSERT_TRUE(run.json["previews"][0]["png"].is_string());
  EXPECT_TRUE(fs::exists(run.json["previews"][0]["png"].get<std::string>()));
}

TEST_F(PreviewProtocolTest, MissingFileAnswersUnavailableWithZeroResults) {
  REQUIRE_PREVIEW_BINARIES();
  // The Result fields start non-zero, so zeros must have been written.
  const RunResult run = Preview({"--set", "ResultWidth=77", "--set", "ResultHeight=77", "--set",
                                 "ResultStride=77", "--set", "ResultSource=7", "--dump-block",
                                 Dump(), (temp() / "missing.png").string()});
  ASSERT_EQ(run.exit_code, 4) << run.err;
  EXPECT_EQ(run.json["previews"][0]["status_code"], 7);
  const std::vector<std::uint8_t> block = Block();
  for (std::size_t offset : {preview::kResultWidthOffset, preview::kResultHeightOffset,
                             preview::kResultStrideOffset, preview::kResultSourceOffset}) {
    EXPECT_EQ(U32(block, offset), 0u) << offset;
  }
}

TEST_F(PreviewProtocolTest, CacheFillAnswersOnlyStatus) {
  REQUIRE_PREVIEW_BINARIES();
  const fs::path text = WriteFile(temp() / "notes.md", "# Notes\n\n- one\n- two\n");
  const RunResult run =
      Preview({"--fill", "--set", "ResultWidth=77", "--set", "ResultHeight=66", "--set",
               "ResultStride=308", "--set", "ResultSource=3", "--prefill-pixels", "0xAB",
               "--dump-block", Dump(), text.string(), (temp() / "gone.txt").string()});
  ASSERT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.json["previews"][0]["status"], "Ready");
  EXPECT_EQ(run.json["previews"][1]["status"], "Unavailable");
  // The dump follows the last answer, the one for the missing file. An interactive request would
  // have zeroed the Result fields there, so the preset values show that a fill leaves them alone
  // even when it fails.
  const std::vector<std::uint8_t> block = Block();
  EXPECT_EQ(U32(block, preview::kResultWidthOffset), 77u);
  EXPECT_EQ(U32(block, preview::kResultHeightOffset), 66u);
  EXPECT_EQ(U32(block, preview::kResultStrideOffset), 308u);
  EXPECT_EQ(U32(block, preview::kResultSourceOffset), 3u);
  EXPECT_EQ(block[preview::kPixelsOffset], 0xAB);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(cache_)) files += e.path().extension() == ".png";
  // Only notes.md was stored; the missing file left no entry.
  EXPECT_EQ(files, 1u);

  // The next interactive request finds it.
  const RunResult again = Preview({text.string()});
  EXPECT_EQ(again.json["previews"][0]["source"], "CachedDocument");
}

TEST_F(PreviewProtocolTest, TheCacheStepEndsBeforeTheNextRequestIsRead) {
  REQUIRE_PREVIEW_BINARIES();
  // The answer goes out before the drawn page is stored; the same file
  // asked for again at once is still served from the cache.
  const fs::path text = WriteFile(temp() / "main.cc", "int main() { return 0; }\n");
  // Both requests go to one run, so the second follows the first directly. Two separate runs would
  // not test the order of storing and reading.
  const RunResult run = Preview({text.string(), text.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.json["previews"][0]["source"], "RenderedDocument");
  EXPECT_EQ(run.json["previews"][1]["source"], "CachedDocument");
}

TEST_F(PreviewProtocolTest, TokenChangedWhileServingSuppressesTheAnswer) {
  REQUIRE_PREVIEW_BINARIES();
  // 64 megapixels take the decoder long enough to change the token under it.
  const fs::path big = Png("big.png", 8000, 8000, /*one_bit=*/true);
  const fs::path text = WriteFile(temp() / "after.txt", "next request\n");
  const RunResult run = Preview({"--no-cache", "--change-token-while-serving", "--dump-block",
                                 Dump(), big.string(), text.string()});
  ASSERT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.json["previews"][0]["answered"], false);
  const auto& next = run.json["previews"][1];
  EXPECT_EQ(next["status"], "Ready");
  EXPECT_EQ(next["source"], "RenderedDocument");
  // The block belongs to the second request: 4 is the number behind the RenderedDocument reported
  // above.
  EXPECT_EQ(U32(Block(), preview::kResultSourceOffset), 4u);
  EXPECT_EQ(run.json["helper_exit"], 0);
}

TEST_F(PreviewProtocolTest, ContactSheetShowsAPageLargerThanTheBoxWhole) {
  REQUIRE_PREVIEW_BINARIES();
  // A text page is at least 240 x 180, larger than the 100 x 100 box.
  const fs::path text = WriteFile(temp() / "a.txt", "hello\n");
  const fs::path sheet = temp() / "sheet.png";
  const RunResult run = Preview({"--box", "100x100", "--sheet", sheet.string(), text.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The page keeps its minimum width and is not shrunk to the box, so the sheet has to make room
  // for it.
  ASSERT_EQ(run.json["previews"][0]["width"], 240);
  imaging::ImageHeader header;
  ASSERT_TRUE(imaging::ProbeImageFile(sheet.string(), header));
  imaging::ImageDecodeRequest request;
  // Decoding at the sheet's own size avoids scaling, which would blend the band's colour and spoil
  // the exact match below.
  request.width = header.width;
  request.height = header.height;
  std::vector<std::uint8_t> pixels;
  ASSERT_TRUE(imaging::DecodeImageFile(sheet.string(), request, pixels));
  // The page's header band, 240 x 42 pixels less its title, is all there.
  std::size_t band = 0;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    band += pixels[i] == 244 && pixels[i + 1] == 240 && pixels[i + 2] == 238;
  }
  // The whole band is 240 * 42 = 10080 pixels and the limit is 8064, leaving a fifth for the
  // title. A band cropped to 100 pixels wide would have at most 4200 and fail.
  EXPECT_GT(band, 240u * 42 * 8 / 10);
}

}  // namespace
}  // namespace velmora::e2e
