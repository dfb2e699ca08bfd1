// Safe target names and the path helpers of the landing code.
//
// Names of dropped content come from outside (a descriptor of another
// program, a file list, an HTTP header, a URL), so they are split with the
// rules of the system that produced them: "\" and "/" are separators and a
// drive ("C:") or "\\server\share" prefix is a root. Real paths are Linux
// paths ("/" only) and are compared through PathKey, which is lexical and
// keeps letter case, since Linux file systems are case-sensitive.
//
// All functions are thread-safe; those that query the file system report no
// errors (a failed query counts as "free", "not in folder" or "empty").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace velmora::transfer {

inline constexpr std::size_t kMaxFileNameLength = 180;
inline constexpr std::size_t kMaxExtensionLength = 40;
inline constexpr int kMaxNameVariant = 99999;

// The extension is the part from the last "." to the end unless that "." is
// the first character (".gitignore" has none); the stem is what precedes it.
struct NameParts {
  std::u16string stem;
  std::u16string extension;
};
NameParts SplitFileName(std::u16string_view name);

// One safe file name from a proposed name: its last component only, the
// characters below 0x20 and < > : " / \ | ? * replaced by "_", trailing dots
// and blanks and leading blanks removed; `fallback` when nothing is left; a
// reserved device stem (con, prn, aux, nul, com1-9, lpt1-9) gets "_"
// appended; cut to 180 characters keeping up to 40 of the extension, and
// further, on whole code points, until its UTF-8 form is at most 192 bytes,
// which leaves room in a 255-byte Linux name for a numbered variant and a
// part-file suffix. Never empty while `fallback` is not.
std::u16string SanitizeFileName(std::u16string_view proposed, std::u16string_view fallback);

// A path in `folder` that nothing has yet: `name` itself, else "stem (N)ext"
// for N = 2 .. 99,999; "" when every variant is taken. Anything that has the
// name (a file, folder or dangling link) counts as taken.
std::u16string UniqueTargetPath(std::u16string_view folder, std::u16string_view name);

// As above, also counting as taken every path for which `reserved` says so:
// the names of files this batch has finished but not yet renamed.
using ReservedName = std::function<bool(const std::u16string& path)>;
std::u16string UniqueTargetPath(std::u16string_view folder, std::u16string_view name,
                                const ReservedName& reserved);

// ASCII A-Z lower-cased; every other unit unchanged.
std::u16string ToLowerCase(std::u16string_view text);

// The key two paths are compared by (platform::PathKey: lexical absolute
// path without a trailing "/", letter case kept).
std::u16string PathKey(std::u16string_view path);

// Whether the parent folder of `file_path` is `folder`: by file identity
// (device and inode) when both can be read, else by PathKey. False when
// either is empty.
bool IsInFolder(std::u16string_view file_path, std::u16string_view folder);

// Whether `path` lies strictly inside the user's temporary folder ($TMPDIR,
// else /tmp), compared by PathKey; the folder itself is not inside.
bool IsUnderTempFolder(std::u16string_view path);

// One file of a folder snapshot; times are FILETIME values (100 ns units
// since 1601 UTC), the creation time being the birth time where the file
// system records one, else the change time.
// The identity (device and inode) is what a rename keeps: it recognises a
// file of the snapshot under another name.
struct FolderEntry {
  std::u16string Path;
  std::uint64_t CreationTime = 0;
  std::uint64_t LastWriteTime = 0;
  std::uint64_t Size = 0;
  platform::FileIdentity Identity;
};

// PathKey of the file's path -> its entry.
using FolderSnapshot = std::map<std::u16string, FolderEntry>;

// The files directly in `folder` (hidden files and part files included;
// directories and links to directories left out). A folder that cannot be
// listed gives an empty snapshot.
FolderSnapshot SnapshotFolder(std::u16string_view folder);

// Whether the file at `path`, now of `identity`, is one that stood in the
// folder when `snapshot` was taken and had been created before the drop
// began (`drop_began`, a FILETIME; 0 when unknown, and then every file of
// the snapshot counts): under that path, whatever happened to it since (a
// new save, a delete and a new file of that name), or under another name it
// was renamed to. Such a file is the user's, never a copy the batch may
// replace or remove. A file created after the drop began is the drop's own
// (a source writing straight into the folder) even when the snapshot saw
// it. An inode number reused by a new file counts as the old file, which
// errs on the safe side.
bool StoodInSnapshot(const FolderSnapshot& snapshot, std::u16string_view path,
                     const platform::FileIdentity& identity, std::uint64_t drop_began);

}  // namespace velmora::transfer
