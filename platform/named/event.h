// Named events, realised as FIFOs in the user's private object folder.
//
// Set writes one byte (a full pipe already means set); an auto-reset wait
// polls and then drains, so one wake-up consumes every Set made before it; a
// manual-reset event is only looked at, never drained. Waiting on several
// events is one poll, and the order of the list decides which of several set
// events wins. The FIFO must stay open for the process's life: it forgets its
// bytes when its last descriptor closes. The host creates the FIFOs (Create)
// and removes them; the helpers only Open.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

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

  // Opens an existing event; false when it is missing or not a FIFO.
  bool Open(std::u16string_view name, EventReset reset);
  // Makes the FIFO (0600, failing when the name exists) and opens it.
  bool Create(std::u16string_view name, EventReset reset);
  // Removes the FIFO created by Create; the descriptor stays usable.
  void Remove();

  bool IsOpen() const { return fd_ >= 0; }
  bool Set();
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
