// The X11 side of a drop that GTK 4 does not show: the source's own list of
// targets, targets whose names hold no "/" (GDK lists only MIME types and a
// few text atoms, so it never shows _NETSCAPE_URL or XdndDirectSave0), and
// the X Direct Save exchange (XDS: the target names a file URI in a
// property of the source's window, then asks for the XdndDirectSave0 target;
// the source writes the file and answers "S", "F" or "E").
//
// GDK keeps handling XDND itself (enter, position, status, drop, finished);
// this watch only looks at its client messages as they pass, through the
// display's "xevent" signal, and makes its own selection requests from a
// hidden window of its own, whose answers it takes out of the event stream.
//
// Main-thread only, like GTK. Inactive (active() false) on any display that
// is not X11; the shelf then has GDK's targets only.
#pragma once

#include <gdk/gdk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::shelf {

class X11DragWatch {
 public:
  using ReadDone = std::function<void(std::optional<std::string> bytes, std::string why)>;
  using SaveDone = std::function<void(char reply, std::string why)>;

  explicit X11DragWatch(GdkDisplay* display);
  ~X11DragWatch();
  X11DragWatch(const X11DragWatch&) = delete;
  X11DragWatch& operator=(const X11DragWatch&) = delete;

  bool active() const { return xdisplay_ != nullptr; }

  // The targets of the drag now over (or just dropped on) the shelf, as the
  // source listed them; empty when none is known.
  const std::vector<std::string>& offered() const { return offered_; }

  // Reads `target` of the drag's selection, whole or piecewise (INCR);
  // `done` runs once, with the bytes (cut after a little more than
  // `max_bytes`, so the caller can tell it is too much), or with why not:
  // a refusal, or no answer within `limit`. GDK's own reads are not used
  // for drops: one whose source died never ends, and the next ones wait
  // behind it.
  void Read(const std::string& target, std::chrono::milliseconds limit, std::uint64_t max_bytes,
            ReadDone done);

  // The name the source suggests for a direct save (its XdndDirectSave0
  // property), empty when it set none.
  std::string SuggestedName();

  // Direct save: stores `uri` for the source and asks it to save; `done`
  // gets its reply, or 0 and why when none came.
  void DirectSave(const std::string& uri, std::chrono::milliseconds limit, SaveDone done);

 private:
  static gboolean OnXEvent(GdkDisplay* display, gpointer xevent, gpointer self);
  bool Handle(void* xevent);
  void ReadTypes(unsigned long source, const long* data);
  void Finish(std::optional<std::string> bytes, std::string why);
  void TakePiece();
  static gboolean OnTimeout(gpointer self);

  GdkDisplay* display_ = nullptr;
  void* xdisplay_ = nullptr;  // Display*
  unsigned long window_ = 0;  // our requestor window
  unsigned long property_ = 0;
  unsigned long source_ = 0;  // the drag's source window
  unsigned long time_ = 0;    // of the last position or drop
  gulong handler_ = 0;
  std::vector<std::string> offered_;

  // The one request in flight.
  unsigned long pending_target_ = 0;
  ReadDone pending_;
  guint timeout_source_ = 0;
  std::uint64_t limit_ = 0;
  bool incr_ = false;
  std::string buffer_;
};

}  // namespace velmora::shelf
