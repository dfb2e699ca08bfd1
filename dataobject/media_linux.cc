#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "dataobject/media.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/unix_socket.h"

namespace velmora::dataobject {
namespace {

constexpr std::size_t kPiece = 1024 * 1024;
constexpr int kPipeBytes = 1024 * 1024;
constexpr std::uint64_t kSmallestPipeBytes = 64 * 1024;  // what a new pipe holds
constexpr unsigned kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// Writing into a pipe whose reader has gone raises SIGPIPE, whose default
// action ends the process. While a guard lives the signal is blocked in this
// thread; one raised meanwhile is taken before the old mask returns.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

// Waits until the pipe takes bytes. E_ABORT when `stop` fires first,
// RPC_E_DISCONNECTED when the reader has gone.
HRESULT WaitWritable(int pipe, int stop) {
  for (;;) {
    pollfd fds[2] = {{pipe, POLLOUT, 0}, {stop, POLLIN, 0}};
    const int ready = ::poll(fds, stop >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return platform::HResultFromErrno(errno);
    }
    if (stop >= 0 && fds[1].revents != 0) return E_ABORT;
    if (fds[0].revents & (POLLERR | POLLHUP)) return RPC_E_DISCONNECTED;
    if (fds[0].revents & POLLOUT) return S_OK;
  }
}

// Waits until the pipe has bytes or has ended.
HRESULT WaitReadable(int pipe, int timeout_ms) {
  for (;;) {
    pollfd fd{pipe, POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return platform::HResultFromErrno(errno);
    }
    return ready == 0 ? platform::kHrTimeout : S_OK;
  }
}

HRESULT Seal(int fd) {
  if (::fcntl(fd, F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) != 0)
    return platform::HResultFromErrno(errno);
  return S_OK;
}

HRESULT NewMemfd(platform::File* fd) {
  platform::File made(::memfd_create("velmora-block", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (made.Descriptor() < 0) return platform::HResultFromErrno(errno);
  *fd = std::move(made);
  return S_OK;
}

}  // namespace

MemoryBlock::MemoryBlock(std::vector<std::uint8_t> bytes) : owned_(std::move(bytes)) {}

MemoryBlock::~MemoryBlock() { Release(); }

MemoryBlock::MemoryBlock(MemoryBlock&& other) noexcept
    : owned_(std::move(other.owned_)),
      view_(std::exchange(other.view_, nullptr)),
      view_size_(std::exchange(other.view_size_, 0)),
      descriptor_(std::move(other.descriptor_)) {}

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept {
  if (this != &other) {
    Release();
    owned_ = std::move(other.owned_);
    view_ = std::exchange(other.view_, nullptr);
    view_size_ = std::exchange(other.view_size_, 0);
    descriptor_ = std::move(other.descriptor_);
  }
  return *this;
}

void MemoryBlock::Release() {
  if (view_ != nullptr) ::munmap(const_cast<std::uint8_t*>(view_), view_size_);
  view_ = nullptr;
  view_size_ = 0;
  descriptor_ = platform::File();
  owned_.clear();
}

HRESULT MemoryBlock::WriteTo(platform::File& file, std::size_t offset, std::size_t size,
                             std::size_t* written) const {
  *written = 0;
  if (offset > this->size()) return E_INVALIDARG;
  size = std::min(size, this->size() - offset);
  if (size == 0) return S_OK;
  if (descriptor_.Descriptor() >= 0) {
    off_t at = static_cast<off_t>(offset);
    ssize_t n;
    do {
      n = ::sendfile(file.Descriptor(), descriptor_.Descriptor(), &at, size);
    } while (n < 0 && errno == EINTR);
    // Where the kernel cannot send between these two, memory can.
    if (n >= 0 || (errno != EINVAL && errno != ENOSYS)) {
      if (n < 0) return platform::HResultFromErrno(errno);
      *written = static_cast<std::size_t>(n);
      return S_OK;
    }
  }
  return file.Write(data() + offset, size, written);
}

HRESULT MemoryBlock::MapSealed(platform::File descriptor, std::uint64_t size, MemoryBlock* block) {
  *block = MemoryBlock();
  struct stat st;
  if (descriptor.Descriptor() < 0 || ::fstat(descriptor.Descriptor(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return kHrInvalidData;
  }
  const int seals = ::fcntl(descriptor.Descriptor(), F_GET_SEALS);
  if (seals < 0 || (static_cast<unsigned>(seals) & kRequiredSeals) != kRequiredSeals) {
    return kHrInvalidData;
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) != size || size > SIZE_MAX) {
    return kHrInvalidData;
  }
  if (size == 0) return S_OK;
  // Not populated: a block written to a file goes through the descriptor
  // and never touches the mapping; readers fault in what they read.
  void* view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED,
                      descriptor.Descriptor(), 0);
  if (view == MAP_FAILED) return platform::HResultFromErrno(errno);
  ::madvise(view, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  block->view_ = static_cast<const std::uint8_t*>(view);
  block->view_size_ = static_cast<std::size_t>(size);
  block->descriptor_ = std::move(descriptor);
  return S_OK;
}

HRESULT NewSealedBlock(std::span<const std::uint8_t> bytes, platform::File* descriptor) {
  platform::File fd;
  HRESULT hr = NewMemfd(&fd);
  if (Succeeded(hr)) hr = platform::WriteWhole(fd.Descriptor(), bytes.data(), bytes.size());
  if (Succeeded(hr)) hr = Seal(fd.Descriptor());
  if (Succeeded(hr)) *descriptor = std::move(fd);
  return hr;
}

HRESULT NewSealedBlockFromFile(const std::string& path, platform::File* descriptor,
                               std::uint64_t* size) {
  *size = 0;
  platform::File source;
  std::uint64_t file_size = 0;
  HRESULT hr = platform::OpenFileForReading(platform::FromUtf8(path), &source, &file_size);
  if (Failed(hr)) return hr;
  const auto bytes = static_cast<std::size_t>(file_size);
  platform::File fd;
  hr = NewMemfd(&fd);
  if (Failed(hr)) return hr;
  if (bytes > 0) {
    void* view = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, source.Descriptor(), 0);
    if (view == MAP_FAILED) return platform::HResultFromErrno(errno);
    ::madvise(view, bytes, MADV_SEQUENTIAL);
    const auto* data = static_cast<const std::uint8_t*>(view);
    for (std::size_t at = 0; at < bytes && Succeeded(hr); at += kPiece) {
      const std::size_t n = std::min(kPiece, bytes - at);
      hr = platform::WriteWhole(fd.Descriptor(), data + at, n);
      // What has been copied is not needed in this process again (`at` is a
      // multiple of the piece, so page-aligned).
      ::madvise(const_cast<std::uint8_t*>(data + at), n & ~std::size_t{4095}, MADV_DONTNEED);
    }
    ::munmap(view, bytes);
  }
  if (Succeeded(hr)) hr = Seal(fd.Descriptor());
  if (Failed(hr)) return hr;
  *descriptor = std::move(fd);
  *size = bytes;
  return S_OK;
}

StopSignal::StopSignal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_ = platform::File(fds[0]);
    write_ = platform::File(fds[1]);
  }
}

void StopSignal::Fire() {
  const char byte = 1;
  // A full pipe is already fired.
  [[maybe_unused]] const ssize_t n = ::write(write_.Descriptor(), &byte, 1);
}

HRESULT NewStreamPipe(platform::File* read_end, platform::File* write_end,
                      std::uint64_t expected_bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return platform::HResultFromErrno(errno);
  platform::File reader(fds[0]);
  platform::File writer(fds[1]);
  // A larger pipe lets the server run a whole step ahead; the default size
  // still works, only with more wake-ups.
  if (expected_bytes > kSmallestPipeBytes) ::fcntl(writer.Descriptor(), F_SETPIPE_SZ, kPipeBytes);
  *read_end = std::move(reader);
  *write_end = std::move(writer);
  return S_OK;
}

HRESULT FillPipe(int pipe, std::span<const std::uint8_t> bytes, int stop) {
  SigpipeGuard guard;
  const std::uint8_t* next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    HRESULT hr = WaitWritable(pipe, stop);
    if (Failed(hr)) return hr;
    const ssize_t n = ::write(pipe, next, std::min(left, kPiece));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == EPIPE ? RPC_E_DISCONNECTED : platform::HResultFromErrno(errno);
    }
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  return S_OK;
}

