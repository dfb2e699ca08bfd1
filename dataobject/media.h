// The bulk media of the dropped-data-object protocol, for both sides: a
// global-memory block travels as a sealed memfd, a stream's bytes through a
// pipe that the serving side fills ahead (docs/data-object-protocol.md).
//
// A MemoryBlock is the client's view of a block: the bytes of a sealed
// descriptor mapped read-only, or bytes held in memory (tests, sources in
// this process). Mapping is safe against a hostile server only because the
// seals forbid shrinking and writing: a mapped page can never vanish under
// the reader (SIGBUS) or change while it is read. Every type here owns its
// descriptors and mappings and releases them when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/hresult.h"

namespace velmora::dataobject {

class MemoryBlock {
 public:
  MemoryBlock() = default;
  // Holds a copy of `bytes` in memory.
  MemoryBlock(std::vector<std::uint8_t> bytes);  // NOLINT: implicit, like the vector it was
  MemoryBlock(std::initializer_list<std::uint8_t> bytes) : owned_(bytes) {}
  ~MemoryBlock();
  MemoryBlock(MemoryBlock&& other) noexcept;
  MemoryBlock& operator=(MemoryBlock&& other) noexcept;
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;

  // Maps a descriptor received from a peer. Refused (0x8007000D) unless it
  // is a regular file sealed against shrinking, growing and writing whose
  // size is exactly `size`; all of it is checked before anything is mapped.
  static HRESULT MapSealed(platform::File descriptor, std::uint64_t size, MemoryBlock* block);

  const std::uint8_t* data() const { return view_ != nullptr ? view_ : owned_.data(); }
  std::size_t size() const { return view_ != nullptr ? view_size_ : owned_.size(); }
  bool empty() const { return size() == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  operator std::span<const std::uint8_t>() const { return {data(), size()}; }
  // A copy, for callers that keep the bytes as a vector.
  operator std::vector<std::uint8_t>() const { return {begin(), end()}; }

  // Writes up to `size` bytes from `offset` on into `file` at its position
  // with one call: from the sealed descriptor in the kernel (sendfile),
  // which neither faults the mapping in nor copies through this process, or
  // from memory. `*written` is 0 on failure.
  HRESULT WriteTo(platform::File& file, std::size_t offset, std::size_t size,
                  std::size_t* written) const;

  template <typename Iterator>
  void assign(Iterator first, Iterator last) {
    Release();
    owned_.assign(first, last);
  }

  friend bool operator==(const MemoryBlock& a, const std::vector<std::uint8_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  void Release();

  std::vector<std::uint8_t> owned_;
  const std::uint8_t* view_ = nullptr;  // a mapping, when not null
  std::size_t view_size_ = 0;
  platform::File descriptor_;  // the sealed memfd behind the mapping
};

// A new sealed memfd holding `bytes`, for the serving side.
HRESULT NewSealedBlock(std::span<const std::uint8_t> bytes, platform::File* descriptor);
// A new sealed memfd holding the content of the file at `path`, copied from
// a read-only mapping of the file; `*size` receives its size.
HRESULT NewSealedBlockFromFile(const std::string& path, platform::File* descriptor,
                               std::uint64_t* size);

// A signal that wakes every FillPipe waiting on its descriptor, for a server
// that stops. Fired once; stays fired.
class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Fire();
  int descriptor() const { return read_.Descriptor(); }

 private:
  platform::File read_;
  platform::File write_;
};

// The pipe of a stream of `expected_bytes`: for a stream larger than a pipe
// holds anyway, as large as the system lets it be (1 MiB by default), so
// the server can run ahead of the reader. Both ends close-on-exec and
// non-blocking.
HRESULT NewStreamPipe(platform::File* read_end, platform::File* write_end,
                      std::uint64_t expected_bytes);

// Serving side: puts `bytes` into the pipe, or `size` bytes of the open
// file `source` from its current position. Returns early when `stop` (a
// descriptor that becomes readable to say so) fires: E_ABORT. A reader that
// went away is RPC_E_DISCONNECTED; SIGPIPE is never raised.
HRESULT FillPipe(int pipe, std::span<const std::uint8_t> bytes, int stop);
HRESULT FillPipeFromFile(int pipe, int source, std::uint64_t size, int stop);

// The same for a new pipe whose read end this process still holds, with at
// most what an empty pipe takes (64 KiB): no reader can have gone and there
// is nothing to wait for, so it is one write (from a file, one splice of its
// cached pages, or a read and a write where the file system splices none).
// A pipe that takes less than all fails with ERROR_INSUFFICIENT_BUFFER
// rather than wait for a reader that cannot come yet.
inline constexpr std::size_t kNewPipeTakesAtOnce = 64 * 1024;
HRESULT FillNewPipe(int pipe, std::span<const std::uint8_t> bytes);
HRESULT FillNewPipeFromFile(int pipe, int source, std::size_t size);

// Reading side. Whether `descriptor` is a pipe (a FIFO), as a stream must be.
bool IsPipe(int descriptor);
// Moves up to `size` bytes from the pipe into `file` at its position
// (splice; read and write through `buffer` where the file system cannot
// take a splice). Waits at most `timeout_ms` for the first byte (kHrTimeout).
// `*moved` is 0 at the end of the pipe.
HRESULT MovePipeToFile(int pipe, int file, std::uint32_t size, int timeout_ms,
                       std::vector<std::uint8_t>* buffer, std::uint32_t* moved);
// Reads up to `size` bytes, waiting at most `timeout_ms` for the first.
HRESULT ReadPipe(int pipe, void* data, std::uint32_t size, int timeout_ms, std::uint32_t* read);

}  // namespace velmora::dataobject
