// What the benches that time whole programs share: their command line and
// throw-away folder, running a program with its output in a log or thrown
// away, the disk settled between runs, and the table with one `ratio` line
// per row.
#ifndef VELMORA_BENCH_BENCH_SUPPORT_H_
#define VELMORA_BENCH_BENCH_SUPPORT_H_

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::bench {

// One row of the table: the seconds of each run of ours and of the peer.
struct Row {
  std::string name;
  std::string target;  // "<=1.15" or "report"
  std::vector<double> ours_s;
  std::vector<double> peer_s;
  std::string unit_note;  // what the seconds mean, for the table
  std::string problem;    // set when the row could not be measured
};

// The command line of a bench of named rows: --quick (smaller sizes, fewer
// runs) and --only ROW, any number of times.
struct BenchOptions {
  bool quick = false;
  std::vector<std::string> only;
  // Whether row `name` is measured: every row when no --only was given.
  bool Wanted(const char* name) const;
};

// Nothing, after saying on stderr what is wrong, for an unknown option.
std::optional<BenchOptions> ParseBenchOptions(const char* program, int argc, char** argv);

// A new folder under the temporary folder; empty when it cannot be made.
std::filesystem::path MakeTempFolder(const char* prefix);

// A private object folder below `root` as XDG_RUNTIME_DIR, so that no other
// drop on this machine shares the helper's named objects.
void UsePrivateRuntimeFolder(const std::filesystem::path& root);

// The bench's own folder (`program`-XXXXXX under the temporary folder) with
// a private runtime folder in it; empty, after saying so on stderr, when it
// cannot be made.
std::filesystem::path MakeBenchRoot(const char* program);

// Prints the table, removes `root` and gives the bench's exit code: 2 (said
// on stderr) when no row goes by the names asked for, 1 when a row could not
// be measured, else 0.
int FinishBench(const char* program, const std::vector<Row>& rows,
                const std::filesystem::path& root);

// Runs `argv` (argv[0] searched in PATH) with its output in `log`; the
// seconds it took, or nothing when it did not start or did not exit 0.
std::optional<double> TimeProgram(const std::vector<std::string>& argv,
                                  const std::filesystem::path& log);

// Like TimeProgram, but the seconds from the start until `reached` first
// holds (it is asked about every millisecond while the program runs, and once
// more after it ended); nothing when it never held or the program failed.
std::optional<double> TimeProgramUntil(const std::vector<std::string>& argv,
                                       const std::filesystem::path& log,
                                       const std::function<bool()>& reached);

// The peer's side of a row that ends with a file on disk: runs `argv`, then
// `sync DST`; the seconds of both, or nothing when either did not start or
// did not exit 0.
std::optional<double> TimeProgramAndSync(const std::vector<std::string>& argv,
                                         const std::filesystem::path& dst,
                                         const std::filesystem::path& log);

// Runs `argv` (argv[0] searched in PATH) to its end with its output thrown
// away; true when it exited 0. With `usage`, what the child used.
bool RunQuietly(const std::vector<std::string>& argv, rusage* usage = nullptr);

// velmora-host as built beside the benches.
std::string HostBinary();

// Both sides start with no dirty pages of an earlier run waiting.
void SettleDisk();

// The end of `log`, for a row's problem.
std::string Tail(const std::filesystem::path& log);

bool SameBytes(const std::filesystem::path& a, const std::filesystem::path& b);

void EmptyFolder(const std::filesystem::path& folder);

// Incompressible bytes from `seed`, written 1 MiB at a time.
bool WriteRandomFile(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed);

double Min(std::vector<double> v);
double Median(std::vector<double> v);

// The table, then one `ratio` line per measured row (of the medians).
void PrintTable(const std::vector<Row>& rows);

}  // namespace velmora::bench

#endif  // VELMORA_BENCH_BENCH_SUPPORT_H_
