/*
 * Runs the preview helper as a child process and talks to it through a shared memory block and
 * three named events. Start creates these objects and spawns the helper, and WriteRequest then
 * fills the block. Send clears the status, signals the request event, waits for the response event
 * and reads the status back. Alive, Shutdown and Kill share the pid and exit code; once the child
 * is reaped the pid is 0, which the later calls take as no helper running.
 */
#include "tests/e2e/preview_session.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/random.h"
#include "platform/text.h"
#include "preview/preview_block.h"

extern char** environ;

namespace velmora::e2e {

namespace fs = std::filesystem;

PreviewSession::~PreviewSession() {
  // Shutdown returns an optional, so an exit code of 0 still counts as success here. The helper is
  // stopped before the shared objects are removed.
  if (pid_ > 0 && !Shutdown()) Kill();
  mapping_.Remove();
  request_.Remove();
  response_.Remove();
  shutdown_.Remove();
}

bool PreviewSession::Start(const std::string& program, std::string* error) {
  std::uint8_t random[6];
  // Six random bytes beside the pid keep the names of parallel or repeated sessions apart, as in
  // 4242-0a1b2c3d4e5f.
  platform::RandomBytes(random, sizeof random);
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "%ld-%02x%02x%02x%02x%02x%02x",
                static_cast<long>(::getpid()), random[0], random[1], random[2], random[3],
                random[4], random[5]);
  name_ = u"velmora-session-" + platform::FromUtf8(suffix);
  // The order matters: the block is mapped only after it is created, and the first failure skips
  // the rest. All objects exist before the spawn, so the helper can open them by name.
  if (Failed(mapping_.Create(name_ + preview::kMapSuffix, preview::kBlockBytes)) ||
      Failed(mapping_.Map(preview::kBlockBytes)) ||
      Failed(request_.Create(name_ + preview::kRequestSuffix, platform::EventReset::Auto)) ||
      Failed(response_.Create(name_ + preview::kResponseSuffix, platform::EventReset::Auto)) ||
      Failed(shutdown_.Create(name_ + preview::kShutdownSuffix, platform::EventReset::Manual))) {
    *error = "cannot create the shared objects (is XDG_RUNTIME_DIR private?)";
    return false;
  }
  // Written before the spawn because the helper checks both fields once, at its start.
  Store(preview::kMagicOffset, preview::kBlockMagic);
  Store(preview::kVersionOffset, preview::kBlockVersion);
  const std::string name = platform::ToUtf8(name_);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--shared"),
                             const_cast<char*>(name.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno, and does not search PATH. pid_
  // is set only on success.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    *error = "cannot start " + program;
    return false;
  }
  pid_ = pid;
  return true;
}

void PreviewSession::Store(std::size_t offset, std::uint32_t value) {
  std::memcpy(block() + offset, &value, sizeof value);
}

std::uint32_t PreviewSession::Load(std::size_t offset) const {
  std::uint32_t value;
  std::memcpy(&value, block() + offset, sizeof value);
  return value;
}

