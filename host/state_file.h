// The host's reading of the transfer-helper's state file: the [Batch]
// section and the item sections in file order, each as its keys in order.
//
// The file is replaced atomically by the helper, so a read sees either the
// old or the new whole file; a missing or unreadable file reads as empty.
#pragma once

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

}  // namespace velmora::host
