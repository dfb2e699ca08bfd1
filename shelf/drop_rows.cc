/*
 * Turns the helper's state file into the rows and plain English lines that the shelf shows for a
 * drop. RowsForDrop makes one row for the drop and one for each item, taking each item's line from
 * EnglishForItem, its numbers from Number and its sizes from ByteText. Fixed tables translate the
 * helper's code words, and a status or error code they do not know is shown as it stands. Nothing
 * is kept between calls: the result depends on the title, the state and the exit code passed in.
 */
#include "shelf/drop_rows.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace velmora::shelf {
namespace {

// One table entry: the exact word the helper writes and what the user reads instead.
struct Meaning {
  std::string_view key;
  std::string_view english;
};

// The helper's error code words, in English.
constexpr Meaning kErrorCodes[] = {
    {"InvalidDescriptorName", "the source gave a file name that does not end properly"},
    {"VirtualDirectory", "the source offered a folder; only files can be dropped"},
    {"DescriptorTooLarge", "the source declared a size beyond the safe limit"},
    {"FileContentsGetData", "the source's file content could not be read"},
    {"TymedStorageUnsupported", "the source offers its content in a form that cannot be read"},
    {"VirtualWriteFailed", "the file could not be written into the folder"},
    {"AsyncDirectoryUnsupported", "a folder was dropped; drop the files inside it"},
    {"SourceNotReady", "the source never finished writing the picture"},
    {"DirectSourceNotReady", "the source never finished writing the file into the folder"},
    {"SourceUnavailable", "the source's file is gone or cannot be opened"},
    {"HDropCopyFailed", "copying the file failed"},
    {"ImageGetData", "the picture data could not be read from the source"},
    {"ImageGlobalLock", "the picture data could not be read from the source"},
    {"ImageEncodeFailed", "the picture could not be saved as PNG"},
    {"DelayedCandidateNotReady",
     "the source wrote another copy of the picture that never finished"},
    {"DelayedDuplicateCleanup", "a late duplicate of the picture could not be removed"},
    {"MissingUrl", "the drag named no address to download"},
    {"UnsafeUrl",
     "the address is not allowed (plain http needs --allow-http; no passwords in links)"},
    {"HostQueueFailed", "the download queue for this server could not be made"},
    {"WinHttpOpen", "the network session could not be started"},
    {"HttpDownloadFailed", "the download failed"},
    {"Cancelled", "cancelled"},
};

// The helper's source texts, in English.
constexpr Meaning kSources[] = {
    {"虚拟文件", "from the source's memory"},
    {"本地临时文件", "copied from the source's file"},
    {"来源正在直接写入目标文件夹", "the source is writing it into the folder"},
    {"来源已直接保存到目标文件夹", "the source saved it into the folder itself"},
    {"已保留像素尺寸较大的网页图片", "kept the larger of the web picture's copies"},
    {"已用像素尺寸较大的网页图片替换缩略图", "replaced the thumbnail by the larger web picture"},
    {"异步结束后已保留像素尺寸较大的网页图片", "kept the larger copy the source wrote late"},
    {"PNG 图片数据", "PNG picture data"},
    {"位图数据", "bitmap data"},
    {"公开 URL", "downloaded"},
    {"下载文件", "downloaded"},
};

// Used for single items and for the drop as a whole.
constexpr Meaning kStatuses[] = {
    {"Preparing", "preparing"},
    {"Queued", "waiting for a transfer slot"},
    {"Connecting", "connecting"},
    {"Receiving", "receiving"},
    {"Finalizing", "finishing"},
    {"Completed", "saved"},
    {"NeedsAttention", "saved, with a problem"},
    {"Failed", "failed"},
    {"Cancelled", "cancelled"},
};

// An empty result means an unknown key. Callers test for it and choose their own fallback.
std::string_view Lookup(const Meaning* table, std::size_t n, std::string_view key) {
  for (std::size_t i = 0; i < n; ++i) {
    if (table[i].key == key) return table[i].english;
  }
  return {};
}

// Takes the length from the array type, so an entry added to a table is searched without a count
// to update.
template <std::size_t N>
std::string_view Lookup(const Meaning (&table)[N], std::string_view key) {
  return Lookup(table, N, key);
}

// NeedsAttention is an end state too: the file is there, but something after the save went wrong.
bool IsTerminal(std::string_view status) {
  return status == "Completed" || status == "NeedsAttention" || status == "Failed" ||
         status == "Cancelled";
}

long long Number(const host::StateSection& s, const char* key, long long fallback) {
  const std::string v = s.Get(key);
  // Without this check an empty value would parse as 0 and hide the fallback, such as the -1 that
  // marks an unknown total.
  if (v.empty()) return fallback;
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  // Trailing characters make the whole value unusable: "12x" gives the fallback, not 12.
  return *end == '\0' ? n : fallback;
}

// The "0x8007xxxx" that the helper puts after the colon of its message.
std::string HexCode(const std::string& text) {
  // The code is "0x" plus eight digits, ten characters in all; a shorter tail gives an empty
  // result. "failed: 0x80070005" gives "0x80070005".
  const std::size_t at = text.find("0x");
  if (at == std::string::npos || at + 10 > text.size()) return {};
  return text.substr(at, 10);
}

}  // namespace

