#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <string>
#include <vector>

#include "documents/docx_text.h"
#include "platform/files.h"
#include "platform/text.h"

namespace velmora::documents {
namespace {

// Where word processors put the main part; the package's relationships
// may name another.
constexpr char kMainPart[] = "word/document.xml";
constexpr char kPackageRelationships[] = "_rels/.rels";
constexpr std::uint64_t kMaxRelationshipBytes = 1 << 20;
constexpr std::string_view kOfficeDocumentType = "/officeDocument";
constexpr char kNamespaceSeparator = ' ';
constexpr std::string_view kWordTransitional =
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kWordStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr std::string_view kMarkupCompatibility =
    "http://schemas.openxmlformats.org/markup-compatibility/2006";
// Pieces handed from the decompressor to the parser.
constexpr std::size_t kReadPiece = 64 * 1024;
// A paragraph keeps at most this many bytes of text; the preview uses far
// less, and the cap keeps one endless paragraph from holding the whole part.
constexpr std::size_t kMaxParagraphBytes = 512 * 1024;

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

struct ParserFree {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using Parser = std::unique_ptr<XML_ParserStruct, ParserFree>;

// Element names arrive as "<namespace> <local name>".
struct Name {
  std::string_view space;
  std::string_view local;
};

Name SplitName(const XML_Char* name) {
  const std::string_view full(name);
  const std::size_t cut = full.rfind(kNamespaceSeparator);
  if (cut == std::string_view::npos) return {{}, full};
  return {full.substr(0, cut), full.substr(cut + 1)};
}

bool IsWord(const Name& name) {
  return name.space == kWordTransitional || name.space == kWordStrict;
}

bool HasVisibleText(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") != std::string::npos;
}

// What the parser callbacks share.
struct Walk {
  XML_Parser parser = nullptr;
  const DocxParagraphSink* sink = nullptr;
  // Open paragraphs, innermost last: a text box inside a paragraph holds
  // paragraphs of its own.
  std::vector<std::string> paragraphs;
  // Depth inside property blocks and alternative content, whose text is not
  // part of what the reader sees.
  int skip_depth = 0;
  int text_depth = 0;
  bool stopped_by_sink = false;
  bool refused = false;
};

void Append(Walk& walk, std::string_view bytes) {
  if (walk.paragraphs.empty()) return;
  std::string& text = walk.paragraphs.back();
  if (text.size() >= kMaxParagraphBytes) return;
  std::size_t take = std::min(bytes.size(), kMaxParagraphBytes - text.size());
  // Cut only between UTF-8 sequences.
  if (take < bytes.size()) {
    while (take > 0 && (static_cast<unsigned char>(bytes[take]) & 0xC0) == 0x80) --take;
  }
  text.append(bytes.substr(0, take));
}

bool SkipsContent(const Name& name) {
  if (name.space == kMarkupCompatibility) return name.local == "Fallback";
  if (!IsWord(name)) return false;
  return name.local == "pPr" || name.local == "rPr" || name.local == "instrText" ||
         name.local == "delText";
}

void XMLCALL OnStart(void* data, const XML_Char* raw, const XML_Char**) {
  Walk& walk = *static_cast<Walk*>(data);
  const Name name = SplitName(raw);
  if (walk.skip_depth > 0 || SkipsContent(name)) {
    ++walk.skip_depth;
    return;
  }
  if (!IsWord(name)) return;
  if (name.local == "p") {
    walk.paragraphs.emplace_back();
  } else if (name.local == "t") {
    ++walk.text_depth;
  } else if (name.local == "tab") {
    Append(walk, "\t");
  } else if (name.local == "br" || name.local == "cr") {
    Append(walk, "\n");
  } else if (name.local == "noBreakHyphen") {
    Append(walk, "-");
  }
}

void XMLCALL OnEnd(void* data, const XML_Char* raw) {
  Walk& walk = *static_cast<Walk*>(data);
  if (walk.skip_depth > 0) {
    --walk.skip_depth;
    return;
  }
  const Name name = SplitName(raw);
  if (!IsWord(name)) return;
  if (name.local == "t") {
    if (walk.text_depth > 0) --walk.text_depth;
  } else if (name.local == "p" && !walk.paragraphs.empty()) {
    const std::string text = std::move(walk.paragraphs.back());
    walk.paragraphs.pop_back();
    if (HasVisibleText(text) && !(*walk.sink)(platform::FromUtf8(text))) {
      walk.stopped_by_sink = true;
      XML_StopParser(walk.parser, XML_FALSE);
    }
  }
}

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  Walk& walk = *static_cast<Walk*>(data);
  if (walk.skip_depth > 0 || walk.text_depth == 0 || length <= 0) return;
  Append(walk, std::string_view(text, static_cast<std::size_t>(length)));
}

// A document part has no business declaring a document type; refusing it
// refuses every entity with it, however the entities nest.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  Walk& walk = *static_cast<Walk*>(data);
  walk.refused = true;
  XML_StopParser(walk.parser, XML_FALSE);
}

void XMLCALL OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
  Walk& walk = *static_cast<Walk*>(data);
  walk.refused = true;
  XML_StopParser(walk.parser, XML_FALSE);
}

