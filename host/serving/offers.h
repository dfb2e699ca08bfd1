// What a host offers for the things people drop, in the formats and byte
// layouts velmora-transfer reads: a file list (CF_HDROP), virtual files (a
// file-group descriptor and one content per index), a link (the URL
// formats), a picture (PNG data or a packed DIB).
//
// Pure functions that build blocks and offers; nothing here touches a
// socket or a file. A host collects FormatOffers and hands them to a
// DropServer before its Start (OfferAll). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/serving/drop_server.h"

namespace velmora::host {

// One offer of a drop, for a standard format number or a registered name
// (UTF-8), for one index or (-1) every index.
struct FormatOffer {
  std::uint16_t standard = 0;
  std::string name;  // empty for a standard format
  std::int32_t index = -1;
  Offer offer;
};

// Makes every offer on `server` (before its Start).
void OfferAll(std::vector<FormatOffer> offers, DropServer* server);

// An offer of `bytes` as a global-memory block.
Offer BlockOffer(std::vector<std::uint8_t> bytes);

// The CF_HDROP block (a wide DROPFILES) listing `paths` (UTF-8) in order.
std::vector<std::uint8_t> DropFilesBlock(const std::vector<std::string>& paths);

// One record of a file-group descriptor. `size` empty: no size declared.
// The last two bend the record as a faulty source would.
struct DescriptorRecord {
  std::u16string name;  // cut to 259 units
  std::optional<std::uint64_t> size;
  bool folder = false;
  bool unterminated_name = false;  // 260 units and no NUL
};

// The FILEGROUPDESCRIPTORW block of `records`; `count` (when given) is
// written as the item count instead of the number of records.
std::vector<std::uint8_t> FileGroupDescriptorBlock(const std::vector<DescriptorRecord>& records,
                                                   std::optional<std::uint32_t> count = {});

// The offers of virtual files: the descriptor, then one "FileContents" offer
// per index, each served from the file at `paths[i]` (never read whole) as
// a stream, a block or (kStorage) a storage the helper cannot read.
std::vector<FormatOffer> VirtualFileOffers(std::vector<std::uint8_t> descriptor,
                                           const std::vector<std::string>& paths,
                                           Offer::Medium medium);

// A link as "UniformResourceLocatorW" and "text/uri-list", and with
// `narrow_too` also as the narrow "UniformResourceLocator" (as a browser
// offers the page a virtual file came from).
std::vector<FormatOffer> UrlOffers(const std::string& url, bool narrow_too);

enum class PictureFormat { kPng, kDib, kDibV5 };

// The picture in `bytes` as "PNG" data, or as CF_DIB / CF_DIBV5 (the DIB part
// of a .bmp file, or raw packed DIB bytes as they are).
FormatOffer PictureOffer(PictureFormat format, std::vector<std::uint8_t> bytes);

// The DIB part of a BMP file (its file header removed and the bits moved up
// behind the colour table); other bytes are taken as a packed DIB already.
std::vector<std::uint8_t> PackedDibFromFile(const std::vector<std::uint8_t>& bytes);

// Whether `bytes` start with the PNG signature.
bool HasPngSignature(const std::vector<std::uint8_t>& bytes);

}  // namespace velmora::host
