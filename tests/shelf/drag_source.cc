// velmora-test-drag-source: an X drag source of the project's own, for the
// shelf's tests. It plays the source's side of XDND (and of X Direct Save)
// with plain Xlib, because GTK 4 can offer neither X Direct Save nor targets
// without a "/" in their name, and because a test needs a source that can
// misbehave on purpose: offer hostile data, answer a direct save with "F",
// or die in the middle of the drop.
//
// The drag goes to the XDND-aware window under the pointer (the test puts
// the pointer there with xdotool): enter, position until the target answers,
// drop, then it serves the target's requests until XdndFinished.
//
//   velmora-test-drag-source [--offer TARGET=@FILE | --offer TARGET=TEXT]...
//       [--direct-save NAME=@FILE] [--direct-save-reply S|F|E]
//       [--die-at drop|request] [--timeout SECONDS] [--clipboard SECONDS]
//
// With --clipboard it drags nothing: it owns the CLIPBOARD selection with the
// same offers for that many seconds, for the shelf's Ctrl+V.
//
// It prints one line: "finished accepted=0|1 action=ATOM", "refused" (the
// target answered XdndStatus without accepting for 25 s) or "no-target", and a line
// "direct-save URI" for each direct-save URI it was given.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct OfferData {
  std::string target;
  std::string bytes;
};

struct Options {
  std::vector<OfferData> offers;
  std::string direct_save_name;
  std::string direct_save_content;
  bool direct_save = false;
  char direct_save_reply = 'S';
  std::string die_at;
  int timeout_seconds = 20;
  int clipboard_seconds = 0;
};

bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// "NAME=@FILE" (the file's bytes) or "NAME=TEXT". A name may hold "=" itself
// ("text/plain;charset=utf-8"): with "=@" anywhere, that is the split.
bool SplitValue(const std::string& arg, std::string* name, std::string* bytes) {
  std::size_t eq = arg.find("=@");
  if (eq == std::string::npos) eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  *name = arg.substr(0, eq);
  const std::string value = arg.substr(eq + 1);
  if (value.starts_with("@")) return ReadWhole(value.substr(1), bytes);
  *bytes = value;
  return true;
}

int Usage(const char* problem) {
  std::fprintf(stderr, "velmora-test-drag-source: %s\n", problem);
  return 2;
}

class DragSource {
 public:
  DragSource(Display* display, const Options& options) : x_(display), o_(options) {}

  int Run();
  int ServeClipboard();

 private:
  Atom A(const char* name) { return XInternAtom(x_, name, False); }
  Window FindTarget(int* root_x, int* root_y, int* version);
  void SendClient(Window target, Atom type, long l1, long l2, long l3, long l4);
  bool WaitFor(Atom type, XClientMessageEvent* out, std::chrono::milliseconds limit);
  bool Serve(const XSelectionRequestEvent& request);
  void SendData(const XSelectionRequestEvent& request, Atom property, const std::string& bytes);
  void NextPiece(const XPropertyEvent& event);
  void Answer(const XSelectionRequestEvent& request, Atom property);
  std::string DirectSaveUri();

  Display* x_;
  const Options& o_;
  Window window_ = 0;
  Window target_ = 0;
  std::vector<Atom> types_;
  std::chrono::steady_clock::time_point deadline_;

  // One transfer sent piecewise (INCR), as large data must go.
  struct Incremental {
    Window requestor = 0;
    Atom property = 0;
    Atom type = 0;
    std::string bytes;
    std::size_t sent = 0;
    bool done = false;
  };
  std::vector<Incremental> incremental_;
};

// Larger data goes piecewise; pieces of this size.
constexpr std::size_t kPieceBytes = 256 * 1024;

Window DragSource::FindTarget(int* root_x, int* root_y, int* version) {
  const Window root = DefaultRootWindow(x_);
  Window root_return = 0, child = 0;
  int wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(x_, root, &root_return, &child, root_x, root_y, &wx, &wy, &mask);
  Window current = root;
  const Atom aware = A("XdndAware");
  // Down the stack of windows under the pointer until one says it takes
  // XDND drops.
  for (int depth = 0; depth < 16; ++depth) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (current != root &&
        XGetWindowProperty(x_, current, aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && count == 1) {
      *version = static_cast<int>(*reinterpret_cast<Atom*>(data));
      XFree(data);
      return current;
    }
    if (data != nullptr) XFree(data);
    Window next = 0;
    int cx = 0, cy = 0;
    if (!XTranslateCoordinates(x_, root, current, *root_x, *root_y, &cx, &cy, &next) || next == 0) {
      return 0;
    }
    current = next;
  }
  return 0;
}

