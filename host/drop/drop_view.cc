#include "host/drop/drop_view.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/text.h"

namespace velmora::host {
namespace {

// Names longer than this are cut in the bar lines, so one long name does
// not push every bar off the screen.
constexpr int kMaxNameColumns = 32;
constexpr int kBarWidth = 16;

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
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      n = 2;
    }
    if (!each(c, platform::ToUtf8(std::u16string_view(units).substr(i, n)))) return;
    i += n - 1;
  }
}

std::string Size(std::uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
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
    filled = static_cast<int>(std::min<double>(1.0, double(done) / double(total)) * kBarWidth);
  }
  if (total == 0) filled = kBarWidth;
  return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "]";
}

// `text` cut to `width` columns and padded with blanks to exactly that.
std::string Padded(std::string_view text, int width) {
  std::string out = FitToColumns(text, width);
  out.append(static_cast<std::size_t>(std::max(0, width - DisplayWidth(out))), ' ');
  return out;
}

int NameWidth(const std::vector<StateSection>& items, int limit) {
  int width = 1;
  for (const StateSection& item : items) width = std::max(width, DisplayWidth(item.Get("Name")));
  return std::min(width, limit);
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
  if (columns <= 0) return std::string(text);
  std::string out;
  int used = 0;
  ForEachCharacter(text, [&](char32_t c, const std::string& bytes) {
    const int width = IsWide(c) ? 2 : 1;
    if (used + width > columns) return false;
    used += width;
    out += bytes;
    return true;
  });
  return out;
}

std::string ItemLine(const StateSection& item, int name_width) {
  const std::uint64_t done = std::strtoull(item.Get("Done").c_str(), nullptr, 10);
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
  if (amounts.size() < kAmountsWidth) line.append(kAmountsWidth - amounts.size(), ' ');
  line += amounts + "  " + Size(speed) + "/s";
  if (!item.Get("Error").empty()) line += "  " + item.Get("Error");
  return line;
}

std::vector<std::string> TerminalLines(const StateFile& state, int columns, int rows) {
  const int width = columns > 1 ? columns - 1 : 0;
  std::vector<std::string> lines = {FitToColumns(
      "batch " + state.batch.Get("BatchId") + ": " + state.batch.Get("Status"), width)};
  const std::size_t room =
      rows > 2 ? static_cast<std::size_t>(rows - 2) : (rows > 0 ? 0 : state.items.size());
  std::size_t first = 0;
  if (state.items.size() > room) {
    first = state.items.size() - (room == 0 ? 0 : room - 1);
    if (room > 0) {
      lines.push_back(
          FitToColumns("  (" + std::to_string(first) + " earlier items not shown)", width));
    }
  }
  const int name_width = NameWidth(state.items, kMaxNameColumns);
  for (std::size_t i = first; i < state.items.size(); ++i) {
    lines.push_back(FitToColumns("  " + ItemLine(state.items[i], name_width), width));
  }
  return lines;
}

std::vector<std::string> SummaryLines(const StateFile& state, int exit_code) {
  if (!state.present) {
    return {"velmora-transfer ended with exit code " + std::to_string(exit_code) +
            " and wrote no state"};
  }
  std::vector<std::string> lines;
  const int name_width = NameWidth(state.items, 48);
  int saved = 0;
  for (const StateSection& item : state.items) {
    const std::string status = item.Get("Status");
    if (status == "Completed" || status == "NeedsAttention") ++saved;
    std::string detail = item.Get("FinalPath");
    if (!item.Get("Error").empty()) {
      detail += (detail.empty() ? "" : "  ") + item.Get("Error");
      if (!item.Get("ErrorCode").empty()) detail += " (" + item.Get("ErrorCode") + ")";
    }
    lines.push_back("  " + Padded(status, 14) + " " + Padded(item.Get("Name"), name_width) + "  " +
                    detail);
    while (!lines.back().empty() && lines.back().back() == ' ') lines.back().pop_back();
  }
  const std::string error = state.batch.Get("Error");
  lines.push_back(state.batch.Get("Status") + ": " + std::to_string(saved) + " of " +
                  std::to_string(state.items.size()) + " saved" + (error.empty() ? "" : "; ") +
                  error + "; exit code " + std::to_string(exit_code));
  return lines;
}

}  // namespace velmora::host
