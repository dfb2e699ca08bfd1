/*
 * Builds the text a user sees of a drop: the live block with a bar per item, the note shown while
 * finalizing, and the final summary with its reasons for failures. Nothing here prints; callers
 * feed in state sections and get strings back. TerminalBlock and Summary both gather counts and
 * the name width from the sections before they give out lines, so lines asked for too early are
 * misaligned. All cutting and padding goes through DisplayWidth and FitToColumns, which count
 * terminal columns rather than bytes.
 */
#include "host/drop/drop_view.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/text.h"

namespace velmora::host {
namespace {

// Names longer than this are cut in the bar lines, so one long name does
// not push every bar off the screen.
constexpr int kMaxNameColumns = 32;
constexpr int kBarWidth = 16;

// Tells which characters take two terminal columns, mainly East Asian scripts, fullwidth forms and
// emoji. U+303F sits inside one of the ranges but is a half-width character, hence the exception.
// Everything outside the ranges counts as one column.
bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Calls `each(code point, its UTF-8 bytes)` for every character of `text`.
template <typename Each>
void ForEachCharacter(std::string_view text, Each each) {
  const std::u16string units = platform::FromUtf8(text);
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    std::size_t n = 1;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
      // surrogate without its partner is passed on as a single unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      n = 2;
    }
    // The callback stops the walk by returning false, which is how FitToColumns ends at its limit.
    if (!each(c, platform::ToUtf8(std::u16string_view(units).substr(i, n)))) return;
    i += n - 1;
  }
}

std::string Size(std::uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // Stops at TiB, the last unit in the table, so larger amounts just get a bigger number. 1023
  // gives "1023 B" and 1536 gives "1.5 KiB".
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buffer;
}

std::string Bar(std::uint64_t done, std::int64_t total) {
  int filled = 0;
  if (total > 0) {
    // Rounds down and caps at a full bar, as Done may exceed the declared Total: 30 of 100 is 4.8,
    // so 4 marks, and 120 of 100 is 16. An unknown (negative) total leaves the bar empty.
    filled = static_cast<int>(std::min<double>(1.0, double(done) / double(total)) * kBarWidth);
  }
  // An empty file has nothing left to transfer, so its bar is full; the division above must not
  // see a zero total.
  if (total == 0) filled = kBarWidth;
  return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "]";
}

// `text` cut to `width` columns and padded with blanks to exactly that.
std::string Padded(std::string_view text, int width) {
  std::string out = FitToColumns(text, width);
  // The blanks also fill the gap a double-width character can leave: three of them in 5 columns
  // are cut to two, plus one blank. With width 0 the text is neither cut nor padded.
  out.append(static_cast<std::size_t>(std::max(0, width - DisplayWidth(out))), ' ');
  return out;
}

constexpr int kMaxSummaryNameColumns = 48;
// A terminal of unknown height still shows no more than this many items.
constexpr std::size_t kMaxShownItems = 1000;

// NeedsAttention counts as saved: the file is in the target and only a later step failed, as
// WhyLine words it.
bool IsSaved(const std::string& status) {
  return status == "Completed" || status == "NeedsAttention";
}

