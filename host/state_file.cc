/*
 * Loads a whole UTF-16LE state file into memory, converts it to UTF-8 and sorts its lines in one
 * pass into the batch section and a list of items, writing each key straight into its section.
 */
#include "host/state_file.h"

#include <fstream>
#include <sstream>

#include "platform/text.h"

namespace velmora::host {

std::string StateSection::Get(const std::string& key) const {
  for (const auto& [k, v] : keys) {
    if (k == key) return v;
  }
  return {};
}

StateFile ParseStateFile(const std::string& bytes) {
  StateFile state;
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xFE) {
    return state;
  }
  const std::string text = platform::ToUtf8(platform::FromUtf16LeBytes(bytes.substr(2)));
  state.present = true;
  StateSection* current = nullptr;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::string name = line.substr(1, line.size() - 2);
      if (name == "Batch") {
        // A repeated [Batch] adds to the same keys, and Get then returns the first match.
        current = &state.batch;
      } else if (name.starts_with("Item:")) {
        state.items.emplace_back();
        // Taken anew after each emplace_back, which may move the items and leave older pointers
        // dangling.
        current = &state.items.back();
      } else {
        // Without this, the keys of an unknown section would land in the section before it.
        current = nullptr;
      }
      continue;
    }
    const std::size_t eq = line.find('=');
    if (current == nullptr || eq == std::string::npos) continue;
    current->keys.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return state;
}

StateFile ReadStateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return ParseStateFile(s.str());
}

}  // namespace velmora::host
