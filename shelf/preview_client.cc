/*
 * Serves previews through a helper process that shares one memory block and three events with this
 * one. Start creates the objects, launches the helper on their name and starts a worker thread;
 * Ask and Fill only queue requests under mutex_, and Work takes them one at a time, interactive
 * ones first. Serve writes a request into the block, sets the request event and waits for the
 * response event before it reads the result. After a request without an answer the worker ends,
 * and Ask and Fill refuse from then on. Stop joins the worker before it removes the shared
 * objects.
 */
#include "shelf/preview_client.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/random.h"
#include "platform/text.h"
#include "preview/preview_block.h"

namespace velmora::shelf {
namespace {

namespace fs = std::filesystem;

// A request the helper does not answer within this is given up (a PDF of
// a thousand pages may take long, but a row cannot wait for ever).
constexpr auto kAnswerLimit = std::chrono::seconds(60);
constexpr auto kShutdownGrace = std::chrono::seconds(5);

}  // namespace

std::string DefaultPreviewCache() {
  std::string base = platform::EnvironmentVariable("XDG_CACHE_HOME").value_or("");
  // A relative XDG_CACHE_HOME is ignored, like an empty one; the empty test has to come first
  // because front() needs a character. With HOME=/home/u the result is
  // /home/u/.cache/velmora/preview-cache-v1, and without HOME it lies under /tmp.
  if (base.empty() || base.front() != '/') {
    const std::string home = platform::EnvironmentVariable("HOME").value_or("");
    base = home.empty() ? "/tmp" : home + "/.cache";
  }
  std::error_code ignored;
  fs::create_directories(base + "/velmora", ignored);
  return base + "/velmora/preview-cache-v1";
}

PreviewClient::~PreviewClient() { Stop(); }

bool PreviewClient::Start(const std::string& program, const std::string& cache_dir,
                          AnswerCallback answer, std::string* problem) {
  std::uint8_t random[4];
  platform::RandomBytes(random, sizeof random);
  // Room for the longest case: 20 characters of a 64-bit long, the dash, eight hex digits and the
  // terminator make 30. Process 4711 might give 4711-0a1b2c3d.
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, "%ld-%02x%02x%02x%02x", static_cast<long>(::getpid()),
                random[0], random[1], random[2], random[3]);
  name_ = u"velmora-shelf-preview-" + platform::FromUtf8(suffix);
  cache_dir_ = cache_dir;
  answer_ = std::move(answer);
  using platform::EventReset;
  // The || chain stops at the first failure; what was created by then stays until Stop removes it.
  // The request and response events reset themselves as a waiter takes them, one signal per
  // message, while the shutdown event stays set however late the helper looks at it.
  if (!mapping_.Create(name_ + preview::kMapSuffix, preview::kBlockBytes) ||
      !mapping_.Map(preview::kBlockBytes) ||
      !request_event_.Create(name_ + preview::kRequestSuffix, EventReset::Auto) ||
      !response_event_.Create(name_ + preview::kResponseSuffix, EventReset::Auto) ||
      !shutdown_event_.Create(name_ + preview::kShutdownSuffix, EventReset::Manual)) {
    *problem = "cannot create the preview block and its events in the private object folder";
    return false;
  }
  // Written before the helper starts, so that it finds them in the block from its first look.
  Store(preview::kMagicOffset, preview::kBlockMagic);
  Store(preview::kVersionOffset, preview::kBlockVersion);
  if (Failed(platform::ChildProcess::Start({program, "--shared", platform::ToUtf8(name_)},
                                           &helper_))) {
    *problem = "cannot start " + program +
               "; build it (./scripts/setup) or set VELMORA_PREVIEW to its path";
    return false;
  }
  worker_ = std::thread([this] { Work(); });
  return true;
}

bool PreviewClient::serving() const {
  std::lock_guard lock(mutex_);
  return worker_.joinable() && !dead_ && !stopping_;
}

std::uint64_t PreviewClient::Ask(const std::string& path, std::uint32_t width,
                                 std::uint32_t height) {
  std::lock_guard lock(mutex_);
  if (!worker_.joinable() || dead_ || stopping_) return 0;
  const std::uint64_t ticket = next_ticket_++;
  interactive_.push_back({ticket, path, width, height, false});
  wake_.notify_one();
  return ticket;
}

void PreviewClient::Fill(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!worker_.joinable() || dead_ || stopping_) return;
  fills_.push_back({0, path, 0, 0, true});
  wake_.notify_one();
}

void PreviewClient::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (shutdown_event_.IsOpen()) shutdown_event_.Set();
  if (worker_.joinable()) worker_.join();
  if (helper_.running()) {
    const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    int code = 0;
    // Polls in waits of 50 ms, so a helper that ends quickly does not cost the full five seconds;
    // one still running at the deadline is killed.
    while (!helper_.TryWait(&code) && std::chrono::steady_clock::now() < deadline) {
      helper_.WaitForEnd(std::chrono::milliseconds(50));
    }
    if (helper_.running()) helper_.Kill();
  }
  mapping_.Remove();
  request_event_.Remove();
  response_event_.Remove();
  shutdown_event_.Remove();
}

