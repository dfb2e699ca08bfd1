// The shelf's default target folder: the user's download folder as
// xdg-user-dirs records it (XDG_DOWNLOAD_DIR in
// $XDG_CONFIG_HOME/user-dirs.dirs), else ~/Downloads.
#pragma once

#include <string>
#include <string_view>

namespace velmora::shelf {

// The XDG_DOWNLOAD_DIR of a user-dirs.dirs text, "$HOME" expanded to
// `home`; empty when the file does not set it to an absolute path. The file
// is a shell fragment: `XDG_DOWNLOAD_DIR="$HOME/Downloads"`, "#" comments,
// backslash escapes inside the quotes.
std::string DownloadFolderFromUserDirs(std::string_view text, std::string_view home);

// From the environment and the user's configuration; "" without a home.
std::string DefaultDownloadFolder();

}  // namespace velmora::shelf
