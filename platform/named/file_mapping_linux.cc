#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/named/file_mapping.h"
#include "platform/named/named_objects.h"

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

bool FileMapping::Open(std::u16string_view name) {
  Close();
  std::string path;
  if (Failed(NamedObjectPath(name, &path))) return false;
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return false;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    Close();
    return false;
  }
  return true;
}

bool FileMapping::Create(std::u16string_view name, std::size_t bytes) {
  Close();
  std::string path;
  if (Failed(NamedObjectPath(name, &path))) return false;
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
    Close();
    ::unlink(path.c_str());
    return false;
  }
  path_ = path;
  return true;
}

bool FileMapping::Map(std::size_t bytes) {
  if (fd_ < 0 || view_ != nullptr || bytes == 0) return false;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || st.st_size < 0 || static_cast<std::size_t>(st.st_size) < bytes) {
    return false;
  }
  void* view = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (view == MAP_FAILED) return false;
  view_ = static_cast<std::uint8_t*>(view);
  view_bytes_ = bytes;
  return true;
}

void FileMapping::Remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace velmora::platform
