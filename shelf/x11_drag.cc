/*
 * Listens to the XDND client messages that pass through the display's "xevent" signal and keeps
 * the source window, its time stamp and its list of targets. A read asks that source to put the
 * data into a property of a hidden window; the answer returns through the same event handler, in
 * one property or piece by piece. Success, refusal and timeout all meet in one finishing step,
 * which clears the request before it runs the callback. One request is in flight at a time, and a
 * drag message must have named a source first. A direct save is a property written to the source's
 * window followed by such a read.
 */
#include "shelf/x11_drag.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>

namespace velmora::shelf {
namespace {

Display* X(void* display) { return static_cast<Display*>(display); }

// A type list longer than this is not a drag any program makes.
constexpr long kMaxTypes = 4096;

}  // namespace

// On a display that is not X11 nothing is set up and xdisplay_ stays null, which is what active()
// tests.
X11DragWatch::X11DragWatch(GdkDisplay* display) : display_(display) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  Display* x = gdk_x11_display_get_xdisplay(display);
  xdisplay_ = x;
  window_ = XCreateSimpleWindow(x, DefaultRootWindow(x), -10, -10, 1, 1, 0, 0, 0);
  // Data sent piecewise (INCR) comes as property changes of this window.
  XSelectInput(x, window_, PropertyChangeMask);
  property_ = XInternAtom(x, "VELMORA_SHELF_SELECTION", False);
  handler_ = g_signal_connect(display, "xevent", G_CALLBACK(OnXEvent), this);
}

// The timer and the signal handler both hold this object's address, so they must go with it.
X11DragWatch::~X11DragWatch() {
  if (!active()) return;
  if (timeout_source_ != 0) g_source_remove(timeout_source_);
  g_signal_handler_disconnect(display_, handler_);
  XDestroyWindow(X(xdisplay_), window_);
}

gboolean X11DragWatch::OnXEvent(GdkDisplay*, gpointer xevent, gpointer self) {
  return static_cast<X11DragWatch*>(self)->Handle(xevent) ? TRUE : FALSE;
}

// Bit 0 of data[1] says that the source has more than three types; the list is then a property of
// its window. Otherwise data[2] to data[4] hold the atoms themselves, with 0 for an unused place.
void X11DragWatch::ReadTypes(unsigned long source, const long* data) {
  Display* x = X(xdisplay_);
  offered_.clear();
  std::vector<Atom> atoms;
  if ((data[1] & 1) != 0) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    // The window belongs to another program and may vanish at any moment; the trap keeps the X
    // error from ending the shelf.
    gdk_x11_display_error_trap_push(display_);
    if (XGetWindowProperty(x, source, XInternAtom(x, "XdndTypeList", False), 0, kMaxTypes, False,
                           XA_ATOM, &type, &format, &count, &after, &bytes) == Success &&
        bytes != nullptr && format == 32) {
      // Xlib returns format 32 items as C longs, 8 bytes each on 64-bit Linux, so they can be read
      // as Atoms directly.
      const Atom* list = reinterpret_cast<const Atom*>(bytes);
      atoms.assign(list, list + count);
    }
    if (bytes != nullptr) XFree(bytes);
    gdk_x11_display_error_trap_pop_ignored(display_);
  } else {
    for (int i = 2; i <= 4; ++i) {
      if (data[i] != 0) atoms.push_back(static_cast<Atom>(data[i]));
    }
  }
  for (Atom atom : atoms) {
    gdk_x11_display_error_trap_push(display_);
    char* name = XGetAtomName(x, atom);
    gdk_x11_display_error_trap_pop_ignored(display_);
    if (name != nullptr) {
      offered_.emplace_back(name);
      XFree(name);
    }
  }
}

// Returning true stops GDK from handling the event. Property and selection events of window_
// return true even when no request wants them.
bool X11DragWatch::Handle(void* xevent) {
  XEvent* event = static_cast<XEvent*>(xevent);
  Display* x = X(xdisplay_);
  if (event->type == ClientMessage && event->xclient.format == 32) {
    const Atom type = event->xclient.message_type;
    const long* l = event->xclient.data.l;
    if (type == XInternAtom(x, "XdndEnter", False)) {
      source_ = static_cast<unsigned long>(l[0]);
      // The enter message carries no time, and the last drag's must not be reused; position and
      // drop fill it in.
      time_ = CurrentTime;
      ReadTypes(source_, l);
    } else if (type == XInternAtom(x, "XdndPosition", False)) {
      source_ = static_cast<unsigned long>(l[0]);
      time_ = static_cast<unsigned long>(l[3]);
    } else if (type == XInternAtom(x, "XdndDrop", False)) {
      source_ = static_cast<unsigned long>(l[0]);
      time_ = static_cast<unsigned long>(l[2]);
    }
    return false;  // GDK handles XDND itself
  }
  if (event->type == PropertyNotify && event->xproperty.window == window_) {
    // Deleting the property raises this event too, with another state, so only a new value counts
    // as a piece.
    if (incr_ && event->xproperty.atom == property_ && event->xproperty.state == PropertyNewValue) {
      TakePiece();
    }
    return true;
  }
  if (event->type != SelectionNotify || event->xselection.requestor != window_) return false;
  // An answer that arrives after its request timed out finds nothing pending, or another target,
  // and is dropped.
  if (!pending_ || event->xselection.target != pending_target_) return true;
  if (event->xselection.property == None) {
    Finish(std::nullopt, "the source refused to hand it over");
    return true;
  }
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* bytes = nullptr;
  // Up to 16 MiB in one read (the length is in 32-bit units); larger data
  // comes piecewise.
  if (XGetWindowProperty(x, window_, property_, 0, 4 << 20, False, AnyPropertyType, &type, &format,
                         &count, &after, &bytes) != Success) {
    Finish(std::nullopt, "its data could not be read");
    return true;
  }
  if (type == XInternAtom(x, "INCR", False)) {
    if (bytes != nullptr) XFree(bytes);
    // Deleting the property asks for the first piece.
    incr_ = true;
    buffer_.clear();
    XDeleteProperty(x, window_, property_);
    XFlush(x);
    return true;
  }
  std::optional<std::string> data;
  std::string why;
  if (after != 0) {
    why = "it is larger than 16 MiB";
  } else {
    // A format 32 item takes sizeof(long) in memory: three of them are 24 bytes where a long has
    // 8.
    const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
    data.emplace(reinterpret_cast<const char*>(bytes), count * unit);
  }
  if (bytes != nullptr) XFree(bytes);
  XDeleteProperty(x, window_, property_);
  Finish(std::move(data), why);
  return true;
}

