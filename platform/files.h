// Files and folders as every part of the project uses them: File, the one
// owning descriptor type (for files, sockets, pipes and memfds alike), its
// reads and writes, the opens, moves and replacements of the landing code and
// the state file, the attributes and listings of folders, and the bounded
// reads of a file's start or whole content for the readers and caches.
//
// Every fallible call returns an HRESULT converted from errno
// (platform/errors.h) with the path as context, so that a missing folder reads
// as ERROR_PATH_NOT_FOUND; only plain questions (IsOpen, PathExists) answer
// with a bool. The preview-helper turns these into its own bool and status
// where it calls in.
//
// Paths are UTF-16 and become bytes (platform/text.h) only here, losslessly,
// so a byte path from a command line comes in through FromUtf8 intact. Every
// descriptor is close-on-exec. New files get 0666 & ~umask. Nothing here is
// shared between threads except through the caller's own locking; ReadAt
// alone moves no shared position, so one File may serve it to several.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hresult.h"

namespace velmora::platform {

// An open descriptor, owned; closed when destroyed. Move-only. Any kind of
// descriptor may be held: the operations below that need a file say so.
class File {
 public:
  File() = default;
  explicit File(int descriptor) : descriptor_(descriptor) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return descriptor_ >= 0; }
  int Descriptor() const { return descriptor_; }

  // Gives up ownership without closing: the descriptor is the caller's (or
  // the library's it is handed to) from now on.
  int Release() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }

  // One write(2) call (retried on EINTR): `*written` receives the bytes the
  // kernel took, which may be fewer than `size`; 0 on failure.
  HRESULT Write(const void* data, std::size_t size, std::size_t* written);

  // One read(2) call (retried on EINTR); `*read` is 0 at the end of the file.
  HRESULT Read(void* buffer, std::size_t size, std::size_t* read);

  // Reads at `position` without moving the file's position (pread(2), again
  // after a short read or EINTR), as a document library pulls its blocks:
  // `*got` is `size` unless the file ends first. Fails with the errno
  // HRESULT of the read, E_HANDLE when nothing is open.
  HRESULT ReadAt(std::uint64_t position, void* buffer, std::size_t size, std::size_t* got) const;

  // One copy_file_range(2) call (retried on EINTR) of at most `size` bytes
  // from `source`'s position to this file's position, both advanced; the
  // bytes never pass through the process. `*copied` is 0 at the end of the
  // source. S_FALSE, with nothing copied, when the kernel cannot copy
  // between these two files (another file system, a special file): the
  // caller reads and writes instead.
  HRESULT CopyFrom(File& source, std::size_t size, std::size_t* copied);

  // Starts writing the file's dirty pages to the disk without waiting for
  // them (sync_file_range(2) with SYNC_FILE_RANGE_WRITE), so that a later
  // Sync has less left to wait for. Durability still needs Sync.
  HRESULT StartWriteback();

  // fsync(2): the content and size are on the disk when it returns S_OK.
  HRESULT Sync();

  // Closes now; later calls do nothing. Errors of close(2) are not reported:
  // the data that matters has been made durable with Sync before.
  void Close();

 private:
  int descriptor_ = -1;
};

// Writes all `size` bytes at the descriptor's position, calling write(2)
// again after a short write or EINTR: for a File, a socket or a pipe alike.
// A write that takes nothing fails with ERROR_WRITE_FAULT; after a failure an
// unknown part of the bytes has been written.
HRESULT WriteWhole(int descriptor, const void* data, std::size_t size);

// Reads until `size` bytes are in `buffer` or the end comes first, calling
// read(2) again after a short read or EINTR; `*got` is what was read (fewer
// than `size` only at the end, or before a failure). Fails with the errno
// HRESULT of the read.
HRESULT ReadWhole(int descriptor, void* buffer, std::size_t size, std::size_t* got);

// Creates a new file for writing; fails with ERROR_FILE_EXISTS (0x80070050)
// when anything, a dangling symbolic link included, already has the name.
// A symbolic link planted at the name is never followed.
HRESULT CreateNewFile(const std::u16string& path, File* file);

