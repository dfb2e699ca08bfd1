// What `velmora-host drop` shows a person while a drop runs, built from the
// state file: a batch line and one bar line per item, redrawn in place on a
// terminal, and the summary printed at the end.
//
// Pure functions of the state they are given (no output, no terminal
// queries), so the layout can be checked without a terminal. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/serving/state_file.h"

namespace velmora::host {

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
std::vector<std::string> TerminalLines(const StateFile& state, int columns, int rows);

// The closing report: one aligned line per item (status, name, final path
// or error) and a last line with the batch outcome and the exit code.
std::vector<std::string> SummaryLines(const StateFile& state, int exit_code);

}  // namespace velmora::host
