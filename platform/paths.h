// Path helpers over the real (Linux) path syntax: "/" is the only separator,
// "\" and ":" are ordinary characters of a file name. Names that come from
// outside the system are split by the landing code, which treats "\", "/",
// drive letters and UNC roots as separators so that no folder is smuggled in.
//
// All functions are pure except PathKey, TempFolder and UserDataFolder,
// which read the working directory, the environment and the user database.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// The key under which two paths count as the same object: the lexical
// absolute path (relative paths joined with the working directory, "." parts
// and "name/.." pairs dropped, repeated "/" collapsed, trailing "/" removed
// except for "/" itself). Symbolic links are not resolved and letter case is
// kept, since Linux file systems are case-sensitive. When the working
// directory cannot be read, a relative path is normalised as it stands.
std::u16string PathKey(std::u16string_view path);

// `folder` + "/" + `name`, without doubling a trailing "/" of the folder. An
// empty folder gives `name` unchanged.
std::u16string JoinPath(std::u16string_view folder, std::u16string_view name);

// The path without its last component: "/in/a.png" -> "/in", "/a" -> "/",
// "a.png" -> "" (no folder), "/" -> "". Trailing "/" of `path` are ignored
// first.
std::u16string ParentPath(std::u16string_view path);

// The last component: "/in/a.png" -> "a.png"; "" when the path ends with "/".
std::u16string FileNameOf(std::u16string_view path);

// The user's temporary folder: $TMPDIR when set and not empty, else "/tmp".
// Returned as given, without a trailing "/" added or removed.
std::u16string TempFolder();

// The user's data folder of the XDG base-directory rules: $XDG_DATA_HOME
// when it is absolute (an unset, empty or relative value counts as absent,
// since a relative one would move with the working folder), else
// ~/.local/share, home being $HOME when absolute, else the user database's.
// Empty when no home is known. What lives there outlasts the session, unlike
// $XDG_RUNTIME_DIR.
std::u16string UserDataFolder();

}  // namespace velmora::platform
