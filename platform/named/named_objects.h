// The "Local\" namespace of named kernel objects, realised as a private folder
// of the user: $XDG_RUNTIME_DIR/velmora, else /tmp/velmora-<uid>.
//
// Every named object of the helpers (semaphores, events, mappings, data-object
// sockets) is a file in that folder. The folder is created 0700 and refused
// when another user owns it or group or others may enter it, so no other user
// can plant or read an object of ours.
#pragma once

#include <string>
#include <string_view>

#include "platform/hresult.h"

namespace velmora::platform {

// The user's private object folder, created when missing. Fails with
// E_ACCESSDENIED when the folder exists but is not ours, not a directory, or
// open to group or others.
HRESULT PrivateObjectFolder(std::u16string* folder);

// The file path of a named object. "Local\Name" and "Name" both mean the
// private folder; "Global\..." and names holding "/", NUL or a ".." part are
// refused with E_INVALIDARG. Creates the folder like PrivateObjectFolder.
HRESULT NamedObjectPath(std::u16string_view name, std::u16string* path);

}  // namespace velmora::platform
