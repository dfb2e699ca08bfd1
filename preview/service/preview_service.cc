#include "preview/service/preview_service.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <exception>

#include "imaging/image_codec.h"
#include "platform/named/event.h"
#include "platform/named/file_mapping.h"
#include "platform/process/priority.h"
#include "preview/cache/cache_store.h"
#include "preview/job/file_identity.h"
#include "preview/job/preview_file.h"
#include "preview/preview_block.h"
#include "preview/preview_types.h"
#include "preview/service/preview_job.h"

namespace velmora::preview {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the block is little-endian and is written with plain stores");

std::uint32_t LoadU32(const std::uint8_t* block, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}

void StoreU32(std::uint8_t* block, std::size_t offset, std::uint32_t value) {
  std::memcpy(block + offset, &value, sizeof value);
}

// The answer may only go into the block while it still carries the request
// it answers: a host that gave up and wrote a new request must not find the
// old answer under the new token.
bool TokenUnchanged(const std::uint8_t* block, const PreviewJob& job) {
  std::uint8_t token[kRequestTokenBytes];
  std::memcpy(token, job.RequestToken.data(), sizeof token);
  return std::memcmp(block + kRequestTokenOffset, token, sizeof token) == 0;
}

// Status goes last, behind a full fence, so a host that sees a new Status
// also sees the pixels and Result fields written before it.
void PublishStatus(std::uint8_t* block, PreviewStatus status, platform::NamedEvent& response) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  StoreU32(block, kStatusOffset, static_cast<std::uint32_t>(status));
  response.Set();
}

PreviewStatus FillForRequest(const PreviewJob& job) {
  FileIdentity identity;
  PreviewStatus status = PreviewStatus::Failed;
  if (!GetFileIdentity(job.Path, &identity)) {
    status = PreviewStatus::Unavailable;
  } else if (IsProtectedDocument(job.Path)) {
    status = PreviewStatus::Protected;
  } else if (FillCache(job, identity, &status)) {
    status = PreviewStatus::Ready;
  }
  PruneCache(job);
  return status;
}

void ServeCacheFill(std::uint8_t* block, const PreviewJob& job, platform::IdleWorker& idle,
                    platform::NamedEvent& response) {
  PreviewStatus status = PreviewStatus::Failed;
  idle.Run([&] {
    try {
      status = FillForRequest(job);
    } catch (const std::exception&) {
      status = PreviewStatus::Failed;  // out of memory while rendering
    }
  });
  if (!TokenUnchanged(block, job)) return;
  PublishStatus(block, status, response);
}

// Renders the request and writes its answer (unless the request was
// superseded); the cache step is left in `cache_step`.
void Answer(std::uint8_t* block, const PreviewJob& job, platform::NamedEvent& response,
            PendingCacheFill& cache_step) {
  PreviewBitmap bitmap;
  PreviewSource source = PreviewSource::None;
  PreviewStatus status;
  try {
    status = PreviewFile(job, bitmap, source, cache_step);
  } catch (const std::exception&) {
    status = PreviewStatus::Failed;  // out of memory while rendering
    bitmap.Clear();
  }
  if (!TokenUnchanged(block, job)) return;
  const std::size_t pixel_bytes = static_cast<std::size_t>(bitmap.Stride) * bitmap.Height;
  if (status == PreviewStatus::Ready && !bitmap.Empty() && pixel_bytes <= kPixelsBytes &&
      bitmap.Pixels.size() >= pixel_bytes) {
    std::memcpy(block + kPixelsOffset, bitmap.Pixels.data(), pixel_bytes);
    StoreU32(block, kResultWidthOffset, bitmap.Width);
    StoreU32(block, kResultHeightOffset, bitmap.Height);
    StoreU32(block, kResultStrideOffset, bitmap.Stride);
    StoreU32(block, kResultSourceOffset, static_cast<std::uint32_t>(source));
  } else {
    StoreU32(block, kResultWidthOffset, 0);
    StoreU32(block, kResultHeightOffset, 0);
    StoreU32(block, kResultStrideOffset, 0);
    StoreU32(block, kResultSourceOffset, 0);
  }
  PublishStatus(block, status, response);
}

// The answer goes out before the cache step of the request, which still
// ends before the next request is read: the host gets its picture a fill
// sooner, and the cache holds what it would have held.
void ServeInteractive(std::uint8_t* block, const PreviewJob& job, platform::NamedEvent& response) {
  PendingCacheFill cache_step;
  Answer(block, job, response, cache_step);
  try {
    cache_step.Run();
  } catch (const std::exception&) {
    // out of memory while filling: the answer stands, the cache misses
  }
}

}  // namespace

int RunPreviewService(const std::u16string& name) {
  platform::FileMapping mapping;
  platform::NamedEvent request;
  platform::NamedEvent response;
  platform::NamedEvent shutdown;
  // Shutdown is only looked at, never drained: once set it stays set.
  if (Failed(mapping.Open(name + kMapSuffix)) ||
      Failed(request.Open(name + kRequestSuffix, platform::EventReset::Auto)) ||
      Failed(response.Open(name + kResponseSuffix, platform::EventReset::Auto)) ||
      Failed(shutdown.Open(name + kShutdownSuffix, platform::EventReset::Manual))) {
    return kExitOpenFailed;
  }
  if (Failed(mapping.Map(kBlockBytes))) return kExitBadBlock;
  std::uint8_t* block = mapping.data();
  if (LoadU32(block, kMagicOffset) != kBlockMagic ||
      LoadU32(block, kVersionOffset) != kBlockVersion) {
    return kExitBadBlock;
  }

  // Before the idle thread exists: the image library's worker threads are
  // made here, at this thread's priority (see PrepareCodecThreads).
  imaging::PrepareCodecThreads();
  platform::IdleWorker idle;
  for (;;) {
    // Shutdown first in the list, so a pending shutdown beats a pending request.
    const int woken = platform::WaitForEvents({&shutdown, &request}, platform::kWaitForever);
    if (woken != 1) break;
    const PreviewJob job = ReadJob(block);
    if (job.Path.empty()) continue;
    if (IsCacheFillKind(job.Kind)) {
      ServeCacheFill(block, job, idle, response);
    } else {
      ServeInteractive(block, job, response);
    }
  }
  return kExitShutdown;
}

}  // namespace velmora::preview
