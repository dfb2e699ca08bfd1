// The zone mark: the mark of a file that came from the network, realised as
// the freedesktop extended attribute "user.xdg.origin.url" (what browsers and
// file managers of the desktop read). The transfer-helper's MarkFromInternet
// and CopyZoneMark (transfer/landing/zone_mark.h) are built on these. The
// mark belongs to the file: this module only writes it and copies it; it
// never removes one.
#pragma once

#include <string>
#include <string_view>

#include "platform/hresult.h"

namespace velmora::platform {

// The value recorded for a source address: the address with any user name
// and password removed ("https://u:p@host/x" -> "https://host/x"), or
// "about:internet" when the source is empty.
std::u16string ZoneMarkValue(std::u16string_view source);

// Sets "user.xdg.origin.url" of the file at `path` to ZoneMarkValue(source),
// or to "about:internet" when the file system has no room for an address
// that long.
// A file system without user extended attributes fails with the HRESULT of
// ENOTSUP (0x80070032); every failure is returned, never hidden. A symbolic
// link at `path` is not followed.
HRESULT WriteZoneMark(const std::u16string& path, std::u16string_view source);

// Copies every "user.xdg.*" attribute of `source_path` onto `target_path`,
// replacing attributes of the same names. S_OK also when the source has none.
// The source is read through a symbolic link; the target never is, so a link
// planted at a landed file's name cannot redirect the write.
HRESULT CopyZoneMarkAttributes(const std::u16string& source_path,
                               const std::u16string& target_path);

}  // namespace velmora::platform
