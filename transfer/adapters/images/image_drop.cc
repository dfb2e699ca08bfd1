/*
 * Turns the in-memory block of one drop into one picture file, from fetching the data to the
 * item's last state. ExtractImage drives it: it takes the block from the data object, adds the
 * item, opens a part file, fills it along the PNG or the bitmap path and finalises it. The helpers
 * on both paths report through an HRESULT, and a failed step makes the later ones be skipped.
 * Failures before the file has landed end in Fail; one after landing still counts as a save.
 */
#include "transfer/adapters/images/image_drop.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "imaging/image_codec.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "transfer/adapters/item_updates.h"
#include "transfer/landing/part_file.h"
#include "transfer/state/progress.h"

namespace velmora::transfer {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kMinDibHeader = 40;
// Not interchangeable with kMinDibHeader: that one is the fewest bytes a block must have before
// its fields are read, this one the exact header size whose bitfield masks follow the header.
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint64_t kBitfieldMaskBytes = 12;

// Reads little-endian without a bounds check, so the caller must have checked that at + 3 lies
// inside the block. Each byte is widened before its shift because a top byte of 0x80 or more would
// not fit a signed int after << 24.
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

void Fail(StateWriter& writer, std::size_t index, const Outcome& outcome, HRESULT hr,
          std::int32_t& failed) {
  FailItem(writer, index, outcome, HResultText(hr), failed);
}

// Checks the eight signature bytes only; the rest of the block is not parsed. `*speed` is left
// untouched when the signature is refused, so the caller sets it beforehand.
HRESULT WritePng(const Request& request, StateWriter& writer, std::size_t index,
                 const std::u16string& item_id, std::span<const std::uint8_t> block, PartFile& part,
                 std::uint64_t* speed) {
  if (block.size() < sizeof kPngSignature ||
      std::memcmp(block.data(), kPngSignature, sizeof kPngSignature) != 0) {
    return kHrInvalidData;
  }
  Progress progress(request, writer, index, item_id);
  const HRESULT hr = WriteWithProgress(part.Handle, block.data(), block.size(), progress);
  const std::uint64_t written = progress.Done();
  // Elapsed time is raised to at least 1 ms so that a very quick write cannot divide by zero:
  // 500,000 bytes in 250 ms give 2,000,000 bytes per second.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - progress.Start())
                           .count();
  *speed = written == 0
               ? 0
               : written * 1000 / static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 1));
  return hr;
}

}  // namespace

// The timestamp needs at least 8 characters, since substr(8, 6) throws std::out_of_range on a
// shorter one.
std::u16string DroppedPictureName(std::u16string_view timestamp) {
  std::u16string name(kPictureNamePrefix);
  name += timestamp.substr(0, 8);
  name += u"_";
  name += timestamp.substr(8, 6);
  name += u".png";
  return name;
}

HRESULT DecodeDroppedDib(std::span<const std::uint8_t> block, imaging::DibImage* image) {
  *image = imaging::DibImage{};
  // Guards the fixed-offset reads below, the last of which ends at byte 36.
  if (block.size() < kMinDibHeader) return kHrInvalidData;
  const std::uint32_t header_size = U32(block, 0);
  const std::uint16_t bit_count = U16(block, 14);
  const std::uint32_t compression = U32(block, 16);
  std::uint64_t colours = U32(block, 32);
  // A zero colour count means a full palette at 8 bits or fewer: 8-bit pixels give 256 entries, so
  // with a 40-byte header the pixels start at 40 + 4 * 256 = 1064 and the block needs at least
  // 1065 bytes.
  if (colours == 0 && bit_count <= 8) colours = std::uint64_t{1} << bit_count;
  // Computed in 64 bits, so a huge colour count from the block cannot wrap round to a small offset
  // that passes the check.
  std::uint64_t offset = std::uint64_t{header_size} + 4 * colours;
  if (compression == imaging::kBiBitfields && header_size == kInfoHeaderSize) {
    offset += kBitfieldMaskBytes;
  }
  if (offset >= block.size()) return kHrInvalidData;
  switch (imaging::DecodePackedDib(block, imaging::DibLimits{}, *image)) {
    case imaging::DibError::None:
      return S_OK;
    case imaging::DibError::TooLarge:
      return kHrNotEnoughMemory;
    default:
      return kHrInvalidData;
  }
}

