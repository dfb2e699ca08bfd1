// Builds FILEGROUPDESCRIPTORW blocks for tests: a u32 count and 592-byte
// records with the flags, attributes, size and name a case needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::transfer::testing {

struct DescriptorShape {
  std::u16string name;
  std::uint32_t flags = 0;
  std::uint32_t attributes = 0;
  std::uint32_t size_high = 0;
  std::uint32_t size_low = 0;
  bool terminated = true;  // false: 260 name units, none of them NUL
};

inline DescriptorShape FileOfSize(std::u16string name, std::uint64_t size) {
  return {std::move(name),
          0x40,
          0,
          static_cast<std::uint32_t>(size >> 32),
          static_cast<std::uint32_t>(size),
          true};
}

inline void PutU32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

// `count` overrides the stored count (to lie about it); `trim` cuts bytes off the end.
inline std::string DescriptorBlock(const std::vector<DescriptorShape>& shapes,
                                   std::int64_t count = -1, std::size_t trim = 0) {
  std::string out(4 + shapes.size() * 592, '\0');
  PutU32(out, 0,
         count < 0 ? static_cast<std::uint32_t>(shapes.size()) : static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const std::size_t r = 4 + i * 592;
    const DescriptorShape& s = shapes[i];
    PutU32(out, r + 0, s.flags);
    PutU32(out, r + 36, s.attributes);
    PutU32(out, r + 64, s.size_high);
    PutU32(out, r + 68, s.size_low);
    const std::size_t units = s.terminated ? std::min<std::size_t>(s.name.size(), 259) : 260;
    for (std::size_t u = 0; u < units; ++u) {
      const char16_t c = s.terminated ? s.name[u] : (u < s.name.size() ? s.name[u] : u'x');
      out[r + 72 + 2 * u] = static_cast<char>(c & 0xFF);
      out[r + 72 + 2 * u + 1] = static_cast<char>(c >> 8);
    }
  }
  out.resize(out.size() - trim);
  return out;
}

}  // namespace velmora::transfer::testing
