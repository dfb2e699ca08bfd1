// The project's own DOCX reader: the plain text of a word-processing
// document's main part, paragraph by paragraph in reading order (table cells
// and text boxes included, each of their paragraphs on its own). The main
// part is the one the package's relationships name (word/document.xml when
// they name none). Nothing but the archive is read: no external picture or
// link is ever resolved.
//
// A DOCX is untrusted input, so every step is bounded: the archive's entry
// is decompressed in small pieces and read no further than a cap (the text
// before it still counts), and the XML parser refuses document type
// declarations (and with them every entity), so neither a zip bomb nor an
// entity bomb costs more than the cap.
//
// For a preview the whole document is rarely wanted: ExtractFilterText
// collects the text only up to a number of paragraphs and of characters,
// after which the rest of the document is not even parsed.
//
// Reentrant; no state is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::documents {

enum class DocxReadResult {
  // The whole main part was read, or the paragraph callback asked to stop.
  Complete,
  // The file could not be opened (missing, no access, not a plain file).
  CannotOpen,
  // The main part unpacks to more bytes than the cap: reading stopped
  // there, and every paragraph with text up to that point was delivered
  // (those still open at the cut with the text they had).
  Cut,
  // Not a zip archive, no main document part, damaged compression, XML that
  // does not parse, or a document type declaration.
  Malformed,
};

// Decompressed bytes of the main part a reader accepts; a real document's
// text part is rarely a tenth of it.
constexpr std::uint64_t kMaxDocxPartBytes = 32ull << 20;

// Called once per paragraph that holds visible text, with that text (tabs
// as "\t", line breaks inside the paragraph as "\n"). Returning false stops
// the reading early; the result is still Complete.
using DocxParagraphSink = std::function<bool(std::u16string_view paragraph)>;

DocxReadResult ReadDocxText(const std::u16string& path, const DocxParagraphSink& sink,
                            std::uint64_t max_part_bytes = kMaxDocxPartBytes);
// The same over an archive held in memory (the fuzz target's entry).
DocxReadResult ReadDocxTextFromMemory(std::span<const std::uint8_t> bytes,
                                      const DocxParagraphSink& sink,
                                      std::uint64_t max_part_bytes = kMaxDocxPartBytes);

// How much of a document ExtractFilterText collects: a few screens of text
// and far more than a first page shows.
constexpr std::size_t kMaxDocumentTextUnits = 131'072;
constexpr std::size_t kMaxDocumentChunks = 512;

// Fills `text` with every paragraph followed by one LF, at most
// kMaxDocumentChunks paragraphs and kMaxDocumentTextUnits UTF-16 units
// (the text is cut there, even inside a paragraph). A document cut at the
// reader's cap keeps the text read before the cut. True when some text was
// found; false, with `text` empty, for a file that cannot be opened, is not
// a readable DOCX, or holds no text.
bool ExtractFilterText(const std::u16string& path, std::u16string& text);

}  // namespace velmora::documents