bool IsPictureName(const std::string& name) {
  static const char* kExtensions[] = {".jpg", ".jpeg", ".png",  ".gif",  ".webp", ".bmp",
                                      ".tif", ".tiff", ".heic", ".heif", ".avif", ".ico"};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  // The cast to unsigned char is needed because tolower is undefined for the negative values that
  // UTF-8 bytes can have as plain char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

// What an error code word means, in English.
const char* WhatFailed(const std::string& code) {
  struct Known {
    const char* code;
    const char* what;
  };
  static const Known kKnown[] = {
      {"InvalidDescriptorName", "the source's file descriptor has a name without an end"},
      {"VirtualDirectory",
       "the source offered a folder, which a drop of virtual files cannot land"},
      {"DescriptorTooLarge", "the source declared a size beyond the safety limit"},
      {"FileContentsGetData", "the source could not hand over the file's content"},
      {"TymedStorageUnsupported", "the source offers the content only as a storage"},
      {"VirtualWriteFailed", "writing the file failed"},
      {"AsyncDirectoryUnsupported", "the source offered a folder while dropping asynchronously"},
      {"SourceNotReady", "the source did not finish writing the web picture"},
      {"DirectSourceNotReady", "the source did not finish writing its file in the target folder"},
      {"SourceUnavailable", "the source's temporary file is gone"},
      {"HDropCopyFailed", "copying the source's file failed"},
      {"ImageGetData", "the source could not hand over the picture"},
      {"ImageGlobalLock", "the picture data could not be read"},
      {"ImageEncodeFailed", "saving the picture as PNG failed"},
      {"DelayedCandidateNotReady", "a later copy of the picture could not be reconciled"},
      {"DelayedDuplicateCleanup", "a later duplicate of the picture could not be cleaned up"},
      {"MissingUrl", "the source offered no link"},
      {"UnsafeUrl", "the link's scheme, user name or host is not allowed"},
      {"HostQueueFailed", "the per-host download queue could not be made"},
      {"WinHttpOpen", "the network session could not be started"},
      {"HttpDownloadFailed", "the download failed"},
      {"Cancelled", "it was cancelled"},
  };
  for (const Known& k : kKnown) {
    if (code == k.code) return k.what;
  }
  // WhyLine falls back to a general phrase for codes that are not in the table.
  return nullptr;
}

// The system's reason for the "0x%08X" code in a helper's error text.
std::string SystemReason(const std::string& error) {
  for (std::size_t at = error.find("0x"); at != std::string::npos; at = error.find("0x", at + 2)) {
    // "0x" and eight digits make ten characters. If they do not fit here, they cannot fit at a
    // later match either, so the search ends.
    if (at + 10 > error.size()) break;
    const std::string hex = error.substr(at + 2, 8);
    if (!std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(c) != 0; })) {
      continue;
    }
    // Parsed as unsigned first, because a failure code such as 80070005 has its top bit set and
    // would not fit a signed 32-bit number.
    const auto hr = static_cast<HRESULT>(std::stoul(hex, nullptr, 16));
    const std::string text = platform::ToUtf8(platform::SystemMessageText(hr));
    // The code is kept in brackets after the system's text, and stands alone when the system has
    // no text for it.
    return (text.empty() ? "" : text + " ") + "(" + error.substr(at, 10) + ")";
  }
  return {};
}

}  // namespace

int DisplayWidth(std::string_view text) {
  int width = 0;
  ForEachCharacter(text, [&](char32_t c, const std::string&) {
    width += IsWide(c) ? 2 : 1;
    return true;
  });
  return width;
}

std::string FitToColumns(std::string_view text, int columns) {
  // Zero or less means the width is unknown, and the text is left whole.
  if (columns <= 0) return std::string(text);
  std::string out;
  int used = 0;
  ForEachCharacter(text, [&](char32_t c, const std::string& bytes) {
    const int width = IsWide(c) ? 2 : 1;
    // Stops before a character that would cross the limit, so a double-width one is never split
    // and the result can be one column short.
    if (used + width > columns) return false;
    used += width;
    out += bytes;
    return true;
  });
  return out;
}

std::string ItemLine(const StateSection& item, int name_width) {
  const std::uint64_t done = std::strtoull(item.Get("Done").c_str(), nullptr, 10);
  // Signed, because -1 marks an unknown total, which is shown as "?" with an empty bar.
  const std::int64_t total = std::strtoll(item.Get("Total").c_str(), nullptr, 10);
  const std::uint64_t speed = std::strtoull(item.Get("Speed").c_str(), nullptr, 10);
  std::string amounts =
      Size(done) + " / " + (total < 0 ? std::string("?") : Size(static_cast<std::uint64_t>(total)));
  // The status comes right after the name: on a narrow terminal the cut
  // takes the speed and the error text, never the word that matters most.
  std::string line = Padded(item.Get("Name"), name_width) + "  " +
                     Padded(item.Get("Status"), name_width > 0 ? 14 : 0) + "  " + Bar(done, total) +
                     "  ";
  // Right-aligned, so the sizes of all items line up under each other.
  constexpr std::size_t kAmountsWidth = 21;
  // "1.5 KiB / 10.0 MiB" has 18 characters and gets 3 blanks. The test also keeps the unsigned
  // subtraction from wrapping when the amounts are longer than the column.
  if (amounts.size() < kAmountsWidth) line.append(kAmountsWidth - amounts.size(), ' ');
  line += amounts + "  " + Size(speed) + "/s";
  if (!item.Get("Error").empty()) line += "  " + item.Get("Error");
  return line;
}

