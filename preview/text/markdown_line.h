// Markdown as lightly styled display lines: one source line in, one display
// line out, with no state between lines and one style per whole line.
// Headings, emphasis and code select a LineStyle marker (text_lines.h); task
// boxes, bullets and quote marks become symbols; "*", "_" and backquotes are
// removed. Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velmora::preview {

// `line` is one line without its line end. A line of only blanks (space,
// TAB) gives the empty string. Otherwise the line is classified as it came
// in (Heading: "#"s then a space at the first non-blank; Strong: holds "**"
// or "__"; Emphasis: otherwise holds "*" or "_"; Code: indented by four or
// more blanks, or a "```" / "~~~" fence), the heading's "#"s and their space
// are removed, a task box ("- [x] ", "- [ ] "), bullet ("- ", "* ", "+ ")
// or quote (">") at the first non-blank becomes "☑"/"☐", "• " or "│", every
// "*", "_" and "`" is removed, and the marker of the first of Heading, Code,
// Strong, Emphasis that holds is put in front. Leading blanks are kept.
std::u16string TransformMarkdownLine(std::u16string_view line);

}  // namespace velmora::preview