HRESULT FillPipeFromFile(int pipe, int source, std::uint64_t size, int stop) {
  // Read and written, not spliced: pages spliced from the page cache into a
  // pipe make the reader's splice into its file several times slower.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPiece)));
  while (size > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
    ssize_t n;
    do {
      n = ::read(source, buffer.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return platform::HResultFromErrno(errno);
    if (n == 0) return STG_E_INVALIDFUNCTION;  // the file is shorter than it was
    const HRESULT hr = FillPipe(pipe, std::span(buffer.data(), static_cast<std::size_t>(n)), stop);
    if (Failed(hr)) return hr;
    size -= static_cast<std::uint64_t>(n);
  }
  return S_OK;
}

HRESULT FillNewPipe(int pipe, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kNewPipeTakesAtOnce) return HResultFromWin32(win32::kInsufficientBuffer);
  if (bytes.empty()) return S_OK;
  ssize_t n;
  do {
    n = ::write(pipe, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN) return platform::HResultFromErrno(errno);
  if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) {
    return HResultFromWin32(win32::kInsufficientBuffer);
  }
  return S_OK;
}

HRESULT FillNewPipeFromFile(int pipe, int source, std::size_t size) {
  if (size > kNewPipeTakesAtOnce) return HResultFromWin32(win32::kInsufficientBuffer);
  // The pipe then holds the file's own cached pages: one call and no copy.
  // Whatever splice will not move (a file system without it, pages it would
  // have to wait for, a pipe smaller than it should be) is read and written,
  // which waits for the disk and tells a pipe that is too small apart.
  std::size_t moved = 0;
  while (moved < size) {
    const ssize_t n = ::splice(source, nullptr, pipe, nullptr, size - moved, SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EAGAIN)) break;
    if (n < 0) return platform::HResultFromErrno(errno);
    if (n == 0) return STG_E_INVALIDFUNCTION;  // the file is shorter than it was
    moved += static_cast<std::size_t>(n);
  }
  const std::size_t rest = size - moved;
  if (rest == 0) return S_OK;
  std::uint8_t buffer[kNewPipeTakesAtOnce];
  std::size_t got = 0;
  const HRESULT hr = platform::ReadWhole(source, buffer, rest, &got);
  if (Failed(hr)) return hr;
  if (got < rest) return STG_E_INVALIDFUNCTION;  // the file is shorter than it was
  return FillNewPipe(pipe, std::span<const std::uint8_t>(buffer, rest));
}

