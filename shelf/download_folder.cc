/*
 * Finds the download folder from the user's configuration text, with a fixed folder under home as
 * fallback. DefaultDownloadFolder gathers the environment and the file, then leaves all parsing to
 * DownloadFolderFromUserDirs, whose empty result means that the fallback applies.
 */
#include "shelf/download_folder.h"

#include <fstream>
#include <iterator>

#include "platform/process/child_process.h"

namespace velmora::shelf {

std::string DownloadFolderFromUserDirs(std::string_view text, std::string_view home) {
  std::string found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Moved on before any check, so each "continue" below goes to the next line instead of
    // repeating this one.
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    if (line.empty() || line.front() != '"') continue;
    line.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // An escaped quote is taken as a plain character and does not close the value; a backslash
      // ending the line stands for itself.
      if (line[i] == '\\' && i + 1 < line.size()) {
        value.push_back(line[++i]);
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(line[i]);
      }
    }
    // A value without its closing quote is skipped and leaves an earlier assignment in force.
    if (!closed) continue;
    if (value.starts_with("$HOME")) {
      value = std::string(home) + value.substr(5);
    }
    // The last assignment wins, as in the shell.
    found = value.starts_with("/") ? value : std::string();
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  return found;
}

std::string DefaultDownloadFolder() {
  const std::string home = platform::EnvironmentVariable("HOME").value_or("");
  std::string config = platform::EnvironmentVariable("XDG_CONFIG_HOME").value_or("");
  // A relative XDG_CONFIG_HOME counts as unset. Without a home as well, config stays empty and no
  // file is opened.
  if (config.empty() || config.front() != '/') config = home.empty() ? "" : home + "/.config";
  if (!config.empty()) {
    // A file that cannot be opened reads as empty text, which leads to the same fallback as a
    // missing key.
    std::ifstream in(config + "/user-dirs.dirs", std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    if (std::string folder = DownloadFolderFromUserDirs(text, home); !folder.empty()) {
      return folder;
    }
  }
  return home.empty() ? std::string() : home + "/Downloads";
}

}  // namespace velmora::shelf
