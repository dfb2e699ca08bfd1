#include "host/serving/offers.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/text.h"

namespace velmora::host {
namespace {

constexpr std::size_t kFileHeaderBytes = 14;

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Where a packed DIB's bits start: header, colour table, and the three
// masks that follow a 40-byte BI_BITFIELDS header.
std::uint64_t PackedBitsOffset(const std::vector<std::uint8_t>& dib) {
  const std::uint32_t header = U32(dib, 0);
  if (header == 12) {
    const std::uint16_t bits = static_cast<std::uint16_t>(dib[10] | dib[11] << 8);
    return 12 + (bits <= 8 ? 3ull << bits : 0);
  }
  const std::uint16_t bits = static_cast<std::uint16_t>(dib[14] | dib[15] << 8);
  std::uint64_t colours = U32(dib, 32);
  if (colours == 0 && bits <= 8) colours = 1ull << bits;
  std::uint64_t offset = header + 4 * colours;
  if (U32(dib, 16) == 3 && header == 40) offset += 12;
  return offset;
}

Offer Block(std::vector<std::uint8_t> bytes) {
  Offer offer;
  offer.bytes = std::move(bytes);
  return offer;
}

}  // namespace

std::string MediaDrop::Adapter() const {
  if (!url.empty()) return "Url";
  if (!picture_adapter.empty()) return picture_adapter;
  if (!retry_path.empty()) return "UrlRetry";
  return {};
}

int ParseMediaDropOption(int argc, char** argv, int* i, MediaDrop* media, std::string* problem) {
  const std::string option = argv[*i];
  const bool takes_value = option == "--url" || option == "--retry" || option == "--png" ||
                           option == "--dib" || option == "--dibv5";
  if (option == "--allow-http") {
    media->allow_http = true;
    return 1;
  }
  if (!takes_value) return 0;
  if (*i + 1 >= argc) {
    *problem = "missing value for " + option;
    return -1;
  }
  const std::string value = argv[++*i];
  if (value.empty()) {
    *problem = "empty value for " + option;
    return -1;
  }
  if (option == "--url") {
    media->url = value;
  } else if (option == "--retry") {
    media->retry_path = value;
  } else {
    if (!media->picture_adapter.empty()) {
      *problem = "give one picture only (--png, --dib or --dibv5)";
      return -1;
    }
    media->picture_adapter = option == "--png" ? "Png" : option == "--dib" ? "Dib" : "DibV5";
    media->picture_path = value;
  }
  return 1;
}

std::vector<std::uint8_t> PackedDibFromFile(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < kFileHeaderBytes + 40 || bytes[0] != 'B' || bytes[1] != 'M') return bytes;
  std::vector<std::uint8_t> dib(bytes.begin() + kFileHeaderBytes, bytes.end());
  const std::uint64_t file_offset = U32(bytes, 10);
  const std::uint64_t packed = PackedBitsOffset(dib);
  // Bits that the file keeps further on (a gap after the table) move up.
  if (file_offset > kFileHeaderBytes + packed && file_offset <= bytes.size()) {
    dib.erase(dib.begin() + static_cast<std::ptrdiff_t>(packed),
              dib.begin() + static_cast<std::ptrdiff_t>(file_offset - kFileHeaderBytes));
  }
  return dib;
}

bool PlanMediaDrop(const MediaDrop& media, std::vector<MediaOffer>* offers, std::string* problem) {
  if (!media.url.empty()) {
    std::vector<std::uint8_t> wide;
    for (char16_t c : platform::FromUtf8(media.url) + u'\0') {
      wide.push_back(static_cast<std::uint8_t>(c));
      wide.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    std::vector<std::uint8_t> list(media.url.begin(), media.url.end());
    for (char c : std::string("\r\n")) list.push_back(static_cast<std::uint8_t>(c));
    list.push_back(0);
    offers->push_back({0, "UniformResourceLocatorW", Block(std::move(wide))});
    offers->push_back({0, "text/uri-list", Block(std::move(list))});
  }
  if (media.picture_adapter.empty()) return true;
  std::error_code error;
  std::ifstream in(media.picture_path, std::ios::binary);
  if (!std::filesystem::is_regular_file(media.picture_path, error) || !in) {
    *problem = "cannot read the picture " + media.picture_path + "; give a readable file";
    return false;
  }
  std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  if (media.picture_adapter == "Png") {
    offers->push_back({0, "PNG", Block(std::move(bytes))});
  } else {
    offers->push_back({static_cast<std::uint16_t>(media.picture_adapter == "Dib" ? 8 : 17), "",
                       Block(PackedDibFromFile(bytes))});
  }
  return true;
}

}  // namespace velmora::host
