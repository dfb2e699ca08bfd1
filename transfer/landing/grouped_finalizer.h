// Finalising a run of part files the way a database commits a group. An
// adapter hands each written part file over and goes on receiving the next
// item's bytes; meanwhile flusher threads fsync the part files handed over
// earlier (several at once, so that the file system can commit their
// journal entries together), and one committing thread renames the files
// flushed so far, in the order they were handed over, and then flushes
// their folder once for all of them. Only after that flush is an item told
// how it ended, so a "Completed" never reaches the state file before the
// item's content and its folder entry are durable.
//
// Each file is finalised exactly as FinalizePartFile or
// FinalizeReplacingPartFile would: fsynced first, renamed without replacing
// (a name taken meanwhile gives "name (2)" and so on) or over the one file
// it was made for, its folder flushed after the rename. A failed fsync or
// rename fails the file and deletes its part file; a failed folder flush
// leaves the renamed files whole under their names, with `landed` set.
//
// Threading: Submit, IsReserved and Drain are called by the adapter's thread
// (IsReserved is safe from any thread). Each `done` runs on the committing
// thread, one at a time, in the order the files were submitted; it may use
// the StateWriter (which locks itself) and whatever else the adapter leaves
// alone until Drain returns, which makes everything the callbacks did
// visible to the adapter's thread. The destructor drains.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/hresult.h"
#include "transfer/landing/part_file.h"

namespace velmora::transfer {

// How a handed-over part file ended.
struct FinalizeOutcome {
  HRESULT hr = S_OK;    // S_OK, or the first failure (fsync, rename, folder flush)
  bool landed = false;  // the content stands whole under final_path
  std::u16string final_path;
};

class GroupedFinalizer {
 public:
  using Done = std::function<void(const FinalizeOutcome&)>;

  // At most this many part files wait at once (each holds a descriptor
  // until it is flushed); Submit waits for room beyond that.
  static constexpr std::size_t kMaxWaiting = 64;
  // Part files flushed at the same time, each by a thread of its own,
  // started only as files wait for one.
  static constexpr std::size_t kMaxFlushers = 8;

  GroupedFinalizer() = default;
  ~GroupedFinalizer();
  GroupedFinalizer(const GroupedFinalizer&) = delete;
  GroupedFinalizer& operator=(const GroupedFinalizer&) = delete;

  // Takes `part`, written and still open, to be finalised: renamed without
  // replacing, or over its FinalPath when `replace` is true. `done` is told
  // the outcome. Its FinalPath stays reserved (IsReserved) until the rename.
  void Submit(std::unique_ptr<PartFile> part, bool replace, Done done);

  // Whether `path` is the final name of a submitted file not yet renamed:
  // a name the next part file must not choose.
  bool IsReserved(const std::u16string& path) const;

  // Returns once every submitted file has been finalised and its `done`
  // has returned.
  void Drain();

 private:
  struct Entry {
    std::unique_ptr<PartFile> part;
    bool replace = false;
    Done done;
    std::u16string reserved;  // the FinalPath chosen when it was created
    bool flushed = false;     // the flusher is done with it, `hr` says how
    HRESULT hr = S_OK;
  };

  void Flush();   // the body of each flusher thread
  void Commit();  // the body of the committing thread
  // Renames `group` (all flushed), flushes their folders once each and
  // tells each entry's `done`, in order.
  void Finish(std::vector<std::unique_ptr<Entry>>& group);

  mutable std::mutex mutex_;
  std::condition_variable flush_wanted_;  // a file waits for a flusher, or stopping
  std::condition_variable flushed_;       // the oldest file may be ready, or stopping
  std::condition_variable room_;          // fewer files wait, or all are done
  // Submitted and not yet finished, oldest first.
  std::deque<std::unique_ptr<Entry>> entries_;
  std::deque<Entry*> to_flush_;  // submitted, not yet taken by a flusher
  std::multiset<std::u16string> reserved_;
  std::size_t committing_ = 0;  // entries the committing thread holds
  std::size_t idle_flushers_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> flushers_;
  std::thread committer_;
};

}  // namespace velmora::transfer