void PreviewClient::Store(std::size_t offset, std::uint32_t value) {
  std::memcpy(mapping_.data() + offset, &value, sizeof value);
}

std::uint32_t PreviewClient::Load(std::size_t offset) const {
  std::uint32_t value;
  std::memcpy(&value, mapping_.data() + offset, sizeof value);
  return value;
}

void PreviewClient::Work() {
  for (;;) {
    Request request;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !interactive_.empty() || !fills_.empty(); });
      if (stopping_) return;
      if (!interactive_.empty()) {
        request = std::move(interactive_.front());
        interactive_.pop_front();
      } else {
        request = std::move(fills_.front());
        fills_.pop_front();
      }
    }
    PreviewPicture picture = Serve(request);
    // Status 0 is what Serve returns for a helper that exited, a request that ran past the limit,
    // or a Stop in the middle. Each of these ends the worker. A helper given up for slowness may
    // still answer later, and with no further request sent, that answer cannot be taken for
    // another one's.
    if (picture.status == 0) {
      std::deque<Request> lost;
      {
        std::lock_guard lock(mutex_);
        dead_ = true;
        // The waiting requests are moved out so that their callbacks run with mutex_ released; a
        // callback may then call Ask, which takes the same mutex and now returns 0.
        lost.swap(interactive_);
        fills_.clear();
      }
      if (!request.fill) answer_(request.ticket, {});
      for (const Request& r : lost) answer_(r.ticket, {});
      return;
    }
    if (!request.fill) answer_(request.ticket, std::move(picture));
  }
}

PreviewPicture PreviewClient::Serve(const Request& request) {
  std::uint8_t* b = mapping_.data();
  std::memset(b + preview::kKindOffset, 0, 4);
  std::memset(b + preview::kRequestTokenOffset, 0,
              preview::kResultWidthOffset - preview::kRequestTokenOffset);
  std::memset(b + preview::kPathOffset, 0, preview::kPixelsOffset - preview::kPathOffset);
  Store(preview::kKindOffset, request.fill ? preview::kKindCacheFill : 0);
  std::uint64_t token[4] = {++serial_, static_cast<std::uint64_t>(::getpid()), 0, 0};
  platform::RandomBytes(&token[2], 2 * sizeof token[2]);
  std::memcpy(b + preview::kRequestTokenOffset, token, sizeof token);
  // Fill queues its requests as 0 x 0, so their size comes from here.
  Store(preview::kWidthLimit.offset, request.fill ? 256 : request.width);
  Store(preview::kHeightLimit.offset, request.fill ? 256 : request.height);
  Store(preview::kMaxImageFileMiBLimit.offset, 64);
  Store(preview::kMaxImageSideLimit.offset, 65535);
  Store(preview::kMaxImageMegapixelsLimit.offset, 160);
  Store(preview::kMaxDecodeMiBLimit.offset, 256);
  Store(preview::kUseCacheOffset, 1);
  Store(preview::kCacheMaxMiBLimit.offset, 256);
  Store(preview::kCacheMaxEntriesLimit.offset, 1000);
  Store(preview::kMaxPreviewKiBLimit.offset, 2048);
  Store(preview::kCacheMaxAgeDaysLimit.offset, 7);
  Store(preview::kCacheEdgeLimit.offset, 1024);
  Store(preview::kDpiLimit.offset, 96);
  Store(preview::kKeyRevisionLimit.offset, 1);
  auto put_text = [&](std::size_t offset, std::size_t units, const std::string& text) {
    const std::string bytes = platform::ToUtf16LeBytes(platform::FromUtf8(text));
    // Copies at most units - 1 UTF-16 units: a field of 4 units takes 6 bytes, and longer text is
    // cut. For the path, the last unit keeps the zero of the memset above.
    std::memcpy(b + offset, bytes.data(), std::min(bytes.size(), (units - 1) * 2));
  };
  put_text(preview::kPathOffset, preview::kPathUnits, request.path);
  put_text(preview::kCacheDirectoryOffset, preview::kCacheDirectoryUnits, cache_dir_);
  request_event_.Set();

  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  for (;;) {
    const int woke = platform::WaitForEvents({&response_event_}, std::chrono::milliseconds(100));
    if (woke == 0) break;
    int code = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return {};
    }
    if (helper_.TryWait(&code) || std::chrono::steady_clock::now() >= deadline) return {};
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  PreviewPicture picture;
  picture.status = Load(preview::kStatusOffset);
  if (request.fill || picture.status != 2) return picture;
  const std::uint32_t w = Load(preview::kResultWidthOffset);
  const std::uint32_t h = Load(preview::kResultHeightOffset);
  const std::uint32_t stride = Load(preview::kResultStrideOffset);
  // Widened before multiplying, as the product of two 32-bit values can exceed 32 bits; an 80 x 60
  // picture has stride 320 and 19200 bytes.
  const std::uint64_t bytes = static_cast<std::uint64_t>(stride) * h;
  if (w == 0 || h == 0 || stride != w * 4 || bytes > preview::kPixelsBytes) return picture;
  picture.width = w;
  picture.height = h;
  picture.bgra.assign(b + preview::kPixelsOffset, b + preview::kPixelsOffset + bytes);
  return picture;
}

}  // namespace velmora::shelf
