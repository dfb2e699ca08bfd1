#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/paths.h"
#include "platform/text.h"

namespace velmora::platform {
namespace {

std::u16string CurrentFolder() {
  std::vector<char> buffer(4096);
  // ERANGE means the buffer is too small, so it doubles from 4096 bytes. The last size tried is 2
  // MiB, and any other error gives up at once with an empty string.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  return FromUtf8(buffer.data());
}

}  // namespace

std::u16string PathKey(std::u16string_view path) {
  if (path.empty()) return {};
  std::u16string full;
  if (path.front() != u'/') {
    full = CurrentFolder();
    full.push_back(u'/');
  }
  full.append(path);
  const bool absolute = full.front() == u'/';

  std::vector<std::u16string_view> parts;
  // The parts are views into `full`, so `full` must stay unchanged until the key has been built.
  const std::u16string_view view(full);
  std::size_t start = 0;
  // For "/a/./b//../c" the "." and the empty part are skipped, ".." pops "b", and the parts left
  // are "a" and "c", giving "/a/c".
  while (start <= view.size()) {
    std::size_t end = view.find(u'/', start);
    if (end == std::u16string_view::npos) end = view.size();
    const std::u16string_view part = view.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // ".." above the root stays at the root, as the kernel resolves it; a
      // relative path (no working directory) keeps a leading "..".
      if (!parts.empty() && parts.back() != u"..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }

  std::u16string key;
  for (const std::u16string_view part : parts) {
    if (absolute || !key.empty()) key.push_back(u'/');
    key.append(part);
  }
  if (key.empty()) key = absolute ? u"/" : u".";
  return key;
}

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
  std::u16string joined(folder);
  // An empty folder gets no separator, otherwise the relative name "a.png" would turn into
  // "/a.png" at the root.
  if (!joined.empty() && joined.back() != u'/') joined.push_back(u'/');
  joined.append(name);
  return joined;
}

std::u16string ParentPath(std::u16string_view path) {
  while (path.size() > 1 && path.back() == u'/') path.remove_suffix(1);
  if (path == u"/") return {};
  const std::size_t slash = path.rfind(u'/');
  if (slash == std::u16string_view::npos) return {};
  // For "/a" the slash is at 0 and the parent comes out empty, which the return turns into "/".
  // For "/in//a.png" it is "/in/", trimmed to "/in".
  std::u16string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == u'/') parent.remove_suffix(1);
  return parent.empty() ? std::u16string(u"/") : std::u16string(parent);
}

std::u16string FileNameOf(std::u16string_view path) {
  const std::size_t slash = path.rfind(u'/');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::u16string TempFolder() {
  const char* folder = std::getenv("TMPDIR");
  if (folder != nullptr && folder[0] != '\0') return FromUtf8(folder);
  return u"/tmp";
}

std::u16string UserDataFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return FromUtf8(data);
  const char* home = std::getenv("HOME");
  std::string base;
  if (home != nullptr && home[0] == '/') {
    base = home;
  } else if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir) {
    base = pw->pw_dir;
  }
  return base.empty() ? std::u16string() : JoinPath(FromUtf8(base), u".local/share");
}

}  // namespace velmora::platform
