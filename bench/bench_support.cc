/*
 * Runs child programs against the clock and turns their seconds into a table, ratio lines and an
 * exit code. A bench parses its options, then makes its root, which also points XDG_RUNTIME_DIR
 * into that folder, so children started afterwards inherit it through environ. The timed runs
 * share one spawn helper that sends their output to a log, which Tail can read back for a row's
 * problem. The rows end in FinishBench, which prints them before it removes the root.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace velmora::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path MakeTempFolder(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X's inside the string itself, so `pattern` holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void UsePrivateRuntimeFolder(const fs::path& root) {
  const fs::path runtime = root / "run";
  // create_directories is subject to the umask, so the mode is set to 0700 explicitly afterwards.
  // The variable is process-wide: call this before creating named objects or starting programs
  // that should share the folder.
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

bool BenchOptions::Wanted(const char* name) const {
  return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

std::optional<BenchOptions> ParseBenchOptions(const char* program, int argc, char** argv) {
  BenchOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      options.quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      // Takes the next argument as the row name, whatever it looks like. An --only that comes last
      // has no name to take and ends in the unknown-option branch.
      options.only.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "%s: unknown option %s; use --quick and --only ROW\n", program, argv[i]);
      return std::nullopt;
    }
  }
  return options;
}

fs::path MakeBenchRoot(const char* program) {
  const fs::path root = MakeTempFolder((std::string(program) + "-").c_str());
  if (root.empty()) {
    std::fprintf(stderr, "%s: cannot make a temporary folder\n", program);
    return root;
  }
  UsePrivateRuntimeFolder(root);
  return root;
}

int FinishBench(const char* program, const std::vector<Row>& rows, const fs::path& root) {
  PrintTable(rows);
  std::error_code ec;
  // The error_code form does not throw on a file that cannot be removed, so leftovers do not
  // change the exit code.
  fs::remove_all(root, ec);
  // Tells a mistyped --only from a failed measurement: a row that failed is still in the list with
  // its problem set, so an empty list means that nothing was selected.
  if (rows.empty()) {
    std::fprintf(stderr, "%s: no row of that name\n", program);
    return 2;
  }
  for (const Row& row : rows) {
    if (!row.problem.empty()) return 1;
  }
  return 0;
}

namespace {

// Starts `argv` (searched in PATH) with its output in `log`.
std::optional<pid_t> StartProgram(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC makes the log hold the latest program alone, so read it with Tail before the next
  // start.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must come after the open of descriptor 1, because the actions run in the order they were added
  // and stderr is to share the log rather than the bench's own stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The spawn call wants char* but does not write to the strings; the pointers stay valid because
  // `argv` outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // Puts the reason where a program's own message would stand, so a caller that quotes the log
    // need not tell the two failures apart.
    std::ofstream(log) << "cannot start " << argv[0] << ": " << std::strerror(spawned) << "\n";
    return std::nullopt;
  }
  return pid;
}

// A child killed by a signal counts as failed, as does a non-zero exit code.
bool EndedWell(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

std::optional<double> TimeProgram(const std::vector<std::string>& argv, const fs::path& log) {
  const auto t0 = Clock::now();
  const std::optional<pid_t> pid = StartProgram(argv, log);
  if (!pid) return std::nullopt;
  int status = 0;
  ::waitpid(*pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!EndedWell(status)) return std::nullopt;
  return seconds;
}

std::optional<double> TimeProgramUntil(const std::vector<std::string>& argv, const fs::path& log,
                                       const std::function<bool()>& reached) {
  const auto t0 = Clock::now();
  const std::optional<pid_t> pid = StartProgram(argv, log);
  if (!pid) return std::nullopt;
  std::optional<double> seconds;
  int status = 0;
  for (;;) {
    // With WNOHANG the call gives 0 while the child runs and its pid once it has ended. It is
    // asked before `reached`, so a condition met just before the exit is still seen in the last
    // pass.
    const bool ended = ::waitpid(*pid, &status, WNOHANG) == *pid;
    if (!seconds && reached()) seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (ended) break;
    // The time is already fixed here; the blocking wait reaps the child and fetches the exit
    // status, which can still turn the run into a failure.
    if (seconds) {
      ::waitpid(*pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!EndedWell(status)) return std::nullopt;
  return seconds;
}

std::optional<double> TimeProgramAndSync(const std::vector<std::string>& argv, const fs::path& dst,
                                         const fs::path& log) {
  const auto t0 = Clock::now();
  // The outer clock spans both programs, while the inner times are used just as success flags. If
  // the first fails, sync does not run and the log keeps the first one's output; otherwise sync
  // truncates it.
  if (!TimeProgram(argv, log) || !TimeProgram({"sync", dst.string()}, log)) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool RunQuietly(const std::vector<std::string>& argv, rusage* usage) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  rusage used{};
  // wait4 gives the resource use of this one child, where getrusage for children would add up all
  // that were waited for. `usage` is filled even when the program exits non-zero, and left alone
  // when it did not start.
  if (::wait4(pid, &status, 0, &used) != pid) return false;
  if (usage != nullptr) *usage = used;
  return EndedWell(status);
}

std::string HostBinary() { return std::string(VELMORA_BIN_DIR) + "/velmora-host"; }

void SettleDisk() { ::sync(); }

std::string Tail(const fs::path& log) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Keeps the last 600 bytes, where the error usually stands, so the result has at most 603 with
  // the dots. A log that cannot be opened gives an empty text.
  if (text.size() > 600) text = "..." + text.substr(text.size() - 600);
  return text;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    // A difference in length shows up as unequal counts. Two equal files of 1.5 MiB give 1 MiB,
    // then half a MiB, then 0 on both sides, which is the match; two empty files match at once.
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
  }
}

void EmptyFolder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
}

bool WriteRandomFile(const fs::path& path, std::uint64_t bytes, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block((1 << 20) / 8);
  // Mixes the seed into the start state of a xorshift generator, so the same seed gives the same
  // bytes again. A state of 0 would stay 0 for ever, which is why seed 0 starts from the constant.
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (seed * 0xD1B54A32D192ED03ull);
  for (std::uint64_t done = 0; done < bytes; done += 1 << 20) {
    const std::uint64_t piece = std::min<std::uint64_t>(bytes - done, 1 << 20);
    // Rounds up to whole 8-byte words: a last piece of 5 bytes needs one word, of which the write
    // below takes 5 bytes.
    for (std::size_t i = 0; i < (piece + 7) / 8; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      block[i] = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(piece));
  }
  // The flush brings out errors that buffering would hide, and an earlier failed write also leaves
  // the stream false.
  return static_cast<bool>(out.flush());
}

// The list must not be empty: the end iterator would be dereferenced.
double Min(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // Averages the two middle values for an even count: 1, 2, 4, 9 gives 3. The list needs at least
  // one value.
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PrintTable(const std::vector<Row>& rows) {
  std::printf("%-16s %4s %10s %10s %10s %10s %9s %9s  %s\n", "row", "runs", "ours min", "ours med",
              "peer min", "peer med", "ratio med", "ratio min", "what");
  for (const Row& row : rows) {
    // A row that gets past this test must bring peer seconds as well, since Min and Median below
    // need a value on both sides.
    if (!row.problem.empty() || row.ours_s.empty()) {
      std::printf("%-16s not measured: %s\n", row.name.c_str(), row.problem.c_str());
      continue;
    }
    std::printf("%-16s %4zu %9.3fs %9.3fs %9.3fs %9.3fs %9.3f %9.3f  %s\n", row.name.c_str(),
                row.ours_s.size(), Min(row.ours_s), Median(row.ours_s), Min(row.peer_s),
                Median(row.peer_s), Median(row.ours_s) / Median(row.peer_s),
                Min(row.ours_s) / Min(row.peer_s), row.unit_note.c_str());
  }
  std::printf("\n");
  for (const Row& row : rows) {
    if (!row.problem.empty() || row.ours_s.empty()) continue;
    const double ratio = Median(row.ours_s) / Median(row.peer_s);
    std::printf("ratio %s %.3f target %s\n", row.name.c_str(), ratio, row.target.c_str());
  }
}

}  // namespace velmora::bench
