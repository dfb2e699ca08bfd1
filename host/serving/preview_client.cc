/*
 * Plays the host side of a preview exchange with a helper process over one shared memory block and
 * three named events. Create makes these objects under a fresh name, and StartHelper runs the
 * helper. For each request, WriteRequest fills the block, Send signals it, WaitForAnswer waits for
 * the response event and Answer reads the result out of the same block. Shutdown asks the helper
 * to end and kills it after a grace period. The exit code, once collected, is kept in
 * `helper_exit_`, which HelperExited and Shutdown share.
 */
#include "host/serving/preview_client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/errors.h"
#include "platform/random.h"
#include "platform/text.h"

namespace velmora::host {

// The numbers are the status words read from the block. Zero, one and anything above eight come
// out as "Unknown".
const char* PreviewStatusName(std::uint32_t status) {
  switch (status) {
    case 2:
      return "Ready";
    case 3:
      return "Failed";
    case 4:
      return "DocumentFailed";
    case 5:
      return "TooLarge";
    case 6:
      return "Protected";
    case 7:
      return "Unavailable";
    case 8:
      return "Unreadable";
    default:
      return "Unknown";
  }
}

const char* PreviewSourceName(std::uint32_t source) {
  switch (source) {
    case 1:
      return "CachedImage";
    case 2:
      return "ShellImage";
    case 3:
      return "DecodedImage";
    case 4:
      return "RenderedDocument";
    case 5:
      return "ShellDocument";
    case 6:
      return "CachedDocument";
    default:
      return "None";
  }
}

// Named objects would otherwise outlive the process, so the names go away with the client. Remove
// runs on all four, whichever of them Create was asked to make.
PreviewClient::SharedObjects::~SharedObjects() {
  mapping.Remove();
  request.Remove();
  response.Remove();
  shutdown.Remove();
}

PreviewClient::~PreviewClient() = default;

// `problem` is filled before the first step that can fail, so each early return leaves a message,
// and it is cleared on success. Objects made before a failure stay in `objects_` until the client
// is destroyed.
bool PreviewClient::Create(const Objects& objects, std::string* problem) {
  std::uint8_t random[4];
  platform::RandomBytes(random, sizeof random);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "%ld-%02x%02x%02x%02x", static_cast<long>(::getpid()),
                random[0], random[1], random[2], random[3]);
  // The process id and four random bytes keep apart the names of hosts running at once and of
  // several clients in one host.
  name_ = u"velmora-preview-" + platform::FromUtf8(suffix);
  *problem = "cannot create the shared block and events of " + name();
  if (objects.map) {
    if (Failed(objects_.mapping.Create(name_ + preview::kMapSuffix, objects.block_bytes)) ||
        Failed(objects_.mapping.Map(objects.block_bytes))) {
      return false;
    }
    // Magic and version are written once here; WriteRequest does not write them again.
    Store(preview::kMagicOffset, preview::kBlockMagic);
    Store(preview::kVersionOffset, preview::kBlockVersion);
  }
  using platform::EventReset;
  // Request and response reset themselves, so one Set releases one wait and the next exchange
  // starts unsignalled. Shutdown is manual and stays set, so a helper that looks at it late still
  // sees it.
  if ((objects.request &&
       Failed(objects_.request.Create(name_ + preview::kRequestSuffix, EventReset::Auto))) ||
      (objects.response &&
       Failed(objects_.response.Create(name_ + preview::kResponseSuffix, EventReset::Auto))) ||
      (objects.shutdown &&
       Failed(objects_.shutdown.Create(name_ + preview::kShutdownSuffix, EventReset::Manual)))) {
    return false;
  }
  problem->clear();
  return true;
}

std::string PreviewClient::name() const { return platform::ToUtf8(name_); }

// `argv` needs at least the program, since the failure message reads argv[0].
bool PreviewClient::StartHelper(const std::vector<std::string>& argv, std::string* problem) {
  const HRESULT hr = platform::ChildProcess::Start(argv, &helper_);
  if (Succeeded(hr)) return true;
  *problem =
      "cannot start " + argv[0] + " (" + platform::ToUtf8(platform::SystemMessageText(hr)) + ")";
  return false;
}

// Load, Store, WriteRequest and Answer do not check the mapping themselves. Create may have been
// told to make no block, or a smaller one, so this must hold before a request is written.
bool PreviewClient::CanSend() const {
  return block() != nullptr && objects_.mapping.size() >= preview::kBlockBytes;
}

// Copies the bytes rather than casting the pointer, which avoids alignment and aliasing trouble.
std::uint32_t PreviewClient::Load(std::size_t offset) const {
  std::uint32_t v;
  std::memcpy(&v, block() + offset, sizeof v);
  return v;
}

void PreviewClient::Store(std::size_t offset, std::uint32_t value) {
  std::memcpy(block() + offset, &value, sizeof value);
}

