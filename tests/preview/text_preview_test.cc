/*
 * Renders files, and text handed over directly, through RenderTextPreview and checks the pixels
 * that come back. The fixture writes a file into a temporary folder, builds a PreviewJob for it
 * and renders it; the helpers then look for ink, meaning pixels that differ from the background,
 * to find where rows start and how wide they are. The expected positions rest on one layout: a
 * header of 42 rows, text from row 54, side margins of 18 and a line height of 21 at 96 dpi. They
 * depend on the glyphs too, so SetUp loads the test fonts first.
 */
#include "preview/text/text_preview.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "documents/text_drawing.h"
#include "platform/text.h"
#include "tests/preview/text_fonts.h"

namespace velmora::preview {
namespace {

// Compared exactly, with no tolerance, so even a faintly blended edge pixel counts as ink.
struct Bgr {
  int blue, green, red;
  bool operator==(const Bgr&) const = default;
};
constexpr Bgr kPage{248, 250, 250};
constexpr Bgr kHeader{244, 240, 238};

// Rows run top down with four bytes a pixel, blue first; alpha is left out. Nothing checks the
// range, so x and y must lie inside the bitmap.
Bgr PixelAt(const PreviewBitmap& bitmap, int x, int y) {
  const std::uint8_t* p = &bitmap.Pixels[y * bitmap.Stride + x * 4];
  return {p[0], p[1], p[2]};
}

// Pixels of row y (from x_begin to x_end) that differ from the background
// of that row.
int InkInRow(const PreviewBitmap& bitmap, int y, int x_begin = 0, int x_end = -1) {
  // The default of -1 stands for the right edge; x_end itself is exclusive.
  if (x_end < 0) x_end = static_cast<int>(bitmap.Width);
  const Bgr background = y < 42 ? kHeader : kPage;
  int ink = 0;
  for (int x = x_begin; x < x_end; ++x) ink += PixelAt(bitmap, x, y) == background ? 0 : 1;
  return ink;
}

int InkInRows(const PreviewBitmap& bitmap, int y_begin, int y_end) {
  int ink = 0;
  for (int y = y_begin; y < y_end; ++y) ink += InkInRow(bitmap, y);
  return ink;
}

// The first row of each run of inked rows below the header.
std::vector<int> InkRunStarts(const PreviewBitmap& bitmap) {
  // A run ends at the first row without ink, so a row of text counts once only if its glyphs leave
  // no blank row between them. A lone "i" would count twice, for its dot and its stem; in "Line"
  // the tall "L" bridges that gap.
  std::vector<int> starts;
  bool in_run = false;
  for (int y = 42; y < static_cast<int>(bitmap.Height); ++y) {
    const bool ink = InkInRow(bitmap, y) > 0;
    if (ink && !in_run) starts.push_back(y);
    in_run = ink;
  }
  return starts;
}

// Leftmost and rightmost inked column of the body.
std::pair<int, int> InkColumns(const PreviewBitmap& bitmap) {
  // Without ink these start values are returned as they are, so left ends up greater than right.
  int left = static_cast<int>(bitmap.Width);
  int right = -1;
  for (int y = 42; y < static_cast<int>(bitmap.Height); ++y) {
    for (int x = 0; x < static_cast<int>(bitmap.Width); ++x) {
      if (PixelAt(bitmap, x, y) == kPage) continue;
      left = std::min(left, x);
      right = std::max(right, x);
    }
  }
  return {left, right};
}

class TextPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseTestFonts();
    // The process id and test name keep tests that run at the same time out of each other's
    // folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("velmora-text-preview-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The job carries only the path, not the content. A second call with the same name overwrites
  // the file, so render the first job before making the next.
  PreviewJob Job(const std::string& name, const std::string& content, std::uint32_t width = 480,
                 std::uint32_t height = 360) {
    const std::filesystem::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << content;
    PreviewJob job;
    job.Path = platform::FromUtf8(path.string());
    job.Width = width;
    job.Height = height;
    return job;
  }

