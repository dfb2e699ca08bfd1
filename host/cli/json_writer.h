// The one JSON writer of velmora-host's --json reports. It writes as it is
// told, straight to a stdio stream, so a report of a drop of 100,000 items
// costs no more memory than one item: nothing is built up first.
//
// The caller keeps the nesting right (Key before every member of an object,
// End* for every Begin*); commas, escapes and indentation are the writer's.
// Text is UTF-8; bytes that are not valid UTF-8 are written as U+FFFD, so
// the output always parses. Not thread-safe; the stream is borrowed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::host::cli {

class JsonWriter {
 public:
  // `indent` 0 writes everything on one line; otherwise members and
  // elements go on lines of their own, `indent` blanks a level.
  explicit JsonWriter(std::FILE* out, int indent = 0) : out_(out), indent_(indent) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view text);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Uint(std::uint64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // A member in one call: Key(key) and the value.
  template <typename T>
  JsonWriter& Member(std::string_view key, const T& value) {
    Key(key);
    return Value(value);
  }

  // Ends the last line and flushes; false when the stream reported an error.
  bool Finish();

 private:
  JsonWriter& Value(std::string_view v) { return String(v); }
  JsonWriter& Value(const std::string& v) { return String(v); }
  JsonWriter& Value(const char* v) { return String(v); }
  JsonWriter& Value(bool v) { return Bool(v); }
  JsonWriter& Value(int v) { return Int(v); }
  JsonWriter& Value(long v) { return Int(v); }
  JsonWriter& Value(long long v) { return Int(v); }
  JsonWriter& Value(unsigned v) { return Uint(v); }
  JsonWriter& Value(unsigned long v) { return Uint(v); }
  JsonWriter& Value(unsigned long long v) { return Uint(v); }
  JsonWriter& Value(double v) { return Double(v); }

  // Before a value or a key: the comma and the line break it needs.
  void Separate();
  void NewLine();
  void Begin(char bracket);
  void End(char bracket);

  std::FILE* out_;
  const int indent_;
  // One entry per open object or array: whether it has a member yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

}  // namespace velmora::host::cli
