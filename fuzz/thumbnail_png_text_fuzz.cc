// Fuzzes the PNG text chunks of thumbnail cache entries, which any program
// of the user's may have written: reading them from any bytes, and adding an
// entry's chunks to whatever reads as a PNG. Chunks added must read back
// with their values, ahead of any the file already had under those names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>

#include "documents/thumbnails.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmora::documents::AddPngText;
  using velmora::documents::ReadPngText;
  const std::span<const std::uint8_t> png(data, size);
  const auto text = ReadPngText(png);

  const std::map<std::string, std::string> entry = {{"Thumb::URI", "file:///home/user/a%20b.pdf"},
                                                    {"Thumb::MTime", "1767225600"}};
  const std::vector<std::uint8_t> added = AddPngText(png, entry);
  if (added.empty()) return 0;
  Check(added.size() > size);
  // The original's later chunks may be broken; only a file that read whole
  // before must read whole after.
  if (!text) return 0;
  const auto read_back = ReadPngText(added);
  Check(read_back.has_value());
  for (const auto& [keyword, value] : entry) {
    const auto found = read_back->find(keyword);
    Check(found != read_back->end() && found->second == value);
  }
  return 0;
}
