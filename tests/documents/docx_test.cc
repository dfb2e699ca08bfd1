// DOCX text: the project's own reader (paragraphs in reading order, tables
// and text boxes included, bounded against zip and entity bombs) and the
// text a preview collects from it within its limits, on documents made here
// with libzip and on the shared real-world samples.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "documents/docx_text.h"
#include "preview/job/preview_file.h"
#include "preview/render/document_text.h"
#include "tests/documents/docx_fixtures.h"
#include "tests/preview/preview_test_support.h"

namespace velmora::preview {
namespace {

using testing_docx::Body;
using testing_docx::kWordNs;
using testing_docx::Paragraph;

// The figure is the process's high-water mark, which Linux gives in KiB and which does not fall
// when memory is freed. A difference between two calls therefore shows only how far the peak rose
// in between, not what is in use.
long PeakMemoryKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Each test writes its document into the temporary folder and reads it back through the same entry
// points the product uses. Writing a name again replaces the earlier archive, because
// WriteDocxFile opens it with ZIP_TRUNCATE; the tables of cases below rely on this to reuse one
// file name.
class DocxTest : public testing::TempFolderTest {
 protected:
  // A DOCX named `name` in the test's folder (testing_docx::WriteDocxFile).
  std::filesystem::path WriteDocx(const std::string& name, const std::string& document,
                                  const std::string& part = "word/document.xml",
                                  const std::string& relationships = "", bool stored = false) {
    const std::filesystem::path path = root() / name;
    testing_docx::WriteDocxFile(path, document, part, relationships, stored);
    return path;
  }

  // One relationship of the officeDocument type, the type by which a package names its main part.
  // The target goes into the attribute without escaping, so it must not hold quotes, ampersands or
  // angle brackets.
  static std::string Relationships(const std::string& target) {
    return "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/"
           "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://"
           "schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
           "Target=\"" +
           target + "\"/></Relationships>";
  }

