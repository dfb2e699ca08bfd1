// What the shelf shows for a drop, worked out from the helper's state file:
// a header row for the drop and one row per item, each with the helper's
// own words (its status word and its Chinese text, as it wrote them) and an
// English line beside them.
//
// Pure functions of the state they are given, so the rows are tested
// without a display; the GTK layer only copies the strings into widgets.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/serving/state_file.h"

namespace velmora::shelf {

struct ItemRow {
  std::string id;
  std::string name;
  std::string status;       // the helper's status word
  std::string helper_text;  // its error text, else its source text
  std::string english;      // the same in one English line
  double fraction = -1;     // 0..1, or -1 when the size is unknown
  std::string bytes_text;   // "1.2 MB of 3.4 MB"
  std::string speed_text;   // "850 KB/s", empty when not moving
  std::string final_path;   // once saved
  bool finished = false;    // a terminal status word
  bool saved = false;       // Completed, or NeedsAttention with a file
  bool cancellable = false;
};

struct DropRow {
  std::string title;
  std::string status;   // the batch status word, or "Starting" before the first state
  std::string english;  // "waiting for a transfer slot", "3 of 4 saved", ...
  bool finished = false;
  bool cancellable = false;
  std::vector<ItemRow> items;
};

// The rows of a drop titled `title`, from its state file, and the helper's
// exit code once it has ended.
DropRow RowsForDrop(const std::string& title, const host::StateFile& state,
                    std::optional<int> exit_code);

// The English line for an item: its error code's meaning, else its status
// and where it came from.
std::string EnglishForItem(const host::StateSection& item);

// "1.5 MB", "820 KB", "12 B".
std::string ByteText(std::uint64_t bytes);

}  // namespace velmora::shelf
