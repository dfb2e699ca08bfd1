#include "transfer/adapters/images/image_quality.h"

#include <array>
#include <cwctype>
#include <span>

#include "imaging/dib_codec.h"
#include "imaging/image_codec.h"
#include "platform/files.h"
#include "platform/text.h"
#include "transfer/landing/file_names.h"

namespace velmora::transfer {
namespace {

constexpr std::array<std::u16string_view, 14> kImageExtensions = {
    u".jpg", u".jpeg", u".jpe",  u".png", u".gif",  u".webp", u".bmp",
    u".dib", u".tif",  u".tiff", u".ico", u".heic", u".heif", u".avif"};

// A BMP's file and info headers, with room for the largest info header.
constexpr std::size_t kBmpHeaderBytes = 154;
// An icon is its own header: the directory names each entry's size, and the
// entry's own header (a PNG's IHDR) tells the truth when the directory says
// 0 (256 or more). Its first frame is its first entry, whatever larger ones
// follow. Icons beyond this size are not measured.
constexpr std::size_t kMaxIconBytes = 16u << 20;

std::u16string_view FileNamePart(std::u16string_view path) {
  const std::size_t slash = path.find_last_of(u"\\/");
  if (slash != std::u16string_view::npos) {
    path.remove_prefix(slash + 1);
  } else if (path.size() >= 2 && path[1] == u':' && path[0] < 0x80 &&
             std::iswalpha(static_cast<wint_t>(path[0]))) {
    path.remove_prefix(2);
  }
  return path.substr(0, path.find(u':'));
}

ImageQuality QualityOf(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {};
  return {true, width, height, std::uint64_t{width} * height};
}

ImageQuality ProbeIcon(const std::u16string& path) {
  std::vector<std::uint8_t> bytes;
  if (Failed(platform::ReadFileHead(path, kMaxIconBytes, &bytes))) return {};
  // The directory read as if it held its first entry alone.
  if (bytes.size() >= 6 && (bytes[4] != 0 || bytes[5] != 0)) {
    bytes[4] = 1;
    bytes[5] = 0;
  }
  imaging::IcoEntry entry;
  if (imaging::SelectIcoEntry(bytes, entry) != imaging::DibError::None) return {};
  if (entry.png) {
    imaging::ImageHeader header;
    const std::span<const std::uint8_t> picture(bytes);
    if (!imaging::ProbeImageMemory(picture.subspan(entry.offset, entry.size), header)) {
      return {};
    }
    return QualityOf(header.width, header.height);
  }
  return QualityOf(entry.width, entry.height);
}

}  // namespace

ImageNameParts SplitImageName(std::u16string_view path) {
  const std::u16string_view name = FileNamePart(path);
  if (name == u"." || name == u"..") return {std::u16string(name), {}};
  const std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0) return {std::u16string(name), {}};
  return {std::u16string(name.substr(0, dot)), std::u16string(name.substr(dot))};
}

bool IsImageFileName(std::u16string_view path) {
  const std::u16string extension = ToLowerCase(SplitImageName(path).extension);
  if (extension.empty()) return false;
  for (const std::u16string_view known : kImageExtensions) {
    if (extension == known) return true;
  }
  return false;
}

std::u16string CanonicalImageName(std::u16string_view path) {
  ImageNameParts parts = SplitImageName(path);
  std::u16string& stem = parts.stem;
  const std::size_t length = stem.size();
  if (length >= 4 && stem.back() == u')') {
    const std::size_t g = stem.rfind(u" (");
    if (g != std::u16string::npos && g + 2 < length - 1) {
      bool digits = true;
      for (std::size_t i = g + 2; i <= length - 2; ++i) {
        digits = digits && stem[i] >= u'0' && stem[i] <= u'9';
      }
      if (digits) stem.resize(g);
    }
  }
  return stem + parts.extension;
}

ImageQuality ProbeImageQuality(std::u16string_view path) {
  const std::u16string file(path);
  // ReadFileHead opens only plain files, so a FIFO in the picture's place
  // cannot stall the probe; the library is given the path only after that.
  std::vector<std::uint8_t> head;
  if (Failed(platform::ReadFileHead(file, kBmpHeaderBytes, &head)) || head.empty()) {
    return {};
  }
  if (imaging::LooksLikeBmp(head)) {
    imaging::DibInfo info;
    if (imaging::ProbeBmp(head, info) != imaging::DibError::None) return {};
    return QualityOf(info.width, info.height);
  }
  if (imaging::LooksLikeIco(head)) return ProbeIcon(file);
  imaging::ImageHeader header;
  if (!imaging::ProbeImageFile(platform::ToUtf8(file), header)) return {};
  return QualityOf(header.width, header.height);
}

}  // namespace velmora::transfer
