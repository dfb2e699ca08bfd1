/*
 * Answers file questions on Linux for callers that use UTF-16 paths and Windows conventions: paths
 * become UTF-8 before each system call, times become file times, and the two functions that report
 * an error code translate errno to Win32. Single-path status and folder listing both go through
 * FromStat, so an entry looks the same from either. No state is kept between calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/preview_files.h"
#include "platform/text.h"

namespace velmora::platform {
namespace {

std::uint64_t ToFileTime(const timespec& ts) {
  return FileTimeFromUnix(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

PathStatus FromStat(const struct stat& st) {
  PathStatus s;
  s.is_directory = S_ISDIR(st.st_mode);
  s.is_regular = S_ISREG(st.st_mode);
  // True only for a status taken without following links; stat describes the target instead.
  s.is_symlink = S_ISLNK(st.st_mode);
  // Clamped before the unsigned cast, where a size of -1 would become 2^64 - 1.
  s.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  s.last_write = ToFileTime(st.st_mtim);
  s.last_access = ToFileTime(st.st_atim);
  s.device = st.st_dev;
  s.inode = st.st_ino;
  return s;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// On failure `status` is left untouched; `win32_error` may be null and is written only on failure.
bool GetPathStatus(std::u16string_view path, bool follow_links, PathStatus* status,
                   std::uint32_t* win32_error) {
  const std::string bytes = ToUtf8(path);
  struct stat st;
  const int rc = follow_links ? ::stat(bytes.c_str(), &st) : ::lstat(bytes.c_str(), &st);
  if (rc != 0) {
    if (win32_error != nullptr) *win32_error = Win32FromErrno(errno);
    return false;
  }
  *status = FromStat(st);
  return true;
}

bool ReadFileStart(std::u16string_view path, std::uint64_t max_bytes,
                   std::vector<std::uint8_t>* bytes, std::uint32_t* win32_error) {
  *win32_error = 0;
  bytes->clear();
  const std::string name = ToUtf8(path);
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  File fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Descriptor() < 0) {
    *win32_error = Win32FromErrno(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd.Descriptor(), &st) != 0) {
    *win32_error = Win32FromErrno(errno);
    return false;
  }
  // open(2) accepts a folder for reading, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) {
    *win32_error = Win32FromErrno(EISDIR);  // Windows refuses to open a folder as a file
    return false;
  }
  ::posix_fadvise(fd.Descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::uint64_t count = std::min(max_bytes, size);
  // Keeps the count within 32 bits: 6 GiB asked of an 8 GiB file becomes 4 GiB - 1.
  if (count > 0xFFFFFFFFULL) count = 0xFFFFFFFFULL;
  bytes->resize(static_cast<std::size_t>(count));
  std::size_t done = 0;
  // One logical read; ReadWhole only continues a read that a signal or the
  // kernel's per-call limit cut short, as ReadFile would have returned it whole.
  const HRESULT hr = ReadWhole(fd.Descriptor(), bytes->data(), bytes->size(), &done);
  if (Failed(hr)) {
    *win32_error = static_cast<std::uint32_t>(hr) & 0xFFFF;  // the Win32 code of the errno
    bytes->clear();
    return false;
  }
  // Drops the zero-filled tail when the file ended before the size fstat gave.
  bytes->resize(done);
  return true;
}

// Parents are not created, and an existing folder also gives false.
bool MakeDirectory(std::u16string_view path) { return ::mkdir(ToUtf8(path).c_str(), 0700) == 0; }

bool TouchLastAccess(std::u16string_view path) {
  // Access time first, then modification time, which UTIME_OMIT leaves alone.
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  return ::utimensat(AT_FDCWD, ToUtf8(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::uint64_t CurrentFileTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ToFileTime(now);
}

bool ListFolderEntries(std::u16string_view folder,
                       const std::function<void(const FolderListingEntry&)>& visit) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(ToUtf8(folder).c_str()));
  if (!dir) return false;
  // Belongs to `dir`, whose closedir closes it.
  const int dir_fd = ::dirfd(dir.get());
  // Reused for each entry, so a visitor must copy what it keeps.
  FolderListingEntry entry;
  while (dirent* d = ::readdir(dir.get())) {
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry deleted since readdir returned it is skipped; links are described themselves, so
    // dangling ones still appear.
    if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entry.name = FromUtf8(name);
    entry.status = FromStat(st);
    visit(entry);
  }
  return true;
}

}  // namespace velmora::platform
