// The user's Trash, in the layout the desktop's file managers share, so that
// a file the helper judged superfluous can be found again there and restored,
// should the judgement have been wrong.
//
// A file on the file system of the home Trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash) goes there; a file on another one goes to the Trash
// at the top of its own file system: "$topdir/.Trash/$uid" when
// "$topdir/.Trash" is a real folder (not a link) with the sticky bit, else
// "$topdir/.Trash-$uid". Folders that are missing are made (0700). Files are
// never copied between file systems: a file no Trash on its own file system
// can take stays where it is.
//
// Each trashed file gets an info file, "info/<name>.trashinfo", with its
// original path (percent-encoded; relative to $topdir in a Trash of a top
// folder) and the local time of the deletion. The info file is created
// first, exclusively, and the file is then renamed to "files/<name>" without
// replacing anything, so that two programs trashing one name at once pick
// different names. Stateless and safe to call from any thread.
#pragma once

#include <string>

#include "platform/hresult.h"

namespace velmora::platform {

// Moves the file (or the symbolic link itself, never its target) at `path`
// to the Trash of its file system and, when `trashed` is given, says where
// it went (the name in the Trash's "files/" folder). On failure nothing has
// moved and no info file is left behind: the name's own failure when it
// cannot be read (ERROR_FILE_NOT_FOUND, ...), else that of the last Trash
// tried (access denied, a read-only file system, ...). A folder is refused
// with E_INVALIDARG: this Trash holds files only.
HRESULT MoveToTrash(const std::u16string& path, std::u16string* trashed = nullptr);

}  // namespace velmora::platform