void PreviewSession::WriteRequest(const std::string& path, const std::string& cache_dir,
                                  std::uint32_t kind, std::uint32_t width, std::uint32_t height) {
  std::uint8_t* b = block();
  // Zeroing the text fields removes the previous request's longer strings and leaves a terminator
  // after any text shorter than its field.
  std::memset(b + preview::kPathOffset, 0, preview::kPixelsOffset - preview::kPathOffset);
  Store(preview::kKindOffset, kind);
  // A new serial gives each request its own token, even when the path and sizes repeat.
  ++serial_;
  std::memcpy(b + preview::kRequestTokenOffset, &serial_, sizeof serial_);
  std::memset(b + preview::kRequestTokenOffset + 8, 0x11, preview::kRequestTokenBytes - 8);
  Store(preview::kWidthLimit.offset, width);
  Store(preview::kHeightLimit.offset, height);
  Store(preview::kMaxImageFileMiBLimit.offset, 64);
  // Side and area are separate limits: a 70000 x 10 picture is only 0.7 megapixels but exceeds
  // this side, while 20000 x 20000 fits the side and exceeds 160 megapixels.
  Store(preview::kMaxImageSideLimit.offset, 65535);
  Store(preview::kMaxImageMegapixelsLimit.offset, 160);
  Store(preview::kMaxDecodeMiBLimit.offset, 256);
  Store(preview::kUseCacheOffset, cache_dir.empty() ? 0 : 1);
  Store(preview::kCacheMaxMiBLimit.offset, 256);
  Store(preview::kCacheMaxEntriesLimit.offset, 1000);
  Store(preview::kMaxPreviewKiBLimit.offset, 2048);
  Store(preview::kCacheMaxAgeDaysLimit.offset, 7);
  Store(preview::kCacheEdgeLimit.offset, 1024);
  Store(preview::kDpiLimit.offset, 96);
  Store(preview::kKeyRevisionLimit.offset, 1);
  // Writes UTF-16 units low byte first, so '/' becomes 2F 00. Text is cut at the field's length,
  // and text that fills it has no terminator.
  auto put_text = [&](std::size_t offset, std::size_t units, const std::string& text) {
    const std::u16string wide = platform::FromUtf8(text);
    for (std::size_t i = 0; i < wide.size() && i < units; ++i) {
      b[offset + 2 * i] = static_cast<std::uint8_t>(wide[i]);
      b[offset + 2 * i + 1] = static_cast<std::uint8_t>(wide[i] >> 8);
    }
  };
  put_text(preview::kPathOffset, preview::kPathUnits, path);
  put_text(preview::kCacheDirectoryOffset, preview::kCacheDirectoryUnits, cache_dir);
}

void PreviewSession::SendWithoutWaiting() {
  // Cleared before the signal, so an old status cannot pass for the new answer and the helper's
  // own write is not overwritten.
  Store(preview::kStatusOffset, 0);
  request_.Set();
}

bool PreviewSession::WaitForResponse(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting in 50 ms slices lets a dead helper end the wait early instead of using up the
    // timeout.
    if (platform::WaitForEvents({&response_}, std::chrono::milliseconds(50)) == 0) return true;
    if (!Alive()) return false;
  }
  return false;
}

std::optional<std::uint32_t> PreviewSession::Send(std::chrono::milliseconds timeout) {
  SendWithoutWaiting();
  if (!WaitForResponse(timeout)) return std::nullopt;
  return Load(preview::kStatusOffset);
}

bool PreviewSession::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  // A successful wait reaps the child, so its status can be read only once and is kept in
  // exit_code_. Death by a signal is stored as 128 plus its number, 139 for signal 11.
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_ = 0;
  return false;
}

std::optional<int> PreviewSession::Shutdown(std::chrono::milliseconds timeout) {
  // This event is manual-reset and stays set, so the session cannot serve again afterwards. If the
  // helper has already exited, its stored code is returned at once.
  shutdown_.Set();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Alive()) {
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_code_;
}

void PreviewSession::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Blocks until the child is reaped; clearing pid_ then keeps a later call from signalling a
  // reused pid.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = 0;
}

std::vector<HelperThread> PreviewSession::Threads() const {
  std::vector<HelperThread> threads;
  if (pid_ <= 0) return threads;
  std::error_code ec;
  for (const fs::directory_entry& task :
       fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), {});
    // The thread name may itself hold spaces or parentheses, so the last one marks its end. A
    // thread that ended since the listing gives no text and is skipped.
    const std::size_t paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    // Fields after the name, counted from 3 (state): nice is 19, policy 41.
    std::istringstream fields(line.substr(paren + 2));
    std::string field;
    HelperThread thread;
    thread.tid = std::atoi(task.path().filename().c_str());
    for (int i = 3; i <= 41 && fields >> field; ++i) {
      if (i == 19) thread.nice = std::atoi(field.c_str());
      if (i == 41) thread.policy = std::atoi(field.c_str());
    }
    threads.push_back(thread);
  }
  return threads;
}

std::uint64_t PreviewSession::PeakRssKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
    // Drops the rest of the line, so the next word read is a key again.
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace velmora::e2e
