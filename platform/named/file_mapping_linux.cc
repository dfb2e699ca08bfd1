#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/named/file_mapping.h"
#include "platform/named/named_objects.h"
#include "platform/text.h"

namespace velmora::platform {

FileMapping::~FileMapping() { Close(); }

FileMapping::FileMapping(FileMapping&& other) noexcept
    : fd_(other.fd_),
      view_(other.view_),
      view_bytes_(other.view_bytes_),
      path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.view_ = nullptr;
  other.view_bytes_ = 0;
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    view_ = other.view_;
    view_bytes_ = other.view_bytes_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
    other.view_ = nullptr;
    other.view_bytes_ = 0;
  }
  return *this;
}

void FileMapping::Close() {
  if (view_ != nullptr) ::munmap(view_, view_bytes_);
  if (fd_ >= 0) ::close(fd_);
  view_ = nullptr;
  view_bytes_ = 0;
  fd_ = -1;
}

HRESULT FileMapping::Open(std::u16string_view name) {
  Close();
  std::u16string object_path;
  const HRESULT hr = NamedObjectPath(name, &object_path);
  if (Failed(hr)) return hr;
  const std::string path = ToUtf8(object_path);
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    // O_NOFOLLOW's ELOOP is a link planted at the name: not a mapping.
    return errno == ELOOP ? E_HANDLE : HResultFromErrnoForPath(errno, path);
  }
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    const int error = errno;
    Close();
    return HResultFromErrno(error);
  }
  if (!S_ISREG(st.st_mode)) {
    Close();
    return E_HANDLE;
  }
  return S_OK;
}

HRESULT FileMapping::Create(std::u16string_view name, std::size_t bytes) {
  Close();
  std::u16string object_path;
  const HRESULT hr = NamedObjectPath(name, &object_path);
  if (Failed(hr)) return hr;
  const std::string path = ToUtf8(object_path);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return HResultFromErrnoForPath(errno, path);
  if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
    const int error = errno;
    Close();
    ::unlink(path.c_str());
    return HResultFromErrno(error);
  }
  path_ = path;
  return S_OK;
}

HRESULT FileMapping::Map(std::size_t bytes) {
  if (fd_ < 0) return E_HANDLE;
  if (view_ != nullptr) return E_UNEXPECTED;
  if (bytes == 0) return E_INVALIDARG;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return HResultFromErrno(errno);
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) < bytes) return E_INVALIDARG;
  void* view = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (view == MAP_FAILED) return HResultFromErrno(errno);
  view_ = static_cast<std::uint8_t*>(view);
  view_bytes_ = bytes;
  return S_OK;
}

void FileMapping::Remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace velmora::platform