void X11DragWatch::TakePiece() {
  Display* x = X(xdisplay_);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* bytes = nullptr;
  // Reading with delete set to True removes the property, which tells the source to write the next
  // piece.
  if (XGetWindowProperty(x, window_, property_, 0, 4 << 20, True, AnyPropertyType, &type, &format,
                         &count, &after, &bytes) != Success) {
    Finish(std::nullopt, "a piece of its data could not be read");
    return;
  }
  const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
  const std::size_t size = count * unit;
  if (size > 0) buffer_.append(reinterpret_cast<const char*>(bytes), size);
  if (bytes != nullptr) XFree(bytes);
  XFlush(x);
  if (size == 0) {
    // An empty piece ends the data.
    Finish(std::move(buffer_), {});
  } else if (buffer_.size() > limit_) {
    // Enough to say it is too large; the rest is not waited for.
    Finish(std::move(buffer_), {});
  }
}

// The state is reset before the callback runs, so that `done` can start the next Read at once
// instead of hearing that another is under way.
void X11DragWatch::Finish(std::optional<std::string> bytes, std::string why) {
  if (timeout_source_ != 0) {
    g_source_remove(timeout_source_);
    timeout_source_ = 0;
  }
  ReadDone done = std::move(pending_);
  pending_ = nullptr;
  pending_target_ = 0;
  incr_ = false;
  buffer_.clear();
  if (done) done(std::move(bytes), std::move(why));
}

gboolean X11DragWatch::OnTimeout(gpointer self) {
  auto* watch = static_cast<X11DragWatch*>(self);
  // The id is cleared first because the return value already removes this timer; Finish must not
  // remove it a second time.
  watch->timeout_source_ = 0;
  watch->Finish(std::nullopt, "the source stopped answering");
  return G_SOURCE_REMOVE;
}

void X11DragWatch::Read(const std::string& target, std::chrono::milliseconds limit,
                        std::uint64_t max_bytes, ReadDone done) {
  // A refusal runs `done` before Read returns, so callers must be ready for that.
  if (!active() || source_ == 0) {
    done(std::nullopt, "no drag source is known");
    return;
  }
  if (pending_) {
    done(std::nullopt, "another request is under way");
    return;
  }
  Display* x = X(xdisplay_);
  pending_ = std::move(done);
  pending_target_ = XInternAtom(x, target.c_str(), False);
  limit_ = max_bytes;
  // Clears what an abandoned request may have left, so that old bytes are not taken for this
  // answer.
  XDeleteProperty(x, window_, property_);
  XConvertSelection(x, XInternAtom(x, "XdndSelection", False), pending_target_, property_, window_,
                    time_);
  XFlush(x);
  timeout_source_ = g_timeout_add(static_cast<guint>(limit.count()), OnTimeout, this);
}

// Reads 1024 units of 32 bits, so a name is cut at 4096 bytes.
std::string X11DragWatch::SuggestedName() {
  if (!active() || source_ == 0) return {};
  Display* x = X(xdisplay_);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* bytes = nullptr;
  std::string name;
  gdk_x11_display_error_trap_push(display_);
  if (XGetWindowProperty(x, source_, XInternAtom(x, "XdndDirectSave0", False), 0, 1024, False,
                         AnyPropertyType, &type, &format, &count, &after, &bytes) == Success &&
      bytes != nullptr && format == 8) {
    name.assign(reinterpret_cast<const char*>(bytes), count);
  }
  if (bytes != nullptr) XFree(bytes);
  gdk_x11_display_error_trap_pop_ignored(display_);
  return name;
}

void X11DragWatch::DirectSave(const std::string& uri, std::chrono::milliseconds limit,
                              SaveDone done) {
  if (!active() || source_ == 0) {
    done(0, "no drag source is known");
    return;
  }
  Display* x = X(xdisplay_);
  gdk_x11_display_error_trap_push(display_);
  XChangeProperty(x, source_, XInternAtom(x, "XdndDirectSave0", False),
                  XInternAtom(x, "text/plain", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(uri.data()), static_cast<int>(uri.size()));
  // Waits until the server has handled the change, so that a vanished window shows as an error
  // inside the trap.
  XSync(x, False);
  const bool failed = gdk_x11_display_error_trap_pop(display_) != 0;
  if (failed) {
    done(0, "the source's window is gone");
    return;
  }
  Read("XdndDirectSave0", limit, 4096,
       [done = std::move(done)](std::optional<std::string> bytes, std::string why) {
         if (!bytes) {
           done(0, why);
         } else if (bytes->empty()) {
           done(0, "the source's answer was empty");
         } else {
           // The first byte alone decides; whatever follows it is ignored.
           done((*bytes)[0], {});
         }
       });
}

}  // namespace velmora::shelf