  // Binary mode and stream iterators keep every byte, blanks and line ends included, so an archive
  // can be changed and written back without other differences.
  static std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The text comes back whether or not the call succeeded. A test that cares about the difference
  // between no text and a failed extraction passes `found`, which takes the call's own result.
  static std::u16string Extract(const std::filesystem::path& path, bool* found = nullptr) {
    std::u16string text;
    const bool ok = documents::ExtractFilterText(U16(path), text);
    if (found != nullptr) *found = ok;
    return text;
  }
};

// Each case pairs a body with the exact text expected from it, so a lost or doubled line end fails
// as surely as a lost word.
TEST_F(DocxTest, ParagraphsComeOutOneLineEachInReadingOrder) {
  const std::string table = "<w:tbl><w:tr><w:tc>" + Paragraph("Top left") + "</w:tc><w:tc>" +
                            Paragraph("Top right") + "</w:tc></w:tr></w:tbl>";
  struct Case {
    const char* name;
    std::string document;
    std::u16string text;
  };
  // The `w:tab` under `w:pPr` only defines a tab stop and must give no character, while the one
  // inside a run gives a tab. A paragraph holding one blank is dropped like an empty one. The text
  // box sits inside a paragraph that is still open, so its line comes out before "around", and
  // only the Choice branch is read, or the box would appear twice.
  const Case cases[] = {
      {"paragraphs and a table", Body(Paragraph("First") + table + Paragraph("Last")),
       u"First\nTop left\nTop right\nLast\n"},
      {"runs, tabs and breaks",
       Body("<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
            "<w:r><w:t>Sec</w:t></w:r><w:r><w:tab/><w:t xml:space=\"preserve\">ond </w:t>"
            "<w:br/><w:t>line</w:t></w:r></w:p>"),
       u"Sec\tond \nline\n"},
      {"empty paragraphs left out", Body("<w:p/>" + Paragraph(" ") + Paragraph("only")), u"only\n"},
      {"alternative content read once",
       Body("<w:p><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\">"
            "<w:txbxContent>" +
            Paragraph("in the box") +
            "</w:txbxContent></mc:Choice>"
            "<mc:Fallback><w:txbxContent>" +
            Paragraph("in the box") +
            "</w:txbxContent></mc:Fallback></mc:AlternateContent><w:t>around</w:t></w:r></w:p>"),
       u"in the box\naround\n"},
      {"deleted text and field codes left out",
       Body("<w:p><w:r><w:delText>gone</w:delText></w:r><w:r><w:instrText>PAGE</w:instrText>"
            "</w:r><w:r><w:t>kept</w:t></w:r></w:p>"),
       u"kept\n"},
      {"strict namespace",
       Body(Paragraph("Strict"), "http://purl.oclc.org/ooxml/wordprocessingml/main"), u"Strict\n"},
      {"entities and other scripts", Body(Paragraph("a &amp; b &lt;c&gt; 中文")),
       u"a & b <c> 中文\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts false, so the check below passes only if the extraction reported success itself.
    bool found = false;
    EXPECT_EQ(Extract(WriteDocx("case.docx", c.document), &found), c.text);
    EXPECT_TRUE(found);
  }
}

// The body stays the same throughout; only the part's name and the relationships change. Getting
// "named" back thus means the right part was found.
TEST_F(DocxTest, MainPartIsTheOneThePackageNames) {
  const std::string body = Body(Paragraph("named"));
  struct Case {
    const char* name;
    std::string part, relationships;
    std::u16string text;
  };
  // A leading slash in the target counts from the package root, so both spellings lead to the same
  // entry. In the last two cases the relationships lead nowhere or cannot be parsed, and the
  // reader falls back to word/document.xml.
  const Case cases[] = {
      {"other name", "word/main.xml", Relationships("word/main.xml"), u"named\n"},
      {"absolute name", "word/main.xml", Relationships("/word/main.xml"), u"named\n"},
      {"usual part when the named one is missing", "word/document.xml",
       Relationships("word/gone.xml"), u"named\n"},
      {"relationships that do not parse", "word/document.xml", "<Relationships", u"named\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Extract(WriteDocx("named.docx", body, c.part, c.relationships)), c.text);
  }
}

// Covers a document without words as well as files that cannot be read as one: all must give empty
// text and report failure, so a caller needs only the one check.
TEST_F(DocxTest, NothingReadableIsNoText) {
  const std::string picture =
      "<w:p><w:r><w:drawing><wp:inline xmlns:wp=\"urn:x\"/></w:drawing></w:r></w:p>";
  // "other-part.docx" has no relationships and no word/document.xml, so nothing leads to its text.
  // The first 200 bytes of "bad-xml.docx" end inside the opening document tag, before any
  // paragraph. The last entry is the test's folder itself, a path that exists but is no file.
  const std::filesystem::path files[] = {
      WriteDocx("picture.docx", Body(picture)),
      WriteDocx("other-part.docx", Body(Paragraph("x")), "word/other.xml"),
      WriteDocx("bad-xml.docx", Body(Paragraph("x")).substr(0, 200) + "<<"),
      Write("not-a-zip.docx", "PK\x03\x04 not really"),
      Write("empty.docx", ""),
      root() / "missing.docx",
      root(),
  };
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    // Starts true, the opposite of what is expected, so a result that was not written would show.
    bool found = true;
    EXPECT_EQ(Extract(path, &found), u"");
    EXPECT_FALSE(found);
  }
}

TEST_F(DocxTest, DamageAfterSomeParagraphsDiscardsTheirText) {
  // Stored, so that a byte of the XML can be changed in place: the archive
  // still opens and the first paragraphs still parse, but the checksum at
  // the end of the part no longer matches.
  std::string body;
  for (int i = 0; i < 50; ++i) body += Paragraph("paragraph " + std::to_string(i));
  const std::filesystem::path path =
      WriteDocx("damaged.docx", Body(body), "word/document.xml", "", /*stored=*/true);
  std::string bytes = ReadAll(path);
  const std::size_t at = bytes.find("paragraph 40");
  ASSERT_NE(at, std::string::npos);
  // Swapping one letter for another keeps the length and leaves the XML well formed, so only the
  // checksum can give the damage away.
  bytes[at] = 'P';
  Write("damaged.docx", bytes);

  std::size_t paragraphs = 0;
  // Called directly rather than through Extract, to see the paragraphs as they are handed over,
  // before the verdict on the whole part is known.
  EXPECT_EQ(documents::ReadDocxText(U16(path),
                                    [&](std::u16string_view) {
                                      ++paragraphs;
                                      return true;
                                    }),
            documents::DocxReadResult::Malformed);
  // Proves that text had already been delivered when the damage was found. The empty result below
  // is then a deliberate discard by ExtractFilterText, not a document that gave nothing.
  EXPECT_GT(paragraphs, 0u);
  bool found = true;
  EXPECT_EQ(Extract(path, &found), u"");
  EXPECT_FALSE(found);
}

// Two separate limits: one paragraph far too long is cut by its number of units, and many short
// ones by their number of lines.
TEST_F(DocxTest, TextIsCutAtTheUnitAndChunkLimits) {
  const std::string long_paragraph = Body(Paragraph(std::string(200'000, 'x')));
  EXPECT_EQ(Extract(WriteDocx("long.docx", long_paragraph)).size(),
            documents::kMaxDocumentTextUnits);

  std::string many;
  for (int i = 0; i < 600; ++i) many += Paragraph("p" + std::to_string(i));
  const std::u16string text = Extract(WriteDocx("many.docx", Body(many)));
  // Numbering starts at 0, so the 512 lines kept are p0 to p511. Together they hold only 2,450
  // units, which makes the line count the limit being tested here.
  EXPECT_EQ(std::count(text.begin(), text.end(), u'\n'), 512);
  EXPECT_TRUE(text.ends_with(u"p511\n"));
}

TEST_F(DocxTest, TextReadBeforeTheCapOnUnpackedBytesIsKept) {
  // A real document's shape: a few paragraphs of text, then a main part
  // that runs past the reader's cap (700,000 empty paragraphs, 33 MiB
  // unpacked and about 100 KB on disk).
  std::string body;
  for (int i = 1; i <= 5; ++i) body += Paragraph("paragraph " + std::to_string(i));
  // These are 50 bytes each, so 700,000 of them make 35,000,000 bytes, a little over 33 MiB.
  const std::string empty = "<w:p><w:pPr><w:spacing w:after=\"0\"/></w:pPr></w:p>";
  body.reserve(body.size() + 700'000 * empty.size());
  for (int i = 0; i < 700'000; ++i) body += empty;
  std::string document = Body(body);
  body = std::string();
  // Without this the test could pass on a document that fits under the cap and so proves nothing
  // about cutting.
  ASSERT_GT(document.size(), documents::kMaxDocxPartBytes);
  const auto empty_tail = WriteDocx("empty-tail.docx", document);
  document = std::string();

  // One paragraph that is still open when the cap is reached keeps the
  // text it had by then.
  std::string endless = Body("<w:p><w:r><w:t>" + std::string(33u << 20, 'x'));
  const auto open_paragraph = WriteDocx("open-paragraph.docx", endless);
  endless = std::string();

  std::size_t paragraphs = 0;
  // Reaching the cap is reported as Cut, not Malformed, and that difference decides whether the
  // text read so far is kept or thrown away. The count stops at 5 because empty paragraphs are not
  // handed to the callback.
  EXPECT_EQ(documents::ReadDocxText(U16(empty_tail),
                                    [&](std::u16string_view) {
                                      ++paragraphs;
                                      return true;
                                    }),
            documents::DocxReadResult::Cut);
  EXPECT_EQ(paragraphs, 5u);
  bool found = false;
  EXPECT_EQ(Extract(empty_tail, &found),
            u"paragraph 1\nparagraph 2\nparagraph 3\nparagraph 4\nparagraph 5\n");
  EXPECT_TRUE(found);
  const std::u16string open_text = Extract(open_paragraph, &found);
  EXPECT_TRUE(found);
  // The text fills the limit exactly and holds nothing but "x", so no line end is added where a
  // paragraph is cut.
  EXPECT_EQ(open_text.size(), documents::kMaxDocumentTextUnits);
  EXPECT_EQ(open_text.find_first_not_of(u'x'), std::u16string::npos);

  PreviewJob job;
  job.Width = job.Height = 512;
  job.Path = U16(empty_tail);
  PreviewBitmap bitmap;
  // Starts as Failed, so Ready must come from the renderer: a document cut at the cap still gives
  // a normal preview.
  PreviewStatus status = PreviewStatus::Failed;
  EXPECT_TRUE(RenderDocumentText(job, bitmap, status));
  EXPECT_EQ(status, PreviewStatus::Ready);
}

// Two small files that unpack to something huge, one through compression and one through nested
// entities. Both are built before the clock starts, so only the extraction is timed.
TEST_F(DocxTest, BombsEndQuicklyWithBoundedMemory) {
  // 48 MiB of blanks inside the body: beyond the reader's cap on what one
  // part may decompress to, yet a few KiB on disk. The paragraph before
  // them is all it shows.
  std::string blanks = Body(Paragraph("start") + std::string(48u << 20, ' '));
  const auto zip_bomb = WriteDocx("zip-bomb.docx", blanks);
  blanks = std::string();
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE w:document [\n<!ENTITY a \"lol\">\n";
  // Each entity holds ten references to the one before it: "b" stands for 10 copies of "lol", "c"
  // for 100, and "k" for 10 to the power of 10, about 30 GB if it were expanded in full.
  for (char e = 'b'; e <= 'k'; ++e) {
    std::string refs;
    for (int i = 0; i < 10; ++i) refs += std::string("&") + static_cast<char>(e - 1) + ";";
    laughs += std::string("<!ENTITY ") + e + " \"" + refs + "\">\n";
  }
  laughs += "]>\n<w:document xmlns:w=\"" + std::string(kWordNs) +
            "\"><w:body><w:p><w:r><w:t>&k;</w:t></w:r></w:p></w:body></w:document>";
  const auto entity_bomb = WriteDocx("entity-bomb.docx", laughs);

  const std::pair<std::filesystem::path, std::u16string> cases[] = {{zip_bomb, u"start\n"},
                                                                    {entity_bomb, u""}};
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path.filename().string());
    const long memory_before = PeakMemoryKiB();
    const auto start = std::chrono::steady_clock::now();
    // Starts as the opposite of what the case expects, so the check below cannot pass on a value
    // left alone.
    bool found = text.empty();
    EXPECT_EQ(Extract(path, &found), text);
    EXPECT_EQ(found, !text.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The peak is in KiB, so the bound is 64 MiB of growth.
    EXPECT_LT(PeakMemoryKiB() - memory_before, 64 * 1024);
  }
}

TEST_F(DocxTest, SharedSamples) {
  const std::filesystem::path folder = std::filesystem::path(VELMORA_TESTDATA) / "docx";
  // Skips rather than fails where the samples are not installed.
  if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no " << folder;
  struct Case {
    const char* name;
    std::u16string starts_with;  // empty: no text
  };
  const Case cases[] = {
      {"pydocx-blk-paras-and-tables.docx",
       u"Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n"},
      {"mammoth-tables.docx", u"Above\nTop left\nTop right\nBottom left\nBottom right\nBelow\n"},
      {"mammoth-strict-format.docx", u"Test\n"},
      {"mammoth-tiny-picture.docx", u""},
      {"mammoth-external-picture.docx", u""},
      {"msoffcrypto-example_password.docx", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool found = false;
    const std::u16string text = Extract(folder / c.name, &found);
    // An empty prefix matches any text, so for the samples without text it is this check that
    // counts.
    EXPECT_EQ(found, !c.starts_with.empty());
    EXPECT_TRUE(text.starts_with(c.starts_with)) << platform::ToUtf8(text);
  }
}

}  // namespace
}  // namespace velmora::preview
