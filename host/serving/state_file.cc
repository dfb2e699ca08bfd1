#include "host/serving/state_file.h"

#include <sys/stat.h>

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
        current = &state.batch;
      } else if (name.starts_with("Item:")) {
        state.items.emplace_back();
        current = &state.items.back();
      } else {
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

StateFollower::Version StateFollower::Current() const {
  Version version;
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return version;
  version.present = true;
  version.device = st.st_dev;
  version.inode = st.st_ino;
  version.size = static_cast<std::uint64_t>(st.st_size);
  version.modified_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return version;
}

bool StateFollower::Changed() const { return !ever_read_ || Current() != read_; }

const StateFile& StateFollower::Read() {
  // The version is taken first: a replacement during the read then shows
  // as a change next time instead of being taken for the version read.
  read_ = Current();
  ever_read_ = true;
  state_ = ReadStateFile(path_);
  return state_;
}

}  // namespace velmora::host