void DragSource::SendClient(Window target, Atom type, long l1, long l2, long l3, long l4) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = x_;
  event.xclient.window = target;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(window_);
  event.xclient.data.l[1] = l1;
  event.xclient.data.l[2] = l2;
  event.xclient.data.l[3] = l3;
  event.xclient.data.l[4] = l4;
  XSendEvent(x_, target, False, NoEventMask, &event);
  XFlush(x_);
}

// Waits for a client message of `type`, serving the target's selection
// requests meanwhile.
bool DragSource::WaitFor(Atom type, XClientMessageEvent* out, std::chrono::milliseconds limit) {
  const auto until = std::min(deadline_, std::chrono::steady_clock::now() + limit);
  for (;;) {
    while (XPending(x_) > 0) {
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == type) {
        *out = event.xclient;
        return true;
      }
      if (event.type == SelectionRequest && !Serve(event.xselectionrequest)) return false;
      if (event.type == PropertyNotify) NextPiece(event.xproperty);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(x_), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

std::string DragSource::DirectSaveUri() {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string uri;
  if (XGetWindowProperty(x_, window_, A("XdndDirectSave0"), 0, 65536, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8) {
    uri.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return uri;
}

// Writes what the target asked for into its property; false when the source
// is to die here instead.
bool DragSource::Serve(const XSelectionRequestEvent& request) {
  if (o_.die_at == "request") _exit(3);
  Atom property = request.property == None ? request.target : request.property;
  if (request.target == A("TARGETS")) {
    XChangeProperty(x_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(types_.data()),
                    static_cast<int>(types_.size()));
    Answer(request, property);
    return true;
  }
  if (o_.direct_save && request.target == A("XdndDirectSave0")) {
    const std::string uri = DirectSaveUri();
    std::printf("direct-save %s\n", uri.c_str());
    char reply = o_.direct_save_reply;
    if (reply == 'S') {
      // The file goes exactly where the URI says, as a browser saves it.
      std::string path = uri.starts_with("file://") ? uri.substr(7) : "";
      if (const std::size_t slash = path.find('/'); slash != 0 && slash != std::string::npos) {
        path = path.substr(slash);  // "file://host/path"
      }
      std::ofstream out(path, std::ios::binary);
      out << o_.direct_save_content;
      if (!out) reply = 'E';
    }
    XChangeProperty(x_, request.requestor, property, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&reply), 1);
    Answer(request, property);
    return true;
  }
  for (const OfferData& offer : o_.offers) {
    if (A(offer.target.c_str()) != request.target) continue;
    SendData(request, property, offer.bytes);
    return true;
  }
  Answer(request, None);
  return true;
}

void DragSource::SendData(const XSelectionRequestEvent& request, Atom property,
                          const std::string& bytes) {
  if (bytes.size() <= kPieceBytes) {
    XChangeProperty(x_, request.requestor, property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    Answer(request, property);
    return;
  }
  // The requestor deletes the property to ask for each next piece.
  XSelectInput(x_, request.requestor, PropertyChangeMask);
  const long size = static_cast<long>(bytes.size());
  XChangeProperty(x_, request.requestor, property, A("INCR"), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  incremental_.push_back({request.requestor, property, request.target, bytes, 0, false});
  Answer(request, property);
}

void DragSource::NextPiece(const XPropertyEvent& event) {
  if (event.state != PropertyDelete) return;
  for (Incremental& t : incremental_) {
    if (t.done || t.requestor != event.window || t.property != event.atom) continue;
    const std::size_t n = std::min(kPieceBytes, t.bytes.size() - t.sent);
    XChangeProperty(x_, t.requestor, t.property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.bytes.data() + t.sent),
                    static_cast<int>(n));
    t.sent += n;
    // The empty piece after the last one ends the transfer.
    if (n == 0) t.done = true;
    XFlush(x_);
    return;
  }
}

void DragSource::Answer(const XSelectionRequestEvent& request, Atom property) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = x_;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.property = property;
  reply.xselection.time = request.time;
  XSendEvent(x_, request.requestor, False, NoEventMask, &reply);
  XFlush(x_);
}

int DragSource::Run() {
  deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(o_.timeout_seconds);
  const Window root = DefaultRootWindow(x_);
  window_ = XCreateSimpleWindow(x_, root, 0, 0, 1, 1, 0, 0, 0);
  for (const OfferData& offer : o_.offers) types_.push_back(A(offer.target.c_str()));
  if (o_.direct_save) {
    types_.insert(types_.begin(), A("XdndDirectSave0"));
    XChangeProperty(x_, window_, A("XdndDirectSave0"), A("text/plain"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o_.direct_save_name.data()),
                    static_cast<int>(o_.direct_save_name.size()));
  }
  XChangeProperty(x_, window_, A("XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(types_.data()),
                  static_cast<int>(types_.size()));
  XSetSelectionOwner(x_, A("XdndSelection"), window_, CurrentTime);
  XSync(x_, False);

  int x = 0, y = 0, version = 0;
  target_ = FindTarget(&x, &y, &version);
  if (target_ == 0) {
    std::puts("no-target");
    return 1;
  }
  const long shown = types_.size() > 3 ? 1 : 0;
  auto type_at = [&](std::size_t i) {
    return i < types_.size() ? static_cast<long>(types_[i]) : 0;
  };
  SendClient(target_, A("XdndEnter"), (std::min(version, 5) << 24) | shown, type_at(0), type_at(1),
             type_at(2));
  XClientMessageEvent status{};
  bool accepted = false;
  // A target may answer the first positions with "not yet" while it looks
  // at the offer, or answer late on a loaded machine; ask again for as long
  // as a user would hold the button (the tests wait 30 s for the outcome).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (!accepted && std::chrono::steady_clock::now() < give_up) {
    SendClient(target_, A("XdndPosition"), 0, (x << 16) | y, CurrentTime,
               static_cast<long>(A("XdndActionCopy")));
    if (!WaitFor(A("XdndStatus"), &status, std::chrono::milliseconds(500))) continue;
    accepted = (status.data.l[1] & 1) != 0;
    if (!accepted) usleep(50 * 1000);
  }
  if (!accepted) {
    SendClient(target_, A("XdndLeave"), 0, 0, 0, 0);
    std::puts("refused");
    std::fflush(stdout);
    return 4;
  }
  SendClient(target_, A("XdndDrop"), 0, CurrentTime, 0, 0);
  if (o_.die_at == "drop") _exit(3);
  XClientMessageEvent finished{};
  if (!WaitFor(A("XdndFinished"), &finished, std::chrono::seconds(o_.timeout_seconds))) {
    std::puts("no-finish");
    return 5;
  }
  const bool done = (finished.data.l[1] & 1) != 0;
  char* action = finished.data.l[2] != 0 ? XGetAtomName(x_, finished.data.l[2]) : nullptr;
  std::printf("finished accepted=%d action=%s\n", done ? 1 : 0, action ? action : "None");
  if (action != nullptr) XFree(action);
  std::fflush(stdout);
  // A direct-save target may still ask for data after XdndFinished, and a
  // piecewise transfer may still be under way.
  XClientMessageEvent ignored{};
  WaitFor(None, &ignored, std::chrono::milliseconds(300));
  return done ? 0 : 6;
}

int DragSource::ServeClipboard() {
  deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(o_.clipboard_seconds);
  window_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 1, 1, 0, 0, 0);
  types_.push_back(A("TARGETS"));
  for (const OfferData& offer : o_.offers) types_.push_back(A(offer.target.c_str()));
  XSetSelectionOwner(x_, A("CLIPBOARD"), window_, CurrentTime);
  XSync(x_, False);
  if (XGetSelectionOwner(x_, A("CLIPBOARD")) != window_) {
    std::puts("not-owner");
    return 1;
  }
  std::puts("owner");
  std::fflush(stdout);
  XClientMessageEvent ignored{};
  WaitFor(None, &ignored, std::chrono::seconds(o_.clipboard_seconds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--offer" && has_value) {
      OfferData offer;
      if (!SplitValue(argv[++i], &offer.target, &offer.bytes)) return Usage("bad --offer");
      o.offers.push_back(std::move(offer));
    } else if (a == "--direct-save" && has_value) {
      if (!SplitValue(argv[++i], &o.direct_save_name, &o.direct_save_content)) {
        return Usage("bad --direct-save");
      }
      o.direct_save = true;
    } else if (a == "--direct-save-reply" && has_value) {
      o.direct_save_reply = argv[++i][0];
    } else if (a == "--die-at" && has_value) {
      o.die_at = argv[++i];
    } else if (a == "--clipboard" && has_value) {
      o.clipboard_seconds = std::atoi(argv[++i]);
    } else if (a == "--timeout" && has_value) {
      o.timeout_seconds = std::atoi(argv[++i]);
    } else {
      return Usage(("unknown argument " + a).c_str());
    }
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return Usage("cannot open the display; set DISPLAY");
  DragSource source(display, o);
  const int code = o.clipboard_seconds > 0 ? source.ServeClipboard() : source.Run();
  std::fflush(stdout);
  XCloseDisplay(display);
  return code;
}
