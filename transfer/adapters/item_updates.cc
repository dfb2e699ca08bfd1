/*
 * Each function turns one ending into a single edit that StateWriter::UpdateItem applies to the
 * item, so status, texts and sizes change together. Only FailItem touches a counter; callers of
 * the two saving functions count saved and failed themselves. A file saved with trouble keeps its
 * path, size and speed beside the error.
 */
#include "transfer/adapters/item_updates.h"

#include <string>

#include "transfer/state/progress.h"

namespace velmora::transfer {
void FailItem(StateWriter& writer, std::size_t index, const Outcome& outcome,
              std::u16string_view detail, std::int32_t& failed) {
  // A plain increment, so callers on different threads must pass different counters.
  ++failed;
  writer.UpdateItem(
      index,
      [&](ItemState& item) {
        item.Status = kStatusFailed;
        item.ErrorCode = outcome.code;
        item.Error = std::u16string(outcome.message) + std::u16string(detail);
      },
      true);
}

void CancelItem(StateWriter& writer, std::size_t index) {
  writer.UpdateItem(
      index,
      [](ItemState& item) {
        item.Status = kStatusCancelled;
        item.ErrorCode = kCancelledCode;
        item.Error = kUserCancelled;
      },
      true);
}

void CompleteItem(StateWriter& writer, std::size_t index, const std::u16string& final_path,
                  std::uint64_t written, std::uint64_t speed, HRESULT mark) {
  writer.UpdateItem(
      index,
      [&](ItemState& s) {
        s.Status = Failed(mark) ? kStatusNeedsAttention : kStatusCompleted;
        s.Done = written;
        // A negative total means the size was unknown; with Total -1 and 5000 bytes written it
        // becomes 5000, so done and total agree.
        if (s.Total < 0) s.Total = static_cast<std::int64_t>(written);
        s.Speed = speed;
        s.FinalPath = final_path;
        if (Failed(mark)) s.Error = std::u16string(kZoneMarkFailed) + HResultText(mark);
      },
      true);
}

void CompleteUnflushedItem(StateWriter& writer, std::size_t index, const Outcome& outcome,
                           HRESULT flush, const std::u16string& final_path, std::uint64_t written,
                           std::uint64_t speed) {
  writer.UpdateItem(
      index,
      [&](ItemState& s) {
        s.Status = kStatusNeedsAttention;
        s.Done = written;
        if (s.Total < 0) s.Total = static_cast<std::int64_t>(written);
        s.Speed = speed;
        s.FinalPath = final_path;
        // A code is set here, while a failed zone mark in CompleteItem adds only text.
        s.ErrorCode = outcome.code;
        s.Error = std::u16string(outcome.message) + HResultText(flush);
      },
      true);
}

}  // namespace velmora::transfer
