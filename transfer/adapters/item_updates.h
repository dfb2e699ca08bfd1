// The endings the adapters write into an item's state the same way: a
// failure with its code and message, a cancellation by the user, a saved
// file whose zone mark may have failed, and a saved file whose folder could
// not be flushed after its rename. All are forced writes, so
// the host sees the ending at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hresult.h"
#include "transfer/messages.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {

// The items that the callbacks of a GroupedFinalizer saved and failed. They
// run on the finalizer's thread, so they count here, apart from the batch's
// counters, which take these once the finalizer has drained.
struct LandingCounts {
  std::int32_t saved = 0;
  std::int32_t failed = 0;
};

// Marks item `index` failed with `outcome`'s code and message + `detail`,
// and counts it in `failed`.
void FailItem(StateWriter& writer, std::size_t index, const Outcome& outcome,
              std::u16string_view detail, std::int32_t& failed);

// Marks item `index` cancelled by the user.
void CancelItem(StateWriter& writer, std::size_t index);

// Marks item `index` saved at `final_path` after `written` bytes: completed,
// or needing attention with the zone mark's failure when `mark` failed
// (the file stays saved either way).
void CompleteItem(StateWriter& writer, std::size_t index, const std::u16string& final_path,
                  std::uint64_t written, std::uint64_t speed, HRESULT mark);

// Marks item `index` saved at `final_path` after `written` bytes, needing
// attention: its finalisation failed with `flush` after the file took its
// final name (the folder's flush), so the name may not survive a power
// cut. The code and message are `outcome`'s, followed by `flush`'s text,
// as a failure of the adapter's landing reads.
void CompleteUnflushedItem(StateWriter& writer, std::size_t index, const Outcome& outcome,
                           HRESULT flush, const std::u16string& final_path, std::uint64_t written,
                           std::uint64_t speed);

}  // namespace velmora::transfer