  PreviewBitmap Render(const PreviewJob& job,
                       std::optional<std::u16string_view> text = std::nullopt,
                       std::optional<std::u16string_view> title = std::nullopt) {
    PreviewBitmap bitmap;
    // Starts as Failed so that Ready can only come from the call. Without a text the file is read,
    // and without a title the file name is drawn.
    PreviewStatus status = PreviewStatus::Failed;
    EXPECT_TRUE(RenderTextPreview(job, bitmap, status, text, title));
    EXPECT_EQ(status, PreviewStatus::Ready);
    return bitmap;
  }

  std::filesystem::path folder_;
};

TEST_F(TextPreviewTest, PageSizeIsClampedAndEveryPixelOpaque) {
  struct Size {
    std::uint32_t width, height, page_width, page_height;
  };
  // The two sides are clamped separately, to 240..1024 and 180..1024, so 5000 x 2000 becomes a
  // square and loses its proportions. 301 x 203 is in range and stays.
  for (const Size& size : {Size{100, 100, 240, 180}, Size{5000, 2000, 1024, 1024},
                           Size{301, 203, 301, 203}, Size{0, 0, 240, 180}}) {
    SCOPED_TRACE(size.width);
    const PreviewBitmap bitmap = Render(Job("a.txt", "hello\n", size.width, size.height));
    EXPECT_EQ(bitmap.Width, size.page_width);
    EXPECT_EQ(bitmap.Height, size.page_height);
    EXPECT_EQ(bitmap.Stride, size.page_width * 4);
    EXPECT_FALSE(bitmap.HasAlpha);
    ASSERT_EQ(bitmap.Pixels.size(), std::size_t{bitmap.Stride} * bitmap.Height);
    // Byte 3 of a pixel is its alpha. ASSERT stops at the first bad pixel instead of reporting
    // thousands.
    for (std::size_t i = 3; i < bitmap.Pixels.size(); i += 4) {
      ASSERT_EQ(bitmap.Pixels[i], 255) << "pixel " << i / 4;
    }
  }
}

TEST_F(TextPreviewTest, EmptyFileShowsHeaderBandTitleAndEmptyBody) {
  const PreviewBitmap bitmap = Render(Job("empty.txt", ""));
  // Row 41 is the last of the header band and row 42 the first of the page, checked at opposite
  // corners.
  EXPECT_EQ(PixelAt(bitmap, 0, 0), kHeader);
  EXPECT_EQ(PixelAt(bitmap, 479, 41), kHeader);
  EXPECT_EQ(PixelAt(bitmap, 0, 42), kPage);
  EXPECT_EQ(PixelAt(bitmap, 479, 359), kPage);
  EXPECT_GT(InkInRows(bitmap, 9, 36), 50) << "the title is drawn";
  EXPECT_EQ(InkInRows(bitmap, 0, 9) + InkInRows(bitmap, 36, 42), 0);
  EXPECT_EQ(InkInRows(bitmap, 42, 360), 0);
}

TEST_F(TextPreviewTest, TextIsDrawnInTheTextColour) {
  // Large bold strokes cover whole pixels; the antialiased edges blend
  // between the page and the text colour, never beyond either.
  PreviewJob job = Job("colour.md", "# HHHH");
  // 14 * 480 / 96 would be 70, which is clamped to the largest font size, 28; strokes that thick
  // have pixels of the pure text colour.
  job.Dpi = 480;
  const PreviewBitmap bitmap = Render(job);
  const Bgr text{54, 46, 42};
  int exact = 0;
  for (int y = 42; y < static_cast<int>(bitmap.Height); ++y) {
    for (int x = 0; x < static_cast<int>(bitmap.Width); ++x) {
      const Bgr p = PixelAt(bitmap, x, y);
      exact += p == text ? 1 : 0;
      ASSERT_TRUE(p.blue >= text.blue && p.blue <= kPage.blue && p.green >= text.green &&
                  p.green <= kPage.green && p.red >= text.red && p.red <= kPage.red)
          << x << "," << y;
    }
  }
  // Without this count the range check above would also pass on an empty page.
  EXPECT_GT(exact, 100);
}

TEST_F(TextPreviewTest, TitleIsCutAtTheTitleBox) {
  const PreviewJob job = Job("t.txt", "");
  // Far wider than the page, so the title has to be cut; the 18 columns of the right margin must
  // stay free of ink.
  const std::u16string long_title(300, u'W');
  const PreviewBitmap bitmap = Render(job, std::nullopt, long_title);
  int right_margin_ink = 0;
  for (int y = 0; y < 42; ++y) right_margin_ink += InkInRow(bitmap, y, 480 - 18, 480);
  EXPECT_EQ(right_margin_ink, 0);
  EXPECT_GT(InkInRows(bitmap, 9, 36), 0);
  // A given title replaces the file name.
  EXPECT_NE(Render(job, std::nullopt, u"other").Pixels, Render(job).Pixels);
}

TEST_F(TextPreviewTest, LinesStartAt54AndNothingIsDrawnBelowTheLastLine) {
  const PreviewBitmap bitmap = Render(Job("three.txt", "Hello\nWorld\nThird"));
  const std::vector<int> starts = InkRunStarts(bitmap);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_GE(starts[0], 54);
  EXPECT_LT(starts[0], 54 + 21);
  // Three lines of 21 from row 54 end at row 117, and nothing may follow.
  EXPECT_EQ(InkInRows(bitmap, 54 + 3 * 21, 360), 0);
  const auto [left, right] = InkColumns(bitmap);
  EXPECT_GE(left, 18);
  EXPECT_LE(right, 480 - 18);
}

// Line pitch = line height (at least fs + 7), plus the gaps of empty lines
// and headings; fs = 14 at 96 dpi, scaled and clamped to 13..28.
TEST_F(TextPreviewTest, LinePitchFollowsDpi) {
  struct Case {
    std::uint32_t dpi;
    int pitch;
  };
  // 192 dpi doubles the font size to 28, already the upper limit, so 480 dpi gives the same pitch:
  // 28 + 7 = 35.
  for (const Case& c : {Case{96, 21}, Case{120, 25}, Case{192, 35}, Case{480, 35}}) {
    SCOPED_TRACE(c.dpi);
    PreviewJob job = Job("h.txt", "H\nH\nH", 600, 600);
    job.Dpi = c.dpi;
    const std::vector<int> starts = InkRunStarts(Render(job));
    ASSERT_EQ(starts.size(), 3u);
    // The same letter stands on all three lines, so its offset within the line cancels out and the
    // difference is the pure pitch.
    EXPECT_EQ(starts[1] - starts[0], c.pitch);
    EXPECT_EQ(starts[2] - starts[1], c.pitch);
  }
}

TEST_F(TextPreviewTest, EmptyLinesAndHeadingsAddTheirGaps) {
  // Empty line: half the line height, rounded down.
  std::vector<int> starts = InkRunStarts(Render(Job("gap.txt", "H\n\nH")));
  // The empty line draws nothing, so only two runs are found; it shows as a gap of 21 / 2 = 10.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1] - starts[0], 21 + 10);
  // Headings: their own line height plus fs / 4.
  starts = InkRunStarts(Render(Job("gap.md", "# H\n# H\n# H")));
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2] - starts[1], starts[1] - starts[0]);
  // The gap is 14 / 4 = 3 in whole numbers.
  EXPECT_EQ(starts[1] - starts[0], 21 + 3);
}

