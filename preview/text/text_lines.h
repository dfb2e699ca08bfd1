// Display lines of a text preview: how a text is cut into at most 180 lines,
// the in-band style marker a line may start with, and how one line is wrapped
// into at most three pieces of a given pixel width. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::documents {
class TextCanvas;
}

namespace velmora::preview {

// The first unit of a display line may be one of these markers; it is never
// drawn and selects the font of its whole line. Any other first unit means
// Body. A plain-text line that itself starts with U+0001..U+0004 is therefore
// drawn in that style without that unit.
enum class LineStyle : char16_t {
  Body = 0,
  Heading = 1,
  Strong = 2,
  Emphasis = 3,
  Code = 4,
};

constexpr std::size_t kMaxPreviewLines = 180;
constexpr std::size_t kMaxLineUnits = 4'096;
constexpr std::size_t kMaxWrappedPieces = 3;

// The style a display line's first unit selects (Body for none or an empty
// line).
LineStyle StyleOf(std::u16string_view line);

// Cuts `text` at LF (one CR at a line's end is dropped too) into at most 180
// lines. A line over 4,096 units keeps 4,096 and gets " …". When the 180th
// line ended at an LF and text follows, it gets "  ⋯". A text ending in LF
// yields a last empty line; an empty text yields one empty line.
std::vector<std::u16string> SplitPreviewLines(std::u16string_view text);

// Width in pixels of a run of text in the font of the line; 0 when it cannot
// be measured.
using TextWidthFunction = std::function<int(std::u16string_view)>;

// Wraps `line` (without marker) into one to three pieces no wider than
// `width` pixels as far as words allow: TABs become spaces, spaces around
// pieces are dropped, a piece ends before the last space that fits, a word
// wider than the width is broken inside, and a third piece that leaves text
// behind is shortened to end in "…". A line of only blanks gives one empty
// piece.
std::vector<std::u16string> WrapLine(std::u16string_view line, int width,
                                     const TextWidthFunction& text_width);

// WrapLine measuring with the font currently selected on `canvas`.
std::vector<std::u16string> WrapLine(const documents::TextCanvas& canvas, std::u16string_view line,
                                     int width);

}  // namespace velmora::preview
