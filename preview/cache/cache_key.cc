/*
 * Builds the name under which a preview is cached. CacheKeyText joins the file's identity and the
 * render settings into one text, and ComputeCacheKey hashes that text to hex. LexicallyNormal
 * matters only when the identity has no file index and the path must stand in.
 */
#include "preview/cache/cache_key.h"

#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/text.h"
#include "preview/job/file_kind.h"

namespace velmora::preview {
namespace {

// Bumped when the cached image format changes, so old files simply miss.
constexpr std::u16string_view kFormatNumber = u"4";

// Digits come out lowest first, so each goes in at the front; the do-while makes 0 give "0" rather
// than an empty field.
std::u16string Decimal(std::uint64_t value) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace

std::u16string LexicallyNormal(std::u16string_view path) {
  const bool rooted = !path.empty() && (path[0] == u'\\' || path[0] == u'/');
  std::vector<std::u16string_view> parts;
  std::size_t start = 0;
  // With "<=" an empty path or a trailing separator gives one last empty part, which is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // A ".." cancels only a real name: "a/../../b" becomes "..\b", while "/../b" becomes "\b".
      if (!parts.empty() && parts.back() != u"..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // the root's parent is the root
    }
    parts.push_back(part);
  }
  std::u16string out = rooted ? u"\\" : u"";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += u'\\';
    out += parts[i];
  }
  return out;
}

std::u16string CacheKeyText(const PreviewJob& job, const FileIdentity& identity) {
  std::u16string text;
  if (identity.FileIndex != 0) {
    text = Decimal(identity.VolumeSerial) + u"|" + Decimal(identity.FileIndex);
  } else {
    text = ToLowerAscii(LexicallyNormal(job.Path));
  }
  text += u"|" + Decimal(identity.Size);
  text += u"|" + Decimal(identity.LastWrite);
  text += u"|";
  // The kind follows the extension, so renaming a file to another kind changes its key even though
  // its index stays.
  text += RendererId(KindOf(job.Path));
  text += u"|";
  text += kFormatNumber;
  text += u"|" + Decimal(job.CacheEdge);
  text += u"|" + Decimal(job.Dpi);
  text += u"|" + Decimal(job.KeyRevision);
  return text;
}

std::u16string ComputeCacheKey(const PreviewJob& job, const FileIdentity& identity) {
  const std::string bytes = platform::ToUtf16LeBytes(CacheKeyText(job, identity));
  platform::Sha256Digest digest;
  // Without a key the job is neither looked up nor stored.
  if (Failed(platform::Sha256(bytes, &digest))) return {};
  constexpr char16_t kHex[] = u"0123456789abcdef";
  std::u16string key;
  key.reserve(64);
  for (std::uint8_t b : digest) {
    // High half first: 0xA5 gives "a5".
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0xF]);
  }
  return key;
}

}  // namespace velmora::preview
