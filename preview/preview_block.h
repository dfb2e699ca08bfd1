// The byte layout of the shared-memory block between the host application and
// velmora-preview, written once here and included by both sides.
//
// All integers are little-endian, all text UTF-16LE. The host creates the
// block (at least kBlockBytes), writes Magic and Version and every request
// field; the preview-helper writes Status, the Result fields and Pixels. The
// host owns the block; the helper only maps and unmaps its own view.
// docs/preview-block.md has the same map for readers outside the code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::preview {

// The helper maps exactly this many bytes.
constexpr std::size_t kBlockBytes = 0x412100;  // 4,268,288

// "VLMP" read as one little-endian 32-bit value.
constexpr std::uint32_t kBlockMagic = 0x504D4C56;
constexpr std::uint32_t kBlockVersion = 5;

constexpr std::size_t kMagicOffset = 0x0000;
constexpr std::size_t kVersionOffset = 0x0004;
constexpr std::size_t kKindOffset = 0x0008;
constexpr std::size_t kStatusOffset = 0x000C;
constexpr std::size_t kRequestTokenOffset = 0x0010;
constexpr std::size_t kRequestTokenBytes = 32;

// One clamped request limit: its offset, and the range a value is pulled into.
struct BlockLimit {
  std::size_t offset;
  std::uint32_t low;
  std::uint32_t high;
};

constexpr BlockLimit kWidthLimit{0x0030, 1, 1024};
constexpr BlockLimit kHeightLimit{0x0034, 1, 1024};
constexpr BlockLimit kMaxImageFileMiBLimit{0x0038, 1, 256};
constexpr BlockLimit kMaxImageSideLimit{0x003C, 1024, 65535};
constexpr BlockLimit kMaxImageMegapixelsLimit{0x0040, 1, 500};
constexpr BlockLimit kMaxDecodeMiBLimit{0x0044, 16, 512};
constexpr std::size_t kUseCacheOffset = 0x0048;
constexpr BlockLimit kCacheMaxMiBLimit{0x004C, 16, 4096};
constexpr BlockLimit kCacheMaxEntriesLimit{0x0050, 10, 50000};
constexpr BlockLimit kMaxPreviewKiBLimit{0x0054, 128, 2048};
constexpr BlockLimit kCacheMaxAgeDaysLimit{0x0058, 1, 365};
constexpr BlockLimit kCacheEdgeLimit{0x005C, 180, 1024};
constexpr BlockLimit kDpiLimit{0x0060, 96, 480};
constexpr BlockLimit kKeyRevisionLimit{0x0064, 1, 1000};
// 0x0068..0x007F reserved, not read.

constexpr std::size_t kResultWidthOffset = 0x0080;
constexpr std::size_t kResultHeightOffset = 0x0084;
constexpr std::size_t kResultStrideOffset = 0x0088;
constexpr std::size_t kResultSourceOffset = 0x008C;
// 0x0090..0x00FF reserved, neither read nor written.

constexpr std::size_t kPathOffset = 0x0100;
constexpr std::size_t kPathBytes = 65536;
constexpr std::size_t kPathUnits = kPathBytes / 2;  // 32,768 UTF-16 units
constexpr std::size_t kCacheDirectoryOffset = 0x10100;
constexpr std::size_t kCacheDirectoryBytes = 8192;
constexpr std::size_t kCacheDirectoryUnits = kCacheDirectoryBytes / 2;  // 4,096
constexpr std::size_t kPixelsOffset = 0x12100;
constexpr std::size_t kPixelsBytes = 4'194'304;

// The part of the block the host writes for a request; the helper copies it
// out in one go at wake-up.
constexpr std::size_t kRequestBytes = kPixelsOffset;

// Kind values that ask for a cache fill; every other value is interactive.
constexpr std::uint32_t kKindCacheFill = 2;
constexpr std::uint32_t kKindCacheFillAlt = 3;
constexpr bool IsCacheFillKind(std::uint32_t kind) {
  return kind == kKindCacheFill || kind == kKindCacheFillAlt;
}

// Names of the four objects, appended to the name given on the command line.
constexpr char16_t kMapSuffix[] = u"-Map";
constexpr char16_t kRequestSuffix[] = u"-Request";
constexpr char16_t kResponseSuffix[] = u"-Response";
constexpr char16_t kShutdownSuffix[] = u"-Shutdown";

static_assert(kPixelsOffset + kPixelsBytes == kBlockBytes);
static_assert(kCacheDirectoryOffset + kCacheDirectoryBytes == kPixelsOffset);
static_assert(kPathOffset + kPathBytes == kCacheDirectoryOffset);

}  // namespace velmora::preview
