// The host's reading of the transfer-helper's state file: the [Batch]
// section and the item sections in file order, each as its keys in order.
//
// The file is replaced atomically by the helper, so a read sees either the
// old or the new whole file; a missing or unreadable file reads as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::host {

// Keys and values of one section, UTF-8, in file order.
struct StateSection {
  std::vector<std::pair<std::string, std::string>> keys;

  std::string Get(const std::string& key) const;
};

struct StateFile {
  bool present = false;
  StateSection batch;
  std::vector<StateSection> items;  // the "Item:NNN" sections in order
};

// Parses the file's bytes (UTF-16LE with a byte-order mark, CR LF lines).
StateFile ParseStateFile(const std::string& bytes);
StateFile ReadStateFile(const std::string& path);

// Follows a state file by change: the helper replaces the whole file on
// every write, so a new identity, time or size tells a new version, and an
// unchanged file is never read or parsed again. Cheap enough to ask often.
class StateFollower {
 public:
  explicit StateFollower(std::string path) : path_(std::move(path)) {}

  // True when the file was replaced (or appeared, or vanished) since the
  // last Read.
  bool Changed() const;

  // Reads and parses the current file and remembers its version.
  const StateFile& Read();

  const StateFile& last() const { return state_; }

 private:
  struct Version {
    bool present = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const Version&, const Version&) = default;
  };
  Version Current() const;

  std::string path_;
  Version read_;
  bool ever_read_ = false;
  StateFile state_;
};

}  // namespace velmora::host
