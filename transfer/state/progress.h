// Byte progress of one item while its content is written, and the two copy
// routines every adapter writes content with. Progress turns written bytes
// into the item's Done and Speed (refreshed at most every 250 ms, through
// unforced state writes) and reads the cancel file after every chunk, so a
// cancellation stops a copy within one 1 MiB chunk.
//
// Also here: HResultText, the error text that follows the full-width colon of
// user-facing messages, and TrimWhitespace.
//
// A Progress is owned by the adapter for one item and used on the batch
// run's thread; it keeps references to the Request and StateWriter.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "dataobject/media.h"
#include "platform/files.h"
#include "platform/hresult.h"
#include "platform/stream.h"
#include "transfer/request.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {

inline constexpr std::size_t kCopyChunkBytes = 1048576;  // 1 MiB

class Progress {
 public:
  static constexpr std::int64_t kWindowMs = 250;

  // `index` and `item_id` are those of an item already added to `writer`.
  Progress(const Request& request, StateWriter& writer, std::size_t index, std::u16string item_id);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Counts `bytes`; once 250 ms have passed since the last refresh, stores
  // Done, Speed (bytes per second of that window) and Status "Receiving" in
  // the item with an unforced write. Returns false when the cancel file now
  // cancels this item or the batch.
  bool Add(std::uint64_t bytes);

  std::uint64_t Done() const { return done_; }
  std::uint64_t Speed() const { return speed_; }
  std::chrono::steady_clock::time_point Start() const { return start_; }

 private:
  const Request& request_;
  StateWriter& writer_;
  const std::size_t index_;
  const std::u16string item_id_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_tick_;
  std::uint64_t done_ = 0;
  std::uint64_t speed_ = 0;
  std::uint64_t window_ = 0;
};

// Writes `length` bytes in pieces of at most 1 MiB, one write call each,
// counting each piece with `progress`. S_OK when all is written (also for
// length 0); the write's error; 0x8007001D when a write takes 0 bytes;
// 0x800704C7 when cancelled. Bytes already written stay in the file.
HRESULT WriteWithProgress(platform::File& file, const void* buffer, std::size_t length,
                          Progress& progress);

// WriteWithProgress for a global-memory block: the same pieces, results and
// progress, each piece written by the block itself (from its descriptor in
// the kernel where it has one).
HRESULT WriteBlockWithProgress(platform::File& file, const dataobject::MemoryBlock& block,
                               Progress& progress);

// Copies `stream` into `file` through one 1 MiB buffer: S_OK at the end of
// the stream (a read with S_FALSE, or one that delivers nothing, ends it
// after its bytes are written); the stream's failure code at once; or the
// failure of WriteWithProgress.
HRESULT CopyStreamWithProgress(platform::ByteStream& stream, platform::File& file,
                               Progress& progress);

// "0x%08X" of the code, then a blank and the system's message when there is
// one, with trailing CR and LF removed. Never fails.
std::u16string HResultText(HRESULT hr);

// `text` without leading and trailing white space (space, tab, LF, VT, FF, CR).
std::u16string TrimWhitespace(std::u16string_view text);

}  // namespace velmora::transfer
