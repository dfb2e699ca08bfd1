/*
 * Builds the byte blocks and offers of a drop in memory, field by field at fixed offsets and in
 * little-endian order whatever the machine's own. The block builders fill plain byte vectors,
 * BlockOffer wraps such a vector as an offer, and the functions for virtual files, links and
 * pictures pair those offers with a format number or name. OfferAll then moves the finished list
 * into a DropServer. File content is not loaded here: virtual files carry only the path to serve
 * from.
 */
#include "host/serving/offers.h"

#include <algorithm>
#include <utility>

#include "dataobject/data_object.h"
#include "platform/text.h"

namespace velmora::host {
namespace {

constexpr std::size_t kDropFilesHeaderBytes = 20;
constexpr std::size_t kBmpFileHeaderBytes = 14;
// A FILEDESCRIPTORW record and where its fields lie.
constexpr std::size_t kDescriptorBytes = 592;
constexpr std::size_t kNameUnits = 260;
constexpr std::uint32_t kFdAttributes = 0x4;
constexpr std::uint32_t kFdFileSize = 0x40;
constexpr std::uint32_t kFileAttributeDirectory = 0x10;
constexpr std::uint32_t kFileAttributeNormal = 0x80;

// Writes in place, lowest byte first: 0x114 becomes 14 01 00 00. The four bytes from `at` must
// already exist in the vector.
void PutU32(std::vector<std::uint8_t>* b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void AppendUnit(std::vector<std::uint8_t>* b, char16_t c) {
  b->push_back(static_cast<std::uint8_t>(c));
  b->push_back(static_cast<std::uint8_t>(c >> 8));
}

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Where a packed DIB's bits start: header, colour table, and the three
// masks that follow a 40-byte BI_BITFIELDS header.
std::uint64_t PackedBitsOffset(const std::vector<std::uint8_t>& dib) {
  const std::uint32_t header = U32(dib, 0);
  // A 12-byte core header has 3-byte colour entries and no count field, so the table is always
  // full: 8 bits per pixel gives 12 + 3 * 256 = 780, and 24 bits gives 12.
  if (header == 12) {
    const std::uint16_t bits = static_cast<std::uint16_t>(dib[10] | dib[11] << 8);
    return 12 + (bits <= 8 ? 3ull << bits : 0);
  }
  const std::uint16_t bits = static_cast<std::uint16_t>(dib[14] | dib[15] << 8);
  std::uint64_t colours = U32(dib, 32);
  // A count of zero means a full table at 8 bits or fewer: with a 40-byte header and 8 bits the
  // pixels start at 40 + 4 * 256 = 1064.
  if (colours == 0 && bits <= 8) colours = 1ull << bits;
  std::uint64_t offset = header + 4 * colours;
  // Longer headers hold the masks within themselves, so only the 40-byte one adds 12 bytes: 16
  // bits per pixel with masks and no table gives 52.
  if (U32(dib, 16) == 3 && header == 40) offset += 12;
  return offset;
}

}  // namespace

void OfferAll(std::vector<FormatOffer> offers, DropServer* server) {
  for (FormatOffer& o : offers) {
    // The name decides: when it is set, the `standard` number is ignored.
    if (o.name.empty()) {
      server->OfferStandard(o.standard, o.index, std::move(o.offer));
    } else {
      server->OfferRegistered(platform::FromUtf8(o.name), o.index, std::move(o.offer));
    }
  }
}

Offer BlockOffer(std::vector<std::uint8_t> bytes) {
  Offer offer;
  offer.bytes = std::move(bytes);
  return offer;
}

// Each path ends in a NUL unit and one more NUL closes the list. The single path "/a" gives 20 + 3
// * 2 + 2 = 28 bytes; no paths give the header and the closing NUL, 22 bytes.
std::vector<std::uint8_t> DropFilesBlock(const std::vector<std::string>& paths) {
  std::vector<std::uint8_t> block(kDropFilesHeaderBytes, 0);
  // The path list starts right behind the header, and this field tells the reader so.
  PutU32(&block, 0, static_cast<std::uint32_t>(kDropFilesHeaderBytes));
  PutU32(&block, 16, 1);  // wide paths
  for (const std::string& path : paths) {
    for (char16_t c : platform::FromUtf8(path)) AppendUnit(&block, c);
    AppendUnit(&block, u'\0');
  }
  AppendUnit(&block, u'\0');
  return block;
}

std::vector<std::uint8_t> FileGroupDescriptorBlock(const std::vector<DescriptorRecord>& records,
                                                   std::optional<std::uint32_t> count) {
  // The size follows the records and not `count`: two records take 4 + 2 * 592 = 1188 bytes even
  // when `count` says five. Zero filling leaves every field not written below as zero.
  std::vector<std::uint8_t> block(4 + records.size() * kDescriptorBytes, 0);
  PutU32(&block, 0, count.value_or(static_cast<std::uint32_t>(records.size())));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const DescriptorRecord& r = records[i];
    const std::size_t at = 4 + i * kDescriptorBytes;
    // The size flag is set only with a declared size, so a reader can tell an unknown size from a
    // file of zero bytes.
    PutU32(&block, at, kFdAttributes | (r.size ? kFdFileSize : 0));
    PutU32(&block, at + 36, r.folder ? kFileAttributeDirectory : kFileAttributeNormal);
    if (r.size) {
      // The high half comes first: 5 GiB is stored as 1 and then 0x40000000.
      PutU32(&block, at + 64, static_cast<std::uint32_t>(*r.size >> 32));
      PutU32(&block, at + 68, static_cast<std::uint32_t>(*r.size));
    }
    std::u16string name = r.name;
    if (r.unterminated_name) {
      // 260 units fill bytes 72 to 591 of the record, its very end, so no NUL is left.
      name.assign(kNameUnits, u'a');
    } else if (name.size() >= kNameUnits) {
      // Keeping 259 units leaves the last one at the zero the block was filled with, which
      // terminates the name.
      name.resize(kNameUnits - 1);
    }
    for (std::size_t k = 0; k < name.size(); ++k) {
      block[at + 72 + 2 * k] = static_cast<std::uint8_t>(name[k]);
      block[at + 72 + 2 * k + 1] = static_cast<std::uint8_t>(name[k] >> 8);
    }
  }
  return block;
}

std::vector<FormatOffer> VirtualFileOffers(std::vector<std::uint8_t> descriptor,
                                           const std::vector<std::string>& paths,
                                           Offer::Medium medium) {
  std::vector<FormatOffer> offers;
  offers.push_back({0, "FileGroupDescriptorW", -1, BlockOffer(std::move(descriptor))});
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The position in `paths` becomes the index asked for, so `paths` must be in the order of the
    // descriptor's records. A storage offer gets no path and stays empty.
    Offer content;
    content.medium = medium;
    // Served from the file when asked for: a block from a mapping of it, a
    // stream spliced from it, never read into memory.
    if (medium != Offer::Medium::kStorage) content.content_path = paths[i];
    offers.push_back({0, "FileContents", static_cast<std::int32_t>(i), std::move(content)});
  }
  return offers;
}

