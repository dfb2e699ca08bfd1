#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/trash.h"

namespace velmora::platform {
namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
// Names tried in one Trash before giving up: "x.jpg", "x (2).jpg", ...
constexpr int kMaxTrashNames = 10000;

// Which mounted file system a name lies on. The mount id tells two mounts of
// one device apart (a bind mount), between which rename fails just as it
// does between devices; kernels without it leave the device alone to say.
struct Mount {
  std::uint64_t device = 0;
  std::uint64_t id = 0;
  bool has_id = false;
  friend bool operator==(const Mount& a, const Mount& b) {
    return a.device == b.device && (!a.has_id || !b.has_id || a.id == b.id);
  }
};

int MountOf(int folder, const char* name, int flags, Mount* mount) {
  struct statx st;
  if (::statx(folder, name, flags, STATX_TYPE | STATX_MNT_ID, &st) != 0) return errno;
  mount->device = makedev(st.stx_dev_major, st.stx_dev_minor);
  mount->has_id = (st.stx_mask & STATX_MNT_ID) != 0;
  mount->id = mount->has_id ? st.stx_mnt_id : 0;
  return 0;
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// The Trash in the user's data folder, as the Trash rules place it.
std::string HomeTrashFolder() {
  const std::u16string data = UserDataFolder();
  return data.empty() ? std::string() : Join(ToUtf8(data), "Trash");
}

// The mount of the home Trash, or of its nearest folder that exists when it
// has not been made yet: that is where it will be made.
int HomeTrashMount(const std::string& trash, Mount* mount) {
  std::string folder = trash;
  for (;;) {
    const int error = MountOf(AT_FDCWD, folder.c_str(), 0, mount);
    if (error != ENOENT || folder == "/") return error;
    folder = ParentOf(folder);
  }
}

// Makes every missing folder of `path` (0700) and opens the last one.
HRESULT MakeAndOpenFolders(const std::string& path, File* folder) {
  for (std::size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') continue;
    const std::string part = path.substr(0, end);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return HResultFromErrnoForPath(errno, part);
    }
  }
  File fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Descriptor() < 0) return HResultFromErrnoForPath(errno, path);
  *folder = std::move(fd);
  return S_OK;
}

// Opens the folder `name` of `parent`, made (0700) when missing; a link
// planted at the name is never followed. With `owned`, a folder of another
// user is refused too: another user could read or empty it.
HRESULT OpenTrashFolder(int parent, const char* name, bool owned, File* folder) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return HResultFromErrno(errno);
  File fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A link (or anything but a folder) at the name is refused as the folder
  // of someone else would be.
  if (fd.Descriptor() < 0)
    return HResultFromErrno(errno == ELOOP || errno == ENOTDIR ? EACCES : errno);
  struct stat st;
  if (::fstat(fd.Descriptor(), &st) != 0) return HResultFromErrno(errno);
  if (owned && st.st_uid != ::getuid()) return E_ACCESSDENIED;
  *folder = std::move(fd);
  return S_OK;
}

// The folder at the top of the file system that holds `folder` (a real
// path): the last folder upward that is still on the same mount.
std::string TopFolderOf(std::string folder, const Mount& mount) {
  while (folder != "/") {
    const std::string parent = ParentOf(folder);
    Mount above;
    if (MountOf(AT_FDCWD, parent.c_str(), 0, &above) != 0 || !(above == mount)) break;
    folder = parent;
  }
  return folder;
}

// The Trash at the top of a file system: "$topdir/.Trash/$uid" when
// "$topdir/.Trash" is a folder with the sticky bit that is not a link (an
// administrator made it for all users), else "$topdir/.Trash-$uid".
HRESULT OpenTopFolderTrash(const std::string& top, File* trash, std::string* path) {
  File top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top_fd.Descriptor() < 0) return HResultFromErrnoForPath(errno, top);
  const std::string uid = std::to_string(::getuid());
  struct stat shared;
  if (::fstatat(top_fd.Descriptor(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX) != 0) {
    File shared_fd(
        ::openat(top_fd.Descriptor(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shared_fd.Descriptor() >= 0 &&
        Succeeded(OpenTrashFolder(shared_fd.Descriptor(), uid.c_str(), true, trash))) {
      *path = Join(Join(top, ".Trash"), uid);
      return S_OK;
    }
  }
  *path = Join(top, ".Trash-" + uid);
  return OpenTrashFolder(top_fd.Descriptor(), (".Trash-" + uid).c_str(), true, trash);
}

// Percent-encoding of a path's bytes: letters, digits, "-._~" and "/" stay.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '~' || u == '/') {
      escaped.push_back(c);
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[u >> 4]);
      escaped.push_back(kHex[u & 0xF]);
    }
  }
  return escaped;
}

std::string InfoText(std::string_view original) {
  const std::time_t now = std::time(nullptr);
  struct tm local;
  char date[32] = "";
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  }
  return "[Trash Info]\nPath=" + EscapePath(original) + "\nDeletionDate=" + date + "\n";
}