HRESULT EncodeBitmapToPng(const imaging::DibImage& image, platform::File& file) {
  std::vector<std::uint8_t> png;
  // Straight alpha in, straight alpha out: the decoder has already made a
  // bitmap whose alpha bytes were all left at zero opaque.
  if (!imaging::EncodePngMemory(image.pixels.data(), image.width, image.height,
                                /*premultiplied=*/false, png)) {
    return E_FAIL;
  }
  return platform::WriteWhole(file.Descriptor(), png.data(), png.size());
}

HRESULT ExtractImage(const Request& request, dataobject::DataObject& data, StateWriter& writer,
                     std::int32_t& saved, std::int32_t& failed) {
  // The name carries the time the adapter started.
  const std::u16string name = DroppedPictureName(platform::LocalTimestamp());
  // Any adapter name other than "Png" and "DibV5" is fetched as a plain DIB.
  const bool png_mode = request.Adapter == u"Png";
  dataobject::FormatRequest format =
      png_mode ? dataobject::FormatRequest::Registered(u"PNG")
               : dataobject::FormatRequest::Standard(
                     request.Adapter == u"DibV5" ? dataobject::kCfDibV5 : dataobject::kCfDib);
  dataobject::Medium medium;
  HRESULT hr = data.GetData(format, &medium);

  ItemState item;
  item.Id = NewItemId();
  item.Name = name;
  item.Source = png_mode ? kSourcePngData : kSourceBitmapData;
  // Added only after GetData has returned but before its result is looked at, so a failed fetch
  // also has an item to carry the error.
  const std::size_t index = writer.AddItem(item);

  if (Failed(hr) || medium.tymed != dataobject::kTymedHGlobal) {
    // A successful GetData with another medium must become a failure here, or the caller would get
    // a success code with nothing saved.
    if (Succeeded(hr)) hr = DV_E_TYMED;
    Fail(writer, index, kImageGetData, hr, failed);
    return hr;
  }
  // Only a view into `medium`, which must outlive the writing below.
  const std::span<const std::uint8_t> block(medium.hglobal);

  // The part file deletes itself on every path that does not finalise it.
  PartFile part;
  std::uint64_t speed = 0;
  hr = CreatePartFile(request, item.Name, &part);
  if (Succeeded(hr)) {
    if (png_mode) {
      hr = WritePng(request, writer, index, item.Id, block, part, &speed);
    } else {
      imaging::DibImage image;
      hr = DecodeDroppedDib(block, &image);
      if (Succeeded(hr)) hr = EncodeBitmapToPng(image, part.Handle);
    }
  }
  if (Succeeded(hr)) hr = FinalizePartFile(&part);
  // `Landed` separates the two failures: without it no file stands under the final name and the
  // item fails; with it the code goes on and records a save.
  if (Failed(hr) && !part.Landed) {
    Fail(writer, index, kImageEncodeFailed, hr, failed);
    return hr;
  }

  // Saved; when the folder's flush after the rename failed, the picture
  // stands whole under its name but needs attention.
  ++saved;
  // A landed picture with a failed finalise counts in both `saved` and `failed`, and the function
  // still returns S_OK.
  if (Failed(hr)) ++failed;
  platform::FileAttributes attributes;
  // Read back from the landed file because the encoded PNG's size is not passed out of
  // EncodeBitmapToPng; it is 0 when the attributes cannot be read.
  const std::uint64_t size =
      Succeeded(platform::ReadAttributes(part.FinalPath, &attributes)) ? attributes.size : 0;
  writer.UpdateItem(
      index,
      [&](ItemState& s) {
        s.Status = Failed(hr) ? kStatusNeedsAttention : kStatusCompleted;
        s.Done = size;
        s.Total = static_cast<std::int64_t>(size);
        // Stays 0 for bitmaps, as only WritePng measures a speed.
        s.Speed = speed;
        s.FinalPath = part.FinalPath;
        if (Failed(hr)) {
          s.ErrorCode = kImageEncodeFailed.code;
          s.Error = std::u16string(kImageEncodeFailed.message) + HResultText(hr);
        }
      },
      true);
  return S_OK;
}

}  // namespace velmora::transfer
