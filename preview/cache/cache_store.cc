#include "preview/cache/cache_store.h"

#include <algorithm>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "preview/cache/cache_key.h"
#include "preview/job/file_kind.h"
#include "preview/job/preview_file.h"
#include "preview/render/image_decoder.h"
#include "preview/render/preview_encoder.h"

namespace velmora::preview {
namespace {

constexpr std::u16string_view kPngSuffix = u".png";
constexpr std::u16string_view kJpgSuffix = u".jpg";
constexpr std::u16string_view kWritingSuffix = u".writing";
constexpr std::u16string_view kPartSuffix = u".part";

// The suffix must already be lower case, since only the text is lowered.
bool EndsWithIgnoringCase(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() &&
         ToLowerAscii(text.substr(text.size() - suffix.size())) == suffix;
}

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

std::uint64_t MaxPreviewBytes(const PreviewJob& job) {
  return static_cast<std::uint64_t>(job.MaxPreviewKiB) * 1024;
}

}  // namespace

bool EnsureCacheDirectory(std::u16string_view directory) {
  if (directory.empty()) return false;
  const std::size_t slash = directory.find_last_of(u"\\/");
  const std::u16string_view last =
      slash == std::u16string_view::npos ? directory : directory.substr(slash + 1);
  // Pruning deletes files, so only a folder of the cache's own name is ever
  // taken: a wrong CacheDirectory in a request must not empty a real one.
  if (ToLowerAscii(last) != kCacheDirectoryName) return false;
  const std::u16string folder(directory);
  platform::FileAttributes found;
  if (Failed(platform::ReadAttributes(folder, &found))) {
    return Succeeded(platform::CreatePrivateFolder(folder));
  }
  // A symlink is refused like a reparse point: following it would let the
  // cache write and prune inside a folder somebody else chose.
  return found.is_directory && !found.is_symlink;
}

bool LookupCache(const PreviewJob& job, const FileIdentity& identity, PreviewBitmap& bitmap) {
  if (!job.UseCache || !EnsureCacheDirectory(job.CacheDirectory)) return false;
  const std::u16string key = ComputeCacheKey(job, identity);
  if (key.empty()) return false;
  for (std::u16string_view suffix : {kPngSuffix, kJpgSuffix}) {
    const std::u16string candidate =
        platform::JoinPath(job.CacheDirectory, key + std::u16string(suffix));
    platform::FileAttributes found;
    if (Failed(platform::ReadAttributes(candidate, &found)) || found.is_directory ||
        found.is_symlink || found.size == 0 || found.size > MaxPreviewBytes(job)) {
      continue;
    }
    bitmap.Clear();
    // The file-size limit of pictures must not refuse (and so delete) a
    // cache file that the preview-size limit accepts.
    PreviewJob lookup = job;
    lookup.MaxImageFileMiB = std::max<std::uint32_t>(
        job.MaxImageFileMiB,
        static_cast<std::uint32_t>((MaxPreviewBytes(job) + 1'048'575) / 1'048'576));
    if (DecodeImage(candidate, job.Width, job.Height, lookup, bitmap)) {
      platform::TouchLastAccess(candidate);  // the recency clock of pruning
      return true;
    }
    // A cached file that no longer decodes is damaged or not ours; removing
    // it lets the next fill replace it instead of failing here every time.
    bitmap.Clear();
    platform::RemoveFile(candidate);
  }
  return false;
}

bool FillCache(const PreviewJob& job, const FileIdentity& identity, PreviewStatus* status) {
  return FillCache(job, identity, status, RenderForCache);
}

bool FillCache(const PreviewJob& job, const FileIdentity& identity, PreviewStatus* status,
               const CacheRenderer& render) {
  PreviewStatus ignored;
  if (status == nullptr) status = &ignored;
  *status = PreviewStatus::Failed;
  if (!job.UseCache || !EnsureCacheDirectory(job.CacheDirectory)) return false;
  const std::u16string key = ComputeCacheKey(job, identity);
  if (key.empty()) return false;
  const bool document = IsTextLike(job.Path) || IsPdf(job.Path) || IsDocx(job.Path);
  // Each size of the ladder is tried in turn, largest first, so that a file
  // whose preview is too large for the size limit at one edge still gets a
  // smaller one rather than none.
  for (std::uint32_t side : kCacheLadder) {
    const std::uint32_t size = std::min(job.CacheEdge, side);
    PreviewJob sized = job;
    sized.Width = size;
    sized.Height = size;
    PreviewBitmap bitmap;
    PreviewStatus render_status = PreviewStatus::Failed;
    if (!render(sized, bitmap, render_status) || bitmap.Empty()) {
      *status = render_status;
      return false;  // a smaller size would not render either
    }
    // Documents are line art and text, which JPEG smears; pictures with
    // alpha would lose it.
    const bool png = document || bitmap.HasAlpha;
    const std::u16string final_path =
        platform::JoinPath(job.CacheDirectory, key + std::u16string(png ? kPngSuffix : kJpgSuffix));
    const std::u16string temp_path = final_path + std::u16string(kWritingSuffix);
    platform::RemoveFile(temp_path);
    if (EncodePreview(temp_path, bitmap, png, kPreviewJpegQuality)) {
      platform::FileAttributes written;
      const bool fits = Succeeded(platform::ReadAttributes(temp_path, &written)) &&
                        written.size <= MaxPreviewBytes(job);
      if (fits && Succeeded(platform::MoveReplacing(temp_path, final_path))) {
        *status = PreviewStatus::Ready;
        return true;
      }
    }
    platform::RemoveFile(temp_path);
  }
  *status = PreviewStatus::Failed;
  return false;
}

bool IsCacheFileName(std::u16string_view name) {
  const std::size_t dot = name.find(u'.');
  // The first dot has to follow exactly 64 characters, which also makes the range checked below
  // valid for short names.
  if (dot != 64) return false;
  const std::u16string rest = ToLowerAscii(name.substr(dot));
  if (rest != kPngSuffix && rest != kJpgSuffix) return false;
  return std::all_of(name.begin(), name.begin() + 64, IsHexDigit);
}

void PruneCache(const PreviewJob& job) {
  if (!EnsureCacheDirectory(job.CacheDirectory)) return;
  std::vector<CacheEntry> entries;
  std::vector<std::u16string> abandoned;
  std::uint64_t total = 0;
  const std::uint64_t now = platform::CurrentFileTime();
  const HRESULT listed =
      platform::ListFolder(job.CacheDirectory, [&](const platform::DirectoryEntry& entry) {
        if (entry.attributes.is_directory || entry.attributes.is_symlink) return;
        const std::u16string& name = entry.name;
        if (name.size() > 8 && (EndsWithIgnoringCase(name, kWritingSuffix) ||
                                EndsWithIgnoringCase(name, kPartSuffix))) {
          // Only after a day: a younger one may be a fill in progress in
          // another helper process.
          if (entry.attributes.last_write_time + kFileTimeDay < now) abandoned.push_back(name);
          return;
        }
        if (IsCacheFileName(name)) {
          entries.push_back(CacheEntry{platform::JoinPath(job.CacheDirectory, name),
                                       entry.attributes.size, entry.attributes.last_access_time});
          total += entry.attributes.size;
        }
      });
  if (Failed(listed)) return;
  for (const std::u16string& name : abandoned) {
    platform::RemoveFile(platform::JoinPath(job.CacheDirectory, name));
  }
  // Oldest use first: the age limit and then the size and count limits
  // remove the least recently shown previews (lookups touch the access time).
  std::sort(entries.begin(), entries.end(),
            [](const CacheEntry& a, const CacheEntry& b) { return a.LastAccess < b.LastAccess; });

  const std::uint64_t max_age = static_cast<std::uint64_t>(job.CacheMaxAgeDays) * kFileTimeDay;
  std::vector<CacheEntry> kept;
  kept.reserve(entries.size());
  for (CacheEntry& entry : entries) {
    if (entry.LastAccess + max_age < now && Succeeded(platform::RemoveFile(entry.Path))) {
      total -= entry.Size;
      continue;
    }
    kept.push_back(std::move(entry));
  }

  const std::uint64_t max_bytes = static_cast<std::uint64_t>(job.CacheMaxMiB) * 1'048'576;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (total <= max_bytes && kept.size() - i <= job.CacheMaxEntries) break;
    if (Succeeded(platform::RemoveFile(kept[i].Path))) total -= kept[i].Size;
  }
}

}  // namespace velmora::preview