// At a cut, the paragraphs still open end there, innermost first, as their
// closing tags would have ended them.
DocxReadResult DeliverOpenParagraphs(Walk& walk) {
  while (!walk.paragraphs.empty()) {
    const std::string text = std::move(walk.paragraphs.back());
    walk.paragraphs.pop_back();
    if (HasVisibleText(text) && !(*walk.sink)(platform::FromUtf8(text)))
      return DocxReadResult::Complete;
  }
  return DocxReadResult::Cut;
}

// The whole of a small entry; false when it is missing, damaged or larger
// than `max_bytes`.
bool ReadSmallEntry(zip_t* archive, const char* name, std::uint64_t max_bytes, std::string& out) {
  Entry entry(zip_fopen(archive, name, 0));
  if (!entry) return false;
  out.clear();
  char piece[16 * 1024];
  for (;;) {
    const zip_int64_t got = zip_fread(entry.get(), piece, sizeof piece);
    if (got < 0) return false;
    if (got == 0) return true;
    out.append(piece, static_cast<std::size_t>(got));
    if (out.size() > max_bytes) return false;
  }
}

struct RelationshipWalk {
  XML_Parser parser = nullptr;
  std::string target;
};

void XMLCALL OnRelationship(void* data, const XML_Char* raw, const XML_Char** attributes) {
  auto& walk = *static_cast<RelationshipWalk*>(data);
  if (SplitName(raw).local != "Relationship") return;
  std::string_view type, target, mode;
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
    const std::string_view name(a[0]);
    if (name == "Type") type = a[1];
    if (name == "Target") target = a[1];
    if (name == "TargetMode") mode = a[1];
  }
  if (type.ends_with(kOfficeDocumentType) && mode != "External" && !target.empty()) {
    walk.target = std::string(target);
    XML_StopParser(walk.parser, XML_FALSE);
  }
}

// The main part the package's relationships name (a name inside the
// archive; nothing outside it is ever looked at), else the usual one.
std::string MainPartName(zip_t* archive) {
  std::string relationships;
  if (!ReadSmallEntry(archive, kPackageRelationships, kMaxRelationshipBytes, relationships)) {
    return kMainPart;
  }
  Parser parser(XML_ParserCreateNS(nullptr, kNamespaceSeparator));
  if (!parser) return kMainPart;
  RelationshipWalk walk;
  walk.parser = parser.get();
  XML_SetUserData(parser.get(), &walk);
  XML_SetStartElementHandler(parser.get(), OnRelationship);
  XML_SetStartDoctypeDeclHandler(
      parser.get(), [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        XML_StopParser(static_cast<RelationshipWalk*>(data)->parser, XML_FALSE);
      });
  XML_Parse(parser.get(), relationships.data(), static_cast<int>(relationships.size()), 1);
  std::string target = walk.target;
  while (!target.empty() && target.front() == '/') target.erase(0, 1);
  return target.empty() ? std::string(kMainPart) : target;
}

