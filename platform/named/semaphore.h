// A counting semaphore shared by the processes of one user, named in the
// "Local\" namespace (the user's private object folder).
//
// It is a file in that folder. The first process to open it fixes its count,
// and the count stays fixed while any process still has it open; a process
// that opens it later uses the count already stored, whatever it asked for.
// Each slot is an open-file-description lock on one byte of the file, so the
// kernel hands a slot back the moment its holder closes the semaphore or
// dies, even by SIGKILL. Taking a slot never blocks; Wait polls.
//
// Ownership: a Semaphore owns its descriptor and every slot it took; all of
// them go back when it is destroyed. One Semaphore object is used by one
// thread. Two objects in one process compete like two processes do.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/hresult.h"

namespace velmora::platform {

class Semaphore {
 public:
  // The largest count a semaphore can have.
  static constexpr int kMaxCount = 64;

  // Opens the semaphore `name`, creating it with `count` slots (clamped to
  // 1..kMaxCount) when no other process has it open. Fails with the name's
  // error (E_INVALIDARG, E_ACCESSDENIED) or the file's; a stored count that is
  // not usable gives 0x8007000D.
  static HRESULT Open(std::u16string_view name, int count, std::unique_ptr<Semaphore>* out);

  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // The count this semaphore has, as fixed by its first opener.
  int count() const { return count_; }

  // Takes one free slot if there is one; never blocks. `*acquired` says
  // whether a slot was taken; a failure HRESULT means the semaphore is
  // unusable.
  HRESULT TryAcquire(bool* acquired);

  // Tries for up to `timeout_ms` milliseconds, polling every few
  // milliseconds, like a wait on a Windows semaphore with a timeout.
  HRESULT Wait(int timeout_ms, bool* acquired);

  // Gives back one slot this object holds; E_UNEXPECTED when it holds none.
  HRESULT Release();

  // How many slots this object holds.
  int held() const;

 private:
  Semaphore(int fd, int count) : fd_(fd), count_(count), held_(count, false) {}

  int fd_;
  int count_;
  std::vector<bool> held_;
};

}  // namespace velmora::platform
