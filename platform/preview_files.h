// The file-system calls of the preview-helper's jobs and disk cache that
// files.h does not offer: status with access times and without following
// links, a bounded read of a file's first bytes that reports the Win32 error,
// and the few directory operations the cache needs (moves and deletes are
// files.h's). Paths are UTF-16 and converted losslessly at
// this boundary. Times are FILETIME values (100 ns since 1601-01-01 UTC).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

struct PathStatus {
  bool is_directory = false;
  bool is_regular = false;  // a plain file: not a FIFO, socket or device
  bool is_symlink = false;  // the path itself is a link (only without following)
  std::uint64_t size = 0;
  std::uint64_t last_write = 0;   // FILETIME
  std::uint64_t last_access = 0;  // FILETIME
  std::uint64_t device = 0;       // st_dev
  std::uint64_t inode = 0;        // st_ino
};

// stat (follow_links) or lstat of the path. On failure `win32_error`, when
// given, receives the Win32 number of the errno.
bool GetPathStatus(std::u16string_view path, bool follow_links, PathStatus* status,
                   std::uint32_t* win32_error = nullptr);

// Opens an existing file for reading and reads min(max_bytes, size) bytes
// with one read call. `bytes` is cut to what was read. On failure
// `win32_error` is the Win32 number of the errno; 0 on success.
bool ReadFileStart(std::u16string_view path, std::uint64_t max_bytes,
                   std::vector<std::uint8_t>* bytes, std::uint32_t* win32_error);

// mkdir of one directory (0700: previews show the user's documents).
bool MakeDirectory(std::u16string_view path);

// Sets the last-access time to now, leaving the last-write time alone. Does
// not follow a symlink at the path.
bool TouchLastAccess(std::u16string_view path);

// The current system time as a FILETIME.
std::uint64_t CurrentFileTime();

struct FolderListingEntry {
  std::u16string name;
  PathStatus status;  // from lstat: links show as is_symlink
};

// Calls `visit` for each entry of the folder except "." and "..". False when
// the folder cannot be opened. An entry that vanishes while listed is skipped.
bool ListFolderEntries(std::u16string_view folder,
                       const std::function<void(const FolderListingEntry&)>& visit);

}  // namespace velmora::platform