// Creates or truncates a file for writing. A symbolic link at the name is
// refused (ERROR_INVALID_NAME from ELOOP) rather than followed, and a FIFO or
// a socket with E_ACCESSDENIED, without waiting for a peer.
HRESULT CreateOrTruncateFile(const std::u16string& path, File* file);

// Opens an existing file or folder for reading (following symbolic links).
// Anything else (a FIFO, a device, a socket) is refused with E_ACCESSDENIED
// without blocking.
HRESULT OpenForReading(const std::u16string& path, File* file);

// OpenForReading of a plain file only (a folder is refused with
// E_ACCESSDENIED as well), with its size as the open descriptor tells it.
HRESULT OpenFileForReading(const std::u16string& path, File* file, std::uint64_t* size);

// S_OK with the size when `path` is a plain file this process may read;
// without opening it, and for a file of its own user or a process of root's
// without asking the kernel a second time. What stat(2) fails with when
// nothing is there, E_ACCESSDENIED for anything but a plain file or one this
// process may not read. The host checks its command line's files with it;
// whether a source has finished writing a file is file_readiness.h's.
HRESULT CheckReadableFile(const std::u16string& path, std::uint64_t* size);

// Renames `from` to `to` only when `to` does not exist (renameat2 with
// RENAME_NOREPLACE; where the file system refuses the flag, link + unlink,
// which fails just as atomically). A taken name fails with 0x80070050 and
// leaves both files as they were. After the move the folder of `to` is
// fsynced, as for MoveReplacing.
HRESULT MoveWithoutReplacing(const std::u16string& from, const std::u16string& to);

// Renames `from` over `to`, replacing it in one step, then fsyncs the folder
// of `to` so that the new name survives a crash. A failed folder fsync after
// a successful rename is not reported: the rename itself has happened.
HRESULT MoveReplacing(const std::u16string& from, const std::u16string& to);

// The move of a finished file to its final name, flushed through: renames
// `from` to `to` (replacing it only when `replace` is true, else as
// MoveWithoutReplacing) and then fsyncs the folder of `to`. A failed folder
// fsync fails the move, since the new name may not survive a power cut;
// `*renamed` then tells that the file already has its new name.
HRESULT MoveWriteThrough(const std::u16string& from, const std::u16string& to, bool replace,
                         bool* renamed);

// The rename half of MoveWriteThrough, without the folder's fsync: for a
// caller that renames several finished files into one folder and then
// flushes the folder once for all of them (SyncFolder). Replaces `to` only
// when `replace` is true; a taken name fails with 0x80070050.
HRESULT MoveWithoutFlush(const std::u16string& from, const std::u16string& to, bool replace);

// rename(2) of `from` over `to`, in one step and without any flush: for a
// file that readers must only ever see whole, but need not survive a crash.
HRESULT RenameReplacing(const std::u16string& from, const std::u16string& to);

// How far ReplaceFile makes the new content last.
enum class ReplaceFlush {
  kNone,            // readers see whole files; after a crash the old one may be back
  kContent,         // the content is fsynced before the rename
  kContentAndName,  // and the folder after it, so that the rename lasts too
};

// Replaces the file at `path` with `bytes` so that a reader sees the old
// content or all of the new, never a part of it: writes `temp_path` (created
// or truncated as CreateOrTruncateFile does), flushes as `flush` asks and
// renames it over `path`. A failed create, write or flush removes
// `temp_path` and leaves `path` as it was; a failed rename leaves
// `temp_path` for the next call to replace.
HRESULT ReplaceFile(const std::u16string& path, const std::u16string& temp_path,
                    std::string_view bytes, ReplaceFlush flush);
// The same with the content written by `write`, given the temporary file's
// descriptor at its start, for content that is never held whole in memory;
// a failure it returns is treated as a failed write.
HRESULT ReplaceFileWith(const std::u16string& path, const std::u16string& temp_path,
                        const std::function<HRESULT(int fd)>& write, ReplaceFlush flush);

// ReplaceFile through a temporary file of a unique hidden name beside `path`
// (".<name>.XXXXXX", created 0600, so the new file is private to the user),
// which is removed on every failure.
HRESULT ReplaceWithPrivateFile(const std::u16string& path, std::string_view bytes,
                               ReplaceFlush flush);

