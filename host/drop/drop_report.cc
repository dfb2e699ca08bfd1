/*
 * Turns the end of a drop run into the command's exit code and into its report, as text or as
 * JSON. ReadBatchOutcome fetches the batch status that DropExitCode weighs against how the run
 * ended, and the Print functions take the code as an input, so it has to be worked out before
 * them. The reports walk the state file section by section through callbacks that return true to
 * go on and false to stop. The text summary needs two such walks because its columns are measured
 * first, while the JSON is written out in a single one.
 */
#include "host/drop/drop_report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "host/cli/json_writer.h"
#include "host/cli/numbers.h"
#include "host/drop/drop_offers.h"
#include "host/drop/drop_view.h"
#include "platform/text.h"

namespace velmora::host {
namespace {

bool IsNumberKey(const std::string& key) {
  static const char* kNumbers[] = {"Protocol", "ItemCount", "Done",     "Total",
                                   "Speed",    "Retryable", "Resumable"};
  return std::find(std::begin(kNumbers), std::end(kNumbers), key) != std::end(kNumbers);
}

bool IsTimeKey(const std::string& key) {
  return key == "Started" || key == "Finished" || key == "Created";
}

// Picks the JSON type by key name first and by value second: a number key whose text does not
// parse as a number still comes out as a string instead of being lost.
void Members(const StateSection& section, cli::JsonWriter* j) {
  for (const auto& [key, value] : section.keys) {
    int n = 0;
    std::uint64_t u = 0;
    if (IsNumberKey(key) && cli::ParseSigned(value, &n)) {
      // Takes counts the int parse turned down: a Total of 5000000000 does not fit a 32-bit int
      // but does fit here.
      j->Member(key, n);
    } else if (IsNumberKey(key) && cli::ParseCount(value, ~std::uint64_t{0}, &u)) {
      j->Member(key, u);
    } else if (IsNumberKey(key) && value.starts_with("-") && value.size() > 1) {
      // A negative 64-bit count ("Total" is -1 when unknown) beyond int.
      j->Key(key).Int(std::stoll(value));
    } else if (IsTimeKey(key)) {
      // An empty or odd time passes through IsoLocalTime unchanged, so an item with no finish time
      // keeps its empty string.
      j->Member(key, IsoLocalTime(value));
    } else {
      j->Member(key, value);
    }
  }
}

// Index -1 stands for no particular index and is left out: a format named FileContents with index
// 2 gives "FileContents@2", an unnamed standard format 15 with index -1 gives just "15".
std::string FormatText(const dataobject::FormatRequest& f) {
  std::string text = f.name.empty() ? std::to_string(f.standard) : platform::ToUtf8(f.name);
  if (f.index != -1) text += "@" + std::to_string(f.index);
  return text;
}

void SourceJson(const ServerRecord& r, cli::JsonWriter* j) {
  j->BeginObject();
  j->Member("Connections", r.connections);
  j->Member("RefusedConnections", r.refused_connections);
  j->Key("GetData").BeginArray();
  for (const auto& f : r.get_data) j->String(FormatText(f));
  j->EndArray();
  j->Member("GetAsyncModeCalls", r.get_async_mode_calls);
  j->Key("SetAsyncMode").BeginArray();
  for (bool mode : r.set_async_mode) j->Bool(mode);
  j->EndArray();
  j->Member("StartOperationCalls", r.start_operation_calls);
  j->Member("InOperationCalls", r.in_operation_calls);
  j->Member("EndOperationCalls", r.end_operation_calls);
  j->Key("EndOperationResult");
  // Null says that no result was recorded, which differs from a recorded success code or, below,
  // from an effect of 0.
  if (r.end_operation_result) {
    j->String(cli::HResultHex(*r.end_operation_result));
  } else {
    j->Null();
  }
  j->Key("EndOperationEffect");
  if (r.end_operation_effect) {
    j->Uint(*r.end_operation_effect);
  } else {
    j->Null();
  }
  j->Member("StreamReleases", r.stream_releases);
  j->Member("Died", r.died);
  j->EndObject();
}

}  // namespace

BatchOutcome ReadBatchOutcome(const std::string& state_path) {
  BatchOutcome outcome;
  StateReader reader;
  if (!reader.Open(state_path)) return outcome;
  // Present means only that the file opened. Without a [Batch] section the status stays empty,
  // which DropExitCode treats as not "Completed".
  outcome.present = true;
  // [Batch] comes first: the rest of the file need not be read.
  StateSection section;
  while (reader.Next(&section)) {
    if (section.name == "Batch") {
      outcome.status = section.Get("Status");
      break;
    }
  }
  return outcome;
}

int DropExitCode(const DropEnd& end, const BatchOutcome& batch) {
  // The order matters: when the host ended the helper, helper_exit is already 124 or 130, and an
  // interrupted run must give 130 even if the helper still managed to exit with 0.
  if (end.timed_out) return kDropTimedOut;
  if (end.interrupted) return kDropInterrupted;
  if (end.helper_exit != 0) return end.helper_exit;
  // The helper's 0 means something was saved: all of it only when the
  // batch says "Completed".
  if (batch.present && batch.status != "Completed") return kDropPartlySaved;
  return kDropAllSaved;
}

std::string IsoLocalTime(const std::string& stamp) {
  // Exactly 14 digits are required, so the substr and stoi calls below cannot throw.
  if (stamp.size() != 14 ||
      !std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return stamp;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(stamp.substr(6, 2));
  tm.tm_hour = std::stoi(stamp.substr(8, 2));
  tm.tm_min = std::stoi(stamp.substr(10, 2));
  tm.tm_sec = std::stoi(stamp.substr(12, 2));
  // -1 lets mktime decide whether daylight saving applied at that date; 0 would shift summer times
  // by the saving.
  tm.tm_isdst = -1;
  std::tm normalised = tm;
  const std::time_t t = std::mktime(&normalised);
  char out[40];
  // The text is built from the stamp's own digits, not from the tm that mktime may have
  // normalised, so the date and time shown are the ones in the file.
  std::snprintf(out, sizeof out, "%s-%s-%sT%s:%s:%s", stamp.substr(0, 4).c_str(),
                stamp.substr(4, 2).c_str(), stamp.substr(6, 2).c_str(), stamp.substr(8, 2).c_str(),
                stamp.substr(10, 2).c_str(), stamp.substr(12, 2).c_str());
  std::string iso = out;
  // When mktime cannot place the time, the result goes out without a zone.
  if (t == static_cast<std::time_t>(-1)) return iso;
  // The offset of local time from UTC at that moment, as +hh:mm.
  std::tm local{};
  localtime_r(&t, &local);
  const long offset = local.tm_gmtoff;
  char zone[48];
  // The sign is printed apart and the digits come from the absolute value: -12600 seconds gives
  // 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                std::labs(offset) / 3600, std::labs(offset) % 3600 / 60);
  return iso + zone;
}

void PrintDropSummary(const std::string& state_path, const std::string& target, int exit_code,
                      int helper_exit, bool quiet) {
  Summary summary;
  // Two passes over the file, so that no item is kept: the widths first.
  const bool present = ForEachStateSection(state_path, [&](const StateSection& s) {
    if (s.IsItem()) summary.Measure(s);
    return true;
  });
  if (!present) {
    // Takes the helper's own exit code, not the command's, since the line speaks of the helper.
    std::puts(NoStateLine(helper_exit).c_str());
    return;
  }
  StateSection batch;
  ForEachStateSection(state_path, [&](const StateSection& s) {
    if (s.name == "Batch") batch = s;
    if (!s.IsItem()) return true;
    const std::string why = WhyLine(s, target);
    // Quiet mode keeps exactly the items WhyLine has something to say about. That includes
    // NeedsAttention items, which were saved, and leaves out items cancelled without an error
    // text.
    if (quiet && why.empty()) return true;
    std::puts(summary.Line(s).c_str());
    if (!why.empty()) std::puts(why.c_str());
    return true;
  });
  if (!quiet || exit_code != kDropAllSaved) std::puts(summary.Total(batch, exit_code).c_str());
}

void PrintDropNotes(const DropOptions& options, const std::string& state_path) {
  if (options.media.Adapter() != "UrlRetry" || options.media.allow_http) return;
  std::string note;
  ForEachStateSection(state_path, [&](const StateSection& s) {
    if (s.IsItem()) note = RefusedRetryNote(options.media, s);
    // Stops at the first item that yields a note, so at most one is printed however many links
    // were refused.
    return note.empty();
  });
  if (!note.empty()) std::fprintf(stderr, "velmora-host drop: note: %s\n", note.c_str());
}

void PrintDropJson(const std::string& state_path, const JsonFacts& facts) {
  cli::JsonWriter j(stdout);
  j.BeginObject();
  bool items_open = false;
  const bool present = ForEachStateSection(state_path, [&](const StateSection& s) {
    if (s.name == "Batch") {
      Members(s, &j);
    } else if (s.IsItem()) {
      // The array opens at the first item, after the batch keys have gone into the outer object.
      // This relies on [Batch] coming before the items: once the array is open, plain members no
      // longer belong there.
      if (!items_open) j.Key("Items").BeginArray();
      items_open = true;
      j.BeginObject();
      Members(s, &j);
      j.EndObject();
    }
    return true;
  });
  // With no items, or no state file at all, an empty array is still written, so readers of the
  // JSON can count on the key and the EndArray below has an array to close.
  if (!items_open) j.Key("Items").BeginArray();
  j.EndArray();
  const DropEnd& end = *facts.end;
  // ExitCode is the helper's and HostExitCode the command's; they differ, for example, when the
  // helper returns 0 but the batch is not "Completed" (0 and 1).
  j.Member("ExitCode", end.helper_exit);
  j.Member("HostExitCode", facts.exit_code);
  j.Member("StatePresent", present);
  j.Member("Ready", end.ready);
  j.Member("RequestFileLeft", facts.request_left);
  j.Member("MarshalFileLeft", facts.marshal_left);
  j.Member("CancelWritten", end.cancel_written);
  j.Member("TimedOut", end.timed_out);
  j.Member("Interrupted", end.stopped);
  j.Key("Source");
  SourceJson(*facts.source, &j);
  // What following the drop cost, beside what the helper cost.
  j.Key("Helper").BeginObject();
  j.Member("Seconds", facts.helper->elapsed_seconds);
  j.Member("CpuSeconds", facts.helper->cpu_seconds);
  j.Member("PeakRssBytes", facts.helper->peak_rss_bytes);
  j.Member("WrittenBytes", facts.helper->written_bytes);
  j.EndObject();
  j.Member("HostCpuSeconds", facts.host_cpu_seconds);
  j.Member("HostPeakRssBytes", facts.host_peak_rss_bytes);
  if (!facts.work_folder.empty()) j.Member("WorkFolder", facts.work_folder);
  j.EndObject();
  j.Finish();
}

}  // namespace velmora::host
