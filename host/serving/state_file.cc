/*
 * Turns a UTF-16LE state file into sections of UTF-8 keys and values, and tells by stat whether
 * the file on disk differs from the one last seen. StateReader cuts lines out of a buffer refilled
 * in blocks and gathers them into one section at a time; ForEachStateSection drives it and
 * ReadStateFile collects what it yields. ParseStateFile groups bytes already in memory the same
 * way, and both filter through Keep. Open comes before Next, since it also consumes the byte-order
 * mark.
 */
#include "host/serving/state_file.h"

#include <sys/stat.h>

#include <sstream>
#include <string_view>

#include "platform/text.h"

namespace velmora::host {
namespace {

constexpr std::size_t kReadBytes = 64 * 1024;

bool IsHeader(const std::string& line) {
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

// Finds the UTF-16LE line feed (0A 00) at an even offset from `from`.
std::size_t FindLineFeed(const std::string& bytes, std::size_t from) {
  // Steps by whole units, since 0A 00 can also straddle two of them: U+0A41 U+4100 is stored as 41
  // 0A 00 41, with the pair at odd offset 1.
  for (std::size_t i = from; i + 1 < bytes.size(); i += 2) {
    if (bytes[i] == '\n' && bytes[i + 1] == '\0') return i;
  }
  return std::string::npos;
}

std::string DecodeLine(std::string_view bytes) {
  // CR LF: the CR unit goes with the line feed.
  if (bytes.size() >= 2 && bytes[bytes.size() - 2] == '\r' && bytes.back() == '\0') {
    bytes.remove_suffix(2);
  }
  return platform::ToUtf8(platform::FromUtf16LeBytes(bytes));
}

}  // namespace

std::string StateSection::Get(const std::string& key) const {
  for (const auto& [k, v] : keys) {
    if (k == key) return v;
  }
  return {};
}

bool StateReader::Open(const std::string& path) {
  in_.open(path, std::ios::binary);
  if (!in_) return false;
  char bom[2] = {};
  in_.read(bom, 2);
  return in_.gcount() == 2 && static_cast<unsigned char>(bom[0]) == 0xFF &&
         static_cast<unsigned char>(bom[1]) == 0xFE;
}

bool StateReader::NextLine(std::string* line) {
  for (;;) {
    const std::size_t feed = FindLineFeed(buffer_, at_);
    if (feed != std::string::npos) {
      *line = DecodeLine(std::string_view(buffer_).substr(at_, feed - at_));
      at_ = feed + 2;
      return true;
    }
    if (eof_) {
      if (at_ >= buffer_.size()) return false;
      *line = DecodeLine(std::string_view(buffer_).substr(at_));
      at_ = buffer_.size();
      return true;
    }
    // Keeps the unread tail (an even number of bytes from a line start) and
    // reads on behind it.
    buffer_.erase(0, at_);
    at_ = 0;
    const std::size_t kept = buffer_.size();
    buffer_.resize(kept + kReadBytes);
    in_.read(buffer_.data() + kept, static_cast<std::streamsize>(kReadBytes));
    const std::size_t got = static_cast<std::size_t>(in_.gcount());
    buffer_.resize(kept + got);
    // A short read marks the end, so when full blocks use up the file exactly, one more read of 0
    // bytes is needed before the end is known.
    if (got < kReadBytes) eof_ = true;
  }
}

bool StateReader::Next(StateSection* section) {
  std::string line;
  if (pending_header_.empty()) {
    // Skips anything before the first section.
    while (NextLine(&line)) {
      if (IsHeader(line)) {
        pending_header_ = line;
        break;
      }
    }
    if (pending_header_.empty()) return false;
  }
  section->name = pending_header_.substr(1, pending_header_.size() - 2);
  section->keys.clear();
  // Cleared before the keys are read: if the file ends without another header, a leftover one
  // would make the next call return this section again.
  pending_header_.clear();
  while (NextLine(&line)) {
    if (IsHeader(line)) {
      // This header ends the section but belongs to the next, so it waits for the following call.
      // It keeps its brackets, so that "[]" is not mistaken for no header.
      pending_header_ = line;
      break;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    section->keys.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return true;
}

bool ForEachStateSection(const std::string& path,
                         const std::function<bool(const StateSection&)>& visit) {
  StateReader reader;
  if (!reader.Open(path)) return false;
  StateSection section;
  while (reader.Next(&section)) {
    // Stopping early still gives true: the result tells only whether Open succeeded.
    if (!visit(section)) break;
  }
  return true;
}

namespace {

// The sections that matter to a host: [Batch] and the items; others are
// skipped, as an older host skips what a newer helper adds.
void Keep(StateFile* state, StateSection section) {
  if (section.name == "Batch") {
    // A repeated [Batch] replaces the earlier one whole.
    state->batch = std::move(section);
  } else if (section.IsItem()) {
    state->items.push_back(std::move(section));
  }
}

}  // namespace

StateFile ParseStateFile(const std::string& bytes) {
  StateFile state;
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xFE) {
    return state;
  }
  state.present = true;
  const std::string text = platform::ToUtf8(platform::FromUtf16LeBytes(bytes.substr(2)));
  std::istringstream lines(text);
  std::string line;
  StateSection section;
  bool open = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (IsHeader(line)) {
      // A section is complete only at the next header or the end of the text, hence the second
      // Keep after the loop.
      if (open) Keep(&state, std::move(section));
      section = {{}, line.substr(1, line.size() - 2)};
      open = true;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!open || eq == std::string::npos) continue;
    section.keys.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  if (open) Keep(&state, std::move(section));
  return state;
}

StateFile ReadStateFile(const std::string& path) {
  StateFile state;
  state.present = ForEachStateSection(path, [&](const StateSection& section) {
    Keep(&state, section);
    return true;
  });
  return state;
}

StateFollower::Version StateFollower::Current() const {
  Version version;
  struct stat st;
  // A failed stat gives the default Version, so a file that stays missing compares equal and is no
  // change.
  if (::stat(path_.c_str(), &st) != 0) return version;
  version.present = true;
  version.device = st.st_dev;
  version.inode = st.st_ino;
  version.size = static_cast<std::uint64_t>(st.st_size);
  version.modified_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return version;
}

bool StateFollower::Changed() const { return !ever_read_ || Current() != read_; }

bool StateFollower::Take() {
  const Version now = Current();
  const bool changed = !ever_read_ || now != read_;
  read_ = now;
  ever_read_ = true;
  return changed;
}

const StateFile& StateFollower::Read() {
  Take();
  // Runs whatever Take answered, so each call costs a full read and overwrites what earlier
  // returned references show.
  state_ = ReadStateFile(path_);
  return state_;
}

}  // namespace velmora::host