// One column stays free so that a full line does not wrap, and two rows are set aside, one of them
// for the batch line: 80 by 24 gives a width of 79 and room for 22 items. One or two rows leave
// room for no items, while zero or less means the height is unknown and the fixed limit applies.
TerminalBlock::TerminalBlock(int columns, int rows)
    : width_(columns > 1 ? columns - 1 : 0),
      room_(rows > 2 ? static_cast<std::size_t>(rows - 2) : (rows > 0 ? 0 : kMaxShownItems)) {}

void TerminalBlock::Add(const StateSection& section) {
  if (section.name == "Batch") AddBatch(section);
  if (section.IsItem()) AddItem(section);
}

void TerminalBlock::AddBatch(const StateSection& batch) {
  batch_line_ = FitToColumns("batch " + batch.Get("BatchId") + ": " + batch.Get("Status"), width_);
}

void TerminalBlock::AddItem(const StateSection& section) {
  ++items_;
  // The width covers every item seen, even those that have since left the window, so the name
  // column only grows, up to its cap.
  name_width_ = std::min(std::max(name_width_, DisplayWidth(section.Get("Name"))), kMaxNameColumns);
  if (room_ == 0) return;
  shown_.push_back(section);
  // Each call adds one item and drops at most one, so the newest room_ items remain while items_
  // goes on counting all of them.
  if (shown_.size() > room_) shown_.pop_front();
}

std::vector<std::string> TerminalBlock::Lines() const {
  std::vector<std::string> lines = {batch_line_};
  std::size_t first = 0;  // how many items are hidden
  if (items_ > room_) {
    // The line about hidden items takes one item's place. With room for 4 and 10 items, 3 are
    // shown and 10 - 3 = 7 are hidden; with room for none, all are hidden and that line is left
    // out too.
    first = items_ - (room_ == 0 ? 0 : room_ - 1);
    if (room_ > 0) {
      lines.push_back(
          FitToColumns("  (" + std::to_string(first) + " earlier items not shown)", width_));
    }
  }
  // The window may hold one item more than can now be shown. In the same example it holds 4 and 10
  // - 7 = 3 fit, so the oldest is skipped.
  const std::size_t skip = shown_.size() - std::min(shown_.size(), items_ - first);
  for (std::size_t i = skip; i < shown_.size(); ++i) {
    lines.push_back(FitToColumns("  " + ItemLine(shown_[i], name_width_), width_));
  }
  return lines;
}

std::vector<std::string> TerminalLines(const StateFile& state, int columns, int rows) {
  TerminalBlock block(columns, rows);
  block.AddBatch(state.batch);
  for (const StateSection& item : state.items) block.AddItem(item);
  return block.Lines();
}

void FinalizingNote::Add(const StateSection& item) {
  // The name on disk is preferred, as it may differ from the offered one. For a path without a
  // slash, rfind gives npos and adding 1 wraps to 0, which keeps the whole string.
  const std::string name = item.Get("FinalPath").empty()
                               ? item.Get("Name")
                               : item.Get("FinalPath").substr(item.Get("FinalPath").rfind('/') + 1);
  if (!IsSaved(item.Get("Status")) || !IsPictureName(name)) return;
  ++pictures_;
  // Two names are all that Text ever uses; further pictures are only counted.
  if (names_.size() < 2) names_.push_back(name);
}

