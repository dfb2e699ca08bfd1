/*
 * Checks how delimited text turns into display lines, comparing whole output lines so that
 * separators, cut marks and empty cells all count. The parameterized cases feed one short text
 * each to ParseDelimitedRows, and the tests after them cover the record limit, the stored length
 * of a cell and the FormatTableRow step by itself. The last test runs sample CSV files through
 * decoding and parsing and compares the result with lines built from their JSON counterparts. Join
 * builds the multi-cell expectations, so the separator is spelled the same way throughout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/text.h"
#include "preview/text/delimited_table.h"
#include "preview/text/text_decoding.h"

namespace velmora::preview {
namespace {

using Lines = std::vector<std::u16string>;
const std::u16string kSep = u"  \u2502  ";

// The separator goes between cells only: {"a", ""} gives "a" followed by a separator with nothing
// after it, and an empty list gives an empty line.
std::u16string Join(const Lines& cells) {
  std::u16string line;
  for (std::size_t i = 0; i < cells.size(); ++i) line += (i ? kSep : u"") + cells[i];
  return line;
}

// Each record carries its own line end, and a final line end adds no record, so the text holds
// exactly `count` records.
std::u16string Records(int count) {
  std::u16string text;
  for (int i = 0; i < count; ++i) text += u"r,s\n";
  return text;
}

struct TableCase {
  // Becomes part of the gtest name, so it must be unique among the cases and use only letters,
  // digits and underscores.
  const char* name;
  std::u16string text;
  char16_t delimiter;
  Lines lines;
};

class ParseDelimitedRowsTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(ParseDelimitedRowsTest, Parses) {
  EXPECT_EQ(ParseDelimitedRows(GetParam().text, GetParam().delimiter), GetParam().lines);
}

// These two straddle the display limit of 36 units: 50 units shrink to 35 plus an ellipsis, which
// is 36 again, while exactly 36 stay untouched.
const std::u16string kLong50(50, u'L');
const std::u16string kExact36(36, u'E');

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDelimitedRowsTest,
    ::testing::Values(
        TableCase{"EmptyTextHasNoLines", u"", u',', {}},
        TableCase{"ThreeFields", u"a,b,c", u',', {Join({u"a", u"b", u"c"})}},
        TableCase{"QuotedCommaKept", u"\"x, y\",z\n", u',', {Join({u"x, y", u"z"})}},
        TableCase{"DoubledQuoteIsOneQuote", u"\"say \"\"hi\"\"\"", u',', {u"say \"hi\""}},
        TableCase{"EveryLineEndEndsARecord", u"a\r\nb\nc\rd", u',', {u"a", u"b", u"c", u"d"}},
        TableCase{"FinalLineEndAddsNothing", u"a\nb\n", u',', {u"a", u"b"}},
        TableCase{"EmptyLineIsEmptyDisplayLine", u"a\n\nb", u',', {u"a", u"", u"b"}},
        TableCase{"TrailingDelimiterGivesEmptyCell", u"a,", u',', {Join({u"a", u""})}},
        TableCase{
            "LineEndInsideQuotesStays", u"\"two\nlines\",x", u',', {Join({u"two\nlines", u"x"})}},
        TableCase{"QuoteInsideFieldStartsQuoting",
                  u"ab\"c,d\ne\"f,g",
                  u',',
                  {Join({u"abc,d\nef", u"g"})}},
        TableCase{"UnmatchedQuoteSwallowsTheRest", u"a,\"b,c\nd", u',', {Join({u"a", u"b,c\nd"})}},
        TableCase{"TsvKeepsCommas", u"a,b\tc", u'\t', {Join({u"a,b", u"c"})}},
        TableCase{"CsvKeepsTabs", u"a\tb,c", u',', {Join({u"a\tb", u"c"})}},
        TableCase{"LongCellShortened",
                  kLong50 + u",x",
                  u',',
                  {Join({std::u16string(35, u'L') + u"\u2026", u"x"})}},
        TableCase{"Cell36ShownWhole", kExact36, u',', {kExact36}},
        TableCase{
            "TwelveCellsNoMark",
            u"1,2,3,4,5,6,7,8,9,10,11,12",
            u',',
            {Join({u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"10", u"11", u"12"})}},
        TableCase{
            "FifteenCellsShowTwelveAndMark",
            u"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15",
            u',',
            {Join({u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"10", u"11", u"12"}) +
             u"  \u2502  \u22EF"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseDelimitedRows, ShowsThirtyRecordsThenTheCutMark) {
  // One below the limit, the limit itself and well past it.
  for (int count : {29, 30, 40}) {
    SCOPED_TRACE(count);
    const Lines lines = ParseDelimitedRows(Records(count), u',');
    const std::size_t shown = std::min(count, 30);
    // 29 records give 29 lines; 30 and 40 both give 31, since the mark already follows the
    // thirtieth record when the text ends there. This must be an ASSERT because the checks below
    // index into `lines`.
    ASSERT_EQ(lines.size(), shown + (count >= 30 ? 1 : 0));
    EXPECT_EQ(lines[0], Join({u"r", u"s"}));
    EXPECT_EQ(lines[shown - 1], Join({u"r", u"s"}));
    if (count >= 30) {
      EXPECT_EQ(lines.back(), u"\u22EF");
    }
  }
}

TEST(ParseDelimitedRows, KeepsAtMost4096UnitsOfACell) {
  const std::u16string huge(10'000, u'h');
  // The cell stops growing at 4,096 units; the delimiter after it still
  // ends it.
  const Lines lines = ParseDelimitedRows(huge + u",tail", u',');
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Join({std::u16string(35, u'h') + u"\u2026", u"tail"}));
}

TEST(FormatTableRow, CompletesAndClearsTheRecord) {
  // Two cells are already stored and counted; the third is still pending in `cell`.
  TableRecord record{{u"a", u"b"}, 2};
  std::u16string cell = u"c";
  Lines lines{u"earlier"};
  // The pending cell joins as the last one, the line is appended after what `lines` already holds,
  // and both inputs come back empty, ready for the next record.
  FormatTableRow(record, cell, lines);
  EXPECT_EQ(lines, (Lines{u"earlier", Join({u"a", u"b", u"c"})}));
  EXPECT_TRUE(record.cells.empty());
  EXPECT_EQ(record.cell_count, 0u);
  EXPECT_TRUE(cell.empty());
}

// The display line a CSV parser's record should give under our rules.
std::u16string ExpectedLine(const nlohmann::ordered_json& values, bool keys) {
  Lines cells;
  // ordered_json keeps the members in file order, which is the column order; plain json would sort
  // them by key.
  for (auto it = values.begin(); it != values.end(); ++it) {
    std::u16string cell = platform::FromUtf8(keys ? it.key() : it.value().get<std::string>());
    // Counted in UTF-16 units after conversion, not in UTF-8 bytes: 37 units become 35 plus the
    // ellipsis.
    if (cell.size() > 36) cell = cell.substr(0, 35) + u"\u2026";
    cells.push_back(cell);
  }
  return Join(cells);
}

TEST(ParseDelimitedRows, AgreesWithCsvSpectrum) {
  const std::filesystem::path root = std::filesystem::path(VELMORA_TESTDATA) / "csv-spectrum";
  if (!std::filesystem::exists(root / "csvs")) GTEST_SKIP() << "no csv-spectrum test data";
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root / "csvs")) {
    const std::string stem = entry.path().stem().string();
    // A quote inside an unquoted field starts quoting here, where the usual
    // readers keep it as a character.
    if (stem == "location_coordinates") continue;
    SCOPED_TRACE(stem);
    // Binary mode keeps the line ends as they are in the file, since they are part of what is
    // parsed.
    std::ifstream csv(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(csv), {}};
    std::ifstream json_file(root / "json" / (stem + ".json"));
    ASSERT_TRUE(json_file) << "no expected parse";
    const auto expected_rows = nlohmann::ordered_json::parse(json_file);
    ASSERT_TRUE(expected_rows.is_array());

    std::u16string text;
    PreviewStatus status = PreviewStatus::Failed;
    ASSERT_TRUE(DecodeTextBytesWithCodePage(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        "WINDOWS-1252", text, status));
    // The JSON holds the header only as the keys of its objects, so the first object supplies the
    // header line and then also its own data line: two objects make three expected lines.
    Lines expected{ExpectedLine(expected_rows.at(0), /*keys=*/true)};
    for (const auto& row : expected_rows) expected.push_back(ExpectedLine(row, false));
    EXPECT_EQ(ParseDelimitedRows(text, u','), expected);
    ++compared;
  }
  // Without a minimum, a folder with few or no files would pass with next to nothing compared.
  EXPECT_GE(compared, 10);
}

}  // namespace
}  // namespace velmora::preview
