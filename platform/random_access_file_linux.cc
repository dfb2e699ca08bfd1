/*
 * Opens regular files and reads them at caller-given offsets: Open stores the descriptor only once
 * its checks pass, and Size and ReadExactlyAt then work on it.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/random_access_file.h"
#include "platform/text.h"

namespace velmora::platform {

HRESULT RandomAccessFile::Open(const std::u16string& path) {
  const std::string bytes = ToUtf8(path);
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before the S_ISREG check can
  // refuse it.
  File fd(::open(bytes.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Descriptor() < 0) return HResultFromErrnoForPath(errno, bytes);
  struct stat info {};
  if (::fstat(fd.Descriptor(), &info) != 0) return HResultFromErrno(errno);
  if (!S_ISREG(info.st_mode)) return E_ACCESSDENIED;
  fd_ = std::move(fd);
  return S_OK;
}

HRESULT RandomAccessFile::Size(std::uint64_t* size) const {
  struct stat info {};
  if (::fstat(fd_.Descriptor(), &info) != 0) return HResultFromErrno(errno);
  *size = static_cast<std::uint64_t>(info.st_size);
  return S_OK;
}

bool RandomAccessFile::ReadExactlyAt(std::uint64_t position, void* buffer, std::size_t size) const {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got =
        ::pread(fd_.Descriptor(), out + done, size - done, static_cast<off_t>(position + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the file: 8 bytes asked at 4 of a 10-byte file yield 6, then 0, hence
    // false.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace velmora::platform
