/*
 * Draws text and rectangles on an off-screen canvas and judges the result by its pixels, since
 * exact glyph shapes depend on the fonts. Each test creates a canvas, paints it white where ink is
 * to be looked for, picks a font if the default will not do, draws, and reads back rows of four
 * bytes a pixel. The checks then compare where the ink lies, how much there is, or how wide a text
 * measures, instead of comparing whole pictures.
 */
#include "documents/text_drawing.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/preview/text_fonts.h"

namespace velmora::documents {
namespace {

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kInk{0, 0, 0};

// The test fonts are set up before each test, so that measurements and ink do not depend on the
// fonts of the machine.
class TextCanvasTest : public ::testing::Test {
 protected:
  void SetUp() override { preview::testing::UseTestFonts(); }
};

// Ink: any pixel that is not white, inside or outside a box.
struct InkCount {
  int inside = 0;
  int outside = 0;
};

// The box includes its left and top edges but not its right and bottom ones: x 20 with width 80
// covers columns 20 to 99. Faint edge pixels of a glyph count as ink too, so even a slight spill
// outside the box is seen.
InkCount CountInk(const TextCanvas& canvas, int x, int y, int width, int height) {
  const std::vector<std::uint8_t> pixels = canvas.ReadPixels();
  InkCount count;
  for (int row = 0; row < canvas.Height(); ++row) {
    for (int column = 0; column < canvas.Width(); ++column) {
      const std::uint8_t* p = &pixels[(row * canvas.Width() + column) * 4];
      if (p[0] == 255 && p[1] == 255 && p[2] == 255) continue;
      const bool in = column >= x && column < x + width && row >= y && row < y + height;
      (in ? count.inside : count.outside)++;
    }
  }
  return count;
}

TEST_F(TextCanvasTest, RefusesSizesTheSurfaceCannotHold) {
  EXPECT_EQ(TextCanvas::Create(0, 10), nullptr);
  EXPECT_EQ(TextCanvas::Create(10, -1), nullptr);
  // Each side alone is a plausible number, but together they ask for 2 to the power of 40 pixels.
  EXPECT_EQ(TextCanvas::Create(1 << 20, 1 << 20), nullptr);
}

TEST_F(TextCanvasTest, FillsAndReadsBackBgraRowsOfWidthTimesFour) {
  // An odd width, so a padded surface stride would show as skewed rows.
  auto canvas = TextCanvas::Create(13, 5);
  ASSERT_NE(canvas, nullptr);
  canvas->FillRect(0, 0, 13, 5, Rgb{10, 20, 30});
  // Marks only the bottom right pixel, so the last four bytes are right only if every row was
  // copied without padding.
  canvas->FillRect(12, 4, 1, 1, Rgb{200, 100, 50});
  const std::vector<std::uint8_t> pixels = canvas->ReadPixels();
  ASSERT_EQ(pixels.size(), 13u * 5 * 4);
  // Red 10, green 20, blue 30 come back as 30, 20, 10: blue first, then an opaque alpha.
  EXPECT_EQ(std::vector<std::uint8_t>(pixels.begin(), pixels.begin() + 4),
            (std::vector<std::uint8_t>{30, 20, 10, 255}));
  EXPECT_EQ(std::vector<std::uint8_t>(pixels.end() - 4, pixels.end()),
            (std::vector<std::uint8_t>{50, 100, 200, 255}));
  EXPECT_EQ(pixels[(4 * 13 + 11) * 4], 30) << "the pixel before the last is untouched";
}

TEST_F(TextCanvasTest, DrawsOnlyInsideItsBoxAndEllipsizes) {
  auto canvas = TextCanvas::Create(200, 60);
  ASSERT_NE(canvas, nullptr);
  canvas->FillRect(0, 0, 200, 60, kWhite);
  canvas->SelectFont({FontFamily::Proportional, 16, 400, false});
  const std::u16string long_text(100, u'W');
  // A hundred wide letters overrun the 80 columns many times over, and the box is lower than the
  // 16 unit font, so the line has to be held in both ways.
  canvas->DrawLine(long_text, 20, 10, 80, 14, kInk);
  const InkCount ink = CountInk(*canvas, 20, 10, 80, 14);
  EXPECT_GT(ink.inside, 50);
  EXPECT_EQ(ink.outside, 0);

  // The cut line ends in an ellipsis: its last glyph is shorter than "W".
  auto fresh = TextCanvas::Create(200, 60);
  fresh->FillRect(0, 0, 200, 60, kWhite);
  fresh->SelectFont({FontFamily::Proportional, 16, 400, false});
  fresh->DrawLine(long_text, 0, 0, 80, 30, kInk);
  const std::vector<std::uint8_t> pixels = fresh->ReadPixels();
  // Starts one past the last row searched, so that any inked row is smaller. Rows count downwards:
  // a larger number means a lower glyph.
  int top_of_last_glyph = 30;
  for (int row = 0; row < 30; ++row) {
    for (int column = 70; column < 80; ++column) {
      if (pixels[(row * 200 + column) * 4] != 255)
        top_of_last_glyph = std::min(top_of_last_glyph, row);
    }
  }
  int top_of_first_glyph = 30;
  for (int row = 0; row < 30; ++row) {
    for (int column = 0; column < 10; ++column) {
      if (pixels[(row * 200 + column) * 4] != 255)
        top_of_first_glyph = std::min(top_of_first_glyph, row);
    }
  }
  // The dots sit near the baseline, so their top must lie at least six rows below the top of the
  // "W".
  EXPECT_GT(top_of_last_glyph, top_of_first_glyph + 5);
}

TEST_F(TextCanvasTest, CentresVerticallyWhenAsked) {
  // Returns the first and last row with ink, for the same letter in the same box with and without
  // centring.
  const auto ink_rows = [](bool centre) {
    auto canvas = TextCanvas::Create(100, 100);
    canvas->FillRect(0, 0, 100, 100, kWhite);
    canvas->DrawLine(u"H", 0, 0, 100, 100, kInk, centre);
    const std::vector<std::uint8_t> pixels = canvas->ReadPixels();
    int first = -1, last = -1;
    for (int row = 0; row < 100; ++row) {
      for (int column = 0; column < 100; ++column) {
        if (pixels[(row * 100 + column) * 4] == 255) continue;
        if (first < 0) first = row;
        last = row;
      }
    }
    return std::pair(first, last);
  };
  const auto [top_first, top_last] = ink_rows(false);
  const auto [mid_first, mid_last] = ink_rows(true);
  EXPECT_LT(top_first, 10);
  EXPECT_NEAR((mid_first + mid_last) / 2, 50, 4);
  // Equal heights show that centring moves the glyph without scaling or clipping it.
  EXPECT_EQ(mid_last - mid_first, top_last - top_first);
}

// The Chinese face has a regular weight only; a semibold line must still come
// out heavier than a regular one, as its Latin words do.
TEST_F(TextCanvasTest, SemiboldIsHeavierAlsoForFacesWithoutIt) {
  const auto ink = [](const std::u16string& text, int weight) {
    auto canvas = TextCanvas::Create(240, 40);
    canvas->FillRect(0, 0, 240, 40, kWhite);
    canvas->SelectFont({FontFamily::Proportional, 20, weight, false});
    canvas->DrawLine(text, 0, 0, 240, 40, kInk);
    long total = 0;
    const std::vector<std::uint8_t> pixels = canvas->ReadPixels();
    // Adds up darkness rather than counting pixels, so a half-grey edge weighs about half as much
    // as a black one. Thicker strokes therefore show even where they only darken the edges.
    for (std::size_t i = 0; i < pixels.size(); i += 4) total += 255 - pixels[i];
    return total;
  };
  for (const std::u16string text : {u"\u4E2D\u6587\u6C49\u5B57\u6807\u9898", u"Heading"}) {
    // More than a tenth heavier is required: a regular line of 1,000 needs a semibold one above
    // 1,100.
    EXPECT_GT(ink(text, 600), ink(text, 400) * 11 / 10)
        << ResolvedFontFamily(FontFamily::Proportional, text);
  }
}

TEST_F(TextCanvasTest, MeasuresAnyUnits) {
  auto canvas = TextCanvas::Create(10, 10);
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(canvas->MeasureWidth(u""), 0);
  // Measured in the canvas's default font and kept as the yardstick for the larger, bold font
  // selected further down.
  const int one = canvas->MeasureWidth(u"a");
  EXPECT_GT(one, 0);
  EXPECT_GT(canvas->MeasureWidth(u"aa"), one);
  // NUL units and lone surrogates are drawn as replacement glyphs, not lost.
  EXPECT_GT(canvas->MeasureWidth(std::u16string(1, u'\0')), 0);
  EXPECT_GT(canvas->MeasureWidth(u"\xD800"), 0);
  canvas->SelectFont({FontFamily::Proportional, 28, 700, true});
  EXPECT_GT(canvas->MeasureWidth(u"a"), one);
  EXPECT_GE(canvas->LineHeight(), 28);
}

}  // namespace
}  // namespace velmora::documents
