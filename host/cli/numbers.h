// The numbers people type on velmora-host's command line, read one way for
// every command: counts and milliseconds as plain decimal digits, sizes and
// codes also as 0x hex, HRESULTs also negative, boxes as WxH.
//
// Pure functions: each returns false and leaves `*value` alone when the
// whole text is not a number of its kind and range. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hresult.h"

namespace velmora::host::cli {

// Decimal digits only (no sign, no blanks), at most `max`.
bool ParseCount(std::string_view text, std::uint64_t max, std::uint64_t* value);
bool ParseCount(std::string_view text, int max, int* value);

// Decimal digits, or 0x followed by hex digits; no sign.
bool ParseUnsigned(std::string_view text, std::uint64_t* value);

// A decimal integer with an optional leading "-", within int's range.
bool ParseSigned(std::string_view text, int* value);

// An HRESULT: 0x hex or decimal up to 0xFFFFFFFF, or a negative decimal.
bool ParseHResult(std::string_view text, HRESULT* hr);

// "WxH" with two unsigned numbers below 2^32 (clamping is the caller's).
bool ParseBox(std::string_view text, std::uint32_t* width, std::uint32_t* height);

// "I=VALUE" (with I a count) or "VALUE", where `*index` is then -1.
bool SplitIndexed(std::string_view text, int* index, std::string* value);

// "0x%08X", as HRESULTs are written everywhere.
std::string HResultHex(HRESULT hr);

}  // namespace velmora::host::cli
