// The zone mark of files that came from the network, and its carrying over
// to local copies. On Linux the mark is the "user.xdg.origin.url" extended
// attribute (platform/zone_mark.h).
#pragma once

#include <string>
#include <string_view>

#include "platform/hresult.h"

namespace velmora::transfer {

// Marks the saved file at `path` as coming from `source` (a URL, may be
// empty). S_OK when the mark was recorded, else the failure (a file system
// without user extended attributes gives 0x80070032).
HRESULT MarkFromInternet(std::u16string_view path, std::u16string_view source);

// Carries the mark of `source_path` over to `target_path`. Reports nothing:
// a source without a mark, or any failure, leaves the target as it was.
void CopyZoneMark(std::u16string_view source_path, std::u16string_view target_path);

}  // namespace velmora::transfer
