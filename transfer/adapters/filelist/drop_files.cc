/*
 * Checks the header, then hands the bytes from the list offset on to the wide or the narrow
 * reader, chosen by the flag at byte 16; both append finished paths to the caller's vector.
 */
#include "transfer/adapters/filelist/drop_files.h"

#include <string_view>

#include "platform/charset.h"

namespace velmora::transfer {
namespace {

// Joins bytes lowest first, so the block needs no alignment.
std::uint32_t U32At(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void ParseWide(const std::uint8_t* p, std::size_t units, std::vector<std::u16string>* paths) {
  std::u16string path;
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t c = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
    if (c != u'\0') {
      path.push_back(c);
      continue;
    }
    if (path.empty()) return;  // the empty string ends the list
    paths->push_back(std::move(path));
    // A moved-from string has unspecified content, so it is emptied before the next path.
    path.clear();
  }
}

void ParseNarrow(const std::uint8_t* p, std::size_t size, std::vector<std::u16string>* paths) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] != 0) continue;
    // For "a", NUL, "b", NUL, NUL, begin goes 0, 2, 4; at i = 4 the two meet and the list ends.
    if (i == begin) return;
    paths->push_back(platform::DecodeAnsi(
        std::string_view(reinterpret_cast<const char*>(p + begin), i - begin)));
    begin = i + 1;
  }
}

}  // namespace

HRESULT ParseDropFiles(const std::uint8_t* block, std::size_t size,
                       std::vector<std::u16string>* paths) {
  paths->clear();
  if (block == nullptr || size < kDropFilesHeaderBytes) return kHrInvalidData;
  const std::uint32_t offset = U32At(block);
  const bool wide = U32At(block + 16) != 0;
  // An offset equal to the size passes and yields an empty list.
  if (offset < kDropFilesHeaderBytes || offset > size) return kHrInvalidData;
  const std::uint8_t* list = block + offset;
  const std::size_t length = size - offset;
  if (wide) {
    // An odd last byte is dropped: 7 bytes make 3 units.
    ParseWide(list, length / 2, paths);
  } else {
    ParseNarrow(list, length, paths);
  }
  return S_OK;
}

}  // namespace velmora::transfer