DocxReadResult ReadMainPart(zip_t* archive, const DocxParagraphSink& sink,
                            std::uint64_t max_part_bytes) {
  Entry entry(zip_fopen(archive, MainPartName(archive).c_str(), 0));
  if (!entry) entry.reset(zip_fopen(archive, kMainPart, 0));
  if (!entry) return DocxReadResult::Malformed;

  Parser parser(XML_ParserCreateNS(nullptr, kNamespaceSeparator));
  if (!parser) return DocxReadResult::Malformed;
  Walk walk;
  walk.parser = parser.get();
  walk.sink = &sink;
  XML_SetUserData(parser.get(), &walk);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), OnDoctype);
  XML_SetEntityDeclHandler(parser.get(), OnEntity);

  std::vector<char> piece(kReadPiece);
  std::uint64_t total = 0;
  for (;;) {
    zip_int64_t got = zip_fread(entry.get(), piece.data(), piece.size());
    if (got < 0) return DocxReadResult::Malformed;
    // The cap ends the reading, not the document: what was read up to it
    // is parsed and kept, as a reader that stops early keeps its text.
    const bool cut = total + static_cast<std::uint64_t>(got) > max_part_bytes;
    if (cut) got = static_cast<zip_int64_t>(max_part_bytes - total);
    total += static_cast<std::uint64_t>(got);
    const bool last = got == 0 && !cut;
    const XML_Status status = XML_Parse(parser.get(), piece.data(), static_cast<int>(got), last);
    if (walk.stopped_by_sink) return DocxReadResult::Complete;
    if (walk.refused || status != XML_STATUS_OK) return DocxReadResult::Malformed;
    if (cut) return DeliverOpenParagraphs(walk);
    if (last) return DocxReadResult::Complete;
  }
}

}  // namespace

DocxReadResult ReadDocxText(const std::u16string& path, const DocxParagraphSink& sink,
                            std::uint64_t max_part_bytes) {
  // Only a plain file opens, so that a FIFO put in the document's place
  // cannot stall.
  platform::File fd;
  std::uint64_t size = 0;
  if (Failed(platform::OpenFileForReading(path, &fd, &size))) return DocxReadResult::CannotOpen;
  int error = 0;
  Archive archive(zip_fdopen(fd.Descriptor(), ZIP_RDONLY, &error));
  if (!archive) return DocxReadResult::Malformed;
  fd.Release();  // the archive owns the descriptor now
  return ReadMainPart(archive.get(), sink, max_part_bytes);
}

DocxReadResult ReadDocxTextFromMemory(std::span<const std::uint8_t> bytes,
                                      const DocxParagraphSink& sink, std::uint64_t max_part_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (source == nullptr) return DocxReadResult::Malformed;
  zip_error_init(&error);
  Archive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return DocxReadResult::Malformed;
  }
  return ReadMainPart(archive.get(), sink, max_part_bytes);
}

bool ExtractFilterText(const std::u16string& path, std::u16string& text) {
  text.clear();
  std::size_t chunks = 0;
  const auto take = [&](std::u16string_view paragraph) {
    const std::size_t room = kMaxDocumentTextUnits - text.size();
    text.append(paragraph.substr(0, room));
    if (text.size() < kMaxDocumentTextUnits) text.push_back(u'\n');
    ++chunks;
    return chunks < kMaxDocumentChunks && text.size() < kMaxDocumentTextUnits;
  };
  // Only damage discards what was read; a cut keeps it.
  const DocxReadResult result = ReadDocxText(path, take);
  if (result != DocxReadResult::Complete && result != DocxReadResult::Cut) {
    text.clear();
    return false;
  }
  return !text.empty();
}

}  // namespace velmora::documents
