// A host's reading of velmora-transfer's state file: the [Batch] section and
// the item sections in file order, each as its keys in order.
//
// The helper rewrites the whole file on every change and replaces it in one
// rename, so a read sees either the old or the new whole file. The file of
// a drop of 100,000 items is 64 MB: StateReader hands it out one section at
// a time, in a fixed amount of memory, and a host that keeps the items
// whole (ReadStateFile) chooses to. A missing or unreadable file reads as
// empty ("present" false, no sections).
//
// Thread safety: each object is used by one thread at a time; separate
// objects (even of one file) are independent.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::host {

// Keys and values of one section, UTF-8, in file order.
struct StateSection {
  std::vector<std::pair<std::string, std::string>> keys;
  std::string name = {};  // "Batch", "Item:001", ...

  // The value of `key`, empty when the section has none.
  std::string Get(const std::string& key) const;
  bool IsItem() const { return name.starts_with("Item:"); }
};

struct StateFile {
  bool present = false;
  StateSection batch;
  std::vector<StateSection> items;  // the "Item:NNN" sections in order
};

// Reads a state file section by section. Only the section being read and a
// 64 KiB buffer are held, whatever the size of the file.
class StateReader {
 public:
  StateReader() = default;
  StateReader(const StateReader&) = delete;
  StateReader& operator=(const StateReader&) = delete;

  // Opens `path`. False when it cannot be read or does not start with the
  // UTF-16LE byte-order mark of a state file.
  bool Open(const std::string& path);

  // The next section in file order; false at the end of the file. Lines
  // before the first section and lines without "=" are skipped.
  bool Next(StateSection* section);

 private:
  // The next line, decoded and without its CR LF; false at the end.
  bool NextLine(std::string* line);

  std::ifstream in_;
  std::string buffer_;  // undecoded UTF-16LE bytes
  std::size_t at_ = 0;  // where the next line starts in buffer_
  bool eof_ = false;
  std::string pending_header_;  // a section header read ahead, or empty
};

// Calls `visit` for each section of the file at `path` in order, until it
// returns false. False when the file is not there or is not a state file.
bool ForEachStateSection(const std::string& path,
                         const std::function<bool(const StateSection&)>& visit);

// The whole file, parsed from its bytes or read from `path`, for files that
// are known to be small (and for tests).
StateFile ParseStateFile(const std::string& bytes);
StateFile ReadStateFile(const std::string& path);

// Follows a state file by change: the helper replaces the whole file on
// every write, so a new identity, time or size tells a new version, and an
// unchanged file is never read again. Cheap enough to ask often.
class StateFollower {
 public:
  explicit StateFollower(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // True when the file was replaced (or appeared, or vanished) since the
  // last Take or Read.
  bool Changed() const;

  // Remembers the current version as seen, for a caller that then reads
  // the file itself (with StateReader). True when it was a change. The
  // version is taken before the caller reads: a replacement during the
  // read shows as a change next time instead of being lost.
  bool Take();

  // Take, then the whole file read and kept, for small files.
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
