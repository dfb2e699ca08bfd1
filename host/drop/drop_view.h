// What `velmora-host drop` shows a person while a drop runs and when it
// ends, built from the state file: a batch line and one bar line per item,
// redrawn in place on a terminal; a line per change otherwise; the closing
// summary, with an English line beside the helper's own text for every
// item that failed.
//
// The state file of a large drop is read as a stream (host/serving/
// state_file.h), so the builders here take its sections one at a time and
// keep only what they show: the last items that fit the terminal, widths
// and counts. The functions on a whole StateFile are the same built on
// them. Pure (no output, no terminal queries), so the layout can be checked
// without a terminal. Thread-compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "host/serving/state_file.h"

namespace velmora::host {

// How long velmora-transfer watches the target folder for late copies of
// its pictures once the source was told the drop is over.
constexpr int kLateCopyWatchSeconds = 5;

// The columns `text` (UTF-8) takes on a terminal: East Asian wide and
// full-width characters take two, everything else one.
int DisplayWidth(std::string_view text);

// `text` cut so that it takes at most `columns` columns, never inside a
// character. `columns` <= 0 means no limit.
std::string FitToColumns(std::string_view text, int columns);

// One item as a bar line: name and status (padded to `name_width` and 14
// columns, unpadded when `name_width` is 0), bar, bytes done and expected,
// speed and error.
std::string ItemLine(const StateSection& item, int name_width);

// The lines of one redraw on a terminal of `columns` x `rows` (0: unknown).
// Each line is cut one column short of the width, so none wraps, and there
// are at most rows - 1 of them, so the cursor can always climb back over the
// whole block: when the items do not fit, the newest ones (those still
// moving) are shown under a line that counts the hidden earlier ones.
class TerminalBlock {
 public:
  TerminalBlock(int columns, int rows);
  // The sections of one read of the state file, in file order.
  void Add(const StateSection& section);
  void AddBatch(const StateSection& batch);
  void AddItem(const StateSection& item);
  std::vector<std::string> Lines() const;

 private:
  int width_;
  std::size_t room_;  // item lines that fit
  std::string batch_line_;
  std::deque<StateSection> shown_;
  std::size_t items_ = 0;
  int name_width_ = 1;
};
std::vector<std::string> TerminalLines(const StateFile& state, int columns, int rows);

// While the helper watches for late copies (batch "Finalizing"): a line
// that says so, naming the saved pictures. Fed the items of one read.
class FinalizingNote {
 public:
  void Add(const StateSection& item);
  // Empty unless `batch_status` is "Finalizing".
  std::string Text(const std::string& batch_status, const std::string& target) const;

 private:
  std::vector<std::string> names_;  // the first few saved pictures
  std::size_t pictures_ = 0;
};

// Why an item failed (or needs attention), in English, with the file, the
// folder and the system's reason: "notes.txt was not saved in /in: writing
// the file failed: No space left on device (0x80070070)". Empty for an item
// that was saved without a problem.
std::string WhyLine(const StateSection& item, const std::string& target);

// The closing report in two passes over the items, so that none is kept:
// Measure each, then Line (and WhyLine) for each, then Total.
class Summary {
 public:
  void Measure(const StateSection& item);
  // One aligned line: status, name, final path or error.
  std::string Line(const StateSection& item) const;
  // The batch outcome and the exit code.
  std::string Total(const StateSection& batch, int exit_code) const;

 private:
  int name_width_ = 1;
  std::size_t items_ = 0;
  std::size_t saved_ = 0;
};

// The whole summary of `state`; with a `target`, each failed item is
// followed by its WhyLine.
std::vector<std::string> SummaryLines(const StateFile& state, int exit_code,
                                      const std::string& target = {});

// The line when the helper wrote no state at all.
std::string NoStateLine(int helper_exit_code);

}  // namespace velmora::host
