#include "preview/text/text_preview.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "documents/text_drawing.h"
#include "preview/job/file_identity.h"
#include "preview/job/file_kind.h"
#include "preview/text/delimited_table.h"
#include "preview/text/markdown_line.h"
#include "preview/text/text_decoding.h"
#include "preview/text/text_lines.h"

namespace velmora::preview {
namespace {

using documents::FontChoice;
using documents::FontFamily;
using documents::Rgb;

constexpr Rgb kPageColour{250, 250, 248};
constexpr Rgb kHeaderColour{238, 240, 244};
constexpr Rgb kTextColour{42, 46, 54};

constexpr int kMinWidth = 240;
constexpr int kMaxWidth = 1024;
// Even at this height with the largest base font of 28, a body line fits: it starts at 54, needs
// at least 35 pixels, and the bottom limit is 168.
constexpr int kMinHeight = 180;
constexpr int kMaxHeight = 1024;
constexpr int kHeaderBottom = 42;
constexpr int kMargin = 18;
constexpr int kTitleTop = 9;
constexpr int kTitleBottom = 36;
constexpr int kFirstLineTop = 54;
constexpr int kBottomMargin = 12;

struct PageFonts {
  FontChoice title;
  FontChoice body;
  FontChoice heading;
  FontChoice strong;
  FontChoice emphasis;
  FontChoice code;

  const FontChoice& For(LineStyle style) const {
    switch (style) {
      case LineStyle::Heading:
        return heading;
      case LineStyle::Strong:
        return strong;
      case LineStyle::Emphasis:
        return emphasis;
      case LineStyle::Code:
        return code;
      case LineStyle::Body:
        break;
    }
    return body;
  }
};

// 14 pixels at 96 dpi, scaled and rounded half up as the system's MulDiv does.
int BaseFontSize(std::uint32_t dpi) {
  // Adding 48, half the divisor, rounds half up: 120 dpi gives 1728 / 96 = 18 for an exact 17.5.
  // The 64-bit product cannot overflow for any 32-bit dpi, and a dpi of 0 ends at the lower limit
  // of 13.
  const std::int64_t scaled = (14 * static_cast<std::int64_t>(dpi) + 48) / 96;
  return static_cast<int>(std::clamp<std::int64_t>(scaled, 13, 28));
}

// Only the body font depends on the flag. With fs between 13 and 28, the title runs from 15 to 30
// and headings from 17 to 32.
PageFonts MakeFonts(int fs, bool proportional_body) {
  const FontFamily body = proportional_body ? FontFamily::Proportional : FontFamily::FixedPitch;
  return PageFonts{
      .title = {FontFamily::Proportional, std::clamp(fs + 2, 15, 30), 600, false},
      .body = {body, fs, 400, false},
      .heading = {FontFamily::Proportional, std::clamp(fs + 4, 17, 34), 600, false},
      .strong = {FontFamily::Proportional, fs, 600, false},
      .emphasis = {FontFamily::Proportional, fs, 400, true},
      .code = {FontFamily::FixedPitch, fs, 400, false},
  };
}

// Real paths separate folders with "/" only; a "\" is part of the name.
std::u16string_view FileNamePart(std::u16string_view path) {
  const std::size_t slash = path.rfind(u'/');
  return slash == path.npos ? path : path.substr(slash + 1);
}

// The lines as drawn: a table's rows as display lines, Markdown's lines with
// their marks turned into a style marker, other text as it is.
std::vector<std::u16string> DisplayLines(std::u16string_view path, std::u16string_view text) {
  if (IsDelimited(path)) {
    return ParseDelimitedRows(text, ExtensionOf(path) == u".tsv" ? u'\t' : u',');
  }
  std::vector<std::u16string> lines = SplitPreviewLines(text);
  if (IsMarkdown(path)) {
    for (std::u16string& line : lines) line = TransformMarkdownLine(line);
  }
  return lines;
}

void DrawLines(documents::TextCanvas& canvas, const std::vector<std::u16string>& lines,
               const PageFonts& fonts, int fs) {
  const int width = canvas.Width();
  const int bottom = canvas.Height() - kBottomMargin;
  const int min_line_height = fs + 7;
  const int heading_gap = std::max(2, fs / 4);
  int y = kFirstLineTop;
  for (const std::u16string& display_line : lines) {
    // Only whole lines are drawn: a line cut by the page's bottom edge reads
    // as a rendering fault, so the page ends at the last one that fits.
    if (y + min_line_height > bottom) return;
    const LineStyle style = StyleOf(display_line);
    // The style marker (a control character 1..4, text_lines.h) chose the
    // font above and is never drawn.
    std::u16string_view line = display_line;
    if (!line.empty() && line[0] >= 1 && line[0] <= 4) line.remove_prefix(1);
    canvas.SelectFont(fonts.For(style));
    const int line_height = std::max(min_line_height, canvas.LineHeight());
    // Half a line for an empty one: paragraphs stay apart without a page of
    // blank lines pushing the text out of view.
    if (line.empty()) {
      y += std::max(4, line_height / 2);
      continue;
    }
    for (const std::u16string& piece : WrapLine(canvas, line, width - 2 * kMargin)) {
      if (y + line_height > bottom) return;
      canvas.DrawLine(piece, kMargin, y, width - 2 * kMargin, line_height, kTextColour);
      y += line_height;
    }
    if (style == LineStyle::Heading) y += heading_gap;
  }
}

}  // namespace

bool RenderTextPreview(const PreviewJob& job, PreviewBitmap& bitmap, PreviewStatus& status,
                       std::optional<std::u16string_view> text,
                       std::optional<std::u16string_view> title) {
  std::u16string decoded;
  // Only the first kTextByteBudget bytes are read: enough for any page and
  // for telling the encoding, while a log of gigabytes costs no more than a
  // note does.
  if (!text) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t error = 0;
    if (!ReadFilePrefix(job.Path, kTextByteBudget, &bytes, &error)) {
      status = PreviewStatus::Unavailable;
      return false;
    }
    if (!DecodeTextBytes(bytes, decoded, status)) return false;
    text = decoded;
  }
  const std::vector<std::u16string> lines = DisplayLines(job.Path, *text);