// The n-th name tried for `name`: the name itself, then "stem (n).ext". The
// stem is shortened (never inside a UTF-8 sequence) so that the info file's
// name, 10 bytes longer, still fits a folder entry.
std::string TrashName(std::string_view name, int n) {
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  std::string_view stem = name.substr(0, dot);
  const std::string_view extension = name.substr(dot);
  const std::string number = n < 2 ? std::string() : " (" + std::to_string(n) + ")";
  const std::size_t room = NAME_MAX - kInfoSuffix.size();
  const std::size_t tail = number.size() + extension.size();
  if (stem.size() + tail > room) {
    std::size_t keep = tail < room ? room - tail : 0;
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem = stem.substr(0, keep);
  }
  std::string trash_name(stem);
  trash_name += number;
  // An extension too long to keep alongside is cut as well.
  trash_name.append(extension.substr(0, room - std::min(room, trash_name.size())));
  return trash_name;
}

// renameat2 without replacing; where the file system refuses the flag, link
// + unlink, which fails with EEXIST just as atomically.
int MoveInto(const std::string& from, int folder, const std::string& name) {
  if (::renameat2(AT_FDCWD, from.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::linkat(AT_FDCWD, from.c_str(), folder, name.c_str(), 0) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder, name.c_str(), 0);
    return error;
  }
  return 0;
}

HRESULT WriteInfo(int info, const std::string& info_name, const std::string& text) {
  File fd(::openat(info, info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (fd.Descriptor() < 0) return HResultFromErrno(errno);
  const HRESULT written = WriteWhole(fd.Descriptor(), text.data(), text.size());
  if (Failed(written)) {
    ::unlinkat(info, info_name.c_str(), 0);
    return written;
  }
  // On the disk before the file moves: a Trash never holds a file whose
  // origin a crash has forgotten.
  if (::fsync(fd.Descriptor()) != 0) {
    const int error = errno;
    ::unlinkat(info, info_name.c_str(), 0);
    return HResultFromErrno(error);
  }
  return S_OK;
}

// Moves `from` into the Trash open at `trash` under the first name free in
// both "files/" and "info/"; `original` is what the info file records.
HRESULT TrashInto(int trash, const std::string& from, std::string_view name,
                  std::string_view original, std::string* trashed) {
  File files;
  File info;
  HRESULT hr = OpenTrashFolder(trash, "files", false, &files);
  if (Succeeded(hr)) hr = OpenTrashFolder(trash, "info", false, &info);
  if (Failed(hr)) return hr;
  const std::string text = InfoText(original);
  for (int n = 1; n <= kMaxTrashNames; ++n) {
    const std::string candidate = TrashName(name, n);
    struct stat st;
    if (::fstatat(files.Descriptor(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    const std::string info_name = candidate + std::string(kInfoSuffix);
    hr = WriteInfo(info.Descriptor(), info_name, text);
    if (hr == HResultFromWin32(win32::kFileExists)) continue;
    if (Failed(hr)) return hr;
    const int error = MoveInto(from, files.Descriptor(), candidate);
    if (error == 0) {
      ::fsync(files.Descriptor());
      *trashed = candidate;
      return S_OK;
    }
    ::unlinkat(info.Descriptor(), info_name.c_str(), 0);
    if (error != EEXIST) return HResultFromErrno(error);
  }
  return HResultFromWin32(win32::kFileExists);
}

}  // namespace

HRESULT MoveToTrash(const std::u16string& path, std::u16string* trashed) {
  const std::string bytes = ToUtf8(path);
  struct stat st;
  if (bytes.empty() || ::lstat(bytes.c_str(), &st) != 0) {
    return HResultFromErrnoForPath(bytes.empty() ? ENOENT : errno, bytes);
  }
  if (S_ISDIR(st.st_mode)) return E_INVALIDARG;
  const std::size_t slash = bytes.rfind('/');
  const std::string name = slash == std::string::npos ? bytes : bytes.substr(slash + 1);
  // The info file names the file by its folder's real path, so that a
  // restore puts it back where it was whatever link led to it.
  char* real = ::realpath(ParentOf(bytes).c_str(), nullptr);
  if (real == nullptr) return HResultFromErrnoForPath(errno, bytes);
  const std::string folder(real);
  std::free(real);
  const std::string original = Join(folder, name);

  Mount mount;
  if (const int error = MountOf(AT_FDCWD, bytes.c_str(), AT_SYMLINK_NOFOLLOW, &mount); error != 0) {
    return HResultFromErrnoForPath(error, bytes);
  }
  std::string where;
  const std::string home = HomeTrashFolder();
  Mount home_mount;
  if (!home.empty() && HomeTrashMount(home, &home_mount) == 0 && home_mount == mount) {
    File trash;
    HRESULT hr = MakeAndOpenFolders(home, &trash);
    if (Succeeded(hr)) hr = TrashInto(trash.Descriptor(), bytes, name, original, &where);
    // Only a move that crossed into another mount of the same device tries
    // the file system's own Trash next.
    if (hr != HResultFromWin32(win32::kNotSameDevice)) {
      if (Succeeded(hr) && trashed != nullptr) *trashed = FromUtf8(Join(home, "files/" + where));
      return hr;
    }
  }

  // A Trash of a top folder records the path below that folder, so that the
  // file system can be mounted elsewhere and still restore.
  const std::string top = TopFolderOf(folder, mount);
  const std::string below = original.substr(top == "/" ? 1 : top.size() + 1);
  File trash;
  std::string trash_path;
  HRESULT hr = OpenTopFolderTrash(top, &trash, &trash_path);
  if (Succeeded(hr)) hr = TrashInto(trash.Descriptor(), bytes, name, below, &where);
  if (Succeeded(hr) && trashed != nullptr) *trashed = FromUtf8(Join(trash_path, "files/" + where));
  return hr;
}

}  // namespace velmora::platform
