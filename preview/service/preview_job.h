// PreviewJob: one request of the host, copied out of the shared block, with
// every limit clamped into its range. The job owns its two strings and nothing
// else; the service, the cache and every renderer read it by reference, and a
// cache fill hands the renderers a copy whose Width and Height are replaced.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velmora::preview {

struct PreviewJob {
  std::uint32_t Kind = 0;
  std::array<std::uint64_t, 4> RequestToken{};
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint32_t MaxImageFileMiB = 64;
  std::uint32_t MaxImageSide = 65535;
  std::uint32_t MaxImageMegapixels = 160;
  std::uint32_t MaxDecodeMiB = 256;
  bool UseCache = true;
  std::uint32_t CacheMaxMiB = 256;
  std::uint32_t CacheMaxEntries = 1000;
  std::uint32_t MaxPreviewKiB = 2048;
  std::uint32_t CacheMaxAgeDays = 7;
  std::uint32_t CacheEdge = 1024;
  std::uint32_t Dpi = 96;
  std::uint32_t KeyRevision = 1;
  std::u16string Path;
  std::u16string CacheDirectory;
};

// Reads a request from a block of at least kBlockBytes (preview_block.h).
// The request part is copied in one go first, so a host that rewrites the
// block meanwhile cannot make the job mix two requests field by field.
PreviewJob ReadJob(const std::uint8_t* block);

}  // namespace velmora::preview
