// The batch state: the one owner of everything the host can learn about a
// running transfer (batch status, error and timestamps, and the ordered list
// of items), and the writer of the state file the host polls.
//
// Every change rewrites the whole state file: UTF-16LE with a byte-order
// mark, CR LF lines, a [Batch] section and one [Item:NNN] section per item,
// every key always present in a fixed order. The text goes to StatePath +
// ".writing", is fsynced, and is renamed over the state file, so a reader
// never sees half a file. Unforced writes (progress) reach the disk at most
// once per 125 ms; forced writes always do. Failures of the state file are
// never reported: the transfer carries on and the next write tries again.
//
// Threading: one non-recursive mutex guards the state and is held for the
// whole of every operation, including the edit callback and the file write.
// The StateWriter is owned by the batch run and lives for the whole run; it
// keeps a reference to the Request, which must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/request.h"

namespace velmora::transfer {

// Status words shared by the batch and its items.
inline constexpr std::u16string_view kStatusPreparing = u"Preparing";
inline constexpr std::u16string_view kStatusQueued = u"Queued";
inline constexpr std::u16string_view kStatusConnecting = u"Connecting";
inline constexpr std::u16string_view kStatusReceiving = u"Receiving";
inline constexpr std::u16string_view kStatusFinalizing = u"Finalizing";
inline constexpr std::u16string_view kStatusCompleted = u"Completed";
inline constexpr std::u16string_view kStatusNeedsAttention = u"NeedsAttention";
inline constexpr std::u16string_view kStatusFailed = u"Failed";
inline constexpr std::u16string_view kStatusCancelled = u"Cancelled";

// "Completed", "NeedsAttention", "Failed" or "Cancelled".
bool IsTerminalStatus(std::u16string_view status);

// One file or download an adapter attempts. The field names are the
// state-file keys.
struct ItemState {
  std::u16string Id;  // from NewItemId, set before AddItem
  std::u16string Name;
  std::u16string Source;
  std::u16string Status = std::u16string(kStatusPreparing);
  std::u16string Error;
  std::u16string ErrorCode;
  std::u16string FinalPath;
  std::u16string Created;
  std::u16string Started;
  std::u16string Finished;
  std::uint64_t Done = 0;
  std::int64_t Total = -1;  // -1: unknown
  std::uint64_t Speed = 0;
  bool Retryable = false;
  bool Resumable = false;  // reserved; always written as 0 by this system
};

class StateWriter {
 public:
  // The millisecond tick that throttles unforced writes; unsigned 32-bit so
  // that its wrap does no harm. Tests pass a fake one.
  using TickSource = std::function<std::uint32_t()>;
  static constexpr std::uint32_t kThrottleMs = 125;

  // Writes nothing yet. The default tick source is platform::TickCount.
  explicit StateWriter(const Request& request);
  StateWriter(const Request& request, TickSource ticks);
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Replaces the batch status and error (an empty error clears it). Stamps
  // Started on the first status other than "Queued"; a terminal status
  // (re)stamps Finished. Writes with force.
  void SetBatchStatus(std::u16string_view status, std::u16string_view error);

  // Copies `item` in, stamping Created when empty and Started (= Created)
  // when empty and the status is not "Queued"; writes with force; returns the
  // new item's index. Items are never removed, so the index stays valid.
  std::size_t AddItem(const ItemState& item);

  // Runs `edit` on the stored item at `index`, then stamps Started when empty
  // and the status is not "Queued", and Finished once, the first time the
  // status is terminal; writes with `force`. An index out of range changes
  // and writes nothing. `edit` runs with the mutex held and must not call
  // back into this StateWriter.
  void UpdateItem(std::size_t index, const std::function<void(ItemState&)>& edit, bool force);

  // Copies, taken under the mutex.
  std::u16string BatchStatus() const;
  std::u16string BatchError() const;
  std::u16string BatchStarted() const;
  std::u16string BatchFinished() const;
  std::size_t ItemCount() const;
  ItemState Item(std::size_t index) const;  // a default item when out of range

  // The stored items without locking: only for the batch run's own thread
  // while no other operation can run (after the adapter has returned).
  const std::vector<ItemState>& ItemsUnlocked() const { return items_; }

 private:
  // REQUIRES: mutex_ held.
  void WriteStateFile(bool force);
  std::u16string RenderText() const;

  const Request& request_;
  const TickSource ticks_;
  mutable std::mutex mutex_;
  std::u16string status_;
  std::u16string error_;
  std::u16string started_;
  std::u16string finished_;
  std::vector<ItemState> items_;
  std::uint32_t last_write_tick_ = 0;
};

// Whether the cancel file at request.CancelPath cancels the batch or, when
// `item_id` is not empty, the item of that id. Only the first 255 bytes are
// read; a UTF-8 byte-order mark is skipped; the first line (up to CR or LF)
// is taken byte by byte as one character each, trimmed, and compared
// exactly: "BATCH" cancels everything, otherwise the text must equal the id.
// A missing or unreadable cancel file, or an empty CancelPath, cancels nothing.
bool IsCancelled(const Request& request, std::u16string_view item_id);

// "item-" + a new random GUID in upper-case 8-4-4-4-12 form: 41 characters.
std::u16string NewItemId();

}  // namespace velmora::transfer
