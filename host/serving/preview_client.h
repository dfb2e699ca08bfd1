// A host's side of velmora-preview: the shared block and its three events
// made under a fresh name, the helper started (and known by its process,
// never searched for), one request at a time written and answered.
//
// Ownership: a PreviewClient owns the four shared objects (removed when it
// goes) and the helper process (asked to end by Shutdown, killed if it does
// not, when the client goes). Answers are read from the block, which the
// client owns; a PreviewAnswer's pixels point into it and are valid until
// the next request is written.
//
// Failure: Create and StartHelper say why in `*problem` (one line). A
// request that gets no answer in time is WaitForAnswer's false. Not
// thread-safe: one thread drives a client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/named/event.h"
#include "platform/named/file_mapping.h"
#include "platform/process/child_process.h"
#include "preview/preview_block.h"

namespace velmora::host {

// What the helper answers in Status, by name.
const char* PreviewStatusName(std::uint32_t status);
// What it answers in ResultSource, by name.
const char* PreviewSourceName(std::uint32_t source);

constexpr std::uint32_t kPreviewReady = 2;

struct PreviewRequest {
  std::string path;           // UTF-8; sent as it is (empty: no answer comes)
  bool cache_fill = false;    // Kind 2 instead of an interactive request
  std::uint32_t width = 256;  // the box; the helper clamps it to 1..1024
  std::uint32_t height = 256;
  std::uint32_t dpi = 96;
  bool use_cache = true;
  std::string cache_directory;  // its last component "preview-cache-v1"
};

struct PreviewAnswer {
  std::uint32_t status = 0;
  std::uint32_t source = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  // width * height premultiplied BGRA pixels in the block, when the answer
  // is an image (Ready, sizes that fit the Pixels field); else null.
  const std::uint8_t* pixels = nullptr;
};

class PreviewClient {
 public:
  struct Objects {
    // Which of the four objects to make; a test leaves one out.
    bool map = true, request = true, response = true, shutdown = true;
    std::size_t block_bytes = preview::kBlockBytes;
  };

  PreviewClient() = default;
  ~PreviewClient();
  PreviewClient(const PreviewClient&) = delete;
  PreviewClient& operator=(const PreviewClient&) = delete;

  // Makes the objects under a fresh name, with Magic and Version written.
  bool Create(const Objects& objects, std::string* problem);

  // The name the helper is given ("velmora-preview-<pid>-<random>").
  std::string name() const;

  // Starts `argv` (by default: `helper` --shared <name>).
  bool StartHelper(const std::vector<std::string>& argv, std::string* problem);

  // Writes the request fields (not Status nor the Result fields, which keep
  // what the helper wrote last) with a new token, and the block's defaults
  // for the limits a host has no reason to change.
  void WriteRequest(const PreviewRequest& request);
  // Signals Request.
  void Send();
  // Waits for Response up to `timeout`, returning early (false) once the
  // helper has ended without answering.
  bool WaitForAnswer(std::chrono::milliseconds timeout);
  // The answer in the block; `cache_fill` answers carry Status only.
  PreviewAnswer Answer(bool cache_fill) const;

  // Sets Shutdown and waits up to `grace` for the helper to end, then
  // kills it. Its exit code (137 when killed), or nullopt when none ran.
  std::optional<int> Shutdown(std::chrono::milliseconds grace);

  // True once the helper has ended; its exit code then.
  bool HelperExited();
  std::optional<int> helper_exit() const { return helper_exit_; }
  // The helper's nice value while it runs.
  std::optional<int> HelperNice() const {
    int nice = 0;
    if (Failed(helper_.Nice(&nice))) return std::nullopt;
    return nice;
  }

  // The raw block, for hosts that bend the protocol on purpose (tests).
  std::uint8_t* block() const { return objects_.mapping.data(); }
  std::size_t block_size() const { return objects_.mapping.size(); }
  bool CanSend() const;
  std::uint32_t Load(std::size_t offset) const;
  void Store(std::size_t offset, std::uint32_t value);
  platform::NamedEvent& request_event() { return objects_.request; }
  platform::NamedEvent& shutdown_event() { return objects_.shutdown; }

 private:
  // The host's side of the four shared objects, removed again when it goes.
  struct SharedObjects {
    SharedObjects() = default;
    ~SharedObjects();
    SharedObjects(const SharedObjects&) = delete;
    SharedObjects& operator=(const SharedObjects&) = delete;
    platform::FileMapping mapping;
    platform::NamedEvent request;
    platform::NamedEvent response;
    platform::NamedEvent shutdown;
  };

  std::u16string name_;
  SharedObjects objects_;
  platform::ChildProcess helper_;
  std::optional<int> helper_exit_;
  std::uint64_t serial_ = 0;
};

}  // namespace velmora::host
