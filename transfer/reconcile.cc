#include "transfer/reconcile.h"

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/trash.h"
#include "transfer/adapters/filelist/file_copy.h"
#include "transfer/adapters/filelist/source_wait.h"
#include "transfer/adapters/images/image_quality.h"
#include "transfer/landing/part_file.h"
#include "transfer/landing/zone_mark.h"
#include "transfer/messages.h"
#include "transfer/state/progress.h"

namespace velmora::transfer {
namespace {

// The largest size the signed Total of an item can hold; a larger one is stored as -1.
constexpr std::uint64_t kMaxTotal =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool Unchanged(const FolderEntry& a, const FolderEntry& b) {
  return a.CreationTime == b.CreationTime && a.LastWriteTime == b.LastWriteTime && a.Size == b.Size;
}

// "stem*extension" as a folder search matches it: ASCII case ignored, "*"
// any run of characters, nothing else special.
bool MatchesPattern(std::u16string_view name, const std::u16string& stem,
                    const std::u16string& extension) {
  // Keeps stem and extension from overlapping: with "ab" and "bc", the name "abc" has the right
  // start and end but is 3 units long, not 4.
  if (name.size() < stem.size() + extension.size()) return false;
  const std::u16string lower = ToLowerCase(name);
  return lower.starts_with(ToLowerCase(stem)) && lower.ends_with(ToLowerCase(extension));
}

void NeedsAttention(StateWriter& writer, const ImageReconcilePlan& plan, const Outcome& outcome,
                    HRESULT hr) {
  writer.UpdateItem(
      plan.ItemIndex,
      [&](ItemState& item) {
        item.Status = kStatusNeedsAttention;
        item.ErrorCode = outcome.code;
        item.Error = std::u16string(outcome.message) + HResultText(hr);
      },
      true);
}

// The late file wins by pixels when both can be measured and differ; by
// bytes when both or neither can be; else when only it can be measured.
bool LateFileWins(const ImageQuality& late, std::uint64_t late_size,
                  const ImageReconcilePlan& plan) {
  // Pixels outrank bytes: a late file of 480,000 pixels beats a saved one of 307,200 even when it
  // is smaller on disk. Equal pixel counts fall through to the byte comparison, where a tie keeps
  // the saved file.
  if (late.Valid && plan.Quality.Valid && late.Pixels != plan.Quality.Pixels) {
    return late.Pixels > plan.Quality.Pixels;
  }
  if (late.Valid == plan.Quality.Valid) return late_size > plan.Size;
  return late.Valid;
}

// A saved picture as the watch found it, so that the watch can tell when the
// user takes it over: renames it (its identity then shows under another
// name), deletes it, or saves it again.
struct WatchedPicture {
  FolderEntry saved;
  bool retired = false;  // the user took it over; late copies leave it alone
};

FolderEntry Observe(const std::u16string& path) {
  FolderEntry entry;
  entry.Path = path;
  platform::FileAttributes now;
  if (Succeeded(platform::ReadAttributes(path, &now))) {
    entry.CreationTime = now.creation_time;
    entry.LastWriteTime = now.last_write_time;
    entry.Size = now.size;
    entry.Identity = now.identity;
  }
  return entry;
}

bool SameFile(const FolderEntry& a, const FolderEntry& b) {
  return a.Identity == b.Identity && Unchanged(a, b);
}

// Retires every saved picture that is no longer as the watch left it.
void RetireTakenOver(const ImageReconcileContext& context, std::vector<WatchedPicture>& watched) {
  for (std::size_t i = 0; i < watched.size(); ++i) {
    if (!watched[i].retired && !SameFile(watched[i].saved, Observe(context.Plans[i].Path))) {
      watched[i].retired = true;
    }
  }
}

// Judges one new or changed file of the target folder; true when it is to
// be recorded as known, false when it was dealt with (replaced or moved to
// the Trash) and must be judged again should it show up once more.
bool JudgeLateFile(const Request& request, StateWriter& writer, ImageReconcileContext& context,
                   std::vector<WatchedPicture>& watched, std::uint64_t drop_began,
                   const FolderEntry& t, std::int32_t& failed, bool& result) {
  const std::u16string name = platform::FileNameOf(t.Path);
  if (!IsImageFileName(name)) return true;
  // A file that stood in the folder before the batch is the user's, whatever
  // happened to it since: saved again, or renamed to a look-alike name.
  if (StoodInSnapshot(context.Snapshot, t.Path, t.Identity, drop_began)) return true;
  const std::u16string key = PathKey(t.Path);
  for (std::size_t i = 0; i < context.Plans.size(); ++i) {
    if (PathKey(context.Plans[i].Path) == key) return true;  // a saved picture itself
    // ... or one the user renamed.
    if (t.Identity != platform::FileIdentity{} && watched[i].saved.Identity == t.Identity) {
      return true;
    }
  }
  const std::u16string canonical = ToLowerCase(CanonicalImageName(name));
  ImageReconcilePlan* match = nullptr;
  std::size_t match_index = 0;
  for (std::size_t i = 0; i < context.Plans.size(); ++i) {
    if (!watched[i].retired && ToLowerCase(context.Plans[i].CanonicalName) == canonical) {
      match = &context.Plans[i];
      match_index = i;
      break;
    }
  }
  if (match == nullptr) return true;
  // A concurrent drop's picture of the same name is that batch's item, not
  // a late copy of ours.
  if (LandedByAnotherBatch(request, t.Path)) return true;

  std::uint64_t size = 0;
  const HRESULT hr = WaitForReadableFile(request, t.Path, match->ItemId, &size);
  if (Failed(hr)) {
    const std::uint32_t code = static_cast<std::uint32_t>(hr) & 0xFFFFu;
    if (code == win32::kFileNotFound || code == win32::kPathNotFound) return true;
    ++failed;
    result = false;
    NeedsAttention(writer, *match, kDelayedCandidateNotReady, hr);
    return true;
  }
  // The user may have taken the saved picture over while the late copy was
  // waited for.
  if (!SameFile(watched[match_index].saved, Observe(match->Path))) {
    watched[match_index].retired = true;
    return true;
  }
  const ImageQuality quality = ProbeImageQuality(t.Path);
  const bool replace = LateFileWins(quality, size, *match);
  const HRESULT hr2 = replace
                          ? ReplaceReconciledImage(request, writer, *match, t.Path, size, quality)
                          : platform::MoveToTrash(t.Path);
  // The replacement is a new file under the saved name; the watch goes on
  // from it.
  if (replace) watched[match_index].saved = Observe(match->Path);
  if (Succeeded(hr2)) return false;
  ++failed;
  result = false;
  NeedsAttention(writer, *match, kDelayedDuplicateCleanup, hr2);
  return true;
}

}  // namespace

// Paths already planned are skipped, so a repeated call adds no duplicates, and items that share a
// final path get one plan, tied to the first of them.
void CollectReconcilePlans(StateWriter& writer, ImageReconcileContext& context) {
  const std::size_t count = writer.ItemCount();
  for (std::size_t index = 0; index < count; ++index) {
    const ItemState item = writer.Item(index);
    if (item.FinalPath.empty() || !IsImageFileName(item.FinalPath)) continue;
    platform::FileAttributes attributes;
    if (Failed(platform::ReadAttributes(item.FinalPath, &attributes)) || attributes.is_directory) {
      continue;
    }
    const std::u16string key = PathKey(item.FinalPath);
    bool planned = false;
    for (const ImageReconcilePlan& plan : context.Plans) {
      planned = planned || PathKey(plan.Path) == key;
    }
    if (planned) continue;
    ImageReconcilePlan plan;
    plan.ItemIndex = index;
    plan.ItemId = item.Id;
    plan.CanonicalName = CanonicalImageName(platform::FileNameOf(item.FinalPath));
    plan.Path = item.FinalPath;
    // Quality and size are the baseline that LateFileWins measures late files against.
    plan.Quality = ProbeImageQuality(item.FinalPath);
    plan.Size = attributes.size;
    context.Plans.push_back(std::move(plan));
  }
}

FolderSnapshot SnapshotCandidateFiles(std::u16string_view target_folder,
                                      const std::vector<ImageReconcilePlan>& plans) {
  FolderSnapshot found;
  const std::u16string folder(target_folder);
  if (plans.empty()) return found;
  std::vector<platform::DirectoryEntry> listing;
  const HRESULT listed = platform::ListFolder(
      folder, [&](const platform::DirectoryEntry& entry) { listing.push_back(entry); });
  if (Failed(listed)) return found;
  for (const ImageReconcilePlan& plan : plans) {
    const ImageNameParts parts = SplitImageName(plan.CanonicalName);
    const std::u16string canonical = ToLowerCase(plan.CanonicalName);
    for (const platform::DirectoryEntry& entry : listing) {
      if (entry.attributes.is_directory ||
          !MatchesPattern(entry.name, parts.stem, parts.extension) ||
          ToLowerCase(CanonicalImageName(entry.name)) != canonical) {
        continue;
      }
      const std::u16string path = platform::JoinPath(folder, entry.name);
      found[PathKey(path)] = {path, entry.attributes.creation_time,
                              entry.attributes.last_write_time, entry.attributes.size,
                              entry.attributes.identity};
    }
  }
  return found;
}

bool ReconcileDelayedImages(const Request& request, StateWriter& writer,
                            ImageReconcileContext& context, std::int32_t& failed,
                            std::uint32_t watch_ms) {
  if (context.Plans.empty()) return true;
  const std::uint32_t start = platform::TickCount();
  bool result = true;
  FolderSnapshot known = context.Snapshot;
  // The request file was made when the drop began: what is older is the
  // user's (0, every file of the snapshot, when it cannot be read).
  platform::FileAttributes request_file;
  const std::uint64_t drop_began =
      Succeeded(platform::ReadAttributes(request.RequestPath, &request_file))
          ? request_file.creation_time
          : 0;
  std::vector<WatchedPicture> watched;
  for (const ImageReconcilePlan& plan : context.Plans) {
    const FolderEntry saved = Observe(plan.Path);
    watched.push_back({saved, saved.Identity == platform::FileIdentity{}});
  }
  while (platform::TickCount() - start < watch_ms) {
    RetireTakenOver(context, watched);
    const FolderSnapshot current = SnapshotCandidateFiles(request.TargetPath, context.Plans);
    for (const auto& [key, t] : current) {
      const auto seen = known.find(key);
      if (seen != known.end() && Unchanged(seen->second, t)) continue;
      if (JudgeLateFile(request, writer, context, watched, drop_began, t, failed, result)) {
        known[key] = t;
      } else {
        known.erase(key);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kReconcilePassMs));
  }
  return result;
}

HRESULT ReplaceReconciledImage(const Request& request, StateWriter& writer,
                               ImageReconcilePlan& plan, const std::u16string& late_path,
                               std::uint64_t late_size, const ImageQuality& late_quality) {
  platform::File late;
  HRESULT hr = platform::OpenForReading(late_path, &late);
  if (Failed(hr)) return hr;
  PartFile part;  // destroying it discards an unfinished replacement
  hr = CreateReplacementPartFile(request, plan.Path, &part);
  Progress progress(request, writer, plan.ItemIndex, plan.ItemId);
  if (Succeeded(hr)) hr = CopyFileWithProgress(late, part.Handle, progress);
  late.Close();
  if (Failed(hr)) return hr;
  // The replacement keeps the saved file's mark; the late file's own, when
  // it has one, then wins over it. All of it before the rename, which moves
  // the marks along: the replacement never shows unmarked.
  CopyZoneMark(plan.Path, part.PartPath);
  CopyZoneMark(late_path, part.PartPath);
  const HRESULT zone =
      plan.SourceUrl.empty() ? S_OK : MarkFromInternet(part.PartPath, plan.SourceUrl);
  hr = FinalizeReplacingPartFile(&part);
  if (Failed(hr)) return hr;

  // The late name goes to the Trash rather than away for good: should the
  // judgement have been wrong, the user restores it from there.
  hr = platform::MoveToTrash(late_path);
  if (Failed(hr)) return hr;
  plan.Size = late_size;
  plan.Quality = late_quality;
  writer.UpdateItem(
      plan.ItemIndex,
      [&](ItemState& item) {
        item.Status = kStatusCompleted;
        item.Done = late_size;
        item.Total = late_size <= kMaxTotal ? static_cast<std::int64_t>(late_size) : -1;
        item.FinalPath = plan.Path;
        item.Source = kSourceKeptLargerLate;
      },
      true);
  return zone;
}

}  // namespace velmora::transfer
