/*
 * Covers the steps that turn preview text into drawable rows. SplitPreviewLines cuts a text into
 * at most 180 lines of 4096 units plus a cut mark, StyleOf reads a line's style from its first
 * unit, and WrapLine breaks one line into at most three pieces that fit a pixel width. Most
 * wrapping tests measure with TenPerUnit, so the expected pieces can be worked out by hand; the
 * last one measures on a real canvas and must load the test fonts first.
 */
#include "preview/text/text_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/text_drawing.h"
#include "tests/preview/text_fonts.h"

namespace velmora::preview {
namespace {

using Lines = std::vector<std::u16string>;

// Joins the numbers 1 to count with LF, so a line's content tells its position: Numbered(3, true)
// is "1\n2\n3\n".
std::u16string Numbered(int count, bool final_lf) {
  std::u16string text;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) text += u'\n';
    for (char c : std::to_string(i)) text += static_cast<char16_t>(c);
  }
  if (final_lf) text += u'\n';
  return text;
}

struct SplitCase {
  const char* name;
  std::u16string text;
  Lines lines;
};

class SplitPreviewLinesTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPreviewLinesTest, Splits) {
  EXPECT_EQ(SplitPreviewLines(GetParam().text), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitPreviewLinesTest,
    ::testing::Values(SplitCase{"EmptyTextIsOneEmptyLine", u"", {u""}},
                      SplitCase{"LastLineWithoutLf", u"a\nb", {u"a", u"b"}},
                      SplitCase{"FinalLfGivesEmptyLine", u"a\n", {u"a", u""}},
                      SplitCase{"CrlfLosesItsCr", u"a\r\nb\r\n", {u"a", u"b", u""}},
                      SplitCase{"OnlyOneCrDropped", u"a\r\r\nb", {u"a\r", u"b"}},
                      SplitCase{"LoneCrIsNoLineEnd", u"a\rb", {u"a\rb"}},
                      SplitCase{"CrAtTextEndDropped", u"a\r", {u"a"}},
                      SplitCase{"EmptyLinesKept", u"\n\nx", {u"", u"", u"x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The mark is appended to the last kept line, so index 178 still holds a plain "179" while index
// 179 carries it.
TEST(SplitPreviewLines, KeepsAtMost180LinesAndMarksTheCut) {
  const Lines lines = SplitPreviewLines(Numbered(200, false));
  ASSERT_EQ(lines.size(), 180u);
  EXPECT_EQ(lines[178], u"179");
  EXPECT_EQ(lines[179], u"180  \u22EF");
}

TEST(SplitPreviewLines, NoMarkWhenNothingFollowsThe180thLine) {
  Lines lines = SplitPreviewLines(Numbered(180, true));
  ASSERT_EQ(lines.size(), 180u);
  EXPECT_EQ(lines.back(), u"180");

  lines = SplitPreviewLines(Numbered(180, false));
  ASSERT_EQ(lines.size(), 180u);
  EXPECT_EQ(lines.back(), u"180");

  // An empty 181st line is still more text.
  lines = SplitPreviewLines(Numbered(180, true) + u"\n");
  EXPECT_EQ(lines.back(), u"180  \u22EF");
}

// The limit is inclusive: 4096 units stay unmarked. The mark comes on top of the kept units, so
// the cut line is 4098 units long.
TEST(SplitPreviewLines, CutsLongLinesAt4096Units) {
  const Lines lines =
      SplitPreviewLines(std::u16string(5000, u'x') + u"\n" + std::u16string(4096, u'y'));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::u16string(4096, u'x') + u" \u2026");
  EXPECT_EQ(lines[1], std::u16string(4096, u'y'));
}

TEST(StyleOf, ReadsTheMarkerUnit) {
  EXPECT_EQ(StyleOf(u""), LineStyle::Body);
  EXPECT_EQ(StyleOf(u"plain"), LineStyle::Body);
  EXPECT_EQ(StyleOf(u"\u0001Title"), LineStyle::Heading);
  EXPECT_EQ(StyleOf(u"\u0002"), LineStyle::Strong);
  EXPECT_EQ(StyleOf(u"\u0003x"), LineStyle::Emphasis);
  EXPECT_EQ(StyleOf(u"\u0004x"), LineStyle::Code);
  EXPECT_EQ(StyleOf(u"\u0005x"), LineStyle::Body);
  // Built with the count constructor because a plain literal would end at the NUL and test an
  // empty line instead.
  EXPECT_EQ(StyleOf(std::u16string(1, u'\0') + u"x"), LineStyle::Body);
}

// Ten pixels per unit, so widths read as unit counts.
int TenPerUnit(std::u16string_view run) { return static_cast<int>(run.size()) * 10; }

struct WrapCase {
  const char* name;
  std::u16string line;
  int width;
  Lines pieces;
};

class WrapLineTest : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapLineTest, Wraps) {
  EXPECT_EQ(WrapLine(GetParam().line, GetParam().width, TenPerUnit), GetParam().pieces);
}

// At ten pixels a unit, width 40 holds four units: "cccc" would fit as the third piece, but with
// "dddd" left over it gives up one unit to the ellipsis. At width 25 an emoji takes 20 as a
// surrogate pair and leaves no room for the ellipsis, so the whole pair goes. At width 5 nothing
// fits, yet a piece still takes one unit, or wrapping would never end.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapLineTest,
    ::testing::Values(
        WrapCase{"EmptyLine", u"", 100, {u""}}, WrapCase{"OnlyBlanks", u"  \t ", 100, {u""}},
        WrapCase{"FitsWhole", u"hello world", 110, {u"hello world"}},
        WrapCase{"IndentationNotDrawn", u"    int x;", 200, {u"int x;"}},
        WrapCase{"TabBecomesSpace", u"a\tb", 200, {u"a b"}},
        WrapCase{"BreaksAtLastSpace", u"alpha beta gamma", 120, {u"alpha beta", u"gamma"}},
        // The word that ends exactly at the edge stays on its line.
        WrapCase{"WordEndingAtTheEdgeStays", u"aaa bbb ccc", 70, {u"aaa bbb", u"ccc"}},
        WrapCase{"SpacesBetweenPiecesDropped", u"aaa     bbb", 40, {u"aaa", u"bbb"}},
        WrapCase{"LongWordBrokenInside", u"abcdefghij", 40, {u"abcd", u"efgh", u"ij"}},
        WrapCase{"ThirdPieceEndsInEllipsis",
                 u"aaaa bbbb cccc dddd",
                 40,
                 {u"aaaa", u"bbbb", u"ccc\u2026"}},
        WrapCase{
            "ExactlyThreePiecesNoEllipsis", u"aaaa bbbb cccc", 40, {u"aaaa", u"bbbb", u"cccc"}},
        WrapCase{"NarrowerThanOneUnitStillProgresses", u"abcd", 5, {u"a", u"b", u"\u2026"}},
        WrapCase{"TrailingSpacesLeaveNoPiece", u"abc   ", 30, {u"abc"}},
        WrapCase{"SurrogatePairsStayWhole",
                 u"\U0001F600\U0001F600\U0001F600",
                 30,
                 {u"\U0001F600", u"\U0001F600", u"\U0001F600"}},
        WrapCase{"EllipsisNeverFollowsAHalfPair",
                 u"\U0001F600\U0001F600\U0001F600\U0001F600",
                 25,
                 {u"\U0001F600", u"\U0001F600", u"\u2026"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With -1 taken as zero the line seems to fit, so it comes back whole instead of being broken unit
// by unit.
TEST(WrapLine, FailedMeasurementCountsAsZeroWidth) {
  const auto failing = [](std::u16string_view) { return -1; };
  EXPECT_EQ(WrapLine(u"a very long line indeed", 10, failing), Lines{u"a very long line indeed"});
}

TEST(WrapLine, AVeryLongLineGivesThreePiecesEndingInEllipsis) {
  std::u16string line;
  while (line.size() < 5000) line += u"word ";
  // 300 pixels hold 30 units: six words and the five spaces between them make 29, and the space at
  // the break is dropped.
  const Lines pieces = WrapLine(SplitPreviewLines(line)[0], 300, TenPerUnit);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 29u);  // five words and four spaces
  EXPECT_TRUE(pieces[2].ends_with(u"\u2026"));
  EXPECT_LE(TenPerUnit(pieces[2]), 300);
}

TEST(WrapLine, MeasuresWithTheCanvasFont) {
  testing::UseTestFonts();
  auto canvas = documents::TextCanvas::Create(400, 100);
  ASSERT_NE(canvas, nullptr);
  canvas->SelectFont({documents::FontFamily::FixedPitch, 14, 400, false});
  const int twenty = canvas->MeasureWidth(std::u16string(20, u'm'));
  // Guards the checks below: glyphs must have a real width, and a 21st "m" must widen the run, or
  // 20 units would not be the most that fit.
  ASSERT_GT(twenty, 20 * 4);
  ASSERT_GT(canvas->MeasureWidth(std::u16string(21, u'm')), twenty);
  const Lines pieces = WrapLine(*canvas, std::u16string(50, u'm'), twenty);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 20u);
  EXPECT_EQ(pieces[1].size(), 20u);
  EXPECT_EQ(pieces[2], std::u16string(10, u'm'));
}

}  // namespace
}  // namespace velmora::preview
