// Support for the stress suites: helpers driven as a host drives them (the
// serving library in this process, the request files written here, the real
// velmora-transfer started per drop), checks of what a run left behind, the
// machine faults that need root (small file systems), other users for the
// hostile-peer cases, and the figures each suite prints at its end.
//
// Sizes: every suite runs small by default, so the test command stays
// short; VELMORA_STRESS=large runs the sizes docs/reliability.md reports.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/serving/drop_server.h"
#include "host/serving/state_file.h"
#include "platform/process/child_process.h"
#include "tests/support/helper_files.h"
#include "tests/support/nginx_server.h"

namespace velmora::stress {

namespace fs = std::filesystem;
using Millis = std::chrono::milliseconds;

// True when VELMORA_STRESS=large.
bool LargeSize();
// `small` normally, `large` with VELMORA_STRESS=large.
int Sized(int small, int large);

std::filesystem::path BinDir();
std::filesystem::path Binary(const std::string& name);

// Figures of one suite, printed as one line when it goes out of scope:
// "[ figures  ] <suite>: name=value ...". Also recorded as test properties.
class Figures {
 public:
  explicit Figures(std::string suite) : suite_(std::move(suite)) {}
  ~Figures();
  Figures(const Figures&) = delete;
  Figures& operator=(const Figures&) = delete;

  void Add(const std::string& name, std::uint64_t amount = 1);
  void Max(const std::string& name, std::uint64_t value);
  std::uint64_t Get(const std::string& name) const;

 private:
  std::string suite_;
  std::vector<std::pair<std::string, std::uint64_t>> values_;
};

// One file of a virtual-file drop.
struct VirtualFile {
  std::u16string name;  // as the descriptor carries it (at most 259 units)
  std::string bytes;
  bool stream = true;  // a stream, else a global-memory block
  std::uint32_t chunk = 0;
  Millis delay{0};
  std::optional<std::uint64_t> fail_after;
  bool unterminated = false;  // the name field holds 260 units without NUL
};

// A file served as a stream, `chunk` bytes a read with `delay` before each.
VirtualFile Streamed(std::u16string name, std::string bytes, std::uint32_t chunk = 0,
                     Millis delay = Millis(0));
// A file served as one global-memory block.
VirtualFile Block(std::u16string name, std::string bytes);

// Offers a file-group descriptor of `files` and each file's contents.
void OfferVirtualFiles(host::DropServer& server, const std::vector<VirtualFile>& files);

// Offers `url` as the link of a "Url" drop (UniformResourceLocatorW).
void OfferUrl(host::DropServer& server, const std::string& url);
// Offers `paths` as the file list of an "HDrop" drop (CF_HDROP).
void OfferFileList(host::DropServer& server, const std::vector<std::string>& paths);

// One drop run by the test itself, as a host runs it.
class HelperRun {
 public:
  // Work files go to `work` (created); the drop lands in `target`.
  HelperRun(const fs::path& work, const fs::path& target, std::string batch_id,
            std::string adapter = "VirtualFiles");
  ~HelperRun();
  HelperRun(const HelperRun&) = delete;
  HelperRun& operator=(const HelperRun&) = delete;

  host::DropServer& server() { return server_; }
  // Request keys beyond the defaults; an empty value removes the key.
  std::map<std::string, std::string>& keys() { return keys_; }
  // Programs and arguments before the helper's command line (strace ...).
  void set_prefix(std::vector<std::string> prefix) { prefix_ = std::move(prefix); }

