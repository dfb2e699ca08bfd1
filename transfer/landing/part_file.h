// Part files: content is never written under a final name. It goes into a
// hidden part file beside the final name (".photo.png.<first 12 of
// BatchId>.velmora-part", then "...-1.velmora-part" and so on), is fsynced,
// and only then renamed to its final name, without replacing a file that
// appeared meanwhile (or, explicitly, replacing the one file it was made
// for). A transfer that fails or is cancelled therefore leaves no half file
// under a final name. The folder is flushed after the rename, and a failed
// flush fails the finalisation (the new name might not survive a power cut);
// the complete file then stays under its final name, and `Landed` says so:
// the item is saved, not failed, since a retry would land a second copy.
// Each part file is marked with the BatchId that creates
// it (platform/batch_mark.h), so its final file names the batch that landed
// it.
//
// Ownership: a PartFile is owned by the adapter writing one item. Destroying
// it closes the handle and deletes the part file unless it was finalised, so
// every early return discards the partial content.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/hresult.h"
#include "transfer/landing/file_names.h"
#include "transfer/messages.h"
#include "transfer/request.h"

namespace velmora::transfer {

inline constexpr std::u16string_view kPartSuffix = u".velmora-part";
inline constexpr std::size_t kBatchIdPrefixLength = 12;
inline constexpr int kPartFileAttempts = 1000;
inline constexpr int kFinalizeAttempts = 20;

struct PartFile {
  PartFile() = default;
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  std::u16string PartPath;   // emptied once renamed to FinalPath
  std::u16string FinalPath;  // may change while finalising
  platform::File Handle;     // write handle; closed when finalised
  // Set once the content stands whole under FinalPath, also when the flush
  // of the folder after the rename then failed the finalisation.
  bool Landed = false;
};

// The part file name for `final_path`: its folder, "." + its file name + "."
// + the first 12 characters of `batch_id` (used as given), "-" + `attempt`
// from attempt 1 on, and ".velmora-part".
std::u16string PartFilePath(std::u16string_view final_path, std::u16string_view batch_id,
                            int attempt);

// Sanitises `proposed_name` (fallback "拖入文件"), chooses a free final path
// in request.TargetPath and creates its part file as a new file, never
// following a link planted at the name; up to 1000 numbered attempts skip
// names that are taken. 0x80070050 when no name is free.
HRESULT CreatePartFile(const Request& request, std::u16string_view proposed_name, PartFile* part);

// As above, a final path that `reserved` says is taken counting as taken:
// the final names of this batch's files still waiting for their rename.
HRESULT CreatePartFile(const Request& request, std::u16string_view proposed_name,
                       const ReservedName& reserved, PartFile* part);

// A part file whose content will replace `existing_path`, which must be a
// file directly in request.TargetPath, else 0x80070072.
HRESULT CreateReplacementPartFile(const Request& request, std::u16string_view existing_path,
                                  PartFile* part);

// Whether the file at `path` carries the mark of a batch other than
// request.BatchId: a file a concurrent drop landed, which this batch must
// never take for a copy of its own. False for an unmarked file.
bool LandedByAnotherBatch(const Request& request, const std::u16string& path);

// fsyncs and closes the part file and renames it to FinalPath without
// replacing anything; when the name was taken meanwhile, FinalPath becomes a
// new unique name based on the current one (up to 20 times, then
// 0x80070050). E_HANDLE when there is no open handle (never created, or
// already finalised). A failed fsync keeps the handle, so destruction still
// deletes the part file. A failure of the folder's flush after the rename
// is returned with `Landed` set: the file is whole under FinalPath.
HRESULT FinalizePartFile(PartFile* part);

// As FinalizePartFile, but renames over FinalPath once, replacing it.
HRESULT FinalizeReplacingPartFile(PartFile* part);

// The steps of the two above, for a caller that flushes many part files and
// then their folder once (GroupedFinalizer). FlushPartFile fsyncs and closes
// the part file (E_HANDLE when it is not open; a failed fsync keeps it
// open). RenameFlushedPartFile then renames it as FinalizePartFile does
// (without replacing, choosing a new name on a clash) or, with `replace`,
// over FinalPath once, and sets `Landed`; the folder is not flushed, so
// until SyncFolder of FinalPath's folder the new name may not survive a
// power cut.
// A name that `reserved` says is taken is skipped on a clash, as when the
// part file was made.
HRESULT FlushPartFile(PartFile* part);
HRESULT RenameFlushedPartFile(PartFile* part, bool replace,
                              const ReservedName& reserved = ReservedName());

// The folder whose flush makes the name `final_path` durable ("." for a
// bare name).
std::u16string FolderOf(const std::u16string& final_path);

}  // namespace velmora::transfer