bool IsPipe(int descriptor) {
  struct stat st;
  return descriptor >= 0 && ::fstat(descriptor, &st) == 0 && S_ISFIFO(st.st_mode);
}

HRESULT ReadPipe(int pipe, void* data, std::uint32_t size, int timeout_ms, std::uint32_t* read) {
  *read = 0;
  for (;;) {
    const ssize_t n = ::read(pipe, data, size);
    if (n >= 0) {
      *read = static_cast<std::uint32_t>(n);
      return S_OK;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return platform::HResultFromErrno(errno);
    const HRESULT hr = WaitReadable(pipe, timeout_ms);
    if (Failed(hr)) return hr;
  }
}

HRESULT MovePipeToFile(int pipe, int file, std::uint32_t size, int timeout_ms,
                       std::vector<std::uint8_t>* buffer, std::uint32_t* moved) {
  *moved = 0;
  if (buffer->empty()) {
    for (;;) {
      const ssize_t n =
          ::splice(pipe, nullptr, file, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n >= 0) {
        *moved = static_cast<std::uint32_t>(n);
        return S_OK;
      }
      if (errno == EINTR) continue;
      if (errno == EINVAL) break;  // a file system that takes no splice
      if (errno != EAGAIN) return platform::HResultFromErrno(errno);
      const HRESULT hr = WaitReadable(pipe, timeout_ms);
      if (Failed(hr)) return hr;
    }
    buffer->resize(kPiece);
  }
  std::uint32_t got = 0;
  HRESULT hr =
      ReadPipe(pipe, buffer->data(), std::min<std::uint32_t>(size, kPiece), timeout_ms, &got);
  if (Succeeded(hr)) hr = platform::WriteWhole(file, buffer->data(), got);
  if (Succeeded(hr)) *moved = got;
  return hr;
}

}  // namespace velmora::dataobject
