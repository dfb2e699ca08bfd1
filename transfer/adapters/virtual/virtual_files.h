// The virtual-file adapter: lands the files of a drop that offers a
// file-group descriptor ("FileGroupDescriptorW") and one "FileContents"
// medium per descriptor, as a mail client or an archive does. Nothing of
// such a file exists on disk until it is written here, through a part file,
// and marked with the drop's source address when it has one.
//
// Runs on the batch thread; the batch run owns every argument. One item per
// descriptor that survives the duplicate-name rule; a failing item never
// stops the others.
#pragma once

#include <cstdint>
#include <string>

#include "dataobject/data_object.h"
#include "platform/hresult.h"
#include "transfer/landing/part_file.h"
#include "transfer/request.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {

inline constexpr char16_t kFileGroupDescriptorFormat[] = u"FileGroupDescriptorW";
inline constexpr char16_t kFileContentsFormat[] = u"FileContents";

// S_OK when something was saved, E_FAIL when nothing was and something
// failed, S_FALSE when nothing was attempted to the end (all cancelled); the
// failure of the descriptor itself (GetData's, DV_E_TYMED, 0x8007000D) with
// no item created.
HRESULT ExtractVirtual(const Request& request, dataobject::DataObject& data, StateWriter& writer,
                       std::int32_t& saved, std::int32_t& failed);

// Writes one content medium into the open part file: a stream from its
// current position, or a global-memory block whole. A storage gives
// 0x80070032, anything else (or a stream medium without a stream) DV_E_TYMED.
// `written` and `speed` (bytes per second since the call began) are set on
// every path.
HRESULT WriteMedium(const Request& request, StateWriter& writer, std::size_t index,
                    const std::u16string& item_id, dataobject::Medium& medium, PartFile& part,
                    std::uint64_t* written, std::uint64_t* speed);

}  // namespace velmora::transfer
