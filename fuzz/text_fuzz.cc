// Fuzzes the parsers a text preview runs on a file's first bytes: decoding
// (marks, UTF-16, binary test, strict UTF-8, code-page fallback), then line
// splitting, Markdown lines and table rows, whose limits must hold for any
// input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "preview/text/delimited_table.h"
#include "preview/text/markdown_line.h"
#include "preview/text/text_decoding.h"
#include "preview/text/text_lines.h"

namespace {

// Unlike assert, also checked in release builds.
void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::preview;
  std::u16string text;
  PreviewStatus status = PreviewStatus::Failed;
  if (!DecodeTextBytesWithCodePage(std::span(data, size), "GB18030", text, status)) return 0;

  const auto lines = SplitPreviewLines(text);
  Check(!lines.empty() && lines.size() <= kMaxPreviewLines);
  for (const std::u16string& line : lines) {
    Check(line.size() <= kMaxLineUnits + 3);
    const std::u16string display = TransformMarkdownLine(line);
    Check(display.size() <= line.size() + 1);
    const auto pieces = WrapLine(
        display, 200, [](std::u16string_view run) { return static_cast<int>(run.size()) * 7; });
    Check(!pieces.empty() && pieces.size() <= kMaxWrappedPieces);
  }
  for (char16_t delimiter : {u',', u'\t'}) {
    const auto rows = ParseDelimitedRows(text, delimiter);
    Check(rows.size() <= kMaxTableRecords + 1);
  }
  return 0;
}