TEST_F(TextPreviewTest, LongLinesWrapIntoAtMostThreeRows) {
  std::string words;
  for (int i = 0; i < 200; ++i) words += "word ";
  const std::vector<int> starts = InkRunStarts(Render(Job("wrap.txt", words + "\nword", 300)));
  // Three rows from the long line and one from the last word. The fourth starts 3 * 21 below the
  // first, so wrapped rows get no extra gap.
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[3] - starts[0], 3 * 21);
}

TEST_F(TextPreviewTest, StopsAtTheBottomLimit) {
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "Line\n";
  // The bottom limit is row 168. Five lines end at 54 + 5 * 21 = 159, while a sixth would reach
  // 180.
  const PreviewBitmap bitmap = Render(Job("many.txt", lines, 240, 180));
  // 180 - 12 leaves room for five lines of 21 below 54.
  EXPECT_EQ(InkRunStarts(bitmap).size(), 5u);
  EXPECT_EQ(InkInRows(bitmap, 180 - 12, 180), 0);
}

TEST_F(TextPreviewTest, FontFollowsTheFileKindAndTheLineStyle) {
  const std::string narrow = "iiiiiiiiiiiiiiii";
  // One less than the number of columns covered, which does no harm as widths are only compared
  // with each other.
  const auto width = [](const PreviewBitmap& bitmap) {
    const auto [left, right] = InkColumns(bitmap);
    return right - left;
  };
  // Plain text and code lines use the fixed-pitch face, Markdown and tables
  // the proportional one, where an "i" is much narrower.
  const int fixed = width(Render(Job("a.txt", narrow)));
  const int proportional = width(Render(Job("a.md", narrow)));
  EXPECT_GT(fixed, proportional * 3 / 2);
  // Four leading spaces make this a Markdown code line. The indentation is not drawn, so the width
  // equals that of the plain text.
  EXPECT_EQ(width(Render(Job("b.md", "    " + narrow))), fixed);
  EXPECT_NEAR(width(Render(Job("a.csv", narrow))), proportional, 1);
  // A marker unit at the start of a plain-text line selects its style and
  // is not drawn.
  const int strong = width(Render(Job("b.txt", "\x02" + narrow)));
  // The strong style leaves the fixed-pitch face, so even bold the row is much narrower.
  EXPECT_LT(strong, fixed * 2 / 3);
  // Given text (a document's) is drawn in the fixed-pitch face.
  PreviewJob docx = Job("d.docx", "");
  EXPECT_EQ(width(Render(docx, platform::FromUtf8(narrow))), fixed);
}

