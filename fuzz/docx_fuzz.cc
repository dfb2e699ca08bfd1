// Feeds arbitrary bytes to the DOCX reader as a whole archive, and, from
// the same bytes, as the main part of a well-formed archive, so that both
// the zip layer and the XML walk (paragraph nesting, skipped blocks,
// declarations it must refuse) see hostile input. A small cap on the
// decompressed bytes keeps each run short.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "documents/docx_text.h"

namespace {

constexpr std::uint64_t kCap = 1 << 20;

// A stored (uncompressed) archive holding `part` as word/document.xml.
std::vector<std::uint8_t> WrapAsDocx(std::span<const std::uint8_t> part) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_error_fini(&error);
  if (target == nullptr) return {};
  zip_source_keep(target);
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  zip_error_fini(&error);
  std::vector<std::uint8_t> bytes;
  if (archive != nullptr) {
    zip_source_t* data = zip_source_buffer(archive, part.data(), part.size(), 0);
    const zip_int64_t index = zip_file_add(archive, "word/document.xml", data, 0);
    if (index >= 0)
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (zip_close(archive) == 0 && zip_source_open(target) == 0) {
      std::vector<std::uint8_t> piece(64 * 1024);
      zip_int64_t got = 0;
      while ((got = zip_source_read(target, piece.data(), piece.size())) > 0) {
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
      }
      zip_source_close(target);
    } else {
      zip_discard(archive);
    }
  }
  zip_source_free(target);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t paragraphs = 0;
  const velmora::documents::DocxParagraphSink sink = [&](std::u16string_view text) {
    if (text.empty()) __builtin_trap();  // empty paragraphs are never handed on
    return ++paragraphs < 512;
  };
  const std::span<const std::uint8_t> input(data, size);
  (void)velmora::documents::ReadDocxTextFromMemory(input, sink, kCap);
  const std::vector<std::uint8_t> wrapped = WrapAsDocx(input);
  if (!wrapped.empty()) (void)velmora::documents::ReadDocxTextFromMemory(wrapped, sink, kCap);
  return 0;
}
