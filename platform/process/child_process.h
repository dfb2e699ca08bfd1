// Starting and watching a child program, and the few facts about this
// process that a launcher needs (its own folder, whether output is a
// terminal, the environment, a private scratch folder).
//
// A ChildProcess owns its child: destroying one that still runs kills it and
// reaps it, so no child outlives its owner unnoticed. Not thread-safe.
//
// argv and environment values are bytes, as the kernel hands them over;
// folders are UTF-16 paths like every path platform/ takes.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hresult.h"

namespace velmora::platform {

// What an ended child cost: CPU time (user and system), its peak resident
// memory, and the bytes it handed to write calls of any kind (files, pipes,
// sockets), as the kernel counted them.
struct ChildResources {
  double elapsed_seconds = 0;  // from Start to the TryWait that saw it end
  double cpu_seconds = 0;
  std::uint64_t peak_rss_bytes = 0;
  std::uint64_t written_bytes = 0;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path, not searched in PATH) with the given arguments,
  // sharing this process's standard streams and environment, with no signal
  // blocked. With `own_process_group` the child leads a process group of its
  // own, so that Ctrl-C on the terminal reaches only this process, which
  // then decides how the child ends.
  static HRESULT Start(const std::vector<std::string>& argv, ChildProcess* child,
                       bool own_process_group = false);

  bool running() const { return pid_ > 0; }
  // The child's process id while it runs (until it is reaped), else -1.
  int pid() const { return pid_; }

  // The child's nice value, read while it runs; E_HANDLE when no child runs.
  HRESULT Nice(int* nice) const;

  // S_OK once the child has ended, with `exit_code` its exit status, or 128
  // + the signal that ended it (255 when it could not be reaped); S_FALSE
  // while it runs; E_HANDLE when no child runs (never started, or reaped
  // already). Never blocks.
  HRESULT TryWait(int* exit_code);

  // Returns once the child has ended (TryWait then reaps it), `also` (a
  // descriptor, when not -1) has become readable, or `limit` has passed,
  // whichever comes first: a watcher that polls TryWait learns of the end at
  // once instead of at its next turn.
  void WaitForEnd(std::chrono::milliseconds limit, int also = -1);

  // Kills a child that still runs (SIGKILL) and reaps it.
  void Kill();

  // What the child cost, once TryWait has seen it end.
  const ChildResources& resources() const { return resources_; }

 private:
  int pid_ = -1;
  int pidfd_ = -1;  // readable once the child has ended; -1 where unsupported
  std::chrono::steady_clock::time_point started_;
  ChildResources resources_;
};

// The CPU time (user and system) this process has used so far, in seconds.
double ProcessCpuSeconds();

// The largest resident memory this process has had so far (not its
// children's), in bytes.
std::uint64_t ProcessPeakRssBytes();

// Turns SIGINT and SIGTERM into requests this process polls for, instead of
// an immediate end: while it lives, both signals are blocked and wait to be
// taken. Create it before any thread starts (threads inherit the blocked
// set, so the signal can never land on one that would die of it); the old
// signal mask is restored when it is destroyed. One at a time per process.
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Takes one pending SIGINT or SIGTERM; false when none is pending. Never
  // blocks.
  bool Take();

  // Readable while a request is pending, for a watcher that sleeps until
  // something happens; -1 where the system cannot tell.
  int descriptor() const { return fd_; }

 private:
  sigset_t old_mask_;
  int fd_ = -1;
};

// Replaces this process with argv[0] (a path, not searched in PATH) and the
// given arguments, keeping the standard streams and the environment. Returns
// only when that fails, with why.
HRESULT ReplaceProcess(const std::vector<std::string>& argv);

// The folder of this process's executable, from /proc/self/exe; "." when
// the kernel cannot tell.
std::u16string ExecutableFolder();

// Whether file descriptor `fd` (1: standard output) is a terminal.
bool IsTerminal(int fd);

// The width of the terminal at `fd` in columns, or 0 when unknown.
int TerminalColumns(int fd);

// The height of the terminal at `fd` in rows, or 0 when unknown.
int TerminalRows(int fd);

std::optional<std::string> EnvironmentVariable(const char* name);

// Creates a new folder "<temp folder>/<prefix>XXXXXX", mode 0700.
HRESULT CreatePrivateTempFolder(std::u16string_view prefix, std::u16string* path);

}  // namespace velmora::platform
