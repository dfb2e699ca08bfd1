/*
 * Stores a batch id as UTF-8 in an extended attribute, through an open descriptor or a path, and
 * reads it back as UTF-16, with failed writes returned as an HRESULT and failed reads as an empty
 * id.
 */
#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "platform/batch_mark.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace velmora::platform {
namespace {

constexpr char kBatchAttribute[] = "user.velmora.batch";

}  // namespace

HRESULT RecordLandingBatch(const File& file, std::u16string_view batch_id) {
  const std::string value = ToUtf8(batch_id);
  // Flags 0 create the mark or replace an existing one, so the last batch to write it wins.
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
  // The size can change between the query and the read (ERANGE): retried.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::lgetxattr(target.c_str(), kBatchAttribute, nullptr, 0);
    // An empty mark counts as none; a zero-sized buffer would also turn the second call into
    // another size query.
    if (size <= 0) return {};
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::lgetxattr(target.c_str(), kBatchAttribute, value.data(), value.size());
    if (got >= 0) {
      // The mark may have shrunk since the query; this cuts the unused zero bytes.
      value.resize(static_cast<std::size_t>(got));
      return FromUtf8(value);
    }
    if (errno != ERANGE) return {};
  }
  return {};
}

}  // namespace velmora::platform
