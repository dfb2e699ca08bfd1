#include "transfer/landing/grouped_finalizer.h"

#include <map>

#include "platform/files.h"

namespace velmora::transfer {

GroupedFinalizer::~GroupedFinalizer() {
  Drain();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  flush_wanted_.notify_all();
  flushed_.notify_all();
  for (std::thread& t : flushers_) t.join();
  if (committer_.joinable()) committer_.join();
}

void GroupedFinalizer::Submit(std::unique_ptr<PartFile> part, bool replace, Done done) {
  auto entry = std::make_unique<Entry>();
  entry->reserved = part->FinalPath;
  entry->part = std::move(part);
  entry->replace = replace;
  entry->done = std::move(done);
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return entries_.size() < kMaxWaiting; });
  reserved_.insert(entry->reserved);
  to_flush_.push_back(entry.get());
  entries_.push_back(std::move(entry));
  if (!committer_.joinable()) committer_ = std::thread([this] { Commit(); });
  // A new flusher only while every one there is busy: a drop whose files
  // come slower than they are flushed keeps a single one.
  if (idle_flushers_ == 0 && flushers_.size() < kMaxFlushers) {
    flushers_.emplace_back([this] { Flush(); });
  } else {
    flush_wanted_.notify_one();
  }
}

bool GroupedFinalizer::IsReserved(const std::u16string& path) const {
  std::lock_guard lock(mutex_);
  return reserved_.count(path) != 0;
}

void GroupedFinalizer::Drain() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return entries_.empty() && committing_ == 0; });
}

void GroupedFinalizer::Flush() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_flushers_;
    flush_wanted_.wait(lock, [&] { return stopping_ || !to_flush_.empty(); });
    --idle_flushers_;
    if (to_flush_.empty()) return;  // stopping
    Entry* entry = to_flush_.front();
    to_flush_.pop_front();
    lock.unlock();
    // The fsync is what costs: several at once let the file system commit
    // them together, and none of them holds up the adapter.
    const HRESULT hr = FlushPartFile(entry->part.get());
    lock.lock();
    entry->hr = hr;
    entry->flushed = true;
    flushed_.notify_one();
  }
}

void GroupedFinalizer::Commit() {
  std::unique_lock lock(mutex_);
  for (;;) {
    flushed_.wait(lock,
                  [&] { return stopping_ || (!entries_.empty() && entries_.front()->flushed); });
    if (entries_.empty() || !entries_.front()->flushed) return;  // stopping
    // Everything flushed so far, in order, is one group: while its folder is
    // flushed, the next group's files are being flushed.
    std::vector<std::unique_ptr<Entry>> group;
    while (!entries_.empty() && entries_.front()->flushed) {
      group.push_back(std::move(entries_.front()));
      entries_.pop_front();
    }
    committing_ = group.size();
    lock.unlock();
    Finish(group);
    lock.lock();
    for (const auto& entry : group) reserved_.erase(reserved_.find(entry->reserved));
    committing_ = 0;
    room_.notify_all();
  }
}

void GroupedFinalizer::Finish(std::vector<std::unique_ptr<Entry>>& group) {
  std::map<std::u16string, HRESULT> folders;  // folder -> its flush's result
  for (const auto& entry : group) {
    if (Failed(entry->hr)) continue;
    // A clash with a name taken meanwhile moves on to a name that no later
    // file of the run has chosen.
    entry->hr =
        RenameFlushedPartFile(entry->part.get(), entry->replace,
                              [this](const std::u16string& path) { return IsReserved(path); });
    if (entry->part->Landed) folders.emplace(FolderOf(entry->part->FinalPath), S_OK);
  }
  // The renames are atomic but not durable: one flush of their folder makes
  // all of them so.
  for (auto& [folder, hr] : folders) hr = platform::SyncFolder(folder);
  for (const auto& entry : group) {
    FinalizeOutcome outcome;
    outcome.hr = entry->hr;
    outcome.landed = entry->part->Landed;
    outcome.final_path = entry->part->FinalPath;
    if (outcome.landed) {
      const HRESULT folder = folders.at(FolderOf(outcome.final_path));
      if (Failed(folder)) outcome.hr = folder;
    }
    entry->done(outcome);
    // A part file that never took its name is deleted now, before Drain
    // can return.
    entry->part.reset();
  }
}

}  // namespace velmora::transfer