// Fills in a whole request but signals nothing; Send must come after it, or the helper could read
// a half-written block.
void PreviewClient::WriteRequest(const PreviewRequest& r) {
  std::uint8_t* b = block();
  // Clears what an earlier request left, so a shorter path does not keep the tail of a longer one.
  // Bytes outside the cleared ranges keep their values.
  std::memset(b + preview::kKindOffset, 0, 4);
  std::memset(b + preview::kRequestTokenOffset, 0,
              preview::kResultWidthOffset - preview::kRequestTokenOffset);
  std::memset(b + preview::kPathOffset, 0, preview::kPixelsOffset - preview::kPathOffset);
  Store(preview::kKindOffset, r.cache_fill ? preview::kKindCacheFill : 0);
  // Unique within this host (the serial) and across hosts (pid, random).
  std::uint64_t token[4] = {++serial_, static_cast<std::uint64_t>(::getpid()), 0, 0};
  platform::RandomBytes(&token[2], 2 * sizeof token[2]);
  std::memcpy(b + preview::kRequestTokenOffset, token, sizeof token);
  Store(preview::kWidthLimit.offset, r.width);
  Store(preview::kHeightLimit.offset, r.height);
  // Limits that PreviewRequest does not carry are fixed here, the same for every request.
  Store(preview::kMaxImageFileMiBLimit.offset, 64);
  Store(preview::kMaxImageSideLimit.offset, 65535);
  Store(preview::kMaxImageMegapixelsLimit.offset, 160);
  Store(preview::kMaxDecodeMiBLimit.offset, 256);
  Store(preview::kUseCacheOffset, r.use_cache ? 1 : 0);
  Store(preview::kCacheMaxMiBLimit.offset, 256);
  Store(preview::kCacheMaxEntriesLimit.offset, 1000);
  Store(preview::kMaxPreviewKiBLimit.offset, 2048);
  Store(preview::kCacheMaxAgeDaysLimit.offset, 7);
  Store(preview::kCacheEdgeLimit.offset, 1024);
  Store(preview::kDpiLimit.offset, r.dpi);
  Store(preview::kKeyRevisionLimit.offset, 1);
  auto put_text = [&](std::size_t offset, std::size_t units, const std::string& text) {
    const std::string bytes = platform::ToUtf16LeBytes(platform::FromUtf8(text));
    // Sizes are in bytes, two per unit; text longer than its field is cut at the field's end
    // instead of running into the next one.
    std::memcpy(b + offset, bytes.data(), std::min(bytes.size(), units * 2));
  };
  put_text(preview::kPathOffset, preview::kPathUnits, r.path);
  put_text(preview::kCacheDirectoryOffset, preview::kCacheDirectoryUnits, r.cache_directory);
}

void PreviewClient::Send() {
  if (objects_.request.IsOpen()) objects_.request.Set();
}

// Polls without blocking. TryWait delivers the exit code once, and `helper_exit_` keeps it for
// later calls. Without a started helper this stays false.
bool PreviewClient::HelperExited() {
  if (helper_exit_) return true;
  int code = 0;
  if (helper_.running() && helper_.TryWait(&code) == S_OK) helper_exit_ = code;
  return helper_exit_.has_value();
}

// Waits in slices of 50 ms so that a helper that dies is noticed long before the timeout. The
// deadline is tested between slices: 120 ms allows slices starting at about 0, 50 and 100, so the
// wait may last about 150. A true result uses up the response signal.
bool PreviewClient::WaitForAnswer(std::chrono::milliseconds timeout) {
  if (!objects_.response.IsOpen()) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::WaitForEvents({&objects_.response}, std::chrono::milliseconds(50)) == 0) {
      return true;
    }
    if (HelperExited()) {
      // An answer set just before it ended still counts.
      return platform::WaitForEvents({&objects_.response}, std::chrono::milliseconds(0)) == 0;
    }
  }
  return false;
}

PreviewAnswer PreviewClient::Answer(bool cache_fill) const {
  // Keeps the reads below from being moved ahead of the wait that saw the response event.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  PreviewAnswer a;
  a.status = Load(preview::kStatusOffset);
  if (cache_fill) return a;  // a cache fill answers Status only
  a.width = Load(preview::kResultWidthOffset);
  a.height = Load(preview::kResultHeightOffset);
  a.stride = Load(preview::kResultStrideOffset);
  a.source = Load(preview::kResultSourceOffset);
  // Both products are taken in 64 bits. In 32 bits a width of 0x40000000 times 4 would wrap to 0
  // and match a stride of 0.
  const std::uint64_t bytes = static_cast<std::uint64_t>(a.stride) * a.height;
  if (a.status == kPreviewReady && a.width != 0 && a.height != 0 &&
      static_cast<std::uint64_t>(a.width) * 4 == a.stride && bytes <= preview::kPixelsBytes) {
    // Set only for a ready answer with tightly packed 4-byte pixels that fit the pixel area: 100
    // by 50 needs stride 400 and takes 20000 bytes. The pointer leads into the shared block, not
    // to a copy, so it must not outlive the mapping.
    a.pixels = block() + preview::kPixelsOffset;
  }
  return a;
}

// Returns nothing if no helper was ever started, and the kept exit code if it has already ended,
// so a second call is harmless.
std::optional<int> PreviewClient::Shutdown(std::chrono::milliseconds grace) {
  if (!helper_.running() && !helper_exit_) return std::nullopt;
  if (objects_.shutdown.IsOpen()) objects_.shutdown.Set();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!HelperExited() && std::chrono::steady_clock::now() < deadline) {
    // Waits briefly instead of spinning; HelperExited in the loop condition then collects the exit
    // code.
    helper_.WaitForEnd(std::chrono::milliseconds(20));
  }
  // Asked once more because the helper may have ended during the last wait; its own exit code then
  // counts.
  if (!HelperExited()) {
    helper_.Kill();
    // 137, the number a shell reports for a process ended by SIGKILL, stands in for an exit code
    // the helper never gave.
    helper_exit_ = 128 + 9;
  }
  return helper_exit_;
}

}  // namespace velmora::host