// fsync of a folder, which makes renames and creations in it durable.
HRESULT SyncFolder(const std::u16string& folder);

// unlink(2). A symbolic link is removed itself, never its target.
HRESULT RemoveFile(const std::u16string& path);

// mkdir(2) of one folder, 0700: what the preview cache keeps shows the
// user's documents. A taken name fails with ERROR_FILE_EXISTS (0x80070050).
HRESULT CreatePrivateFolder(const std::u16string& path);

// Sets the last-access time to now and leaves the last-write time alone: the
// recency clock of the preview cache's pruning. A symbolic link at the name
// is touched itself, never its target.
HRESULT TouchLastAccess(const std::u16string& path);

// The identity of a file system object: its device and inode numbers.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What statx tells about a name. `is_directory`, `is_regular`, `size`, the
// times and the identity describe the object itself: the target, for a
// symbolic link that resolves, as Windows reports a directory link with the
// directory attribute. The times are FILETIME values (platform/clock.h).
struct FileAttributes {
  bool is_directory = false;
  bool is_regular = false;  // a plain file: not a folder, FIFO, socket or device
  bool is_symlink = false;  // the name itself is a link (Links::kOwn only)
  std::uint64_t size = 0;
  std::uint64_t creation_time = 0;     // FILETIME: 100 ns units since 1601 UTC
  std::uint64_t last_write_time = 0;   // FILETIME
  std::uint64_t last_access_time = 0;  // FILETIME
  FileIdentity identity;               // what a rename keeps
};

// How ReadAttributes takes a symbolic link at the name.
enum class Links {
  // The name as it stands: a link exists even when it dangles and shows as
  // `is_symlink`, described by what it points at where it resolves. What
  // the landing code and the cache need, which must not act through a link.
  kOwn,
  // Only what the path leads to: a dangling link is not found. What a
  // reader needs, who opens the target anyway.
  kFollow,
};

// Fails (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND, ...) when nothing has
// the name. The creation time is the statx birth time where the file system
// records it, else the change time.
HRESULT ReadAttributes(const std::u16string& path, FileAttributes* attributes,
                       Links links = Links::kOwn);

// The attributes of an open file (statx on its descriptor): what a reader
// compares before and after to tell whether someone wrote the file while it
// was read.
HRESULT ReadOpenFileAttributes(const File& file, FileAttributes* attributes);

// True when something has the name (lstat succeeds).
bool PathExists(const std::u16string& path);

// One name of a folder listing, with the attributes of ReadAttributes
// (Links::kOwn). "." and ".." are never listed.
struct DirectoryEntry {
  std::u16string name;
  FileAttributes attributes;
};

// Calls `visit` for each name directly in `folder`, in no particular order,
// as the folder is read: a folder of 50,000 cache files is never held whole.
// A name that vanishes between the listing and its stat is left out. Fails
// with the open's HRESULT, or that of a failed read of the folder after the
// names visited so far.
HRESULT ListFolder(const std::u16string& folder,
                   const std::function<void(const DirectoryEntry&)>& visit);

// The bounded reads of a file's content, for readers that must never wait
// and never take more than they asked: only plain files are read (a folder,
// a FIFO or a device is refused with E_ACCESSDENIED without blocking), the
// bytes come back as the decoders take them, and `*bytes` is empty after
// every failure.
//
// The first min(`max_bytes`, size) bytes, the size being the one the open
// saw: a file that grows while it is read is cut there, one that shrinks
// ends early.
HRESULT ReadFileHead(const std::u16string& path, std::size_t max_bytes,
                     std::vector<std::uint8_t>* bytes);
// The whole file, up to its end also when it grew since the open; fails with
// ERROR_FILE_TOO_LARGE (0x800700DF) when it holds more than `max_bytes`,
// found from the size before any byte is read.
HRESULT ReadWholeFile(const std::u16string& path, std::size_t max_bytes,
                      std::vector<std::uint8_t>* bytes);

}  // namespace velmora::platform
