/*
 * Scans delimited text once, unit by unit, filling a cell and a record until an unquoted line end
 * or the end of the text turns them into a display line. The scan and the formatter share both by
 * reference. The formatter adds the pending last cell itself, so the scan must not complete that
 * cell before the call.
 */
#include "preview/text/delimited_table.h"

namespace velmora::preview {
namespace {

constexpr std::u16string_view kCellSeparator = u"  \u2502  ";
constexpr std::u16string_view kCutColumnsMark = u"  \u2502  \u22EF";
constexpr std::u16string_view kCutRecordsMark = u"\u22EF";

// Cells past the limit are dropped but still counted, which is how the formatter knows that
// columns were cut.
void CompleteCell(TableRecord& record, std::u16string& cell) {
  if (record.cells.size() < kMaxTableCells) record.cells.push_back(std::move(cell));
  ++record.cell_count;
  cell.clear();
}

}  // namespace

void FormatTableRow(TableRecord& record, std::u16string& cell, std::vector<std::u16string>& lines) {
  CompleteCell(record, cell);
  std::u16string line;
  for (std::size_t i = 0; i < record.cells.size(); ++i) {
    if (i > 0) line += kCellSeparator;
    const std::u16string& shown = record.cells[i];
    if (shown.size() > kShownCellUnits) {
      line.append(shown, 0, kShownCellUnits - 1);
      line += u'\u2026';
    } else {
      line += shown;
    }
  }
  if (record.cell_count > kMaxTableCells) line += kCutColumnsMark;
  lines.push_back(std::move(line));
  record = TableRecord{};
  cell.clear();
}

std::vector<std::u16string> ParseDelimitedRows(std::u16string_view text, char16_t delimiter) {
  std::vector<std::u16string> lines;
  TableRecord record;
  std::u16string cell;
  bool quoting = false;
  for (std::size_t i = 0; i < text.size() && lines.size() < kMaxTableRecords; ++i) {
    const char16_t unit = text[i];
    if (unit == u'"') {
      if (quoting && i + 1 < text.size() && text[i + 1] == u'"') {
        if (cell.size() < kMaxCellUnits) cell += u'"';
        ++i;
      } else {
        // A quote toggles the state anywhere in a cell: ab"c,d"e is the single cell abc,de.
        quoting = !quoting;
      }
    } else if (unit == delimiter && !quoting) {
      CompleteCell(record, cell);
    } else if ((unit == u'\r' || unit == u'\n') && !quoting) {
      if (unit == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      FormatTableRow(record, cell, lines);
    } else if (cell.size() < kMaxCellUnits) {
      // An overlong cell loses its tail, but the scan goes on, so later quotes and delimiters
      // still count.
      cell += unit;
    }
  }
  // Text that ends in a line end leaves nothing pending and adds no extra line, while "a," has one
  // counted cell and still yields its empty second one.
  if ((!cell.empty() || record.cell_count > 0) && lines.size() < kMaxTableRecords) {
    FormatTableRow(record, cell, lines);
  }
  if (lines.size() == kMaxTableRecords) lines.emplace_back(kCutRecordsMark);
  return lines;
}

}  // namespace velmora::preview