std::string FinalizingNote::Text(const std::string& batch_status, const std::string& target) const {
  if (batch_status != "Finalizing") return {};
  std::string what = "the pictures";
  if (!names_.empty()) {
    // One picture gives "a.png", two give "a.png and b.png", and five give "a.png and 4 more
    // pictures".
    what = names_[0];
    if (pictures_ == 2) what += " and " + names_[1];
    if (pictures_ > 2) what += " and " + std::to_string(pictures_ - 1) + " more pictures";
  }
  return "finalizing: watching " + target + " for " + std::to_string(kLateCopyWatchSeconds) +
         " s for late copies of " + what +
         ", which a browser may write after the drop; the larger copy is kept";
}

std::string WhyLine(const StateSection& item, const std::string& target) {
  const std::string status = item.Get("Status");
  if (status != "Failed" && status != "NeedsAttention" && status != "Cancelled") return {};
  // An item cancelled without an error text has nothing to explain. The empty result also drops it
  // from the quiet summary.
  if (status == "Cancelled" && item.Get("Error").empty()) return {};
  const std::string name = item.Get("Name").empty() ? "the item" : item.Get("Name");
  const char* known = WhatFailed(item.Get("ErrorCode"));
  std::string what = known != nullptr ? known : "";
  // Without a known code the status decides the wording: a saved item can only have failed in a
  // step after the saving.
  if (what.empty()) {
    what = status == "NeedsAttention" ? "its origin mark or a clean-up failed" : "it failed";
  }
  const std::string reason = SystemReason(item.Get("Error"));
  std::string line = "    why: " + name;
  if (status == "NeedsAttention") {
    line += " was saved in " + target + ", but " + what;
  } else {
    line += " was not saved in " + target + ": " + what;
  }
  if (!reason.empty()) line += ": " + reason;
  return line;
}

// Has to see every item before the first call of Line or Total: a later, longer name would move
// the columns, and the counts would be short.
void Summary::Measure(const StateSection& item) {
  ++items_;
  if (IsSaved(item.Get("Status"))) ++saved_;
  name_width_ =
      std::min(std::max(name_width_, DisplayWidth(item.Get("Name"))), kMaxSummaryNameColumns);
}

std::string Summary::Line(const StateSection& item) const {
  // Holds the final path, then the error, then its code in brackets, each only when there is one.
  // When all are empty, the blanks left at the end of the line are trimmed below.
  std::string detail = item.Get("FinalPath");
  if (!item.Get("Error").empty()) {
    detail += (detail.empty() ? "" : "  ") + item.Get("Error");
    if (!item.Get("ErrorCode").empty()) detail += " (" + item.Get("ErrorCode") + ")";
  }
  std::string line = "  " + Padded(item.Get("Status"), 14) + " " +
                     Padded(item.Get("Name"), name_width_) + "  " + detail;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// Gives, for example, "Completed: 3 of 3 saved; exit code 0"; a batch error goes between the count
// and the exit code.
std::string Summary::Total(const StateSection& batch, int exit_code) const {
  const std::string error = batch.Get("Error");
  return batch.Get("Status") + ": " + std::to_string(saved_) + " of " + std::to_string(items_) +
         " saved" + (error.empty() ? "" : "; ") + error + "; exit code " +
         std::to_string(exit_code);
}

std::vector<std::string> SummaryLines(const StateFile& state, int exit_code,
                                      const std::string& target) {
  if (!state.present) return {NoStateLine(exit_code)};
  Summary summary;
  for (const StateSection& item : state.items) summary.Measure(item);
  std::vector<std::string> lines;
  for (const StateSection& item : state.items) {
    lines.push_back(summary.Line(item));
    // An empty target leaves out the why lines, as their wording names the target folder.
    if (!target.empty()) {
      if (std::string why = WhyLine(item, target); !why.empty()) lines.push_back(std::move(why));
    }
  }
  lines.push_back(summary.Total(state.batch, exit_code));
  return lines;
}

std::string NoStateLine(int helper_exit_code) {
  return "velmora-transfer ended with exit code " + std::to_string(helper_exit_code) +
         " and wrote no state";
}

}  // namespace velmora::host
