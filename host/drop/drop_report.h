// How `velmora-host drop` ends: the exit code its table gives for what the
// helper did, and the report of the final state, as text (a line per item
// and the outcome) or as one JSON object. Both read the state file as a
// stream: a drop of 100,000 items costs the report the memory of one.
#pragma once

#include <cstdint>
#include <string>

#include "host/drop/drop_options.h"
#include "host/serving/drop_server.h"
#include "host/serving/state_file.h"
#include "platform/process/child_process.h"

namespace velmora::host {

// The exit codes of the drop command (its --help lists them).
constexpr int kDropAllSaved = 0;
constexpr int kDropPartlySaved = 1;
constexpr int kDropRefused = 2;
constexpr int kDropSetupFailed = 6;
constexpr int kDropTimedOut = 124;     // as timeout(1) reports it
constexpr int kDropNotStarted = 127;   // as a shell reports a program it cannot run
constexpr int kDropInterrupted = 130;  // as a shell reports death by SIGINT

// How the helper's run ended, as the command saw it.
struct DropEnd {
  int helper_exit = 0;  // its exit code (124 / 130 when the host ended it)
  bool timed_out = false;
  bool interrupted = false;  // Ctrl-C or SIGTERM came, once or twice
  bool stopped = false;      // a second one killed the helper
  bool ready = false;
  bool cancel_written = false;
};

// The batch as the final state file has it: its status and whether it
// holds any item that was saved.
struct BatchOutcome {
  bool present = false;
  std::string status;
};
BatchOutcome ReadBatchOutcome(const std::string& state_path);

// The command's exit code for `end` and the final batch: the helper's own
// codes, except that a run the helper counts as a success (0) is 1 unless
// every item was saved, and an interrupted one is 130.
int DropExitCode(const DropEnd& end, const BatchOutcome& batch);

// "2027-01-01T22:07:56+01:00" for the state file's local "20270101220756";
// anything else is returned unchanged.
std::string IsoLocalTime(const std::string& stamp);

// The final report as text on standard output: with `quiet` only the
// items that were not saved (each with its WhyLine) and, when not all were
// saved, the outcome line.
void PrintDropSummary(const std::string& state_path, const std::string& target, int exit_code,
                      int helper_exit, bool quiet);

// Notes on standard error that only the final state can tell (a refused
// retry link that may need --allow-http).
void PrintDropNotes(const DropOptions& options, const std::string& state_path);

struct JsonFacts {
  const DropEnd* end;
  int exit_code;
  bool request_left, marshal_left;
  const ServerRecord* source;
  const platform::ChildResources* helper;
  double host_cpu_seconds;
  std::uint64_t host_peak_rss_bytes;
  std::string work_folder;  // empty unless kept
};

// The final state as one JSON object: the batch keys, "Items", then the
// facts of the run.
void PrintDropJson(const std::string& state_path, const JsonFacts& facts);

}  // namespace velmora::host
