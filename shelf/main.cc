// velmora-shelf: the desktop drop target of Velmora for Linux (GTK 4).
#include <cstdio>
#include <cstring>
#include <string>

#include "host/serving/host_paths.h"
#include "platform/process/child_process.h"
#include "shelf/download_folder.h"
#include "shelf/drop_job.h"
#include "shelf/preview_queue.h"
#include "shelf/shelf_window.h"

namespace {

constexpr char kUsage[] =
    "usage: velmora-shelf [--into FOLDER] [--allow-http]\n"
    "\n"
    "A window to drop into: files from a file manager, files dragged out of an\n"
    "archive manager, pictures and links from a browser, or whatever Ctrl+V\n"
    "pastes. Each drop is landed into the folder by velmora-transfer, with a row\n"
    "per file (progress, speed, status, cancel, open, show in folder) and a\n"
    "thumbnail from velmora-preview; Space or a click on a thumbnail shows it\n"
    "larger.\n"
    "\n"
    "On a desktop, start it from a terminal of your session (it needs the\n"
    "session's DISPLAY or WAYLAND_DISPLAY, which a terminal has):\n"
    "  build/bin/velmora-shelf &\n"
    "or make a launcher for it (a .desktop file whose Exec= is the full path of\n"
    "velmora-shelf). Direct saves from archive managers need X11 (or XWayland\n"
    "for the archive manager and the shelf: GDK_BACKEND=x11 velmora-shelf).\n"
    "\n"
    "options:\n"
    "  --into FOLDER   drop into FOLDER (default: the download folder,\n"
    "                  XDG_DOWNLOAD_DIR of ~/.config/user-dirs.dirs, else\n"
    "                  ~/Downloads); the Folder button changes it later\n"
    "  --allow-http    let plain http links download (https always may)\n"
    "  -h, --help      show this text\n"
    "\n"
    "environment: VELMORA_TRANSFER and VELMORA_PREVIEW name the helpers (default:\n"
    "beside velmora-shelf).\n";

// Ends the run for a bad command line: main passes the returned 2 straight on, so a caller writes
// "return Usage(...)" and no window is opened.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "velmora-shelf: %s; see velmora-shelf --help\n", problem.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  shelf::ShelfOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--into") {
      // The bounds test comes first, so argv[i + 1] is read only when it is there. An empty value,
      // as from --into "$UNSET", is refused here and so cannot pass for the default chosen below.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Usage("--into needs a folder");
      // Takes the value and steps over it: for "--into in --allow-http", i moves from 1 to 2 and
      // the loop goes on at 3.
      options.into = argv[++i];
      // Tells Shelf::Run that a missing folder is an error; without the flag it would be created.
      options.into_given = true;
    } else if (a == "--allow-http") {
      options.allow_http = true;
    } else {
      return Usage("unknown argument '" + a + "'");
    }
  }
  if (options.into.empty()) options.into = shelf::DefaultDownloadFolder();
  options.transfer_program = shelf::DefaultTransferProgram();
  options.preview_program = platform::EnvironmentVariable("VELMORA_PREVIEW")
                                .value_or(host::ProgramBesideThisOne("velmora-preview"));
  // value_or covers a variable that is unset. Should an empty path come back from one that is set
  // but empty, this falls back to the helper beside the shelf as well.
  if (options.preview_program.empty()) {
    options.preview_program = host::ProgramBesideThisOne("velmora-preview");
  }
  options.preview_cache = shelf::DefaultPreviewCache();
  return shelf::RunShelf(options);
}
