// What the shelf's desktop tests stand on: a bare X server (Xvfb) of their
// own, velmora-shelf on it with its log, the pointer driven by xdotool, and
// programs started in a private D-Bus session. Each test owns one session,
// so tests can run side by side on displays of their own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/child_process.h"

namespace velmora::shelf_test {

// Runs a shell command with the session's DISPLAY, at most `seconds`;
// returns its exit code and, when asked, its standard output.
int Shell(const std::string& command, int seconds = 30, std::string* output = nullptr);

// A program's path in the build (bin/), or on the system (PATH), empty when
// it is neither.
std::string BuildProgram(const std::string& name);
std::string SystemProgram(const std::string& name);

// Single-quoted for the shell.
std::string Quote(const std::string& text);

class DesktopSession {
 public:
  DesktopSession() = default;
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Xvfb on a free display, exported as DISPLAY for everything started
  // after; a home, cache and configuration of the test's own.
  bool Start(const std::string& work_folder, std::string* problem);

  // velmora-shelf into `into`, its window moved to (x, y).
  bool StartShelf(const std::string& into, bool allow_http, std::string* problem, int x = 700,
                  int y = 0);
  // Closes the shelf as SIGTERM does; its exit code, or -1 when it had to
  // be killed.
  int StopShelf();
  bool ShelfAlive();

  // The shelf's log (its standard error) from `from` on.
  std::string Log(std::size_t from = 0) const;
  std::size_t LogSize() const { return Log().size(); }
  // Waits until the log holds `needle` after `from`.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds limit,
                  std::size_t from = 0) const;

  // The middle of the drop zone, in screen coordinates.
  int drop_x() const { return shelf_x_ + 280; }
  int drop_y() const { return shelf_y_ + 70; }
  const std::string& shelf_window() const { return shelf_window_; }
  const std::string& display() const { return display_; }
  const std::string& home() const { return home_; }

  // Presses button 1 at (x, y), moves in steps to the drop zone and lets go,
  // as a person drags.
  void DragToShelf(int x, int y);

  // Starts `command` (a shell command line) in its own D-Bus session in the
  // background; stopped with the session.
  void StartProgram(const std::string& command);

  // What the programs started so far wrote (their standard output and
  // error), for a failing test to show.
  std::string ProgramLogs() const;

  // Ends every program started so far (its whole process group: the
  // D-Bus session goes with it).
  void StopPrograms();

  // Moves the first window of class `window_class` to (x, y) once it shows.
  bool MoveWindow(const std::string& window_class, int x, int y, int seconds = 15);

  // The screen, or one window, as a PNG.
  bool Screenshot(const std::string& png, const std::string& window = {});

 private:
  std::string work_;
  std::string display_;
  std::string home_;
  std::string log_path_;
  std::string shelf_window_;
  int shelf_x_ = 0, shelf_y_ = 0;
  std::unique_ptr<platform::ChildProcess> xvfb_;
  platform::ChildProcess shelf_;
  std::vector<std::string> program_pid_files_;
};

}  // namespace velmora::shelf_test
