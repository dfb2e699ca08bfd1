#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "platform/batch_mark.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace velmora::platform {
namespace {

constexpr char kBatchAttribute[] = "user.velmora.batch";
// A BatchId is short; a longer value is no mark this module wrote.
constexpr std::size_t kMaxMarkBytes = 1024;

}  // namespace

HRESULT RecordLandingBatch(const File& file, std::u16string_view batch_id) {
  const std::string value = ToUtf8(batch_id);
  if (::fsetxattr(file.Descriptor(), kBatchAttribute, value.data(), value.size(), 0) != 0) {
    return HResultFromErrno(errno);
  }
  return S_OK;
}

HRESULT RecordLandingBatchAt(const std::u16string& path, std::u16string_view batch_id) {
  const std::string target = ToUtf8(path);
  const std::string value = ToUtf8(batch_id);
  if (::lsetxattr(target.c_str(), kBatchAttribute, value.data(), value.size(), 0) != 0) {
    return HResultFromErrnoForPath(errno, target);
  }
  return S_OK;
}

std::u16string ReadLandingBatch(const std::u16string& path) {
  const std::string target = ToUtf8(path);
  char value[kMaxMarkBytes];
  const ssize_t size = ::lgetxattr(target.c_str(), kBatchAttribute, value, sizeof value);
  if (size <= 0) return {};
  return FromUtf8(std::string_view(value, static_cast<std::size_t>(size)));
}

}  // namespace velmora::platform
