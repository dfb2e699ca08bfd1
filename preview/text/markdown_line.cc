/*
 * Classifies the untouched line first, then edits a copy, and puts the style marker in front last.
 * The edits rely on the offset of the first non-blank: it stays valid because nothing before it
 * changes until that marker goes in.
 */
#include "preview/text/markdown_line.h"

#include <algorithm>

#include "preview/text/text_lines.h"

namespace velmora::preview {
namespace {

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

bool HasAt(std::u16string_view line, std::size_t at, std::u16string_view what) {
  return at <= line.size() && line.substr(at).starts_with(what);
}

}  // namespace

std::u16string TransformMarkdownLine(std::u16string_view line) {
  const std::size_t b = std::find_if_not(line.begin(), line.end(), IsBlank) - line.begin();
  if (b == line.size()) return {};

  std::size_t hashes = 0;
  while (b + hashes < line.size() && line[b + hashes] == u'#') ++hashes;
  const bool heading = hashes > 0 && b + hashes < line.size() && line[b + hashes] == u' ';
  const bool strong = line.find(u"**") != line.npos || line.find(u"__") != line.npos;
  const bool emphasis = !strong && line.find_first_of(u"*_") != line.npos;
  const bool code = b >= 4 || HasAt(line, b, u"```") || HasAt(line, b, u"~~~");

  std::u16string out(line);
  // For "## Title" this erases three units, so the offset now points at "T" and the symbol checks
  // below see the heading's text.
  if (heading) out.erase(b, hashes + 1);

  // Something must follow the bracket: a bare "- [x]" falls through to the bullet branch and
  // becomes "• [x]".
  if (HasAt(out, b, u"- [") && b + 4 < out.size() && out[b + 4] == u']' && b + 5 < out.size()) {
    const bool checked = out[b + 3] == u'x' || out[b + 3] == u'X';
    out.replace(b, 5, checked ? u"\u2611" : u"\u2610");
  } else if (HasAt(out, b, u"- ") || HasAt(out, b, u"* ") || HasAt(out, b, u"+ ")) {
    out.replace(b, 2, u"\u2022 ");
  } else if (HasAt(out, b, u">")) {
    out.replace(b, 1, u"\u2502");
  }

  // Has to follow the bullet check, or "* item" would already have lost its star.
  std::erase_if(out, [](char16_t unit) { return unit == u'*' || unit == u'_' || unit == u'`'; });

  LineStyle style = LineStyle::Body;
  if (heading) {
    style = LineStyle::Heading;
  } else if (code) {
    style = LineStyle::Code;
  } else if (strong) {
    style = LineStyle::Strong;
  } else if (emphasis) {
    style = LineStyle::Emphasis;
  }
  if (style != LineStyle::Body) out.insert(out.begin(), static_cast<char16_t>(style));
  return out;
}

}  // namespace velmora::preview
