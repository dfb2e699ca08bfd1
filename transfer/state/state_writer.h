// The batch state: the one owner of everything the host can learn about a
// running transfer (batch status, error and timestamps, and the ordered list
// of items), and the writer of the state file the host polls.
//
// The state file is rewritten whole: UTF-16LE with a byte-order mark, CR LF
// lines, a [Batch] section and one [Item:NNN] section per item, every key
// always present in a fixed order. The text goes to StatePath + ".writing",
// which is renamed over the state file, so a reader never sees half a file.
// Failures of the state file are never reported: the transfer carries on
// and the next write tries again.
//
// When it is written: a batch status change is written and flushed (the file
// and its folder fsynced) before SetBatchStatus returns, so the host sees it
// in order with the ready marker and the source's EndOperation. Item changes
// (added items, state changes, progress) are coalesced: they reach the file
// together with every other change of a short window: 125 ms, longer when the
// last write cost more than a fifth of that or wrote more than 512 KiB (125 ms
// for each). Rewriting a file that grows with the item count on every change
// would make a large drop cost the square of its size. An item may therefore
// skip a transient state in the file, never its last one: a pending change is
// written when its window ends, with the next batch status, or at the latest
// when the StateWriter is destroyed. Each item's text is rendered once per
// change, not once per write. Only batch status writes and the last write
// of the destructor are flushed; item writes are renamed into place without
// one, since on ext4 a flush commits the data of the file under copy along
// with it.
//
// Threading: one non-recursive mutex guards the state and is held while
// `edit` runs; file writes are serialised by a second one and done outside
// the first, so an adapter is not held up by the disk. The StateWriter made
// with the system clock owns a thread that writes pending changes when their
// window ends; one made with a test's tick source writes them only at the
// next write, Flush or destruction. It is owned by the batch run and keeps a
// reference to the Request, which must outlive it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
  // The millisecond tick that spaces item writes; unsigned 32-bit so that
  // its wrap does no harm. Tests pass a fake one.
  using TickSource = std::function<std::uint32_t()>;
  // The shortest window of coalesced item changes.
  static constexpr std::uint32_t kThrottleMs = 125;
  // The window is at least this many times the cost of the last write, and
  // 125 ms for every this many bytes the last write wrote.
  static constexpr std::uint32_t kWriteCostFactor = 4;
  static constexpr std::size_t kBytesPerWindow = 512 * 1024;

  // Writes nothing yet. The default tick source is platform::TickCount, and
  // then pending item changes are written by a thread of the writer's own
  // when their window ends.
  explicit StateWriter(const Request& request);
  StateWriter(const Request& request, TickSource ticks);
  // Writes what is still pending, so the last state of a run is on disk.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Replaces the batch status and error (an empty error clears it). Stamps
  // Started on the first status other than "Queued"; a terminal status
  // (re)stamps Finished. The file, with every pending item change, is
  // written and flushed before this returns.
  void SetBatchStatus(std::u16string_view status, std::u16string_view error);

  // Copies `item` in, stamping Created when empty and Started (= Created)
  // when empty and the status is not "Queued"; returns the new item's index.
  // Items are never removed, so the index stays valid. The item reaches the
  // file with the writes of its window.
  std::size_t AddItem(const ItemState& item);

  // Runs `edit` on the stored item at `index`, then stamps Started when empty
  // and the status is not "Queued", and Finished once, the first time the
  // status is terminal. An index out of range changes and writes nothing.
  // `force` marks a change of state rather than progress; both are coalesced
  // the same way. `edit` runs with the mutex held and must not call back into
  // this StateWriter.
  void UpdateItem(std::size_t index, const std::function<void(ItemState&)>& edit, bool force);

  // Writes pending changes now, if there are any.
  void Flush();

  // Copies, taken under the mutex.
  std::u16string BatchStatus() const;
  std::u16string BatchError() const;
  std::u16string BatchStarted() const;
  std::u16string BatchFinished() const;
  std::size_t ItemCount() const;
  ItemState Item(std::size_t index) const;  // a default item when out of range

 private:
  // One write's content: the batch section, then every item's section as it
  // was last rendered. The sections are shared with the writer, never
  // copied, so a write of a file of 100,000 items holds no second copy of
  // it; a section rendered again meanwhile is a new buffer.
  // An item's section as rendered: WTF-8 (UTF-8 that also spells lone
  // surrogates), half the size of the UTF-16LE it is written as.
  struct Section {
    std::string wtf8;
    std::size_t file_bytes = 0;  // its UTF-16LE size in the file
  };
  struct Snapshot {
    std::string head;  // byte-order mark and [Batch]
    std::vector<std::shared_ptr<const Section>> sections;
    std::size_t size = 0;  // of the whole file
  };

  StateWriter(const Request& request, TickSource ticks, bool background);

  // REQUIRES: mutex_ held. Marks item `index` as changed and, when its
  // window has passed, writes (without a thread of our own) or wakes the
  // thread that writes.
  void ItemChanged(std::size_t index, std::unique_lock<std::mutex>& lock);
  // REQUIRES: mutex_ held.
  bool WindowPassed() const;
  Snapshot RenderBytes();  // REQUIRES: mutex_ held; renders changed items
  // Renders under mutex_ and writes the file outside it; `lock` is released
  // while the file is written and held again on return. With `flush` the
  // file and its folder are fsynced.
  void WriteStateFile(std::unique_lock<std::mutex>& lock, bool flush);
  void WriteFile(const Snapshot& bytes, bool flush) const;
  void WriteWhenDue();  // the body of writer_thread_

  const Request& request_;
  const TickSource ticks_;
  mutable std::mutex mutex_;
  std::mutex write_mutex_;  // taken before mutex_, never while holding it
  std::condition_variable changed_;
  std::u16string status_;
  std::u16string error_;
  std::u16string started_;
  std::u16string finished_;
  // A deque: a drop of many items never holds the list twice while it grows.
  // A finished item's fields are let go once its section is rendered, and
  // read back from the section when it is asked for or changed again.
  std::deque<std::unique_ptr<ItemState>> items_;
  // Each item's rendered section, and whether it changed since it was
  // rendered.
  std::vector<std::shared_ptr<const Section>> item_bytes_;
  std::vector<std::size_t> changed_items_;
  std::vector<bool> item_changed_;
  bool pending_ = false;
  bool stopping_ = false;
  std::uint32_t last_write_tick_ = 0;
  std::uint32_t window_ms_ = kThrottleMs;
  std::thread writer_thread_;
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