// Units are decimal, so 1,536,000 bytes read "1.5 MB" and 45,300 bytes read "45 KB".
std::string ByteText(std::uint64_t bytes) {
  char buffer[32];
  if (bytes >= 1000ull * 1000 * 1000) {
    std::snprintf(buffer, sizeof buffer, "%.1f GB", bytes / 1e9);
  } else if (bytes >= 1000ull * 1000) {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", bytes / 1e6);
  } else if (bytes >= 1000) {
    std::snprintf(buffer, sizeof buffer, "%.0f KB", bytes / 1e3);
  } else {
    std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
  }
  return buffer;
}

std::string EnglishForItem(const host::StateSection& item) {
  const std::string status = item.Get("Status");
  const std::string code = item.Get("ErrorCode");
  const std::string error = item.Get("Error");
  // An error code takes precedence over the status, because it says what went wrong and not just
  // that something did.
  if (!code.empty()) {
    std::string line(Lookup(kErrorCodes, code));
    if (line.empty()) line = "failed (" + code + ")";
    // The number helps to look up a failure; a cancelled item is no failure and goes without it.
    if (const std::string hex = HexCode(error); !hex.empty() && code != "Cancelled") {
      line += " (" + hex + ")";
    }
    return line;
  }
  // Reached when the item needs attention but the helper gave no code word.
  if (status == "NeedsAttention") {
    std::string line = "saved, but the origin mark or a cleanup failed";
    if (const std::string hex = HexCode(error); !hex.empty()) line += " (" + hex + ")";
    return line;
  }
  std::string line(Lookup(kStatuses, status));
  if (line.empty()) line = status;
  // A known source text is appended: status Receiving with the bitmap source gives "receiving,
  // bitmap data". An unknown one is left out here and still shows in helper_text.
  if (const std::string_view from = Lookup(kSources, item.Get("Source")); !from.empty()) {
    line += ", " + std::string(from);
  }
  return line;
}

DropRow RowsForDrop(const std::string& title, const host::StateFile& state,
                    std::optional<int> exit_code) {
  DropRow row;
  row.title = title;
  row.status = state.present ? state.batch.Get("Status") : "Starting";
  // The drop is finished when the helper process has exited, whatever status the file last held.
  row.finished = exit_code.has_value();
  row.cancellable = !row.finished;
  std::size_t saved = 0, failed = 0;
  for (const host::StateSection& s : state.items) {
    ItemRow item;
    item.id = s.Get("Id");
    item.name = s.Get("Name");
    item.status = s.Get("Status");
    // The helper's own wording, untranslated: its error if there is one, otherwise the source
    // text.
    item.helper_text = s.Get("Error").empty() ? s.Get("Source") : s.Get("Error");
    item.english = EnglishForItem(s);
    item.final_path = s.Get("FinalPath");
    item.finished = IsTerminal(item.status);
    // A path alone is not enough, nor is a good status without a path: both are needed before an
    // item counts as saved.
    item.saved =
        !item.final_path.empty() && (item.status == "Completed" || item.status == "NeedsAttention");
    // After the helper has exited nobody reads a cancel request, even if the item never reached an
    // end state.
    item.cancellable = !item.finished && !row.finished;
    const long long done = Number(s, "Done", 0);
    // -1 stands for a total that is missing or unreadable. Zero is treated the same way below,
    // which also avoids dividing by it.
    const long long total = Number(s, "Total", -1);
    if (total > 0) {
      // 1,500,000 of 6,000,000 bytes give 0.25 and "1.5 MB of 6.0 MB". The cap keeps the bar
      // within its range when more bytes arrive than were announced.
      item.fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
      item.bytes_text = ByteText(done) + " of " + ByteText(total);
    } else if (item.saved) {
      // A saved item shows a full bar even though its total was never known.
      item.fraction = 1;
      item.bytes_text = ByteText(done);
    } else if (done > 0) {
      item.bytes_text = ByteText(done);
    }
    const long long speed = Number(s, "Speed", 0);
    if (speed > 0 && !item.finished) item.speed_text = ByteText(speed) + "/s";
    if (item.saved) ++saved;
    // Cancelled items enter neither count: three saved, one failed and one cancelled read "3 of 5
    // saved, 1 failed".
    if (item.status == "Failed") ++failed;
    row.items.push_back(std::move(item));
  }
  const std::string& status = row.status;
  // Without a state file the exit code is all there is to report once the helper has ended.
  if (!state.present) {
    row.english = row.finished ? "the helper ended without a report (exit code " +
                                     std::to_string(exit_code.value_or(-1)) + ")"
                               : "starting";
  } else if (status == "Queued") {
    row.english = "waiting for a transfer slot";
  } else if (IsTerminal(status) || row.finished) {
    row.english = std::to_string(saved) + " of " + std::to_string(state.items.size()) + " saved";
    if (failed > 0) row.english += ", " + std::to_string(failed) + " failed";
    if (status == "Cancelled") row.english += ", cancelled";
    // An error for the whole drop before any item was listed replaces the line built above, which
    // would read "0 of 0 saved".
    if (const std::string error = state.batch.Get("Error");
        !error.empty() && saved == 0 && state.items.empty()) {
      row.english = "nothing saved";
    }
  } else {
    // A running drop shows its translated status, or the helper's own word when the table lacks
    // it.
    std::string line(Lookup(kStatuses, status));
    row.english = line.empty() ? status : line;
  }
  return row;
}

}  // namespace velmora::shelf
