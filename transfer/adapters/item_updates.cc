#include "transfer/adapters/item_updates.h"

#include <string>

namespace velmora::transfer {
namespace {

constexpr std::u16string_view kUserCancelled = u"用户取消。";

}  // namespace

void FailItem(StateWriter& writer, std::size_t index, const Outcome& outcome,
              std::u16string_view detail, std::int32_t& failed) {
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
        item.ErrorCode = u"Cancelled";
        item.Error = kUserCancelled;
      },
      true);
}

}  // namespace velmora::transfer