TEST_F(TextPreviewTest, StrongAndEmphasisLinesLookDifferent) {
  // The three share one file name, hence one title, so the pictures can differ only in the body.
  // Each is rendered before the next call overwrites the file.
  const PreviewBitmap body = Render(Job("s.md", "Some words"));
  const PreviewBitmap strong = Render(Job("s.md", "**Some words**"));
  const PreviewBitmap emphasis = Render(Job("s.md", "*Some words*"));
  EXPECT_GT(InkInRows(strong, 42, 360), InkInRows(body, 42, 360));
  EXPECT_NE(emphasis.Pixels, body.Pixels);
  EXPECT_NE(emphasis.Pixels, strong.Pixels);
}

TEST_F(TextPreviewTest, TablesSplitOnTheDelimiterOfTheirExtension) {
  // The title is fixed because the file names differ and would otherwise make the pictures unequal
  // by their headers alone.
  const auto render = [&](const std::string& name, const std::string& content) {
    return Render(Job(name, content), std::nullopt, u"same title").Pixels;
  };
  EXPECT_EQ(render("a.csv", "left,right"), render("a.tsv", "left\tright"));
  // A tab does not separate cells in a .csv file, so the same bytes must look different under the
  // two extensions.
  EXPECT_NE(render("b.csv", "left\tright"), render("b.tsv", "left\tright"));
  EXPECT_NE(render("c.csv", "left,right"), render("c.txt", "left,right"));
}

TEST_F(TextPreviewTest, ChineseTextDrawsGlyphsNotBoxes) {
  // Checked before drawing: a Chinese character must resolve to the Chinese face that goes with
  // the requested family, while Latin text stays in DejaVu.
  EXPECT_EQ(documents::ResolvedFontFamily(documents::FontFamily::Proportional, u"中"),
            "WenQuanYi Micro Hei");
  EXPECT_EQ(documents::ResolvedFontFamily(documents::FontFamily::FixedPitch, u"中"),
            "WenQuanYi Micro Hei Mono");
  EXPECT_EQ(documents::ResolvedFontFamily(documents::FontFamily::FixedPitch, u"A"),
            "DejaVu Sans Mono");
  // One stroke against many: real glyphs differ widely in ink, while
  // missing-glyph boxes would all look alike.
  const int one = InkInRows(Render(Job("one.txt", "一一一一一一")), 42, 360);
  const int many = InkInRows(Render(Job("many.txt", "國國國國國國")), 42, 360);
  EXPECT_GT(one, 0);
  EXPECT_GT(many, one * 3);
}

