#include "transfer/adapters/filelist/file_list.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string_view>

#include "platform/batch_mark.h"
#include "platform/file_readiness.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/trash.h"
#include "transfer/adapters/filelist/candidate_groups.h"
#include "transfer/adapters/filelist/drop_files.h"
#include "transfer/adapters/filelist/file_copy.h"
#include "transfer/adapters/filelist/source_wait.h"
#include "transfer/adapters/images/image_quality.h"
#include "transfer/adapters/item_updates.h"
#include "transfer/adapters/url/source_url.h"
#include "transfer/landing/file_names.h"
#include "transfer/landing/grouped_finalizer.h"
#include "transfer/landing/part_file.h"
#include "transfer/landing/zone_mark.h"
#include "transfer/state/progress.h"

namespace velmora::transfer {
namespace {

constexpr HRESULT kHrSharingViolation = HResultFromWin32(win32::kSharingViolation);

constexpr std::uint64_t kMaxTotal =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::int64_t TotalOf(std::uint64_t size) {
  return size <= kMaxTotal ? static_cast<std::int64_t>(size) : -1;
}

// A failure with its HRESULT: a cancellation is reported as such and not
// counted; anything else as `outcome` with the code's text.
void FailOrCancel(StateWriter& writer, std::size_t index, const Outcome& outcome, HRESULT hr,
                  std::int32_t& failed) {
  if (IsCancellation(hr)) return CancelItem(writer, index);
  FailItem(writer, index, outcome, HResultText(hr), failed);
}

struct Landing {
  const Request& request;
  StateWriter& writer;
  ImageReconcileContext& context;
  const std::u16string& source_url;
  std::int32_t& saved;
  std::int32_t& failed;
  GroupedFinalizer& finalizer;
  LandingCounts& counts;  // what the finalizer's callbacks saved and failed
};

void RegisterPlan(Landing& l, std::size_t index, const std::u16string& id,
                  const std::u16string& name, const std::u16string& path, ImageQuality quality,
                  std::uint64_t size) {
  ImageReconcilePlan plan;
  plan.ItemIndex = index;
  plan.ItemId = id;
  plan.CanonicalName = CanonicalImageName(name);
  plan.Path = path;
  plan.SourceUrl = l.source_url;
  plan.Quality = quality;
  plan.Size = size;
  l.context.Plans.push_back(std::move(plan));
}

// The source writes the file into the target folder itself: wait for it to
// finish and adopt it where it is.
void AdoptDirect(Landing& l, const DropFileEntry& e, std::size_t index, const ItemState& item) {
  l.writer.UpdateItem(
      index,
      [](ItemState& s) {
        s.Status = kStatusReceiving;
        s.Total = -1;
        s.Source = kSourceWritingDirectly;
      },
      true);
  std::uint64_t size = e.Size;
  HRESULT hr = S_OK;
  if (!e.Ready) hr = WaitForSourceReady(l.request, e.SourcePath, l.writer, index, item.Id, &size);
  if (Failed(hr)) return FailOrCancel(l.writer, index, kDirectNotReady, hr, l.failed);

  // Adopted, the file is this batch's item as much as a landed one: marked
  // so, a concurrent drop's watch leaves it alone (best effort, as landing).
  platform::RecordLandingBatchAt(e.SourcePath, l.request.BatchId);
  const HRESULT zone = l.source_url.empty() ? S_OK : MarkFromInternet(e.SourcePath, l.source_url);
  const HRESULT losers = DeleteLoserFiles(e, e.SourcePath);
  ++l.saved;
  if (Failed(zone) || Failed(losers)) ++l.failed;
  l.writer.UpdateItem(
      index,
      [&](ItemState& s) {
        s.Status = Failed(zone) || Failed(losers) ? kStatusNeedsAttention : kStatusCompleted;
        s.Done = size;
        s.Total = TotalOf(size);
        s.Speed = 0;
        s.Source = e.LoserPaths.empty() ? kSourceSavedDirectly : kSourceKeptLarger;
        s.FinalPath = e.SourcePath;
        if (Failed(zone)) {
          s.Error = std::u16string(kDirectZoneFailed) + HResultText(zone);
        } else if (Failed(losers)) {
          s.Error = std::u16string(kLosersFailed) + HResultText(losers);
        }
      },
      true);
  if (IsImageFileName(item.Name)) {
    const ImageQuality quality = e.Quality.Valid ? e.Quality : ProbeImageQuality(e.SourcePath);
    RegisterPlan(l, index, item.Id, item.Name, e.SourcePath, quality, size);
  }
}

// Opens the listed file for the copy, once it is no longer being written: a
// source may list a file it has not finished, and copied then it would land
// cut short and be reported complete. The check is made on the descriptor
// the copy reads, so the file is opened once. A file found still open for
// writing is waited for; `*waited_failed` tells that failure from one of the
// open itself.
HRESULT OpenFinishedSource(Landing& l, const DropFileEntry& e, std::size_t index,
                           const std::u16string& id, platform::FinishedFile* source,
                           bool* waited_failed) {
  *waited_failed = false;
  for (;;) {
    HRESULT hr = platform::OpenFinishedFile(e.SourcePath, source);
    if (hr != kHrSharingViolation) return hr;
    std::uint64_t size = 0;
    hr = WaitForReadableFile(l.request, e.SourcePath, id, &size);
    if (Failed(hr)) {
      *waited_failed = true;
      return hr;
    }
    // The listed size was that of a file still growing.
    l.writer.UpdateItem(
        index, [&](ItemState& s) { s.Total = TotalOf(size); }, true);
  }
}

// What a copy of a listed file wrote, and how its zone mark went.
struct Copied {
  bool replace = false;
  std::uint64_t written = 0;
  std::uint64_t speed = 0;
  HRESULT zone = S_OK;
};

// The item's ending once its copy was finalised (`o`): failed when it never
// took its name; else saved, its smaller copies deleted, needing attention
// when the folder's flush after the rename (the failure then shown), the
// zone mark or a deletion failed, and a picture registered for the
// reconciliation. Counted in `saved` and `failed`.
void EndCopy(Landing& l, const DropFileEntry& e, std::size_t index, const ItemState& item,
             const Copied& c, const FinalizeOutcome& o, std::int32_t& saved, std::int32_t& failed) {
  if (!o.landed) return FailOrCancel(l.writer, index, kCopyFailed, o.hr, failed);
  ++saved;
  const HRESULT losers = DeleteLoserFiles(e, e.SourcePath);
  const bool attention = Failed(o.hr) || Failed(c.zone) || Failed(losers);
  if (attention) ++failed;
  l.writer.UpdateItem(
      index,
      [&](ItemState& s) {
        s.Status = attention ? kStatusNeedsAttention : kStatusCompleted;
        s.Done = c.written;
        s.Speed = c.speed;
        s.FinalPath = o.final_path;
        s.Source = c.replace ? kSourceReplacedThumbnail : kSourceLocalTemp;
        if (Failed(o.hr)) {
          s.ErrorCode = kCopyFailed.code;
          s.Error = std::u16string(kCopyFailed.message) + HResultText(o.hr);
        } else if (Failed(c.zone)) {
          s.Error = std::u16string(kCopyZoneFailed) + HResultText(c.zone);
        } else if (Failed(losers)) {
          s.Error = std::u16string(kLosersFailed) + HResultText(losers);
        }
      },
      true);
  if (IsImageFileName(item.Name)) {
    RegisterPlan(l, index, item.Id, item.Name, o.final_path, ProbeImageQuality(o.final_path),
                 c.written);
  }
}

// A file outside the target folder: copy it through a part file, replacing
// the grouping's ReplacePath when it has one.
void CopyFromSource(Landing& l, const DropFileEntry& e, std::size_t index, const ItemState& item) {
  platform::FinishedFile source;
  bool waited_failed = false;
  HRESULT hr = OpenFinishedSource(l, e, index, item.Id, &source, &waited_failed);
  if (source.is_directory) return FailItem(l.writer, index, kAsyncDirectory, u"", l.failed);
  if (waited_failed) return FailOrCancel(l.writer, index, kCopyFailed, hr, l.failed);
  if (Failed(hr)) return FailItem(l.writer, index, kSourceUnavailable, HResultText(hr), l.failed);
  // A source cut short or rewritten while it is copied would land as a
  // file that never existed, reported complete; its writer is caught by
  // comparing the open file before and after.
  platform::FileAttributes opened;
  hr = platform::ReadOpenFileAttributes(source.file, &opened);
  if (Failed(hr)) return FailItem(l.writer, index, kSourceUnavailable, HResultText(hr), l.failed);

  // A plain copy is finalised behind this thread, together with the files
  // around it, while the next file is copied. A picture (which the batch
  // may reconcile with late copies), a replacement and a winner with
  // smaller copies to delete land here and now, once the files before them
  // have, so that their plans and deletions keep the order of the list.
  const bool replace = !e.ReplacePath.empty();
  const bool grouped = !replace && e.LoserPaths.empty() && !IsImageFileName(item.Name);
  if (!grouped) l.finalizer.Drain();
  auto part = std::make_unique<PartFile>();  // destroying it deletes what was not finalised
  GroupedFinalizer& finalizer = l.finalizer;
  hr = replace ? CreateReplacementPartFile(l.request, e.ReplacePath, part.get())
               : CreatePartFile(
                     l.request, item.Name,
                     [&](const std::u16string& path) { return finalizer.IsReserved(path); },
                     part.get());
  Progress progress(l.request, l.writer, index, item.Id);
  if (Succeeded(hr)) hr = CopyFileWithProgress(source.file, part->Handle, progress, source.size);
  if (Succeeded(hr)) {
    platform::FileAttributes now;
    hr = platform::ReadOpenFileAttributes(source.file, &now);
    if (Succeeded(hr)) hr = SourceUnchangedDuringCopy(opened, now);
  }
  Copied copied;
  copied.replace = replace;
  copied.written = progress.Done();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - progress.Start())
                           .count();
  copied.speed =
      copied.written == 0
          ? 0
          : copied.written * 1000 / static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 1));
  source.file.Close();
  if (Failed(hr)) return FailOrCancel(l.writer, index, kCopyFailed, hr, l.failed);
  // Marked while still a part file: the marks move with the rename, so the
  // copy never shows under its name unmarked.
  CopyZoneMark(e.SourcePath, part->PartPath);
  if (!l.source_url.empty()) copied.zone = MarkFromInternet(part->PartPath, l.source_url);
  if (grouped) {
    LandingCounts& counts = l.counts;
    // The entry is let go once this returns; the callback keeps its own
    // copy, one for each of the few files waiting for their rename.
    finalizer.Submit(std::move(part), /*replace=*/false,
                     [&l, e, &counts, index, item, copied](const FinalizeOutcome& o) {
                       EndCopy(l, e, index, item, copied, o, counts.saved, counts.failed);
                     });
    return;
  }
  FinalizeOutcome outcome;
  outcome.hr = replace ? FinalizeReplacingPartFile(part.get()) : FinalizePartFile(part.get());
  outcome.landed = part->Landed;
  outcome.final_path = part->FinalPath;
  EndCopy(l, e, index, item, copied, outcome, l.saved, l.failed);
}

