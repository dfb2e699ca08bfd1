#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/file_readiness.h"
#include "platform/files.h"
#include "platform/text.h"

namespace velmora::platform {
namespace {

constexpr HRESULT kHrSharingViolation = HResultFromWin32(win32::kSharingViolation);

class UniqueDir {
 public:
  explicit UniqueDir(DIR* dir) : dir_(dir) {}
  ~UniqueDir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// The access mode recorded in /proc/<pid>/fdinfo/<fd> ("flags:" in octal).
bool OpenForWriting(int fdinfo_folder, const char* fd_name) {
  File info(::openat(fdinfo_folder, fd_name, O_RDONLY | O_CLOEXEC));
  if (info.Descriptor() < 0) return false;
  char text[512];
  const ssize_t n = ::read(info.Descriptor(), text, sizeof text - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* flags = std::strstr(text, "flags:");
  if (flags == nullptr) return false;
  const unsigned long value = std::strtoul(flags + 6, nullptr, 8);
  return (value & O_ACCMODE) == O_WRONLY || (value & O_ACCMODE) == O_RDWR;
}

bool ProcessHasWriter(int proc, const char* pid, const FileIdentity& identity) {
  const std::string fd_path = std::string(pid) + "/fd";
  const std::string info_path = std::string(pid) + "/fdinfo";
  File fds(::openat(proc, fd_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fds.Descriptor() < 0) return false;
  File infos(::openat(proc, info_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (infos.Descriptor() < 0) return false;
  // fdopendir takes the descriptor over; the list is read through it.
  UniqueDir list(::fdopendir(fds.Release()));
  if (list.get() == nullptr) return false;
  while (const dirent* entry = ::readdir(list.get())) {
    if (!IsNumber(entry->d_name)) continue;
    struct stat st;
    // The link leads to the open object itself, whatever its name now is.
    if (::fstatat(::dirfd(list.get()), entry->d_name, &st, 0) != 0) continue;
    if (st.st_dev != identity.device || st.st_ino != identity.inode) continue;
    if (OpenForWriting(infos.Descriptor(), entry->d_name)) return true;
  }
  return false;
}

}  // namespace

bool HasWriterAmongUserProcesses(const FileIdentity& identity) {
  File proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.Descriptor() < 0) return false;
  UniqueDir list(::fdopendir(::dup(proc.Descriptor())));
  if (list.get() == nullptr) return false;
  const uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(list.get())) {
    if (!IsNumber(entry->d_name)) continue;
    struct stat st;
    if (::fstatat(proc.Descriptor(), entry->d_name, &st, 0) != 0 || st.st_uid != user) continue;
    if (ProcessHasWriter(proc.Descriptor(), entry->d_name, identity)) return true;
  }
  return false;
}

HRESULT OpenFinishedFile(const std::u16string& path, FinishedFile* found) {
  *found = FinishedFile{};
  const std::string bytes = ToUtf8(path);
  // Non-blocking: neither a FIFO nor another holder's lease can stall us.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd;
  do {
    fd = ::open(bytes.c_str(), kFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EWOULDBLOCK) return kHrSharingViolation;
    return HResultFromErrnoForPath(errno, bytes);
  }
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return HResultFromErrno(errno);
  if (!S_ISREG(st.st_mode)) {
    found->is_directory = S_ISDIR(st.st_mode);
    return E_ACCESSDENIED;
  }

  // A writer that opens the file while our lease is held gets a lease-break
  // signal sent to us, SIGIO by default, whose default action would end the
  // process. SIGURG is ignored by default, and the lease is released at once.
  ::fcntl(fd, F_SETSIG, SIGURG);
  bool writer;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    writer = false;
  } else if (errno == EAGAIN) {
    writer = true;
  } else {
    // No lease for us (not the owner, or a file system without leases).
    writer = HasWriterAmongUserProcesses(
        {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  }
  if (writer) return kHrSharingViolation;
  // Reads of the copy wait for the disk as usual. The flags are those of the
  // open, so no F_GETFL is needed to keep the others.
  if (::fcntl(fd, F_SETFL, kFlags & ~O_NONBLOCK) != 0) return HResultFromErrno(errno);
  found->file = std::move(file);
  found->size = static_cast<std::uint64_t>(st.st_size);
  return S_OK;
}

HRESULT ReadableFileSize(const std::u16string& path, std::uint64_t* size) {
  FinishedFile found;
  const HRESULT hr = OpenFinishedFile(path, &found);
  *size = found.size;
  return hr;
}

}  // namespace velmora::platform
