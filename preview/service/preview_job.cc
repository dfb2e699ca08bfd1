/*
 * Decodes a fixed-layout request block into a PreviewJob. The block is copied first and the fields
 * are then read from that copy at their set offsets. Most numbers are clamped into the range given
 * by their limit, so an odd value is adjusted instead of failing the request; the kind is passed
 * on as it stands.
 */
#include "preview/service/preview_job.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "preview/preview_block.h"

namespace velmora::preview {
namespace {

// Builds the number byte by byte, lowest first, so neither alignment nor host byte order matters:
// 00 01 00 00 gives 256.
std::uint32_t ReadU32(const std::uint8_t* bytes, std::size_t offset) {
  const std::uint8_t* p = bytes + offset;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t ReadLimit(const std::uint8_t* bytes, const BlockLimit& limit) {
  return std::clamp(ReadU32(bytes, limit.offset), limit.low, limit.high);
}

// Up to the first NUL unit, or the whole field when it has none.
std::u16string ReadText(const std::uint8_t* bytes, std::size_t offset, std::size_t units) {
  std::u16string text;
  const std::uint8_t* p = bytes + offset;
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t unit = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

}  // namespace

PreviewJob ReadJob(const std::uint8_t* block) {
  // At least kRequestBytes must be readable at `block`. Later writes to it cannot change a field
  // between two reads.
  std::vector<std::uint8_t> copy(block, block + kRequestBytes);
  const std::uint8_t* b = copy.data();
  PreviewJob job;
  job.Kind = ReadU32(b, kKindOffset);
  for (std::size_t i = 0; i < job.RequestToken.size(); ++i) {
    std::uint64_t word = 0;
    // Runs from the highest byte down, which makes each word little-endian: a 1 followed by seven
    // zero bytes gives 1.
    for (int k = 7; k >= 0; --k) word = word << 8 | b[kRequestTokenOffset + 8 * i + k];
    job.RequestToken[i] = word;
  }
  job.Width = ReadLimit(b, kWidthLimit);
  job.Height = ReadLimit(b, kHeightLimit);
  job.MaxImageFileMiB = ReadLimit(b, kMaxImageFileMiBLimit);
  job.MaxImageSide = ReadLimit(b, kMaxImageSideLimit);
  job.MaxImageMegapixels = ReadLimit(b, kMaxImageMegapixelsLimit);
  job.MaxDecodeMiB = ReadLimit(b, kMaxDecodeMiBLimit);
  job.UseCache = ReadU32(b, kUseCacheOffset) != 0;
  job.CacheMaxMiB = ReadLimit(b, kCacheMaxMiBLimit);
  job.CacheMaxEntries = ReadLimit(b, kCacheMaxEntriesLimit);
  job.MaxPreviewKiB = ReadLimit(b, kMaxPreviewKiBLimit);
  job.CacheMaxAgeDays = ReadLimit(b, kCacheMaxAgeDaysLimit);
  job.CacheEdge = ReadLimit(b, kCacheEdgeLimit);
  job.Dpi = ReadLimit(b, kDpiLimit);
  job.KeyRevision = ReadLimit(b, kKeyRevisionLimit);
  job.Path = ReadText(b, kPathOffset, kPathUnits);
  job.CacheDirectory = ReadText(b, kCacheDirectoryOffset, kCacheDirectoryUnits);
  return job;
}

}  // namespace velmora::preview