TEST_F(TextPreviewTest, FailuresLeaveTheBitmapAlone) {
  struct Case {
    const char* name;
    PreviewJob job;
    PreviewStatus status;
  };
  PreviewJob missing;
  missing.Path = platform::FromUtf8((folder_ / "missing.txt").string());
  PreviewJob folder;
  folder.Path = platform::FromUtf8(folder_.string());
  // A file holding only a byte order mark is refused, although a wholly empty one renders. The
  // literal of the binary case is split after \x7F because the E would otherwise be read as part
  // of the hex escape.
  const std::vector<Case> cases = {
      {"missing", missing, PreviewStatus::Unavailable},
      {"folder", folder, PreviewStatus::Unavailable},
      {"binary",
       Job("bin.txt", std::string("\x7F"
                                  "ELF\x02\x01\x01",
                                  7) +
                          std::string(64, '\0')),
       PreviewStatus::Unreadable},
      {"only mark", Job("mark.txt", "\xEF\xBB\xBF"), PreviewStatus::Unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewBitmap bitmap;
    // A marker value: it must still be 7 after the failed call, which shows that the bitmap was
    // not touched.
    bitmap.Width = 7;
    // None of the cases expects Failed, so the status has to be set by the call.
    PreviewStatus status = PreviewStatus::Failed;
    EXPECT_FALSE(RenderTextPreview(c.job, bitmap, status));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(bitmap.Width, 7u);
    EXPECT_TRUE(bitmap.Pixels.empty());
  }
}

TEST_F(TextPreviewTest, ReadsOnlyTheFirst512KiB) {
  // Past the budget the file turns binary; a reader that went further would
  // refuse it.
  std::string content(524'288, 'a');
  // The first 524,288 bytes are one line of "a", which wraps into three rows; the zeros start
  // right after them.
  content += std::string(100'000, '\0');
  EXPECT_EQ(InkRunStarts(Render(Job("big.log", content))).size(), 3u);

  // A cut inside a character makes the whole prefix undecodable as UTF-8, so
  // it is read in the legacy code page instead: the page changes.
  std::string chinese;
  while (chinese.size() < 524'288 - 2) chinese += "\xE4\xB8\xAD";  // whole characters
  // The loop stops at 524,286 bytes, or 174,762 characters of three bytes, so this file is read to
  // its end. One more character makes 524,289, and the limit falls after its second byte. Both get
  // the title "t", so the difference lies in the body.
  const PreviewBitmap whole = Render(Job("whole.txt", chinese), std::nullopt, u"t");
  const PreviewBitmap cut = Render(Job("cut.txt", chinese + "\xE4\xB8\xAD"), std::nullopt, u"t");
  EXPECT_NE(whole.Pixels, cut.Pixels);
}

// The file is never created, so any attempt to open it would make the rendering fail.
TEST_F(TextPreviewTest, GivenTextIsDrawnWithoutReadingTheFile) {
  PreviewJob job;
  job.Path = platform::FromUtf8((folder_ / "gone.docx").string());
  const PreviewBitmap bitmap = Render(job, u"Document text");
  EXPECT_EQ(InkRunStarts(bitmap).size(), 1u);
}

// Two separate renderings must agree byte for byte, over a heading, a task item, a quote and
// Chinese text.
TEST_F(TextPreviewTest, DrawingIsRepeatable) {
  const PreviewJob job = Job("r.md", "# Title\n- [x] done\n> quote\n中文\n");
  EXPECT_EQ(Render(job).Pixels, Render(job).Pixels);
}

}  // namespace
}  // namespace velmora::preview
