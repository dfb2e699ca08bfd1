// The image adapter: lands the one in-memory picture of a "Png", "DibV5" or
// "Dib" drop as a PNG file. It always adds exactly one item and leaves at
// most one file: PNG data is written unchanged once its signature checks
// out; a packed DIB is decoded by the project's own decoder and encoded as
// PNG. Runs on the batch thread; the batch run owns every argument.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "dataobject/data_object.h"
#include "imaging/dib_codec.h"
#include "platform/files.h"
#include "platform/hresult.h"
#include "transfer/messages.h"
#include "transfer/request.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {

// Returns S_OK after a save, else the failing HRESULT (also when the item
// records it).
HRESULT ExtractImage(const Request& request, dataobject::DataObject& data, StateWriter& writer,
                     std::int32_t& saved, std::int32_t& failed);

// "拖入图片_YYYYMMDD_hhmmss.png" for a local timestamp "YYYYMMDDhhmmss".
std::u16string DroppedPictureName(std::u16string_view timestamp);

// Checks the header arithmetic of a packed DIB (colour count, the three
// masks behind a 40-byte BI_BITFIELDS header, bits inside the block) and
// decodes it. 0x8007000D for a short or inconsistent block or pixels the
// decoder refuses; 0x80070008 for a picture beyond the decoder's limits.
HRESULT DecodeDroppedDib(std::span<const std::uint8_t> block, imaging::DibImage* image);

// Encodes the picture as PNG and writes it through `file` (a part file's
// own descriptor, so nothing can be swapped in at its name meanwhile).
HRESULT EncodeBitmapToPng(const imaging::DibImage& image, platform::File& file);

}  // namespace velmora::transfer
