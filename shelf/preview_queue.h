// The shelf's one long-lived velmora-preview: started with the shelf, shut
// down with it. The queue owns a host::PreviewClient (the shared block, its
// three events and the helper) and the one worker thread that drives it,
// one request at a time: interactive requests first, in the order asked,
// then cache fills while nothing interactive waits, so the cache fills when
// the shelf is idle.
//
// Answers come back on the worker thread through the callback given to
// Start; the GTK layer hands them to its main loop. Ask and Fill may be
// called from any thread. A helper that dies answers every waiting request
// with status 0 and serves nothing more.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/serving/preview_client.h"

namespace velmora::shelf {

struct PreviewPicture {
  std::uint32_t status = 0;  // the helper's status, 2 = Ready; 0 = no answer
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;  // premultiplied, width * 4 bytes per row
};

class PreviewQueue {
 public:
  using AnswerCallback = std::function<void(std::uint64_t ticket, PreviewPicture picture)>;

  PreviewQueue() = default;
  ~PreviewQueue();
  PreviewQueue(const PreviewQueue&) = delete;
  PreviewQueue& operator=(const PreviewQueue&) = delete;

  // Creates the shared objects, starts `program` on them, and the worker.
  // False with `*problem` set when any of it fails.
  bool Start(const std::string& program, const std::string& cache_dir, AnswerCallback answer,
             std::string* problem);

  // An interactive preview of `path` within width x height; returns the
  // ticket its answer will carry (0 when the helper is not serving).
  std::uint64_t Ask(const std::string& path, std::uint32_t width, std::uint32_t height);
  // A cache fill of `path`, sent once nothing interactive waits.
  void Fill(const std::string& path);

  // Shuts the helper down (killing it after a few seconds) and joins.
  void Stop();

  bool serving() const;

 private:
  struct Request {
    std::uint64_t ticket = 0;
    std::string path;
    std::uint32_t width = 0, height = 0;
    bool fill = false;
  };
  void Work();
  PreviewPicture Serve(const Request& request);

  std::string cache_dir_;
  // Driven by the worker alone while it runs (it is not thread-safe).
  host::PreviewClient client_;
  AnswerCallback answer_;
  std::thread worker_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> interactive_;
  std::deque<Request> fills_;
  bool stopping_ = false;
  bool dead_ = false;
  std::uint64_t next_ticket_ = 1;
};

// $XDG_CACHE_HOME/velmora/preview-cache-v1 (else ~/.cache/...), made.
std::string DefaultPreviewCache();

}  // namespace velmora::shelf
