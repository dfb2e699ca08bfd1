/*
 * Bounds a text to a limited set of display lines and fits one such line into pixel widths.
 * SplitPreviewLines runs first and caps both line count and line length, so later steps work on
 * bounded input. A caller reads each line's style with StyleOf, strips the marker unit, and passes
 * the rest to WrapLine. The canvas overload only supplies the measuring function, so the wrapping
 * rules live in one place and no state is kept between calls.
 */
#include "preview/text/text_lines.h"

#include <algorithm>

#include "documents/text_drawing.h"

namespace velmora::preview {
namespace {

// These marks are added after the cut, so a shortened line may exceed kMaxLineUnits by the mark's
// two units, and the last line by three more.
constexpr std::u16string_view kLongLineMark = u" \u2026";
constexpr std::u16string_view kMoreLinesMark = u"  \u22EF";
constexpr char16_t kEllipsis = u'\u2026';

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

LineStyle StyleOf(std::u16string_view line) {
  // The range test comes before the cast because only 1 to 4 name a marker; an ordinary first
  // letter must fall back to Body.
  if (line.empty() || line[0] < 1 || line[0] > 4) return LineStyle::Body;
  return static_cast<LineStyle>(line[0]);
}

std::vector<std::u16string> SplitPreviewLines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find(u'\n', start);
    const std::size_t end = lf == text.npos ? text.size() : lf;
    std::u16string_view line = text.substr(start, end - start);
    // The CR goes before the length test, so a line of exactly 4,096 units plus CR LF is not
    // marked as cut.
    if (line.ends_with(u'\r')) line.remove_suffix(1);
    std::u16string kept(line.substr(0, kMaxLineUnits));
    if (line.size() > kMaxLineUnits) kept += kLongLineMark;
    lines.push_back(std::move(kept));
    if (lf == text.npos) break;
    start = lf + 1;
    if (lines.size() == kMaxPreviewLines) {
      // When the 180th line's LF ends the text, start equals the size and no mark is added.
      if (start < text.size()) lines.back() += kMoreLinesMark;
      break;
    }
  }
  return lines;
}

std::vector<std::u16string> WrapLine(std::u16string_view line, int width,
                                     const TextWidthFunction& text_width) {
  std::u16string text(line);
  std::replace(text.begin(), text.end(), u'\t', u' ');
  const auto measure = [&](std::u16string_view run) { return std::max(0, text_width(run)); };

  std::vector<std::u16string> pieces;
  std::size_t pos = 0;
  while (pos < text.size() && pieces.size() < kMaxWrappedPieces) {
    while (pos < text.size() && text[pos] == u' ') ++pos;
    if (pos == text.size()) break;
    const std::u16string_view rest = std::u16string_view(text).substr(pos);

    // Largest prefix that fits, found by bisection; at least one unit so
    // that a glyph wider than the box still makes progress.
    std::size_t low = 1;
    std::size_t high = rest.size();
    while (low < high) {
      // Rounding up guarantees progress: with low 3 and high 4, mid is 4, whereas rounding down
      // would give 3 and loop forever whenever 3 fits.
      const std::size_t mid = low + (high - low + 1) / 2;
      if (measure(rest.substr(0, mid)) <= width) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    std::size_t count = low;
    // Back off to the last space only when the cut falls inside a word; a
    // word that ends exactly at the edge keeps its place on this line.
    if (count < rest.size() && rest[count] != u' ') {
      // For "hello world" with 8 units fitting, the cut falls before "r", the last space is at 5,
      // and the piece becomes "hello".
      const std::size_t space = rest.substr(0, count).rfind(u' ');
      if (space != rest.npos && space > 0) count = space;
    }
    while (count > 1 && rest[count - 1] == u' ') --count;
    // Never split a surrogate pair: each half would draw as a bad glyph.
    if (count > 1 && count < rest.size() && IsHighSurrogate(rest[count - 1]) &&
        IsLowSurrogate(rest[count])) {
      --count;
    }
    std::u16string piece(rest.substr(0, count));
    pos += count;
    while (pos < text.size() && text[pos] == u' ') ++pos;

    if (pieces.size() + 1 == kMaxWrappedPieces && pos < text.size()) {
      // Room is made for the ellipsis by dropping units from the end; if nothing fits beside it,
      // the ellipsis stands alone.
      while (!piece.empty() && measure(piece + kEllipsis) > width) {
        piece.pop_back();
        // The unit just dropped was the low half of a pair, so its high half must go as well.
        if (!piece.empty() && IsHighSurrogate(piece.back())) piece.pop_back();
      }
      piece += kEllipsis;
    }
    pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) pieces.emplace_back();
  return pieces;
}

std::vector<std::u16string> WrapLine(const documents::TextCanvas& canvas, std::u16string_view line,
                                     int width) {
  return WrapLine(line, width,
                  [&canvas](std::u16string_view run) { return canvas.MeasureWidth(run); });
}

}  // namespace velmora::preview
