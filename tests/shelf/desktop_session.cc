/*
 * Runs a private X display for a test and drives it from outside through shell commands, xdotool
 * and signals. Start must succeed first: it picks the display and exports DISPLAY, HOME and the
 * XDG folders into this process's environment, which everything launched later inherits. The shelf
 * and the background programs report back through files in the work folder: pid files tell the
 * stop methods whom to signal, and logs are polled for progress. Teardown runs the other way,
 * clients before the X server.
 */
#include "tests/shelf/desktop_session.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace velmora::shelf_test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so callers treat a missing pid file or
// log like an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The read loop ends only when every holder of the pipe's write end has closed it, so a command
// that leaves something in the background must redirect its output. A command that overruns is
// ended by timeout, which then reports 124; what it had printed is still handed over.
int Shell(const std::string& command, int seconds, std::string* output) {
  const std::string line = "timeout -k 2 " + std::to_string(seconds) + " sh -c " + Quote(command);
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string BuildProgram(const std::string& name) {
  const std::string path = std::string(VELMORA_BIN_DIR) + "/" + name;
  return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

std::string SystemProgram(const std::string& name) {
  std::string out;
  // The name goes to the shell unquoted, so it must be a plain word.
  if (Shell("command -v " + name, 5, &out) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

DesktopSession::~DesktopSession() {
  StopShelf();
  StopPrograms();
  if (xvfb_) {
    // SIGTERM lets the server remove its lock file; a killed one leaves it
    // behind for every later session to step around.
    kill(xvfb_->pid(), SIGTERM);
    int code = 0;
    for (int i = 0; i < 100 && xvfb_->TryWait(&code) != S_OK; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    xvfb_->Kill();
  }
}

std::string DesktopSession::ProgramLogs() const {
  std::string logs;
  for (const std::string& pid_file : program_pid_files_) {
    logs += "--- " + pid_file + ".log\n" + ReadFile(pid_file + ".log");
  }
  return logs;
}

void DesktopSession::StopPrograms() {
  for (const std::string& pid_file : program_pid_files_) {
    std::string pid = ReadFile(pid_file);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    // setsid made the program's shell the leader of a group of its own.
    if (!pid.empty()) Shell("kill -TERM -- -" + pid + " 2>/dev/null", 5);
  }
  // Numbering starts again at program-0 after this, so a later program overwrites the earlier pid
  // file and log, and ProgramLogs no longer shows the stopped ones.
  program_pid_files_.clear();
}

namespace {

// The process id an X server wrote into its display's lock file, or -1.
int LockHolder(int number) {
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  int pid = -1;
  // A failed read may store 0 in pid, so the stream's state decides, not the value.
  return lock >> pid ? pid : -1;
}

// A lock whose server has gone is no hold: Xvfb removes it and starts.
bool DisplayHeld(int number) {
  const int holder = LockHolder(number);
  // Signal 0 only asks whether the process exists; EPERM means it does, under another user. Zero
  // and negative numbers would address process groups, hence the check before the call.
  return holder > 0 && (kill(holder, 0) == 0 || errno == EPERM);
}

}  // namespace

bool DesktopSession::Start(const std::string& work_folder, std::string* problem) {
  work_ = work_folder;
  const std::string xvfb = SystemProgram("Xvfb");
  if (xvfb.empty() || SystemProgram("xdotool").empty()) {
    *problem = "Xvfb or xdotool is not installed (./scripts/setup installs them)";
    return false;
  }
  // A display number no other session holds: Xvfb takes its lock file or
  // ends at once, so a taken number is simply tried again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Numbers fall in 100 to 899, and the pid spreads test processes that run side by side. Pid
    // 1234 tries 738 first, then 751.
    const int number = 100 + (getpid() * 7 + attempt * 13) % 800;
    if (DisplayHeld(number)) continue;
    const std::string name = ":" + std::to_string(number);
    auto child = std::make_unique<platform::ChildProcess>();
    if (Failed(platform::ChildProcess::Start(
            {xvfb, name, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
            child.get(), /*own_process_group=*/true))) {
      continue;
    }
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    // Up to 100 looks 50 ms apart, about five seconds. If the server ends first, display_ stays
    // empty and the next number is tried.
    for (int i = 0; i < 100 && child->running(); ++i) {
      int code = 0;
      if (child->TryWait(&code) == S_OK) break;
      // The socket alone may be another session's server of the same
      // number, which ours then loses to; the lock file names the winner.
      if (fs::exists(socket) && LockHolder(number) == child->pid()) {
        display_ = name;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!display_.empty()) {
      xvfb_ = std::move(child);
      break;
    }
  }
  if (display_.empty()) {
    *problem = "Xvfb did not start on any free display";
    return false;
  }
  setenv("DISPLAY", display_.c_str(), 1);
  home_ = work_ + "/home";
  fs::create_directories(home_ + "/.config");
  fs::create_directories(home_ + "/.cache");
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
  // The software renderer: no GPU here, and GL under llvmpipe is slow.
  setenv("GSK_RENDERER", "cairo", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // With this set, GTK could pick the user's Wayland session over the Xvfb display.
  unsetenv("WAYLAND_DISPLAY");
  return true;
}

bool DesktopSession::StartShelf(const std::string& into, bool allow_http, std::string* problem,
                                int x, int y) {
  const std::string shelf = BuildProgram("velmora-shelf");
  if (shelf.empty()) {
    *problem = "velmora-shelf is not built";
    return false;
  }
  log_path_ = work_ + "/shelf.log";
  std::string command = "exec " + Quote(shelf) + " --into " + Quote(into);
  if (allow_http) command += " --allow-http";
  // GTK's own allocations at exit are not the shelf's to free; the shelf's
  // logic is checked for leaks by its unit tests.
  command = "echo $$ > " + Quote(work_ + "/shelf.pid") +
            "; ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 " + command + " 2>" + Quote(log_path_);
  if (Failed(platform::ChildProcess::Start({"/bin/sh", "-c", command}, &shelf_))) {
    *problem = "cannot start velmora-shelf";
    return false;
  }
  // The log is the shelf's standard error, so this line shows that it runs before its window is
  // searched for.
  if (!WaitForLog("velmora-shelf: ready", std::chrono::seconds(30))) {
    *problem = "the shelf did not come up: " + Log();
    return false;
  }
  std::string id;
  Shell("xdotool search --sync --name '^Velmora Shelf$' | head -1", 20, &id);
  while (!id.empty() && id.back() == '\n') id.pop_back();
  if (id.empty()) {
    *problem = "the shelf's window did not show";
    return false;
  }
  shelf_window_ = id;
  // The requested position is recorded, not read back; drop_x() and drop_y() build on it. With the
  // default (700, 0) the drop point is (980, 70).
  shelf_x_ = x;
  shelf_y_ = y;
  Shell("xdotool windowmove " + id + " " + std::to_string(x) + " " + std::to_string(y), 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return true;
}

int DesktopSession::StopShelf() {
  if (!shelf_.running()) return 0;
  // The shell wrote its pid and exec'd the shelf: the pid is the shelf's.
  std::string pid = ReadFile(work_ + "/shelf.pid");
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  if (!pid.empty()) Shell("kill -TERM " + pid, 5);
  int code = -1;
  // Allows about ten seconds for an orderly exit before killing.
  for (int i = 0; i < 200; ++i) {
    if (shelf_.TryWait(&code) == S_OK) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  shelf_.Kill();
  return -1;
}

bool DesktopSession::ShelfAlive() {
  int code = 0;
  return shelf_.running() && shelf_.TryWait(&code) != S_OK;
}

std::string DesktopSession::Log(std::size_t from) const {
  const std::string log = ReadFile(log_path_);
  return from < log.size() ? log.substr(from) : std::string();
}

bool DesktopSession::WaitForLog(const std::string& needle, std::chrono::milliseconds limit,
                                std::size_t from) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The log is read at least once, even with a limit of zero.
  do {
    if (Log(from).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Eight interpolated steps give the source and the shelf a run of motion events. From (208, 97) to
// (980, 70) the first step is (304, 94), and the eighth lands exactly on the target.
void DesktopSession::DragToShelf(int x, int y) {
  std::string steps;
  for (int i = 1; i <= 8; ++i) {
    const int sx = x + (drop_x() - x) * i / 8;
    const int sy = y + (drop_y() - y) * i / 8;
    steps += " mousemove " + std::to_string(sx) + " " + std::to_string(sy) + " sleep 0.05";
  }
  Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
            " sleep 0.2 mousedown 1 sleep 0.2" + steps + " sleep 0.3 mousemove " +
            std::to_string(drop_x() + 3) + " " + std::to_string(drop_y() + 2) +
            " sleep 0.3 mouseup 1",
        20);
}

void DesktopSession::StartProgram(const std::string& command) {
  const std::string pid_file = work_ + "/program-" + std::to_string(program_pid_files_.size());
  program_pid_files_.push_back(pid_file);
  // The outer redirections let Shell return at once instead of waiting on the program's output.
  // The inner shell writes its pid before exec, so that pid stays valid for the program's group.
  Shell("setsid sh -c " +
            Quote("echo $$ > " + Quote(pid_file) + "; exec dbus-run-session -- " + command + " >" +
                  Quote(pid_file + ".log") + " 2>&1") +
            " </dev/null >/dev/null 2>&1 &",
        5);
}

bool DesktopSession::MoveWindow(const std::string& window_class, int x, int y, int seconds) {
  std::string ids;
  Shell("xdotool search --sync --onlyvisible --class " + Quote(window_class), seconds, &ids);
  if (ids.empty()) return false;
  std::string all = ids;
  std::size_t start = 0;
  // Moves every window found, one id per line: "11\n12\n" yields 11 and 12, then start reaches the
  // end.
  while (start < all.size()) {
    const std::size_t end = all.find('\n', start);
    const std::string id = all.substr(start, end - start);
    if (!id.empty()) {
      Shell("xdotool windowmove " + id + " " + std::to_string(x) + " " + std::to_string(y), 5);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return true;
}

bool DesktopSession::Screenshot(const std::string& png, const std::string& window) {
  const std::string tool = BuildProgram("velmora-test-screenshot");
  // An empty window adds no argument, which is why it is not quoted.
  return !tool.empty() && Shell(Quote(tool) + " " + Quote(png) + " " + window, 20) == 0;
}

}  // namespace velmora::shelf_test
