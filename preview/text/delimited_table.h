// CSV and TSV files as compact display lines: one line per record, cells
// joined by "  │  ", long cells shortened, at most 30 records and 12 cells
// per record shown. Double-quoted fields may hold the delimiter, line ends
// and doubled quotes. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::preview {

constexpr std::size_t kMaxTableRecords = 30;
constexpr std::size_t kMaxTableCells = 12;
constexpr std::size_t kMaxCellUnits = 4'096;
constexpr std::size_t kShownCellUnits = 36;

// The record being read: the cells kept (at most 12) and how many cells it
// had in all, so that cut columns can be marked.
struct TableRecord {
  std::vector<std::u16string> cells;
  std::size_t cell_count = 0;
};

// Reads `text` record by record with `delimiter` (TAB for .tsv, else ',').
// CRLF, LF and a lone CR end a record outside quotes; an empty line is an
// empty display line. Returns at most 30 display lines, followed by "⋯" when
// 30 were produced.
std::vector<std::u16string> ParseDelimitedRows(std::u16string_view text, char16_t delimiter);

// Completes a record: adds `cell` to it (kept when fewer than 12 are kept),
// appends its display line to `lines` (a cell over 36 units shows 35 and
// "…"; "  │  ⋯" after the line when the record had more than 12 cells), and
// clears `record` and `cell`.
void FormatTableRow(TableRecord& record, std::u16string& cell, std::vector<std::u16string>& lines);

}  // namespace velmora::preview