  const int width = static_cast<int>(std::clamp<std::uint32_t>(job.Width, kMinWidth, kMaxWidth));
  const int height =
      static_cast<int>(std::clamp<std::uint32_t>(job.Height, kMinHeight, kMaxHeight));
  std::unique_ptr<documents::TextCanvas> canvas = documents::TextCanvas::Create(width, height);
  if (canvas == nullptr) {
    status = PreviewStatus::TooLarge;
    return false;
  }

  canvas->FillRect(0, 0, width, height, kPageColour);
  canvas->FillRect(0, 0, width, kHeaderBottom, kHeaderColour);

  // Fonts follow the host's DPI, so the page reads at the size the user's
  // other text does; Markdown and tables are prose, other text is code.
  const int fs = BaseFontSize(job.Dpi);
  const PageFonts fonts = MakeFonts(fs, IsMarkdown(job.Path) || IsDelimited(job.Path));
  canvas->SelectFont(fonts.title);
  canvas->DrawLine(title ? *title : FileNamePart(job.Path), kMargin, kTitleTop, width - 2 * kMargin,
                   kTitleBottom - kTitleTop, kTextColour,
                   /*centre_vertically=*/true);
  DrawLines(*canvas, lines, fonts, fs);

  // The page is opaque, whatever the text's antialiasing left in the alpha
  // bytes: an opaque preview is encoded without alpha and drawn by the host
  // without blending.
  std::vector<std::uint8_t> pixels = canvas->ReadPixels();
  for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
  bitmap.Width = static_cast<std::uint32_t>(width);
  bitmap.Height = static_cast<std::uint32_t>(height);
  bitmap.Stride = static_cast<std::uint32_t>(width) * 4;
  bitmap.HasAlpha = false;
  bitmap.Pixels = std::move(pixels);
  status = PreviewStatus::Ready;
  return true;
}

}  // namespace velmora::preview
