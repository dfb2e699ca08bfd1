#include "transfer/adapters/filelist/candidate_groups.h"

#include <map>
#include <set>

#include "platform/files.h"
#include "platform/paths.h"
#include "transfer/adapters/filelist/source_wait.h"
#include "transfer/adapters/images/image_quality.h"
#include "transfer/landing/part_file.h"

namespace velmora::transfer {
namespace {

// Group key (ToLowerCase of the name) -> member indices, walked in key order.
using Groups = std::map<std::u16string, std::vector<std::size_t>>;

// On failure the size and quality keep their earlier values, and WaitResult holds the reason for
// the caller that lands the entry.
void WaitAndProbe(const Request& request, DropFileEntry& entry) {
  entry.Waited = true;
  std::uint64_t size = 0;
  entry.WaitResult = WaitForReadableFile(request, entry.SourcePath, u"", &size);
  entry.Ready = Succeeded(entry.WaitResult);
  if (!entry.Ready) return;
  entry.Size = size;
  entry.HasSize = true;
  if (IsImageFileName(entry.LeafName)) entry.Quality = ProbeImageQuality(entry.SourcePath);
}

Groups GroupEntries(DropFileList& entries, const std::u16string& source_url) {
  Groups groups;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    DropFileEntry& e = entries[i];
    if (e.IsDirectory || e.LeafName.empty()) continue;
    std::u16string name;
    if (IsImageFileName(e.LeafName)) {
      name = CanonicalImageName(e.LeafName);
    } else if (!source_url.empty() || e.InTempFolder || e.InTargetFolder) {
      name = e.LeafName;
    } else {
      continue;
    }
    e.TargetName = name;
    groups[ToLowerCase(name)].push_back(i);
  }
  return groups;
}

bool SameEntry(const FolderEntry& a, const platform::FileAttributes& b) {
  return a.CreationTime == b.creation_time && a.LastWriteTime == b.last_write_time &&
         a.Size == b.size;
}

// The target folder as it was before the batch: the batch's first snapshot
// when there is one, else the adapter's.
const FolderSnapshot& Before(const CandidateGroupInputs& inputs) {
  return inputs.BatchSnapshot ? *inputs.BatchSnapshot : inputs.Snapshot;
}

// Files the source wrote into the target folder during the drop: image
// files of a group's canonical name that are new since the adapter's
// snapshot or were created after the request file, and did not stand in the
// folder before the batch.
void ScanTargetFolder(const Request& request, DropFileList& entries, Groups& groups,
                      const CandidateGroupInputs& inputs) {
  // Listed whole before any file is waited for: names the source writes
  // meanwhile are not taken half-way through the listing.
  std::vector<platform::DirectoryEntry> found;
  const HRESULT listed_hr = platform::ListFolder(
      request.TargetPath, [&](const platform::DirectoryEntry& f) { found.push_back(f); });
  if (Failed(listed_hr)) return;
  std::set<std::u16string> listed;
  for (const DropFileEntry& e : entries) listed.insert(PathKey(e.SourcePath));
  for (const platform::DirectoryEntry& f : found) {
    if (f.attributes.is_directory || !IsImageFileName(f.name)) continue;
    const auto group = groups.find(ToLowerCase(CanonicalImageName(f.name)));
    if (group == groups.end()) continue;
    const std::u16string full = platform::JoinPath(request.TargetPath, f.name);
    if (StoodInSnapshot(Before(inputs), full, f.attributes.identity, inputs.RequestCreated))
      continue;  // the user's
    const std::u16string key = PathKey(full);
    const auto known = inputs.Snapshot.find(key);
    const bool is_new = known == inputs.Snapshot.end() || !SameEntry(known->second, f.attributes);
    const bool recent =
        inputs.RequestCreated != 0 && f.attributes.creation_time >= inputs.RequestCreated;
    if (!is_new && !recent) continue;
    if (LandedByAnotherBatch(request, full)) continue;  // a concurrent drop's item
    if (!listed.insert(key).second) continue;

    DropFileEntry e;
    e.SourcePath = full;
    e.LeafName = f.name;
    e.TargetName = CanonicalImageName(f.name);
    e.InTargetFolder = true;
    e.Size = f.attributes.size;
    e.HasSize = true;
    WaitAndProbe(request, e);
    entries.push_back(std::move(e));
    group->second.push_back(entries.size() - 1);
  }
}

// Whether `c` beats `best` by the first rule that tells them apart.
bool Beats(const DropFileEntry& c, const DropFileEntry& best) {
  if (c.Ready != best.Ready) return c.Ready;
  // Pixels outrank bytes: 1,080,000 pixels in 90 KB beat 480,000 pixels in 200 KB. Equal pixel
  // counts fall through to the size.
  if (c.Quality.Valid && best.Quality.Valid && c.Quality.Pixels != best.Quality.Pixels) {
    return c.Quality.Pixels > best.Quality.Pixels;
  }
  if (c.Quality.Valid != best.Quality.Valid) return c.Quality.Valid;
  if (c.HasSize != best.HasSize) return c.HasSize;
  if (c.HasSize && c.Size != best.Size) return c.Size > best.Size;
  // A full tie gives false both ways, so the member that came first stays ahead.
  return c.InTargetFolder && !best.InTargetFolder;
}

// A target-folder file that stood there before the drop, under its name or
// under another one: the user's own, whatever was done to it since (saved
// again while the drop waited, say), and never a copy of the drop's.
bool IsUsersOwnFile(const DropFileEntry& e, const CandidateGroupInputs& inputs) {
  platform::FileAttributes now;
  platform::ReadAttributes(e.SourcePath, &now, platform::Links::kFollow);
  return StoodInSnapshot(Before(inputs), e.SourcePath, now.identity, inputs.RequestCreated);
}

void ChooseWinner(const Request& request, DropFileList& entries,
                  const std::vector<std::size_t>& members, const CandidateGroupInputs& inputs) {
  std::size_t best = members.front();
  for (std::size_t k = 1; k < members.size(); ++k) {
    if (Beats(entries[members[k]], entries[best])) best = members[k];
  }
  for (std::size_t m : members) entries[m].Selected = m == best;

  DropFileEntry& winner = entries[best];
  std::vector<std::size_t> candidates;
  std::u16string replacement;
  for (std::size_t m : members) {
    const DropFileEntry& e = entries[m];
    if (m == best || !e.InTargetFolder || IsUsersOwnFile(e, inputs) ||
        LandedByAnotherBatch(request, e.SourcePath)) {
      continue;
    }
    candidates.push_back(m);
    if (replacement.empty() || ToLowerCase(e.LeafName) == ToLowerCase(winner.TargetName)) {
      replacement = e.SourcePath;
    }
  }
  if (!winner.InTargetFolder && !replacement.empty()) winner.ReplacePath = replacement;
  const std::u16string replaced_key =
      winner.ReplacePath.empty() ? std::u16string() : PathKey(winner.ReplacePath);
  for (std::size_t m : candidates) {
    if (replaced_key.empty() || PathKey(entries[m].SourcePath) != replaced_key) {
      winner.LoserPaths.push_back(entries[m].SourcePath);
    }
  }
}

}  // namespace

void RunCandidateGroups(const Request& request, StateWriter& writer, DropFileList& entries,
                        const CandidateGroupInputs& inputs) {
  Groups groups = GroupEntries(entries, inputs.SourceUrl);

  bool any_image = false;
  for (const auto& [key, members] : groups) {
    const bool image = IsImageFileName(entries[members.front()].LeafName);
    any_image = any_image || image;
    if (members.size() < 2 && !image) continue;
    writer.SetBatchStatus(kStatusReceiving, u"");
    for (std::size_t m : members) WaitAndProbe(request, entries[m]);
  }
  if (any_image) ScanTargetFolder(request, entries, groups, inputs);

  for (const auto& [key, members] : groups) {
    if (members.size() >= 2) ChooseWinner(request, entries, members, inputs);
  }
}

}  // namespace velmora::transfer
