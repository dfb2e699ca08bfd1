#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/named/named_objects.h"
#include "platform/named/semaphore.h"
#include "platform/text.h"

namespace velmora::platform {
namespace {

// File layout: a 12-byte header "VSEM", version 1 and the count, each u32
// little-endian. The locks live on bytes of their own, past the header and
// independent of the file's length:
//   kInitByte   exclusive while an opener decides whether it is the first;
//   kOpenByte   shared by every open semaphore, so an opener that can lock it
//               exclusively knows that nobody else has the semaphore open;
//   kSlotBase+i exclusive while slot i is held.
constexpr char kMagic[4] = {'V', 'S', 'E', 'M'};
constexpr std::uint32_t kVersion = 1;
constexpr off_t kHeaderSize = 12;
constexpr off_t kInitByte = 64;
constexpr off_t kOpenByte = 65;
constexpr off_t kSlotBase = 128;

void PutU32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t GetU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// An OFD lock on one byte. `wait` blocks (only ever used for the short
// initialisation lock); otherwise EAGAIN means someone else holds it.
int LockByte(int fd, off_t offset, short type, bool wait) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    return errno;
  }
}

HRESULT WriteHeader(int fd, int count) {
  unsigned char header[kHeaderSize];
  std::memcpy(header, kMagic, 4);
  PutU32(header + 4, kVersion);
  PutU32(header + 8, static_cast<std::uint32_t>(count));
  if (::ftruncate(fd, 0) != 0) return HResultFromErrno(errno);
  if (::pwrite(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return HResultFromErrno(errno == 0 ? EIO : errno);
  }
  return S_OK;
}

HRESULT ReadCount(int fd, int* count) {
  unsigned char header[kHeaderSize];
  const ssize_t n = ::pread(fd, header, sizeof header, 0);
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, kMagic, 4) != 0 ||
      GetU32(header + 4) != kVersion) {
    return kHrInvalidData;
  }
  const std::uint32_t stored = GetU32(header + 8);
  if (stored < 1 || stored > static_cast<std::uint32_t>(Semaphore::kMaxCount)) {
    return kHrInvalidData;
  }
  *count = static_cast<int>(stored);
  return S_OK;
}

}  // namespace

HRESULT Semaphore::Open(std::u16string_view name, int count, std::unique_ptr<Semaphore>* out) {
  out->reset();
  if (count < 1) count = 1;
  if (count > kMaxCount) count = kMaxCount;
  std::u16string object_path;
  HRESULT hr = NamedObjectPath(name, &object_path);
  if (Failed(hr)) return hr;
  const std::string path = ToUtf8(object_path);

  File fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.Descriptor() < 0) return HResultFromErrnoForPath(errno, path);
  struct stat st;
  if (::fstat(fd.Descriptor(), &st) != 0) return HResultFromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return E_ACCESSDENIED;

  // Openers take turns here, so that exactly one of several processes that
  // start together finds itself first and writes the count.
  int error = LockByte(fd.Descriptor(), kInitByte, F_WRLCK, /*wait=*/true);
  if (error != 0) return HResultFromErrno(error);

  int effective = count;
  error = LockByte(fd.Descriptor(), kOpenByte, F_WRLCK, /*wait=*/false);
  if (error == 0) {
    hr = WriteHeader(fd.Descriptor(), count);
  } else if (error == EAGAIN || error == EACCES) {
    hr = ReadCount(fd.Descriptor(), &effective);
  } else {
    hr = HResultFromErrno(error);
  }
  // Converting to (or taking) the shared open lock while still holding the
  // init lock keeps a later opener from seeing an empty moment.
  if (Succeeded(hr)) {
    error = LockByte(fd.Descriptor(), kOpenByte, F_RDLCK, /*wait=*/false);
    if (error != 0) hr = HResultFromErrno(error);
  }
  LockByte(fd.Descriptor(), kInitByte, F_UNLCK, /*wait=*/false);
  if (Failed(hr)) return hr;

  out->reset(new Semaphore(fd.Release(), effective));
  return S_OK;
}

Semaphore::~Semaphore() {
  // Closing the descriptor drops every lock of this open file description.
  ::close(fd_);
}

HRESULT Semaphore::TryAcquire(bool* acquired) {
  *acquired = false;
  for (int i = 0; i < count_; ++i) {
    if (held_[i]) continue;
    const int error = LockByte(fd_, kSlotBase + i, F_WRLCK, /*wait=*/false);
    if (error == 0) {
      held_[i] = true;
      *acquired = true;
      return S_OK;
    }
    if (error != EAGAIN && error != EACCES) return HResultFromErrno(error);
  }
  return S_OK;
}

HRESULT Semaphore::Wait(int timeout_ms, bool* acquired) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const HRESULT hr = TryAcquire(acquired);
    if (Failed(hr) || *acquired) return hr;
    const auto now = Clock::now();
    if (now >= deadline) return S_OK;
    const auto step = std::chrono::milliseconds(10);
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
  }
}

HRESULT Semaphore::Release() {
  for (int i = count_ - 1; i >= 0; --i) {
    if (!held_[i]) continue;
    const int error = LockByte(fd_, kSlotBase + i, F_UNLCK, /*wait=*/false);
    if (error != 0) return HResultFromErrno(error);
    held_[i] = false;
    return S_OK;
  }
  return E_UNEXPECTED;
}

int Semaphore::held() const {
  int n = 0;
  for (bool h : held_) n += h ? 1 : 0;
  return n;
}

}  // namespace velmora::platform
