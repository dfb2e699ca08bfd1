// The pure parts of the thumbnail cache: flavours and the PNG text chunks
// that carry an entry's Thumb::URI and Thumb::MTime.
#include "documents/thumbnails.h"

#include <zlib.h>

#include <cstring>

namespace velmora::documents {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Each byte is widened to 32 bits before its shift, because a plain byte would be promoted to a
// signed int and 0x80 << 24 does not fit in one. The bytes 00 00 00 0D give 13.
std::uint32_t ReadBigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

void AppendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint32_t>(::crc32_z(0, data, size));
}

struct Chunk {
  std::size_t offset;  // of the length field
  std::uint32_t length;
  std::string_view type;
  const std::uint8_t* data;
};

// Walks the chunks after the signature; false when one runs past the end.
template <typename Visit>
bool ForEachChunk(std::span<const std::uint8_t> png, Visit visit) {
  if (png.size() < sizeof kPngSignature ||
      std::memcmp(png.data(), kPngSignature, sizeof kPngSignature) != 0) {
    return false;
  }
  std::size_t at = sizeof kPngSignature;
  while (at < png.size()) {
    // A chunk takes 12 bytes besides its data: length, type and CRC, four each. The CRC is stepped
    // over, not compared.
    if (png.size() - at < 12) return false;
    const std::uint32_t length = ReadBigEndian(png.data() + at);
    // The length is compared with what is left rather than added to the position, so a length near
    // 2^32 cannot wrap past the check.
    if (length > png.size() - at - 12) return false;
    const Chunk chunk{at, length,
                      std::string_view(reinterpret_cast<const char*>(png.data() + at + 4), 4),
                      png.data() + at + 8};
    // A visitor that returns false ends the walk as a success, so the chunks after that point are
    // not examined.
    if (!visit(chunk)) return true;
    at += 12 + std::size_t{length};
  }
  return true;
}

}  // namespace

ThumbnailFlavour FlavourForBox(std::uint32_t box_side) {
  if (box_side <= 128) return {"normal", 128};
  if (box_side <= 256) return {"large", 256};
  if (box_side <= 512) return {"x-large", 512};
  return {"xx-large", 1024};
}

std::optional<std::map<std::string, std::string>> ReadPngText(std::span<const std::uint8_t> png) {
  std::map<std::string, std::string> text;
  const bool ok = ForEachChunk(png, [&](const Chunk& chunk) {
    if (chunk.type == "IEND") return false;
    if (chunk.type == "tEXt") {
      const std::string_view body(reinterpret_cast<const char*>(chunk.data), chunk.length);
      const std::size_t nul = body.find('\0');
      if (nul != std::string_view::npos && nul > 0) {
        // With a repeated keyword the first chunk wins, since emplace does not overwrite.
        text.emplace(std::string(body.substr(0, nul)), std::string(body.substr(nul + 1)));
      }
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return text;
}

std::vector<std::uint8_t> AddPngText(std::span<const std::uint8_t> png,
                                     const std::map<std::string, std::string>& text) {
  // Zero means no header chunk was found; a real position lies past the signature. An IHDR at
  // offset 8 with 13 bytes of data gives 8 + 12 + 13 = 33.
  std::size_t after_header = 0;
  const bool ok = ForEachChunk(png, [&](const Chunk& chunk) {
    if (chunk.type == "IHDR") after_header = chunk.offset + 12 + chunk.length;
    return false;
  });
  if (!ok || after_header == 0) return {};
  std::vector<std::uint8_t> out(png.begin(), png.begin() + static_cast<long>(after_header));
  for (const auto& [keyword, value] : text) {
    std::vector<std::uint8_t> body = {'t', 'E', 'X', 't'};
    body.insert(body.end(), keyword.begin(), keyword.end());
    body.push_back(0);
    body.insert(body.end(), value.begin(), value.end());
    // The length field counts only keyword, zero byte and value, hence the 4 type bytes taken off,
    // while the CRC below covers the type as well.
    AppendBigEndian(out, static_cast<std::uint32_t>(body.size() - 4));
    out.insert(out.end(), body.begin(), body.end());
    AppendBigEndian(out, Crc32(body.data(), body.size()));
  }
  out.insert(out.end(), png.begin() + static_cast<long>(after_header), png.end());
  return out;
}

}  // namespace velmora::documents
