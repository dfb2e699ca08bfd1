#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/process/child_process.h"
#include "platform/text.h"

extern char** environ;

namespace velmora::platform {

namespace {

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// The "wchar" count of /proc/<pid>/io; 0 when it cannot be read.
std::uint64_t WrittenBytes(int pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

}  // namespace

ChildProcess::~ChildProcess() {
  Kill();
  if (pidfd_ >= 0) ::close(pidfd_);
}

HRESULT ChildProcess::Start(const std::vector<std::string>& argv, ChildProcess* child,
                            bool own_process_group) {
  if (argv.empty() || child->running()) return E_INVALIDARG;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attributes;
  if (const int error = ::posix_spawnattr_init(&attributes); error != 0) {
    return HResultFromErrno(error);
  }
  // A signal this process holds back (StopRequests) must not stay blocked in
  // the child, where nothing would ever take it.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attributes, 0);
  }
  ::posix_spawnattr_setflags(&attributes, flags);
  // The child gets the standard streams and nothing else: a descriptor some
  // library opened without close-on-exec (a socket, the write end of a pipe)
  // would otherwise stay open in the child and keep its peer waiting for an
  // end that never comes while the child runs.
  posix_spawn_file_actions_t actions;
  if (const int error = ::posix_spawn_file_actions_init(&actions); error != 0) {
    ::posix_spawnattr_destroy(&attributes);
    return HResultFromErrno(error);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (error != 0) return HResultFromErrnoForPath(error, argv[0]);
  child->pid_ = pid;
  child->started_ = std::chrono::steady_clock::now();
  // The child is not reaped before TryWait, so the pid still names it here;
  // the descriptor is close-on-exec by itself.
  if (child->pidfd_ >= 0) ::close(child->pidfd_);
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return S_OK;
}

void ChildProcess::WaitForEnd(std::chrono::milliseconds limit, int also) {
  if (pid_ <= 0) return;
  if (pidfd_ < 0) {
    // Without a pidfd the end is seen only by polling: never sleep long.
    pollfd other{also, POLLIN, 0};
    ::poll(&other, also >= 0 ? 1 : 0,
           static_cast<int>(std::min(limit, std::chrono::milliseconds(20)).count()));
    return;
  }
  pollfd events[2] = {{pidfd_, POLLIN, 0}, {also, POLLIN, 0}};
  ::poll(events, also >= 0 ? 2 : 1, static_cast<int>(limit.count()));
}

HRESULT ChildProcess::TryWait(int* exit_code) {
  if (pid_ <= 0) return E_HANDLE;
  // Seen ended but not reaped yet, so that its /proc entry still tells what
  // it wrote.
  siginfo_t info{};
  int seen;
  do {
    seen = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (seen < 0 && errno == EINTR);
  if (seen == 0 && info.si_pid == 0) return S_FALSE;
  resources_.elapsed_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  if (seen == 0) resources_.written_bytes = WrittenBytes(pid_);
  int status = 0;
  rusage usage{};
  pid_t r;
  do {
    r = ::wait4(pid_, &status, 0, &usage);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  if (r > 0) {
    resources_.cpu_seconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    resources_.peak_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  }
  if (r < 0) {
    *exit_code = 255;
  } else if (WIFEXITED(status)) {
    *exit_code = WEXITSTATUS(status);
  } else {
    *exit_code = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  return S_OK;
}

double ProcessCpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

std::uint64_t ProcessPeakRssBytes() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // reported in KiB
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

HRESULT ChildProcess::Nice(int* nice) const {
  if (pid_ <= 0) return E_HANDLE;
  // -1 is a valid nice value, so only errno tells a failure.
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid_));
  if (errno != 0) return HResultFromErrno(errno);
  *nice = value;
  return S_OK;
}

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopRequests::StopRequests() {
  const sigset_t stop = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop, &old_mask_);
  fd_ = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
}

StopRequests::~StopRequests() {
  // A request that nobody took is dropped rather than delivered on restore.
  while (Take()) {
  }
  if (fd_ >= 0) ::close(fd_);
  ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

bool StopRequests::Take() {
  const sigset_t stop = StopSignals();
  const timespec now{0, 0};
  int signal;
  do {
    signal = ::sigtimedwait(&stop, nullptr, &now);
  } while (signal < 0 && errno == EINTR);
  return signal > 0;
}

HRESULT ReplaceProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return E_INVALIDARG;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  return HResultFromErrno(errno);
}

std::u16string ExecutableFolder() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return u".";
  const std::string path(buffer, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  return FromUtf8(slash == 0 ? "/" : path.substr(0, slash));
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

HRESULT CreatePrivateTempFolder(std::u16string_view prefix, std::u16string* path) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  pattern += "/" + ToUtf8(prefix) + "XXXXXX";
  // mkdtemp creates the folder 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return HResultFromErrnoForPath(errno, pattern);
  *path = FromUtf8(pattern);
  return S_OK;
}

}  // namespace velmora::platform