  // Starts the server (unless `serve` is false), writes the request and
  // marshal files and starts velmora-transfer. False when anything failed.
  bool Start(bool serve = true);
  bool Running();
  // The exit code; -1 when it did not end within `timeout` (it is killed).
  int Wait(Millis timeout = Millis(60'000));
  // SIGKILL; true when it was still running.
  bool Kill();

  std::string StateBytes() const;
  host::StateFile State() const { return host::ParseStateFile(StateBytes()); }
  void WriteCancel(const std::string& text) const;

  const fs::path& work() const { return work_; }
  const fs::path& state_path() const { return files_.state; }
  const fs::path& request() const { return files_.request; }
  const fs::path& marshal() const { return files_.marshal; }
  const fs::path& retry() const { return files_.retry; }
  const std::string& batch_id() const { return batch_id_; }

 private:
  fs::path work_;
  e2e::HelperFiles files_;
  fs::path target_;
  std::string batch_id_, adapter_;
  std::map<std::string, std::string> keys_;
  std::vector<std::string> prefix_;
  host::DropServer server_;
  platform::ChildProcess child_;
  int exit_code_ = -1;
  bool ended_ = false;
};

// Whether `bytes` is a whole state file: the byte-order mark, every line
// ended, the batch keys and every item's keys complete and in order, and
// ItemCount equal to the number of item sections. `why` says what is wrong.
bool StateIsWhole(const std::string& bytes, std::string* why);

// Whether `name` is the name of a part file.
bool IsPartFileName(const std::string& name);

// The entries of a folder: a file's bytes, a link's target, "<dir>".
struct Entry {
  enum class Kind { kFile, kLink, kFolder, kOther } kind = Kind::kOther;
  std::string content;
};
using Snapshot = std::map<std::string, Entry>;
Snapshot TakeSnapshot(const fs::path& folder, bool recursive = true);

std::string ReadBytes(const fs::path& path);
void WriteBytes(const fs::path& path, const std::string& bytes);
// Deterministic pseudo-random bytes.
std::string PatternBytes(std::size_t size, std::uint32_t seed);

// Whether every transfer slot of the session can be taken (and gives them
// back): no helper, living or killed, keeps one.
bool AllTransferSlotsFree(int count);

// Whether both slots of the download queue of `host` (a host name as the
// URL gives it) can be taken, and gives them back: no download, living or
// killed, keeps one.
bool AllHostSlotsFree(const std::string& host);

// Offers `png` as dropped PNG data ("PNG").
void OfferPng(host::DropServer& server, const std::string& png);
// Offers `dib` as a dropped packed bitmap (CF_DIB, or CF_DIBV5 when `v5`).
void OfferDib(host::DropServer& server, const std::string& dib, bool v5 = false);

// A PNG of width x height from the platform's encoder; `shade` varies the
// bytes between pictures of one size.
std::string PngPicture(std::uint32_t width, std::uint32_t height, std::uint8_t shade);

// One request as the download server logged it: its path and the span from
// its first byte read to its last byte handed to the kernel, in the
// server's clock (milliseconds).
struct ServedRequest {
  std::string path;
  int status = 0;
  std::uint64_t bytes = 0;
  double started_ms = 0;
  double ended_ms = 0;
};

// nginx on loopback serving the files of `www` at `bytes_per_second` per
// connection (so that a download lasts while a test looks on), logging
// every request as it ends.
class DownloadServer {
 public:
  DownloadServer() = default;
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  // False, with `*problem` set, when nginx did not come up.
  bool Start(const fs::path& prefix, const fs::path& www, std::size_t bytes_per_second,
             std::string* problem);
  std::string Url(const std::string& path) const;
  // Every request logged so far.
  std::vector<ServedRequest> Served() const;

 private:
  e2e::NginxServer nginx_;
  fs::path log_;
};

// The most requests that were in flight at one moment; a request that ended
// in the millisecond another started does not overlap it.
int MostInFlight(const std::vector<ServedRequest>& requests);

// The most spans open at one moment, from each span's start (+1) and end
// (-1) events. At one instant an end counts before a start: touching spans
// do not overlap.
template <typename Time>
int MostOpenAtOnce(std::vector<std::pair<Time, int>> events) {
  std::sort(events.begin(), events.end());
  int open = 0;
  int most = 0;
  for (const auto& [when, step] : events) {
    open += step;
    most = std::max(most, open);
  }
  return most;
}

// The text the helper writes for an errno code: "0x%08X" of its HRESULT
// and the C library's message.
std::string ErrnoText(std::uint32_t hr, int error);

// A tmpfs mounted at a folder for the life of the object (root only).
class TmpfsMount {
 public:
  TmpfsMount() = default;
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // Mounts a tmpfs with `options` ("size=64k", "ro,size=16k") at `folder`.
  bool Mount(const fs::path& folder, const std::string& options);
  // Remounts it read-only.
  bool MakeReadOnly();

 private:
  fs::path folder_;
};

// Whether this process may mount file systems and act as other users.
bool IsRoot();
// An unprivileged uid and gid other than ours ("nobody"), when we are root.
constexpr std::uint32_t kOtherUid = 65534;
constexpr std::uint32_t kOtherGid = 65534;

// Runs this test program in one of its helper modes (see stress_main.cc)
// and returns its exit code; -1 when it could not run or took too long.
int RunHelperMode(const std::vector<std::string>& args, Millis timeout = Millis(30'000));

// The helper modes of the test program, reached through RunHelperMode.
int HelperModeMain(int argc, char** argv);

// A fresh temporary folder per test (removed afterwards) with a private
// object folder ($XDG_RUNTIME_DIR) and data folder ($XDG_DATA_HOME) of its
// own, inherited by every helper the test starts, and a target folder.
class StressTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const fs::path& temp() const { return temp_; }
  const fs::path& target() const { return target_; }
  const fs::path& runtime() const { return runtime_; }
  fs::path MakeDir(const std::string& name);

 private:
  fs::path temp_, target_, runtime_;
  std::optional<std::string> saved_runtime_, saved_data_;
};

#define VELMORA_REQUIRE_HELPER()                                               \
  do {                                                                         \
    if (::access(::velmora::stress::Binary("velmora-transfer").c_str(), X_OK)) \
      GTEST_SKIP() << "velmora-transfer not built";                            \
  } while (0)

}  // namespace velmora::stress
