// UTF-16 text and its lossless boundary with the byte strings of Linux.
//
// The helpers count lengths, limits and hashes in UTF-16 units, so the core
// works in std::u16string. Linux hands out names and paths as bytes that are
// usually, but not always, UTF-8. Every byte that is not part of a valid UTF-8
// sequence is carried as a lone surrogate U+DC80..U+DCFF and turned back into
// the same byte on the way out, so a name read from a listing can always be
// opened again.
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// Bytes to UTF-16. Never fails; invalid bytes become U+DC80 + byte.
std::u16string FromUtf8(std::string_view bytes);

// UTF-16 to bytes. Lone surrogates U+DC80..U+DCFF become their byte again;
// any other lone surrogate becomes U+FFFD so the output stays valid UTF-8.
std::string ToUtf8(std::u16string_view text);

// True when every byte is part of a well-formed UTF-8 sequence.
bool IsValidUtf8(std::string_view bytes);

// Little-endian UTF-16 bytes to text and back (files, shared memory).
std::u16string FromUtf16LeBytes(std::string_view bytes);
std::string ToUtf16LeBytes(std::u16string_view text);

}  // namespace velmora::platform
