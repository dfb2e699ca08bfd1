// What velmora-transfer costs before it does anything, and what it maps to
// land the simplest drop:
//   transfer-start      velmora-transfer with no arguments (it prints its
//                       usage and exits 2), start to exit, against /bin/true,
//                       alternating, 300 runs each       target <= 3
//   transfer-libraries  the shared objects velmora-transfer maps landing one
//                       virtual file through velmora-host drop, counted in
//                       the dynamic loader's own log (LD_DEBUG=files): the
//                       program's libraries and any module it opens
//                                                         target <= 30
// `--quick` makes it 50 runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace velmora::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds from the spawn of `program` (no arguments, no output kept) to its
// exit, whatever its exit code; negative when it did not start.
double TimeStartToExit(const std::string& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const auto t0 = Clock::now();
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string TransferBinary() {
  return (fs::path(HostBinary()).parent_path() / "velmora-transfer").string();
}

Row StartRow(int runs) {
  Row row{"transfer-start", "<=3", {}, {}, "no arguments, start to exit", ""};
  const std::string ours = TransferBinary();
  if (TimeStartToExit(ours) < 0 || TimeStartToExit("/bin/true") < 0) {
    row.problem = "cannot start " + ours + " or /bin/true";
    return row;
  }
  for (int i = 0; i < runs; ++i) {
    row.ours_s.push_back(TimeStartToExit(ours));
    row.peer_s.push_back(TimeStartToExit("/bin/true"));
  }
  return row;
}

// The objects the loader mapped for the process whose log names
// velmora-transfer, from the lines "file=NAME [0];  generating link map".
Row LibrariesRow(const fs::path& root) {
  Row row{"transfer-libraries", "<=30", {}, {1.0}, "objects mapped landing one virtual file", ""};
  const fs::path source = root / "virtual.txt";
  std::ofstream(source) << "one virtual file";
  const fs::path into = root / "into";
  const fs::path logs = root / "ld";
  fs::create_directories(into);
  fs::create_directories(logs);
  ::setenv("LD_DEBUG", "files", 1);
  ::setenv("LD_DEBUG_OUTPUT", (logs / "ld").c_str(), 1);
  const auto seconds = TimeProgram(
      {HostBinary(), "drop", "--into", into.string(), "--virtual", source.string()}, root / "log");
  ::unsetenv("LD_DEBUG");
  ::unsetenv("LD_DEBUG_OUTPUT");
  if (!seconds) {
    row.problem = "the drop failed: " + Tail(root / "log");
    return row;
  }
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    if (log.find("/velmora-transfer") == std::string::npos) continue;
    std::set<std::string> objects;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find("file=");
      if (at == std::string::npos || line.find("generating link map") == std::string::npos) {
        continue;
      }
      objects.insert(line.substr(at + 5, line.find(' ', at) - at - 5));
    }
    // The program itself is mapped by the kernel, not in the log.
    row.ours_s.push_back(static_cast<double>(objects.size() + 1));
    std::string names;
    for (const std::string& o : objects) names += " " + o;
    row.unit_note += " (the program and" + names + ")";
  }
  if (row.ours_s.empty()) row.problem = "no loader log of velmora-transfer";
  return row;
}

int Main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const fs::path root = MakeBenchRoot("velmora-start-bench");
  if (root.empty()) return 1;
  const std::vector<Row> rows = {StartRow(quick ? 50 : 300), LibrariesRow(root)};
  return FinishBench("velmora-start-bench", rows, root);
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) { return velmora::bench::Main(argc, argv); }
