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
  const std::u16string name = SanitizeFileName(proposed_name, kPartFallbackName);
  part->FinalPath = UniqueTargetPath(request.TargetPath, name);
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

HRESULT FinalizePartFile(PartFile* part) {
  if (!part->Handle.IsOpen()) return E_HANDLE;
  const HRESULT synced = part->Handle.Sync();
  if (Failed(synced)) return synced;
  part->Handle.Close();
  for (int attempt = 0; attempt < kFinalizeAttempts; ++attempt) {
    bool renamed = false;
    const HRESULT hr = platform::MoveWriteThrough(part->PartPath, part->FinalPath,
                                                  /*replace=*/false, &renamed);
    // Once renamed, the complete file stays under its final name, also when
    // the folder flush failed and the move is reported as failed.
    if (renamed) {
      part->PartPath.clear();
      part->Landed = true;
    }
    if (renamed || Succeeded(hr)) return hr;
    if (hr != kHrFileExists && hr != kHrAlreadyExists) return hr;
    // Someone took the name since it was chosen: choose again from the
    // current name, so a second clash gives "photo (2) (2).png".
    part->FinalPath = UniqueTargetPath(platform::ParentPath(part->FinalPath),
                                       platform::FileNameOf(part->FinalPath));
    if (part->FinalPath.empty()) return kHrFileExists;
  }
  return kHrFileExists;
}

HRESULT FinalizeReplacingPartFile(PartFile* part) {
  if (!part->Handle.IsOpen()) return E_HANDLE;
  const HRESULT synced = part->Handle.Sync();
  if (Failed(synced)) return synced;
  part->Handle.Close();
  bool renamed = false;
  const HRESULT hr =
      platform::MoveWriteThrough(part->PartPath, part->FinalPath, /*replace=*/true, &renamed);
  if (renamed) {
    part->PartPath.clear();
    part->Landed = true;
  }
  return hr;
}

}  // namespace velmora::transfer
