// Named events, realised as FIFOs in the user's private object folder.
//
// Set writes one byte (a full pipe already means set); an auto-reset wait
// polls and then drains, so one wake-up consumes every Set made before it; a
// manual-reset event is only looked at, never drained. Waiting on several
// events is one poll, and the order of the list decides which of several set
// events wins. The FIFO must stay open for the process's life: it forgets its
// bytes when its last descriptor closes. The host creates the FIFOs (Create)
// and removes them; the helpers only Open.
//
// Open, Create and Set return HRESULT (errno through platform/errors.h): a
// name that is missing answers ERROR_FILE_NOT_FOUND, one that names
// something other than an event E_HANDLE (ERROR_INVALID_HANDLE), as on
// Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/hresult.h"

namespace velmora::platform {

enum class EventReset { Auto, Manual };

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Opens an existing event: ERROR_FILE_NOT_FOUND when it is missing,
  // E_HANDLE when the name is not a FIFO, E_INVALIDARG for a name
  // NamedObjectPath refuses.
  HRESULT Open(std::u16string_view name, EventReset reset);
  // Makes the FIFO (0600) and opens it; ERROR_FILE_EXISTS when the name is
  // taken.
  HRESULT Create(std::u16string_view name, EventReset reset);
  // Removes the FIFO created by Create; the descriptor stays usable.
  void Remove();

  bool IsOpen() const { return fd_ >= 0; }
  // Sets the event; S_OK also when it was set already. E_HANDLE when not
  // open.
  HRESULT Set();
  // Whether the event is set, without consuming it.
  bool IsSet() const;

 private:
  friend int WaitForEvents(std::initializer_list<NamedEvent*> events,
                           std::chrono::milliseconds timeout);
  void Close();

  int fd_ = -1;
  EventReset reset_ = EventReset::Auto;
  std::string path_;  // kept only by Create, for Remove
};

constexpr int kWaitTimeout = -1;
constexpr int kWaitFailed = -2;
constexpr std::chrono::milliseconds kWaitForever{-1};

// Waits until one of the events is set and returns its index in the list;
// the first set one in list order wins. An auto-reset winner is drained.
// Returns kWaitTimeout after `timeout` (kWaitForever: never) and kWaitFailed
// when polling fails or an event is not open.
int WaitForEvents(std::initializer_list<NamedEvent*> events, std::chrono::milliseconds timeout);

}  // namespace velmora::platform
