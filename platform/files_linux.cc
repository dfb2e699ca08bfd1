#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"

namespace velmora::platform {
namespace {

constexpr std::uint32_t kFileTooLarge = 223;  // ERROR_FILE_TOO_LARGE

// What ReadWholeFile reads at a time once a file has outgrown the size its
// open saw, which is rare: one read of that size finds the end otherwise.
constexpr std::size_t kGrowthPiece = 65536;

HRESULT PathError(int error, const std::string& path) {
  return HResultFromErrnoForPath(error, path);
}

// rename is atomic but not durable: the folder entry reaches the disk only
// when the folder itself is synced. Its failure is not the move's.
HRESULT SyncFolderOf(const std::u16string& path) {
  const std::size_t slash = path.rfind(u'/');
  return SyncFolder(slash == std::u16string::npos ? std::u16string(u".")
                    : slash == 0                  ? std::u16string(u"/")
                                                  : path.substr(0, slash));
}

// renameat2 with RENAME_NOREPLACE; where the file system refuses the flag,
// link + unlink, which fails with EEXIST just as atomically.
HRESULT RenameWithoutReplacing(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return S_OK;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return PathError(errno, target);
  if (::link(source.c_str(), target.c_str()) != 0) return PathError(errno, target);
  if (::unlink(source.c_str()) != 0) {
    const int error = errno;
    ::unlink(target.c_str());
    return PathError(error, source);
  }
  return S_OK;
}

HRESULT OpenWith(const std::u16string& path, int flags, File* file) {
  const std::string bytes = ToUtf8(path);
  int fd;
  do {
    fd = ::open(bytes.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError(errno, bytes);
  *file = File(fd);
  return S_OK;
}

void FillAttributes(const struct statx& st, FileAttributes* attributes) {
  attributes->is_directory = S_ISDIR(st.stx_mode);
  attributes->is_regular = S_ISREG(st.stx_mode);
  attributes->size = st.stx_size;
  attributes->identity = {makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
  attributes->last_write_time = FileTimeFromUnix(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
  attributes->last_access_time = FileTimeFromUnix(st.stx_atime.tv_sec, st.stx_atime.tv_nsec);
  // Not every file system records a birth time; the change time is the
  // closest stand-in that still moves when the file is replaced.
  const struct statx_timestamp& created = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
  attributes->creation_time = FileTimeFromUnix(created.tv_sec, created.tv_nsec);
}

// With Links::kOwn lstat, and for a link that resolves, the attributes of
// what it points at; with Links::kFollow stat alone.
int StatAt(int folder, const char* name, Links links, FileAttributes* attributes) {
  constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME;
  struct statx st;
  const int flags = links == Links::kOwn ? AT_SYMLINK_NOFOLLOW : 0;
  if (::statx(folder, name, flags, kMask, &st) != 0) return errno;
  *attributes = FileAttributes{};
  if (S_ISLNK(st.stx_mode)) {
    attributes->is_symlink = true;
    struct statx target;
    if (::statx(folder, name, 0, kMask, &target) == 0) {
      FillAttributes(target, attributes);
      return 0;
    }
  }
  FillAttributes(st, attributes);
  return 0;
}

// Reads from the descriptor's position to the end of a file whose open saw
// `expected` bytes (at most `max_bytes`): one read of that size and a byte
// more, which finds the end; only a file that grew since takes more reads,
// until the end or one byte past `max_bytes`. `*bytes` holds what was read,
// or nothing after a failure.
HRESULT ReadToEnd(int descriptor, std::size_t expected, std::size_t max_bytes,
                  std::vector<std::uint8_t>* bytes) {
  const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  std::size_t filled = 0;
  std::size_t want = std::min(expected + 1, limit);
  while (true) {
    bytes->resize(filled + want);
    std::size_t got = 0;
    const HRESULT hr = ReadWhole(descriptor, bytes->data() + filled, want, &got);
    filled += got;
    if (Failed(hr)) {
      bytes->clear();
      return hr;
    }
    if (got < want || filled == limit) break;
    want = std::min(kGrowthPiece, limit - filled);
  }
  bytes->resize(filled);
  return S_OK;
}

// A name someone else chose may hold a FIFO, whose open (and then every
// read) waits until a peer turns up: a cancel file that is a FIFO would stop
// the whole transfer. So the open never waits (O_NONBLOCK, cleared again
// once the descriptor is known to be of an accepted kind) and takes only what
// `accept` allows.
enum class Accept { kReadable, kWritable };

bool IsAccepted(mode_t mode, Accept accept) {
  // Reading takes files and folders (whose readers refuse them with their
  // own error): a device may block or never end. Writing takes files and
  // devices (tests write to /dev/full), never a FIFO or a socket.
  if (accept == Accept::kReadable) return S_ISREG(mode) || S_ISDIR(mode);
  return !S_ISFIFO(mode) && !S_ISSOCK(mode) && !S_ISDIR(mode);
}

HRESULT OpenAccepted(const std::u16string& path, int flags, Accept accept, File* file,
                     struct stat* st) {
  const std::string bytes = ToUtf8(path);
  int fd;
  do {
    // O_NOCTTY: a terminal at the name must not become the process's own
    // before the fstat refuses it.
    fd = ::open(bytes.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  // ENXIO: a FIFO that nobody reads, opened for writing.
  if (fd < 0) return errno == ENXIO ? E_ACCESSDENIED : PathError(errno, bytes);
  File opened(fd);
  if (::fstat(opened.Descriptor(), st) != 0) return HResultFromErrno(errno);
  if (!IsAccepted(st->st_mode, accept)) return E_ACCESSDENIED;
  // F_SETFL changes only the status flags (O_NONBLOCK among them) and keeps
  // the rest, so the open's own flags serve without asking with F_GETFL.
  if (::fcntl(opened.Descriptor(), F_SETFL, flags) != 0) return HResultFromErrno(errno);
  *file = std::move(opened);
  return S_OK;
}

HRESULT OpenAccepted(const std::u16string& path, int flags, Accept accept, File* file) {
  struct stat st;
  return OpenAccepted(path, flags, accept, file, &st);
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

HRESULT File::Write(const void* data, std::size_t size, std::size_t* written) {
  *written = 0;
  if (descriptor_ < 0) return E_HANDLE;
  ssize_t result;
  do {
    result = ::write(descriptor_, data, size);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return HResultFromErrno(errno);
  *written = static_cast<std::size_t>(result);
  return S_OK;
}

HRESULT WriteWhole(int descriptor, const void* data, std::size_t size) {
  const auto* next = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(descriptor, next, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return HResultFromErrno(errno);
    }
    if (n == 0) return kHrWriteFault;
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return S_OK;
}

HRESULT ReadWhole(int descriptor, void* buffer, std::size_t size, std::size_t* got) {
  auto* next = static_cast<std::uint8_t*>(buffer);
  *got = 0;
  while (*got < size) {
    const ssize_t n = ::read(descriptor, next + *got, size - *got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return HResultFromErrno(errno);
    }
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return S_OK;
}

HRESULT File::Read(void* buffer, std::size_t size, std::size_t* read) {
  *read = 0;
  if (descriptor_ < 0) return E_HANDLE;
  ssize_t result;
  do {
    result = ::read(descriptor_, buffer, size);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return HResultFromErrno(errno);
  *read = static_cast<std::size_t>(result);
  return S_OK;
}

HRESULT File::ReadAt(std::uint64_t position, void* buffer, std::size_t size,
                     std::size_t* got) const {
  *got = 0;
  if (descriptor_ < 0) return E_HANDLE;
  auto* next = static_cast<std::uint8_t*>(buffer);
  while (*got < size) {
    const ssize_t n =
        ::pread(descriptor_, next + *got, size - *got, static_cast<off_t>(position + *got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return HResultFromErrno(errno);
    }
    if (n == 0) break;
    *got += static_cast<std::size_t>(n);
  }
  return S_OK;
}

HRESULT File::CopyFrom(File& source, std::size_t size, std::size_t* copied) {
  *copied = 0;
  if (descriptor_ < 0 || source.descriptor_ < 0) return E_HANDLE;
  ssize_t result;
  do {
    result = ::copy_file_range(source.descriptor_, nullptr, descriptor_, nullptr, size, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    const int error = errno;
    if (error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
        error == EBADF) {
      return S_FALSE;
    }
    return HResultFromErrno(error);
  }
  *copied = static_cast<std::size_t>(result);
  return S_OK;
}

HRESULT File::StartWriteback() {
  if (descriptor_ < 0) return E_HANDLE;
  if (::sync_file_range(descriptor_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
    return HResultFromErrno(errno);
  }
  return S_OK;
}

HRESULT File::Sync() {
  if (descriptor_ < 0) return E_HANDLE;
  if (::fsync(descriptor_) != 0) return HResultFromErrno(errno);
  return S_OK;
}

void File::Close() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

HRESULT CreateNewFile(const std::u16string& path, File* file) {
  // O_EXCL never follows a link at the name; O_NOFOLLOW states the intent.
  return OpenWith(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, file);
}

HRESULT CreateOrTruncateFile(const std::u16string& path, File* file) {
  return OpenAccepted(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, Accept::kWritable, file);
}

HRESULT OpenForReading(const std::u16string& path, File* file) {
  return OpenAccepted(path, O_RDONLY, Accept::kReadable, file);
}

HRESULT OpenFileForReading(const std::u16string& path, File* file, std::uint64_t* size) {
  *size = 0;
  struct stat st;
  File opened;
  const HRESULT hr = OpenAccepted(path, O_RDONLY, Accept::kReadable, &opened, &st);
  if (Failed(hr)) return hr;
  if (!S_ISREG(st.st_mode)) return E_ACCESSDENIED;
  *size = static_cast<std::uint64_t>(st.st_size);
  *file = std::move(opened);
  return S_OK;
}

HRESULT CheckReadableFile(const std::u16string& path, std::uint64_t* size) {
  *size = 0;
  const std::string bytes = ToUtf8(path);
  struct stat st;
  if (::stat(bytes.c_str(), &st) != 0) return PathError(errno, bytes);
  if (!S_ISREG(st.st_mode)) return E_ACCESSDENIED;
  // The owner's bits decide for the owner, ACLs or not; anyone else's access
  // may hang on an ACL entry of their own, which only the kernel weighs.
  const uid_t user = ::geteuid();
  const bool readable = user == 0 || (st.st_uid == user && (st.st_mode & S_IRUSR) != 0) ||
                        ::access(bytes.c_str(), R_OK) == 0;
  if (!readable) return E_ACCESSDENIED;
  *size = static_cast<std::uint64_t>(st.st_size);
  return S_OK;
}

HRESULT MoveWithoutReplacing(const std::u16string& from, const std::u16string& to) {
  const HRESULT hr = RenameWithoutReplacing(ToUtf8(from), ToUtf8(to));
  if (Succeeded(hr)) SyncFolderOf(to);
  return hr;
}

HRESULT MoveReplacing(const std::u16string& from, const std::u16string& to) {
  const std::string source = ToUtf8(from);
  const std::string target = ToUtf8(to);
  if (::rename(source.c_str(), target.c_str()) != 0) return PathError(errno, target);
  SyncFolderOf(to);
  return S_OK;
}

HRESULT MoveWithoutFlush(const std::u16string& from, const std::u16string& to, bool replace) {
  const std::string source = ToUtf8(from);
  const std::string target = ToUtf8(to);
  if (!replace) return RenameWithoutReplacing(source, target);
  if (::rename(source.c_str(), target.c_str()) != 0) return PathError(errno, target);
  return S_OK;
}

HRESULT MoveWriteThrough(const std::u16string& from, const std::u16string& to, bool replace,
                         bool* renamed) {
  *renamed = false;
  const HRESULT hr = MoveWithoutFlush(from, to, replace);
  if (Failed(hr)) return hr;
  *renamed = true;
  return SyncFolderOf(to);
}

HRESULT RenameReplacing(const std::u16string& from, const std::u16string& to) {
  const std::string target = ToUtf8(to);
  if (::rename(ToUtf8(from).c_str(), target.c_str()) != 0) return PathError(errno, target);
  return S_OK;
}

HRESULT ReplaceFile(const std::u16string& path, const std::u16string& temp_path,
                    std::string_view bytes, ReplaceFlush flush) {
  return ReplaceFileWith(
      path, temp_path, [bytes](int fd) { return WriteWhole(fd, bytes.data(), bytes.size()); },
      flush);
}

HRESULT ReplaceFileWith(const std::u16string& path, const std::u16string& temp_path,
                        const std::function<HRESULT(int fd)>& write, ReplaceFlush flush) {
  File file;
  HRESULT hr = CreateOrTruncateFile(temp_path, &file);
  if (Failed(hr)) return hr;
  hr = write(file.Descriptor());
  if (Succeeded(hr) && flush != ReplaceFlush::kNone) hr = file.Sync();
  file.Close();
  if (Failed(hr)) {
    RemoveFile(temp_path);
    return hr;
  }
  return flush == ReplaceFlush::kContentAndName ? MoveReplacing(temp_path, path)
                                                : RenameReplacing(temp_path, path);
}

HRESULT ReplaceWithPrivateFile(const std::u16string& path, std::string_view bytes,
                               ReplaceFlush flush) {
  const std::string target = ToUtf8(path);
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string temp = folder + "." + target.substr(slash + 1) + ".XXXXXX";
  // mkostemp picks a name nobody has and creates the file 0600; ReplaceFile
  // then opens it again without following a link and keeps that mode.
  const int made = ::mkostemp(temp.data(), O_CLOEXEC);
  if (made < 0) return PathError(errno, temp);
  ::close(made);
  const std::u16string temp_path = FromUtf8(temp);
  const HRESULT hr = ReplaceFile(path, temp_path, bytes, flush);
  if (Failed(hr)) RemoveFile(temp_path);
  return hr;
}

HRESULT SyncFolder(const std::u16string& folder) {
  File handle;
  HRESULT hr = OpenWith(folder, O_RDONLY | O_DIRECTORY, &handle);
  if (Failed(hr)) return hr;
  return handle.Sync();
}

HRESULT RemoveFile(const std::u16string& path) {
  const std::string bytes = ToUtf8(path);
  if (::unlink(bytes.c_str()) != 0) return PathError(errno, bytes);
  return S_OK;
}

HRESULT CreatePrivateFolder(const std::u16string& path) {
  const std::string bytes = ToUtf8(path);
  if (::mkdir(bytes.c_str(), 0700) != 0) return PathError(errno, bytes);
  return S_OK;
}

HRESULT TouchLastAccess(const std::u16string& path) {
  const std::string bytes = ToUtf8(path);
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  if (::utimensat(AT_FDCWD, bytes.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathError(errno, bytes);
  }
  return S_OK;
}

HRESULT ReadAttributes(const std::u16string& path, FileAttributes* attributes, Links links) {
  const std::string bytes = ToUtf8(path);
  if (bytes.empty()) return HResultFromWin32(win32::kPathNotFound);
  const int error = StatAt(AT_FDCWD, bytes.c_str(), links, attributes);
  return error == 0 ? S_OK : PathError(error, bytes);
}

HRESULT ReadOpenFileAttributes(const File& file, FileAttributes* attributes) {
  constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME;
  struct statx st;
  if (::statx(file.Descriptor(), "", AT_EMPTY_PATH, kMask, &st) != 0) {
    return HResultFromErrno(errno);
  }
  *attributes = FileAttributes{};
  FillAttributes(st, attributes);
  return S_OK;
}

bool PathExists(const std::u16string& path) {
  const std::string bytes = ToUtf8(path);
  struct stat st;
  return !bytes.empty() && ::lstat(bytes.c_str(), &st) == 0;
}

HRESULT ListFolder(const std::u16string& folder,
                   const std::function<void(const DirectoryEntry&)>& visit) {
  const std::string bytes = ToUtf8(folder);
  const int fd = ::open(bytes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError(errno, bytes);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return PathError(error, bytes);
  }
  // One entry reused for every name: its name keeps its capacity.
  DirectoryEntry entry;
  while (true) {
    errno = 0;
    const struct dirent* found = ::readdir(dir.get());
    if (found == nullptr) {
      if (errno != 0) return HResultFromErrno(errno);
      break;
    }
    const std::string_view name(found->d_name);
    if (name == "." || name == "..") continue;
    if (StatAt(::dirfd(dir.get()), found->d_name, Links::kOwn, &entry.attributes) != 0) continue;
    entry.name = FromUtf8(name);
    visit(entry);
  }
  return S_OK;
}

HRESULT ReadFileHead(const std::u16string& path, std::size_t max_bytes,
                     std::vector<std::uint8_t>* bytes) {
  bytes->clear();
  File file;
  std::uint64_t size = 0;
  HRESULT hr = OpenFileForReading(path, &file, &size);
  if (Failed(hr)) return hr;
  ::posix_fadvise(file.Descriptor(), 0, 0, POSIX_FADV_SEQUENTIAL);
  bytes->resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, size)));
  std::size_t got = 0;
  hr = ReadWhole(file.Descriptor(), bytes->data(), bytes->size(), &got);
  if (Failed(hr)) {
    bytes->clear();
    return hr;
  }
  bytes->resize(got);
  return S_OK;
}

HRESULT ReadWholeFile(const std::u16string& path, std::size_t max_bytes,
                      std::vector<std::uint8_t>* bytes) {
  bytes->clear();
  File file;
  std::uint64_t size = 0;
  HRESULT hr = OpenFileForReading(path, &file, &size);
  if (Failed(hr)) return hr;
  if (size > max_bytes) return HResultFromWin32(kFileTooLarge);
  hr = ReadToEnd(file.Descriptor(), static_cast<std::size_t>(size), max_bytes, bytes);
  if (Failed(hr)) return hr;
  if (bytes->size() > max_bytes) {
    bytes->clear();
    return HResultFromWin32(kFileTooLarge);
  }
  return S_OK;
}

}  // namespace velmora::platform
