// Turning the first bytes of a text-like file into UTF-16 text: byte-order
// marks, UTF-16 in either byte order, strict UTF-8, and the user's ANSI code
// page as the last resort; bytes that look binary are refused. Pure functions
// of the bytes (and of the code page); thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "preview/preview_types.h"

namespace velmora::preview {

// How much of a text-like file a preview reads; the rest is never read.
constexpr std::size_t kTextByteBudget = 524'288;

// Decodes `bytes` into `text` (replaced). Empty input is empty text. A
// UTF-16 byte-order mark (FF FE or FE FF) selects UTF-16 whatever the bytes
// hold, an odd last byte dropped. Otherwise more NUL bytes than the larger of
// 8 and n / 50 means binary; then an optional UTF-8 mark is skipped and the
// rest is decoded as strict UTF-8, and when that yields nothing (invalid, or
// nothing after the mark) with the ANSI code page. Line ends and NULs are
// passed through. Returns false with status Unreadable when the bytes are
// refused or nothing could be decoded; `text` is then empty.
bool DecodeTextBytes(std::span<const std::uint8_t> bytes, std::u16string& text,
                     PreviewStatus& status);

// DecodeTextBytes with the given iconv code page name in place of the user's
// ANSI code page (platform/charset.h), so the result does not depend on the
// environment.
bool DecodeTextBytesWithCodePage(std::span<const std::uint8_t> bytes,
                                 const std::string& ansi_code_page, std::u16string& text,
                                 PreviewStatus& status);

}  // namespace velmora::preview
