#include "transfer/landing/part_file.h"

#include <string>

#include "platform/batch_mark.h"
#include "platform/paths.h"
#include "transfer/landing/file_names.h"

namespace velmora::transfer {
namespace {

constexpr HRESULT kHrAlreadyExists = HResultFromWin32(win32::kAlreadyExists);

HRESULT OpenPartFile(const Request& request, PartFile* part) {
  for (int attempt = 0; attempt < kPartFileAttempts; ++attempt) {
    const std::u16string path = PartFilePath(part->FinalPath, request.BatchId, attempt);
    const HRESULT hr = platform::CreateNewFile(path, &part->Handle);
    if (Succeeded(hr)) {
      part->PartPath = path;
      // Marked before it has a final name, so another batch never sees it
      // unmarked; a file system without user attributes just lacks the mark.
      platform::RecordLandingBatch(part->Handle, request.BatchId);
      return S_OK;
    }
    if (hr != kHrFileExists) return hr;
  }
  return kHrFileExists;
}

}  // namespace

bool LandedByAnotherBatch(const Request& request, const std::u16string& path) {
  const std::u16string batch = platform::ReadLandingBatch(path);
  return !batch.empty() && batch != request.BatchId;
}

PartFile::~PartFile() {
  Handle.Close();
  if (!PartPath.empty() && platform::PathExists(PartPath)) platform::RemoveFile(PartPath);
}

std::u16string PartFilePath(std::u16string_view final_path, std::u16string_view batch_id,
                            int attempt) {
  const std::size_t slash = final_path.rfind(u'/');
  const std::size_t name_start = slash == std::u16string_view::npos ? 0 : slash + 1;
  // A leading "." is what hides a file on Linux.
  std::u16string path(final_path.substr(0, name_start));
  path.push_back(u'.');
  path.append(final_path.substr(name_start));
  path.push_back(u'.');
  path.append(batch_id.substr(0, kBatchIdPrefixLength));
  if (attempt > 0) {
    const std::string digits = std::to_string(attempt);
    path.push_back(u'-');
    path.append(digits.begin(), digits.end());
  }
  path.append(kPartSuffix);
  return path;
}

HRESULT CreatePartFile(const Request& request, std::u16string_view proposed_name, PartFile* part) {
  return CreatePartFile(request, proposed_name, ReservedName(), part);
}

HRESULT CreatePartFile(const Request& request, std::u16string_view proposed_name,
                       const ReservedName& reserved, PartFile* part) {
  const std::u16string name = SanitizeFileName(proposed_name, kPartFallbackName);
  part->FinalPath = UniqueTargetPath(request.TargetPath, name, reserved);
  if (part->FinalPath.empty()) return kHrFileExists;
  return OpenPartFile(request, part);
}

HRESULT CreateReplacementPartFile(const Request& request, std::u16string_view existing_path,
                                  PartFile* part) {
  const std::u16string existing(existing_path);
  platform::FileAttributes attributes;
  if (!IsInFolder(existing, request.TargetPath) ||
      Failed(platform::ReadAttributes(existing, &attributes)) || attributes.is_directory) {
    return kHrInvalidTargetHandle;
  }
  part->FinalPath = existing;
  return OpenPartFile(request, part);
}

HRESULT FlushPartFile(PartFile* part) {
  if (!part->Handle.IsOpen()) return E_HANDLE;
  const HRESULT synced = part->Handle.Sync();
  if (Failed(synced)) return synced;
  part->Handle.Close();
  return S_OK;
}

HRESULT RenameFlushedPartFile(PartFile* part, bool replace, const ReservedName& reserved) {
  if (replace) {
    const HRESULT hr = platform::MoveWithoutFlush(part->PartPath, part->FinalPath, true);
    if (Succeeded(hr)) {
      part->PartPath.clear();
      part->Landed = true;
    }
    return hr;
  }
  for (int attempt = 0; attempt < kFinalizeAttempts; ++attempt) {
    const HRESULT hr = platform::MoveWithoutFlush(part->PartPath, part->FinalPath, false);
    if (Succeeded(hr)) {
      part->PartPath.clear();
      part->Landed = true;
      return S_OK;
    }
    if (hr != kHrFileExists && hr != kHrAlreadyExists) return hr;
    // Someone took the name since it was chosen: choose again from the
    // current name, so a second clash gives "photo (2) (2).png".
    part->FinalPath = UniqueTargetPath(platform::ParentPath(part->FinalPath),
                                       platform::FileNameOf(part->FinalPath), reserved);
    if (part->FinalPath.empty()) return kHrFileExists;
  }
  return kHrFileExists;
}

std::u16string FolderOf(const std::u16string& final_path) {
  std::u16string folder = platform::ParentPath(final_path);
  return folder.empty() ? std::u16string(u".") : folder;
}

namespace {

// The rename is atomic but not durable until the folder is flushed; once
// renamed, the complete file stays under its final name, also when that
// flush fails and the finalisation is reported as failed (`Landed` set).
HRESULT Finalize(PartFile* part, bool replace) {
  HRESULT hr = FlushPartFile(part);
  if (Succeeded(hr)) hr = RenameFlushedPartFile(part, replace);
  if (Failed(hr)) return hr;
  return platform::SyncFolder(FolderOf(part->FinalPath));
}

}  // namespace

HRESULT FinalizePartFile(PartFile* part) { return Finalize(part, /*replace=*/false); }

HRESULT FinalizeReplacingPartFile(PartFile* part) { return Finalize(part, /*replace=*/true); }

}  // namespace velmora::transfer