void LandEntry(Landing& l, const DropFileEntry& e) {
  ItemState item;
  item.Id = NewItemId();
  item.Name = e.TargetName;
  item.Source = kSourceLocalTemp;
  item.Total = e.HasSize ? TotalOf(e.Size) : -1;
  const std::size_t index = l.writer.AddItem(item);

  // A file to copy is told from a folder by the descriptor the copy opens;
  // only the others need a look of their own.
  if (!e.InTargetFolder && (!e.Waited || e.Ready)) return CopyFromSource(l, e, index, item);
  platform::FileAttributes now;
  if (Succeeded(platform::ReadAttributes(e.SourcePath, &now)) && now.is_directory) {
    return FailItem(l.writer, index, kAsyncDirectory, u"", l.failed);
  }
  if (e.Waited && !e.Ready) {
    return FailOrCancel(l.writer, index, kSourceNotReady, e.WaitResult, l.failed);
  }
  AdoptDirect(l, e, index, item);
}

// Whether a listed file lies in the target folder, asked once per folder:
// a drop lists most of its files from one or a few folders, and each
// question costs two stats.
class TargetFolderCheck {
 public:
  explicit TargetFolderCheck(const std::u16string& target) : target_(target) {}
  bool Contains(const std::u16string& path) {
    const std::u16string parent = platform::ParentPath(path);
    const auto known = answers_.find(parent);
    if (known != answers_.end()) return known->second;
    const bool inside = IsInFolder(path, target_);
    answers_.emplace(parent, inside);
    return inside;
  }