// The three forms differ in unit size and ending. An ASCII URL of 8 characters makes 18 bytes
// wide, 11 in the list (CR, LF and NUL added) and 9 narrow. The URL's bytes are neither checked
// nor escaped.
std::vector<FormatOffer> UrlOffers(const std::string& url, bool narrow_too) {
  std::vector<std::uint8_t> wide;
  for (char16_t c : platform::FromUtf8(url)) AppendUnit(&wide, c);
  AppendUnit(&wide, u'\0');
  std::vector<std::uint8_t> list(url.begin(), url.end());
  for (char c : {'\r', '\n', '\0'}) list.push_back(static_cast<std::uint8_t>(c));
  std::vector<FormatOffer> offers;
  offers.push_back({0, "UniformResourceLocatorW", -1, BlockOffer(std::move(wide))});
  offers.push_back({0, "text/uri-list", -1, BlockOffer(std::move(list))});
  if (narrow_too) {
    std::vector<std::uint8_t> narrow(url.begin(), url.end());
    narrow.push_back(0);
    offers.push_back({0, "UniformResourceLocator", -1, BlockOffer(std::move(narrow))});
  }
  return offers;
}

FormatOffer PictureOffer(PictureFormat format, std::vector<std::uint8_t> bytes) {
  switch (format) {
    case PictureFormat::kPng:
      return {0, "PNG", -1, BlockOffer(std::move(bytes))};
    case PictureFormat::kDib:
      return {dataobject::kCfDib, "", -1, BlockOffer(PackedDibFromFile(bytes))};
    case PictureFormat::kDibV5:
      // Leaves the switch so that the return below it covers this case and every path ends in a
      // return.
      break;
  }
  return {dataobject::kCfDibV5, "", -1, BlockOffer(PackedDibFromFile(bytes))};
}

std::vector<std::uint8_t> PackedDibFromFile(const std::vector<std::uint8_t>& bytes) {
  // The minimum of 54 bytes leaves at least 40 after the file header is cut off, which covers
  // every header field PackedBitsOffset reads. Anything shorter or without "BM" is returned
  // unchanged.
  if (bytes.size() < kBmpFileHeaderBytes + 40 || bytes[0] != 'B' || bytes[1] != 'M') return bytes;
  std::vector<std::uint8_t> dib(bytes.begin() + kBmpFileHeaderBytes, bytes.end());
  // Example with a 40-byte header and 8 bits: `packed` is 1064, so the bits are expected at file
  // offset 1078. If the file says 1100, bytes 1064 to 1085 of the DIB, 22 in all, are erased. An
  // offset at or before the expected place, or past the end of the file, removes nothing.
  const std::uint64_t file_offset = U32(bytes, 10);
  const std::uint64_t packed = PackedBitsOffset(dib);
  // Bits that the file keeps further on (a gap after the table) move up.
  if (file_offset > kBmpFileHeaderBytes + packed && file_offset <= bytes.size()) {
    dib.erase(dib.begin() + static_cast<std::ptrdiff_t>(packed),
              dib.begin() + static_cast<std::ptrdiff_t>(file_offset - kBmpFileHeaderBytes));
  }
  return dib;
}

bool HasPngSignature(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The length is tested first because std::equal would otherwise read past the end of a short
  // vector.
  return bytes.size() >= sizeof kSignature &&
         std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin());
}

}  // namespace velmora::host
