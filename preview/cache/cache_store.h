// The disk cache of rendered previews: one flat directory chosen by the host
// ("...preview-cache-v1"), files named by ComputeCacheKey plus ".png" or
// ".jpg". Files appear only by a rename from a ".writing" name, so another
// process never sees a half-written preview under a final name. Every failure
// is silent: lookups miss, fills report a status, pruning skips what it
// cannot delete. Only the preview-helper writes the directory; one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "preview/job/file_identity.h"
#include "preview/preview_types.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {

constexpr std::u16string_view kCacheDirectoryName = u"preview-cache-v1";
constexpr std::uint64_t kFileTimeDay = 864'000'000'000ULL;
// Longest sides tried in turn when a cached preview comes out too large;
// each is capped by the job's CacheEdge.
constexpr std::uint32_t kCacheLadder[] = {1024, 768, 512};

// A cache file seen by pruning.
struct CacheEntry {
  std::u16string Path;
  std::uint64_t Size = 0;
  std::uint64_t LastAccess = 0;  // FILETIME
};

// Accepts the directory when its last component is "preview-cache-v1" (any
// letter case) and it is a real directory, not a symlink; creates it (one
// level) when missing.
bool EnsureCacheDirectory(std::u16string_view directory);

// Serves the cached preview of the file, fitted into the job's box. A hit
// marks the file as just read (its last-access time, the pruning clock); a
// cached file that fails to decode is deleted.
bool LookupCache(const PreviewJob& job, const FileIdentity& identity, PreviewBitmap& bitmap);

// Renders at cache size for the fill; the default is RenderForCache.
using CacheRenderer = std::function<bool(const PreviewJob&, PreviewBitmap&, PreviewStatus&)>;

// Renders the file at 1024, 768 and then 512 pixels (capped by CacheEdge)
// until the encoded file fits MaxPreviewKiB, and moves it into place. The
// status ends as Ready on success, the renderer's status when nothing could
// render, and Failed otherwise.
bool FillCache(const PreviewJob& job, const FileIdentity& identity, PreviewStatus* status);
bool FillCache(const PreviewJob& job, const FileIdentity& identity, PreviewStatus* status,
               const CacheRenderer& render);

// 64 hex digits (either case) followed by ".png" or ".jpg" (either case).
bool IsCacheFileName(std::u16string_view name);

// Deletes abandoned temporary files older than a day, cache files not read
// for CacheMaxAgeDays, and then the least recently read until the total size
// and count are within CacheMaxMiB and CacheMaxEntries. Runs whatever
// UseCache says.
void PruneCache(const PreviewJob& job);

}  // namespace velmora::preview
