/*
 * Runs one child process with posix_spawn and waitpid, and answers small queries about the
 * executable's folder, the terminal, the environment and temporary folders. Start records the pid;
 * TryWait polls without blocking, while Kill, also run by the destructor, blocks until the child
 * is gone. Whichever of the two reaps the child sets pid_ back to -1, so a number the kernel may
 * since have given to another process is not signalled.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/child_process.h"
#include "platform/errors.h"

extern char** environ;

namespace velmora::platform {

ChildProcess::~ChildProcess() { Kill(); }

HRESULT ChildProcess::Start(const std::vector<std::string>& argv, ChildProcess* child) {
  if (argv.empty() || child->running()) return E_INVALIDARG;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error instead of setting errno, and takes args[0] as a path without
  // searching PATH.
  const int error = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (error != 0) return HResultFromErrnoForPath(error, argv[0]);
  child->pid_ = pid;
  return S_OK;
}

bool ChildProcess::TryWait(int* exit_code) {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  pid_ = -1;
  // A failed wait also ends the child's tracking, with code 255. Death by signal 9 gives 128 + 9 =
  // 137, as shells report it.
  if (r < 0) {
    *exit_code = 255;
  } else if (WIFEXITED(status)) {
    *exit_code = WEXITSTATUS(status);
  } else {
    *exit_code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  return true;
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string ExecutableFolder() {
  char buffer[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

int TerminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

int TerminalRows(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_row;
}

std::optional<std::string> EnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

HRESULT CreatePrivateTempFolder(const std::string& prefix, std::string* path) {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, since the result would depend on the working directory.
  std::string pattern = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  pattern += "/" + prefix + "XXXXXX";
  // mkdtemp creates the folder 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return HResultFromErrnoForPath(errno, pattern);
  *path = pattern;
  return S_OK;
}

}  // namespace velmora::platform
