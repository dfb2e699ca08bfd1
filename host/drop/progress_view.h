// Shows a running drop to a person: bars redrawn in place on a terminal
// (host/drop/drop_view.h), or one line per change when the output is a file
// or a pipe; a note under them (Ctrl-C's, the watch for late copies). Each
// Show reads the state file once, as a stream.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmora::host {

class ProgressView {
 public:
  ProgressView(bool terminal, std::string target)
      : terminal_(terminal), target_(std::move(target)) {}

  // A line shown under the items from now on (empty: none).
  void SetNote(std::string note);

  // Reads the state file at `path` and shows what changed.
  void Show(const std::string& path);

 private:
  void Redraw(const std::string& path);
  void Lines(const std::string& path);

  const bool terminal_;
  const std::string target_;
  std::string note_;
  std::string finalizing_;  // the note of the watch for late copies, once shown
  std::vector<std::string> shown_;
  std::string last_batch_;
  std::vector<std::size_t> last_items_;  // a hash of each item's last line
};

}  // namespace velmora::host
