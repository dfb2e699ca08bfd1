// The mark that names the batch which landed a file: the extended attribute
// "user.velmora.batch" holding the BatchId. Helpers of concurrent drops share
// target folders; the mark tells each of them which pictures another batch
// has already landed, so that none of them takes those for late copies of
// its own. It is not a "user.xdg." attribute, so copying the zone marks of
// a file never carries it over to another.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/hresult.h"

namespace velmora::platform {

// Marks the open file as landed by `batch_id`. A file system without user
// extended attributes fails with the HRESULT of ENOTSUP (0x80070032).
HRESULT RecordLandingBatch(const File& file, std::u16string_view batch_id);

// As above for the file at `path`; a symbolic link there is not followed.
HRESULT RecordLandingBatchAt(const std::u16string& path, std::u16string_view batch_id);

// The batch recorded on the file at `path` (not following a symbolic link),
// or empty when it carries no mark or the mark cannot be read.
std::u16string ReadLandingBatch(const std::u16string& path);

}  // namespace velmora::platform
