/*
 * Shows each read of the state file in one of two ways. On a terminal it rebuilds the whole block
 * and draws it over the previous one; otherwise it prints just the batch, item and late-copy lines
 * that differ from the last ones printed. Both keep what they showed between calls, so one
 * ProgressView has to serve the whole drop.
 */
#include "host/drop/progress_view.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "host/drop/drop_view.h"
#include "host/serving/state_file.h"
#include "platform/process/child_process.h"

namespace velmora::host {

// On a terminal the note is only stored and appears with the next Show; otherwise it is printed at
// once, and just this once.
void ProgressView::SetNote(std::string note) {
  note_ = std::move(note);
  if (!terminal_ && !note_.empty()) {
    std::printf("%s\n", note_.c_str());
    std::fflush(stdout);
  }
}

void ProgressView::Show(const std::string& path) {
  if (terminal_) {
    Redraw(path);
  } else {
    Lines(path);
  }
}

void ProgressView::Redraw(const std::string& path) {
  const int columns = platform::TerminalColumns(1);
  const int rows = platform::TerminalRows(1);
  std::string status;
  FinalizingNote finalizing;
  // Two rows are set aside for the watch line and the note. With 24 rows the block gets 22 and
  // fills at most 21, so the total stays within 23 and the cursor can climb back. The floor of 1
  // keeps a tiny terminal from being passed as 0, which means unknown.
  TerminalBlock block(columns, rows <= 0 ? rows : std::max(1, rows - 2));
  const bool present = ForEachStateSection(path, [&](const StateSection& s) {
    block.Add(s);
    if (s.name == "Batch") status = s.Get("Status");
    if (s.IsItem()) finalizing.Add(s);
    return true;
  });
  if (!present) return;
  std::vector<std::string> lines = block.Lines();
  const std::string watch = finalizing.Text(status, target_);
  for (const std::string* extra : {&watch, static_cast<const std::string*>(&note_)}) {
    if (!extra->empty()) lines.push_back(FitToColumns(*extra, columns - 1));
  }
  if (lines == shown_) return;
  std::string out;
  // Moves up by the number of lines drawn last time, so `shown_` must match what is on the screen;
  // other output in between would shift the redraw.
  if (!shown_.empty()) out += "\x1b[" + std::to_string(shown_.size()) + "F";
  for (const auto& l : lines) out += "\x1b[2K" + l + "\n";
  // A block that got shorter leaves no stale lines below it.
  out += "\x1b[J";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  shown_ = std::move(lines);
}

void ProgressView::Lines(const std::string& path) {
  std::string status;
  FinalizingNote finalizing;
  std::size_t index = 0;
  ForEachStateSection(path, [&](const StateSection& s) {
    if (s.name == "Batch") {
      status = s.Get("Status");
      // The error is part of the key, so a new error under an unchanged status is printed too.
      const std::string batch = status + "|" + s.Get("Error");
      if (batch != last_batch_) {
        std::printf("batch %s: %s%s%s\n", s.Get("BatchId").c_str(), status.c_str(),
                    s.Get("Error").empty() ? "" : "  ", s.Get("Error").c_str());
        last_batch_ = batch;
      }
      return true;
    }
    if (!s.IsItem()) return true;
    finalizing.Add(s);
    // A hash of each item's last line, not the line: a drop of 100,000 items
    // keeps 800 KB instead of their text.
    const std::string line = ItemLine(s, 0);
    const std::size_t hash = std::hash<std::string>{}(line);
    // Items are told apart by their position in the file. A new slot holds 0, standing for nothing
    // printed yet.
    if (last_items_.size() <= index) last_items_.resize(index + 1, 0);
    if (last_items_[index] != hash) {
      std::printf("item %zu: %s\n", index + 1, line.c_str());
      last_items_[index] = hash;
    }
    ++index;
    return true;
  });
  const std::string watch = finalizing.Text(status, target_);
  if (!watch.empty() && watch != finalizing_) std::printf("%s\n", watch.c_str());
  // Kept when the text is empty, so the same line is not printed again if it comes back.
  if (!watch.empty()) finalizing_ = watch;
  std::fflush(stdout);
}

}  // namespace velmora::host
