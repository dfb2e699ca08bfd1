// A test's own host for the preview-helper: makes the four shared objects,
// starts the build's velmora-preview on them and lets a test write any bytes
// into the block, send requests, watch the helper's threads and kill it.
// The helper is shut down (or killed) when the session goes. The benchmarks
// drive the helper through it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/named/event.h"
#include "platform/named/file_mapping.h"

namespace velmora::e2e {

// One thread of the helper, from /proc/<pid>/task/<tid>/stat.
struct HelperThread {
  int tid = 0;
  int nice = 0;
  int policy = 0;  // SCHED_OTHER 0, SCHED_BATCH 3, SCHED_IDLE 5
};

class PreviewSession {
 public:
  PreviewSession() = default;
  ~PreviewSession();
  PreviewSession(const PreviewSession&) = delete;
  PreviewSession& operator=(const PreviewSession&) = delete;

  // Creates the objects and starts the helper program at `program`; false
  // (with a reason in `error`) when any of it fails.
  bool Start(const std::string& program, std::string* error);

  std::uint8_t* block() const { return mapping_.data(); }
  int pid() const { return pid_; }

  // Writes a well-formed request: Kind, a fresh token, the box, every limit
  // at its default and the two paths.
  void WriteRequest(const std::string& path, const std::string& cache_dir, std::uint32_t kind = 0,
                    std::uint32_t width = 256, std::uint32_t height = 256);
  void Store(std::size_t offset, std::uint32_t value);
  std::uint32_t Load(std::size_t offset) const;

  // Sets Request and waits for Response; the Status written, or nothing when
  // no answer came within `timeout` or the helper ended.
  std::optional<std::uint32_t> Send(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Sets Request without waiting.
  void SendWithoutWaiting();
  // Waits for a Response already asked for.
  bool WaitForResponse(std::chrono::milliseconds timeout);

  bool Alive();
  // Exit code once ended (128 + signal when killed by one).
  std::optional<int> exit_code() const { return exit_code_; }
  // Sets Shutdown and waits for the exit; the exit code, or nothing when it
  // did not end in time (it is then killed).
  std::optional<int> Shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Kill();

  std::vector<HelperThread> Threads() const;
  // Peak resident memory of the helper so far (VmHWM), in KiB.
  std::uint64_t PeakRssKiB() const;

 private:
  std::u16string name_;
  platform::FileMapping mapping_;
  platform::NamedEvent request_;
  platform::NamedEvent response_;
  platform::NamedEvent shutdown_;
  int pid_ = 0;  // the helper's, until it is reaped
  std::optional<int> exit_code_;
  std::uint64_t serial_ = 0;
};

}  // namespace velmora::e2e
