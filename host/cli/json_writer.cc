/*
 * Writes JSON text straight to a stdio stream as the calls come in, keeping only a stack of open
 * containers (has_member_) and a flag that a key awaits its value (after_key_). Each key, value
 * and opening bracket passes through Separate first, which settles comma and line break; closing
 * brackets pop the stack instead. Strings are copied one UTF-8 sequence at a time.
 */
#include "host/cli/json_writer.h"

#include <cinttypes>
#include <cmath>

namespace velmora::host::cli {
namespace {

// The length of the valid UTF-8 sequence at the start of `s`, 0 when there
// is none (overlong forms, surrogates and values past U+10FFFF included).
std::size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t n = 0;
  std::uint32_t c = 0;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to 0, as do stray
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    c = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads n bytes.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i) & 0x3F);
  }
  // E0 80 80 decodes to 0 and is overlong; ED A0 80 gives the surrogate 0xD800.
  if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
      (n == 4 && (c < 0x10000 || c > 0x10FFFF))) {
    return 0;
  }
  return n;
}

}  // namespace

// The depth is the stack's size: two open containers at indent 2 give four blanks.
void JsonWriter::NewLine() {
  if (indent_ == 0) return;
  std::fputc('\n', out_);
  for (std::size_t i = 0; i < has_member_.size() * static_cast<std::size_t>(indent_); ++i) {
    std::fputc(' ', out_);
  }
}

void JsonWriter::Separate() {
  // The value stays on its key's line, and the key already took the comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) std::fputc(',', out_);
  has_member_.back() = true;
  NewLine();
}

void JsonWriter::Begin(char bracket) {
  Separate();
  std::fputc(bracket, out_);
  has_member_.push_back(false);
}

void JsonWriter::End(char bracket) {
  // Read before the pop; an empty container closes on the same line, as {}.
  const bool any = !has_member_.empty() && has_member_.back();
  if (!has_member_.empty()) has_member_.pop_back();
  if (any) NewLine();
  std::fputc(bracket, out_);
}

JsonWriter& JsonWriter::BeginObject() {
  Begin('{');
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  End('}');
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Begin('[');
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  End(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  String(key);
  std::fputs(indent_ == 0 ? ":" : ": ", out_);
  // Set after String, whose Separate would otherwise use the flag up.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  Separate();
  std::fputc('"', out_);
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.front());
    std::size_t n = Utf8SequenceLength(text);
    if (n == 0) {
      std::fputs("\xEF\xBF\xBD", out_);  // U+FFFD for a byte that is not UTF-8
      // Skips one byte only, so a valid sequence right after a bad byte survives.
      n = 1;
    } else if (c == '"' || c == '\\') {
      std::fputc('\\', out_);
      std::fputc(c, out_);
    } else if (c < 0x20) {
      switch (c) {
        case '\n':
          std::fputs("\\n", out_);
          break;
        case '\r':
          std::fputs("\\r", out_);
          break;
        case '\t':
          std::fputs("\\t", out_);
          break;
        default:
          std::fprintf(out_, "\\u%04x", c);
      }
    } else {
      std::fwrite(text.data(), 1, n, out_);
    }
    text.remove_prefix(n);
  }
  std::fputc('"', out_);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  Separate();
  std::fprintf(out_, "%" PRId64, value);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t value) {
  Separate();
  std::fprintf(out_, "%" PRIu64, value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  // JSON has no NaN or infinity. Null calls Separate itself, so this return must come first.
  if (!std::isfinite(value)) return Null();
  Separate();
  std::fprintf(out_, "%.17g", value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  std::fputs(value ? "true" : "false", out_);
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  std::fputs("null", out_);
  return *this;
}

bool JsonWriter::Finish() {
  std::fputc('\n', out_);
  // ferror also catches writes that failed before this flush.
  return std::fflush(out_) == 0 && !std::ferror(out_);
}

}  // namespace velmora::host::cli
