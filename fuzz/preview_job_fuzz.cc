// Fuzzes ReadJob on arbitrary shared blocks: the input is laid over the start
// of a zeroed block (so the request fields, the Path and the CacheDirectory
// all take random bytes, unterminated texts included), and every limit must
// come out inside its range and both texts within their fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "preview/preview_block.h"
#include "preview/service/preview_job.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

bool InRange(std::uint32_t value, const velmora::preview::BlockLimit& limit) {
  return value >= limit.low && value <= limit.high;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::preview;
  static std::vector<std::uint8_t> block(kBlockBytes);
  std::memset(block.data(), 0, kRequestBytes);
  // Short inputs fill the fixed fields; long ones reach into the texts too.
  std::memcpy(block.data(), data, size < kRequestBytes ? size : kRequestBytes);
  if (size > 2 && size < kRequestBytes) {
    // A second copy at the Path, so short inputs also exercise the texts.
    const std::size_t room = kRequestBytes - kPathOffset;
    std::memcpy(block.data() + kPathOffset, data, size < room ? size : room);
  }
  const PreviewJob job = ReadJob(block.data());
  Check(InRange(job.Width, kWidthLimit) && InRange(job.Height, kHeightLimit));
  Check(InRange(job.MaxImageFileMiB, kMaxImageFileMiBLimit));
  Check(InRange(job.MaxImageSide, kMaxImageSideLimit));
  Check(InRange(job.MaxImageMegapixels, kMaxImageMegapixelsLimit));
  Check(InRange(job.MaxDecodeMiB, kMaxDecodeMiBLimit));
  Check(InRange(job.CacheMaxMiB, kCacheMaxMiBLimit));
  Check(InRange(job.CacheMaxEntries, kCacheMaxEntriesLimit));
  Check(InRange(job.MaxPreviewKiB, kMaxPreviewKiBLimit));
  Check(InRange(job.CacheMaxAgeDays, kCacheMaxAgeDaysLimit));
  Check(InRange(job.CacheEdge, kCacheEdgeLimit));
  Check(InRange(job.Dpi, kDpiLimit));
  Check(InRange(job.KeyRevision, kKeyRevisionLimit));
  Check(job.Path.size() <= kPathUnits && job.Path.find(u'\0') == std::u16string::npos);
  Check(job.CacheDirectory.size() <= kCacheDirectoryUnits &&
        job.CacheDirectory.find(u'\0') == std::u16string::npos);
  std::uint32_t kind;
  std::memcpy(&kind, block.data() + kKindOffset, sizeof kind);
  Check(job.Kind == kind);
  return 0;
}
