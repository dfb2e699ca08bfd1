// The name of a cached preview: a SHA-256 digest over everything that decides
// what the preview looks like (the file by identity or path, its size and
// last-write time, the renderer of its kind, and the rendering settings). The
// box size of a request is not part of it: cached previews are rendered at
// the cache size and scaled on the way out.
#pragma once

#include <string>
#include <string_view>

#include "preview/job/file_identity.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {

// The eight "|"-joined fields that are hashed.
std::u16string CacheKeyText(const PreviewJob& job, const FileIdentity& identity);

// 64 lower-case hex digits of the SHA-256 of the key text's UTF-16LE bytes,
// or empty (no key, the cache stays off) when hashing fails.
std::u16string ComputeCacheKey(const PreviewJob& job, const FileIdentity& identity);

// Separators unified to "\", "." parts dropped, "name\.." pairs removed; no
// file-system access.
std::u16string LexicallyNormal(std::u16string_view path);

}  // namespace velmora::preview