 private:
  const std::u16string& target_;
  std::map<std::u16string, bool> answers_;  // parent folder -> inside
};

DropFileEntry ListedEntry(TargetFolderCheck& target, std::u16string path) {
  DropFileEntry e;
  e.LeafName = platform::FileNameOf(path);
  e.TargetName = e.LeafName;
  e.InTempFolder = IsUnderTempFolder(path);
  e.InTargetFolder = target.Contains(path);
  platform::FileAttributes attributes;
  if (Succeeded(platform::ReadAttributes(path, &attributes))) {
    e.IsDirectory = attributes.is_directory;
    if (!e.IsDirectory) {
      e.Size = attributes.size;
      e.HasSize = true;
    }
  }
  e.SourcePath = std::move(path);
  return e;
}

}  // namespace

HRESULT DeleteLoserFiles(const DropFileEntry& entry, std::u16string_view kept_path) {
  const std::u16string kept = PathKey(kept_path);
  for (const std::u16string& path : entry.LoserPaths) {
    if (PathKey(path) == kept || !platform::PathExists(path)) continue;
    const HRESULT hr = platform::MoveToTrash(path);
    if (Failed(hr)) return hr;
  }
  return S_OK;
}

HRESULT ExtractHDrop(const Request& request, dataobject::DataObject& data, StateWriter& writer,
                     std::int32_t& saved, std::int32_t& failed, ImageReconcileContext& context) {
  CandidateGroupInputs inputs;
  inputs.SourceUrl = ReadSourceUrl(data);
  inputs.Snapshot = SnapshotFolder(request.TargetPath);
  inputs.BatchSnapshot = &context.Snapshot;
  platform::FileAttributes request_file;
  if (Succeeded(platform::ReadAttributes(request.RequestPath, &request_file))) {
    inputs.RequestCreated = request_file.creation_time;
  }

  DropFileList entries;
  {
    std::vector<std::u16string> paths;
    dataobject::Medium medium;
    const HRESULT hr =
        data.GetData(dataobject::FormatRequest::Standard(dataobject::kCfHDrop), &medium);
    if (Failed(hr)) return hr;
    if (medium.tymed != dataobject::kTymedHGlobal) return DV_E_TYMED;
    const HRESULT parsed = ParseDropFiles(medium.hglobal.data(), medium.hglobal.size(), &paths);
    if (Failed(parsed)) return parsed;
    TargetFolderCheck target(request.TargetPath);
    for (std::u16string& path : paths) entries.push_back(ListedEntry(target, std::move(path)));
  }

  RunCandidateGroups(request, writer, entries, inputs);

  LandingCounts counts;  // outlives the finalizer, whose callbacks count here
  GroupedFinalizer finalizer;
  Landing landing{request, writer, context, inputs.SourceUrl, saved, failed, finalizer, counts};
  // Each entry goes once it has landed: what the batch needs of it later
  // (the pictures' plans, the items' states) is kept elsewhere.
  while (!entries.empty()) {
    const DropFileEntry e = std::move(entries.front());
    entries.pop_front();
    if (e.Selected) LandEntry(landing, e);
  }
  finalizer.Drain();
  saved += counts.saved;
  failed += counts.failed;
  return saved > 0 ? S_OK : E_FAIL;
}

}  // namespace velmora::transfer
