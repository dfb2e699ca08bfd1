/*
 * Starts the built binaries as child processes for the end-to-end tests and hands back their exit
 * code, both output streams and, where standard output is JSON, its parsed form. RunDrop puts the
 * options of a JSON drop in front and calls RunHost, which picks velmora-host and the test's temp
 * folder and calls RunProgram, which spawns and polls the child. SetUp points two XDG variables
 * into a fresh temp folder, and children inherit them through the environment, so it must run
 * before a program is started. TearDown restores both variables and deletes the folder.
 */
#include "tests/e2e/e2e_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velmora::e2e {

std::filesystem::path BinDir() { return VELMORA_BIN_DIR; }

std::filesystem::path Binary(const std::string& name) { return BinDir() / name; }

// A file that exists but may not be executed counts as not built.
bool BinaryExists(const std::string& name) { return ::access(Binary(name).c_str(), X_OK) == 0; }

// The output goes to files, not pipes, so a child that writes a lot cannot block on a full pipe
// while the loop merely polls. The file names are fixed: two runs in one work_dir must not
// overlap.
RunResult RunProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::filesystem::path& work_dir, std::chrono::milliseconds timeout,
                     const WhileRunning& while_running) {
  RunResult result;
  const auto out_path = work_dir / ".e2e-stdout";
  const auto err_path = work_dir / ".e2e-stderr";
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // The pointers lead into the strings of argv, which must not change until the spawn is done.
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The actions run in order, so the output files are opened before the folder changes.
  posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return result;
    // The second wait blocks until the killed child is reaped, so no zombie is left and status is
    // filled in for the exit code.
    if (std::chrono::steady_clock::now() > deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    // The child has not been reaped at this point, so its pid is still its own and the callback
    // can signal it.
    if (while_running) while_running(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal gets 128 plus its number, as in a shell: SIGKILL gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::error_code ignored;
  result.out = E2eTest::ReadFileForHarness(out_path);
  result.err = E2eTest::ReadFileForHarness(err_path);
  std::filesystem::remove(out_path, ignored);
  std::filesystem::remove(err_path, ignored);
  result.json = nlohmann::json::parse(result.out, nullptr, /*allow_exceptions=*/false);
  // Output that is not JSON becomes null, which tests can check with is_object.
  if (result.json.is_discarded()) result.json = nullptr;
  return result;
}

void E2eTest::SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over, since children run in another folder. mkdtemp then replaces
  // the X's in place.
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/velmora-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  temp_ = pattern;
  // Every test gets its own private object folder, so tests running in
  // parallel never share a transfer slot or a socket name, and a test never
  // inherits another's folder after that one has been removed.
  if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_dir_ = old;
  const auto runtime = MakeDir("runtime");
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // The desktop's thumbnail cache, which the preview-helper reads and
  // writes, is the test's own too.
  if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_cache_home_ = old;
  ::setenv("XDG_CACHE_HOME", MakeDir("xdg-cache").c_str(), 1);
}

void E2eTest::TearDown() {
  if (saved_runtime_dir_) {
    ::setenv("XDG_RUNTIME_DIR", saved_runtime_dir_->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  if (saved_cache_home_) {
    ::setenv("XDG_CACHE_HOME", saved_cache_home_->c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
  std::error_code ignored;
  if (!temp_.empty()) std::filesystem::remove_all(temp_, ignored);
}

std::filesystem::path E2eTest::MakeDir(const std::string& name) {
  const auto path = temp_ / name;
  std::filesystem::create_directories(path);
  return path;
}

std::filesystem::path E2eTest::WriteFile(const std::filesystem::path& path,
                                         const std::string& bytes) {
  const auto full = path.is_absolute() ? path : temp_ / path;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << bytes;
  return full;
}

std::string E2eTest::ReadFile(const std::filesystem::path& path) {
  return ReadFileForHarness(path);
}

std::string E2eTest::ReadFileForHarness(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string, which callers cannot tell from an empty
  // file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult E2eTest::RunHost(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                           const WhileRunning& while_running) {
  return RunProgram(Binary("velmora-host"), args, temp_, timeout, while_running);
}

RunResult E2eTest::RunDrop(const std::filesystem::path& into, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
  std::vector<std::string> all = {"drop", "--json", "--into", into.string()};
  all.insert(all.end(), args.begin(), args.end());
  return RunHost(all, timeout);
}

}  // namespace velmora::e2e
