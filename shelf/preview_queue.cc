/*
 * Turns preview requests from other threads into one exchange at a time with the helper behind
 * client_. Ask and Fill append to two queues under mutex_, and the worker empties them through
 * Serve, taking a fill only when no interactive request waits. The client is used without a lock,
 * so Start finishes with it before the thread exists and Stop joins the thread before shutting it
 * down. A stop during a request and a dead helper share one way out: Serve returns status 0 and
 * Work ends.
 */
#include "shelf/preview_queue.h"

#include <chrono>
#include <filesystem>

#include "platform/process/child_process.h"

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
  if (base.empty() || base.front() != '/') {
    const std::string home = platform::EnvironmentVariable("HOME").value_or("");
    base = home.empty() ? "/tmp" : home + "/.cache";
  }
  std::error_code ignored;
  fs::create_directories(base + "/velmora", ignored);
  return base + "/velmora/preview-cache-v1";
}

PreviewQueue::~PreviewQueue() { Stop(); }

bool PreviewQueue::Start(const std::string& program, const std::string& cache_dir,
                         AnswerCallback answer, std::string* problem) {
  cache_dir_ = cache_dir;
  answer_ = std::move(answer);
  if (!client_.Create({}, problem)) return false;
  if (!client_.StartHelper({program, "--shared", client_.name()}, problem)) {
    *problem += "; build it (./scripts/setup) or set VELMORA_PREVIEW to its path";
    return false;
  }
  worker_ = std::thread([this] { Work(); });
  return true;
}

bool PreviewQueue::serving() const {
  std::lock_guard lock(mutex_);
  return worker_.joinable() && !dead_ && !stopping_;
}

std::uint64_t PreviewQueue::Ask(const std::string& path, std::uint32_t width,
                                std::uint32_t height) {
  std::lock_guard lock(mutex_);
  if (!worker_.joinable() || dead_ || stopping_) return 0;
  // Tickets start at 1, so the 0 returned above cannot be mistaken for one.
  const std::uint64_t ticket = next_ticket_++;
  interactive_.push_back({ticket, path, width, height, false});
  wake_.notify_one();
  return ticket;
}

void PreviewQueue::Fill(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!worker_.joinable() || dead_ || stopping_) return;
  fills_.push_back({0, path, 0, 0, true});
  wake_.notify_one();
}

void PreviewQueue::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (worker_.joinable()) worker_.join();
  client_.Shutdown(kShutdownGrace);
}

void PreviewQueue::Work() {
  for (;;) {
    Request request;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !interactive_.empty() || !fills_.empty(); });
      // Stopping is tested before the queues, so requests still queued at that point are dropped
      // without an answer.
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
    if (picture.status == 0) {
      std::deque<Request> lost;
      {
        std::lock_guard lock(mutex_);
        dead_ = true;
        lost.swap(interactive_);
        fills_.clear();
      }
      // Fills carry ticket 0 and nobody waits for them, so they end without a callback.
      if (!request.fill) answer_(request.ticket, {});
      // Called with mutex_ free, because a callback that calls Ask would otherwise lock it twice
      // on one thread.
      for (const Request& r : lost) answer_(r.ticket, {});
      return;
    }
    if (!request.fill) answer_(request.ticket, std::move(picture));
  }
}

PreviewPicture PreviewQueue::Serve(const Request& request) {
  host::PreviewRequest r;
  r.path = request.path;
  r.cache_fill = request.fill;
  r.width = request.fill ? 256 : request.width;
  r.height = request.fill ? 256 : request.height;
  r.cache_directory = cache_dir_;
  client_.WriteRequest(r);
  client_.Send();
  // In short waits, so that the shelf closing is not held up by a slow
  // rendering.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  // The 100 ms rounds bound how long Stop waits in its join: stopping_ is looked at between
  // rounds, and so are the helper's exit and the 60 second limit.
  while (!client_.WaitForAnswer(std::chrono::milliseconds(100))) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return {};
    }
    if (client_.HelperExited() || std::chrono::steady_clock::now() >= deadline) return {};
  }
  const host::PreviewAnswer answer = client_.Answer(request.fill);
  PreviewPicture picture;
  picture.status = answer.status;
  if (answer.pixels == nullptr) return picture;
  picture.width = answer.width;
  picture.height = answer.height;
  // The pixels are copied out before the worker writes its next request. A 768 x 768 answer comes
  // to 2,359,296 bytes; the cast makes the whole product a size_t.
  picture.bgra.assign(answer.pixels,
                      answer.pixels + static_cast<std::size_t>(answer.width) * answer.height * 4);
  return picture;
}

}  // namespace velmora::shelf
