// What the preview-helper knows about a file before rendering it: its
// identity (which keys the cache), a bounded read of its first bytes, and the
// check that keeps encrypted documents away from the renderers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::preview {

struct FileIdentity {
  std::uint32_t VolumeSerial = 0;  // 0 when not obtained
  std::uint64_t FileIndex = 0;     // 0 when not obtained
  std::uint64_t Size = 0;
  std::uint64_t LastWrite = 0;  // FILETIME
};

// Fails for a missing or unreadable path, a directory, and anything else that
// is not a plain file (FIFO, socket, device). A symbolic link
// is followed: the identity is that of the file the renderers will read, so
// editing the target gives a new cache key.
bool GetFileIdentity(std::u16string_view path, FileIdentity* identity);

// Reads min(max_bytes, file size) bytes from the start of an existing plain
// file (platform's ReadFileHead; anything else is refused without waiting).
// `bytes` is cut to what was read, empty after a failure; `error` is the
// Win32 number of a failure and 0 on success.
bool ReadFilePrefix(std::u16string_view path, std::uint64_t max_bytes,
                    std::vector<std::uint8_t>* bytes, std::uint32_t* error);

// The first MiB holds "/Encrypt" (PDF) or the file is an OLE compound file
// rather than a zip (DOCX, which is how encrypted Office files are stored).
// False for other kinds and when the file cannot be read.
bool IsProtectedDocument(std::u16string_view path);

}  // namespace velmora::preview
