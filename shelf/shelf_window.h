// The shelf's window: the drop zone, the target folder and its button, a
// line for refusals, and the rows of every drop. It turns each drag (and
// each Ctrl+V) into a DropResolver run, reading what the resolver asks for
// from GDK or, for what GDK does not show, from the X11 watch; starts one
// DropJob per drop that can land; polls the jobs and redraws their rows; and
// asks the shelf's PreviewQueue for a thumbnail of every landed file.
//
// Everything here runs on GTK's main thread; preview answers arrive on the
// client's worker and are handed over through the main loop.
#pragma once

#include <string>

namespace velmora::shelf {

struct ShelfOptions {
  std::string into;         // the target folder
  bool into_given = false;  // by --into: it must exist; the default folder is made
  bool allow_http = false;
  std::string transfer_program;  // velmora-transfer
  std::string preview_program;   // velmora-preview
  std::string preview_cache;
  int max_concurrent = 3;
};

// Runs the window until it is closed; returns the process exit code.
int RunShelf(const ShelfOptions& options);

}  // namespace velmora::shelf
