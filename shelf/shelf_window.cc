/*
 * Shows the shelf window and carries a drag or paste through to rows on screen. StartSession makes
 * a DropSession whose resolver names the next step; Advance performs it, and reads and direct
 * saves call Advance again as they end, until the drop lands or is refused. Land hands the plan to
 * a DropJob, which Tick polls every 100 ms to refresh the rows. Widgets and maps are touched on
 * the main loop's thread; preview answers come from a worker thread and cross over as idle calls.
 * Rows live as long as the Shelf, so callbacks may hold raw pointers to them.
 */
#include "shelf/shelf_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/serving/host_paths.h"
#include "platform/process/child_process.h"
#include "shelf/drag_data.h"
#include "shelf/drop_job.h"
#include "shelf/drop_resolver.h"
#include "shelf/drop_rows.h"
#include "shelf/preview_queue.h"
#include "shelf/x11_drag.h"

namespace velmora::shelf {
namespace {

namespace fs = std::filesystem;

// Covers a whole read of a target through GDK, not each chunk: ReadTarget sets the timer once and
// arriving bytes do not renew it.
constexpr auto kReadLimit = std::chrono::seconds(10);
constexpr auto kDirectSaveLimit = std::chrono::seconds(10);
// How long a source that answered "S" may take to start writing, and how
// long its listing must stay the same before the drop lands what it wrote.
constexpr int kStagingPolls = 300;  // of 100 ms
constexpr int kStagingSettlePolls = 3;
constexpr int kThumbnailEdge = 80;
constexpr std::uint64_t kMaxDropBytes = 256ull << 20;
constexpr int kLargePreviewEdge = 768;
// Used when SafeDirectSaveName leaves nothing of the name the source suggested.
constexpr char kFallbackSaveName[] = "拖入文件";

std::string LocalStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &local);
  return buffer;
}

std::string HostName() {
  // Zero-filled and offered one byte short, because gethostname need not terminate a name it had
  // to cut.
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

void Log(const std::string& line) {
  std::fprintf(stderr, "velmora-shelf: %s\n", line.c_str());
  std::fflush(stderr);
}

GtkWidget* Label(const std::string& text, const char* css_class = nullptr) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // Cut in the middle, so a long file name neither widens the window nor loses its extension.
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
  if (css_class != nullptr) gtk_widget_add_css_class(label, css_class);
  return label;
}

void SetText(GtkWidget* label, const std::string& text) {
  // Rows can be refreshed on each 100 ms tick; a label whose text is unchanged is left alone.
  if (text != gtk_label_get_text(GTK_LABEL(label)))
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

GdkTexture* TextureOf(const PreviewPicture& picture) {
  // g_bytes_new copies the pixels, so the picture may be freed at once. The texture goes to the
  // caller, who has to unref it after giving it to a widget.
  GBytes* bytes = g_bytes_new(picture.bgra.data(), picture.bgra.size());
  GdkTexture* texture =
      gdk_memory_texture_new(static_cast<int>(picture.width), static_cast<int>(picture.height),
                             GDK_MEMORY_B8G8R8A8_PREMULTIPLIED, bytes, picture.width * 4);
  g_bytes_unref(bytes);
  return texture;
}

// Why a file has no thumbnail, in the row's words.
const char* PreviewStatusText(std::uint32_t status) {
  // Also reached with status 2 when the answer carried no pixels, which falls to the default text.
  // Deliver handles status 0 itself.
  switch (status) {
    case 5:
      return "too large";
    case 6:
      return "protected";
    case 7:
      return "unavailable";
    case 8:
      return "unreadable";
    default:
      return "no preview";
  }
}

void LaunchUri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    Log("cannot open " + uri + ": " + (error ? error->message : "no program for it"));
    g_clear_error(&error);
  }
}

// Shows `path` selected in the desktop's file manager (the freedesktop
// FileManager1 interface on the session bus), else opens its folder.
void ShowInFolder(const std::string& path) {
  // Worked out first because it serves both fallbacks: no session bus here, and no reply in the
  // callback.
  const std::string folder_uri = FileUriFromPath(fs::path(path).parent_path().string());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    LaunchUri(folder_uri);
    return;
  }
  // The list ends with a null pointer, which is how ^as finds its end. The strings are copied into
  // the variant, so uri may go out of scope while the call is still running.
  const char* uris[] = {nullptr, nullptr};
  const std::string uri = FileUriFromPath(path);
  uris[0] = uri.c_str();
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes over the string allocated at the end of this call, so it is freed whether a reply
        // came or not. The callback runs once in either case, with an error if the 5000 ms pass
        // without a reply.
        std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) {
          g_variant_unref(reply);
        } else {
          // No file manager answers on the bus: its folder, by the default
          // program for folders.
          g_clear_error(&error);
          LaunchUri(*folder);
        }
      },
      new std::string(folder_uri));
  g_object_unref(bus);
}

// Runs `action` on every "clicked" of `button`; the action goes with the
// button.
void OnClicked(GtkWidget* button, std::function<void()> action) {
  // The action is moved to the heap and freed by the destroy notify when the button's handler
  // goes. What it captures is not kept alive by that: a raw pointer inside must stay valid for as
  // long as the button can be clicked.
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
      }),
      new std::function<void()>(std::move(action)),
      +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      static_cast<GConnectFlags>(0));
}

// The window's widgets for one landed item.
struct ItemWidgets {
  // The widget tree owns the widgets; these pointers only refer to them.
  GtkWidget* box = nullptr;
  GtkWidget* thumbnail_button = nullptr;
  // Null once the button shows a text in place of the image.
  GtkWidget* thumbnail = nullptr;
  GtkWidget* name = nullptr;
  GtkWidget* progress = nullptr;
  GtkWidget* speed = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* english = nullptr;
  GtkWidget* cancel = nullptr;
  GtkWidget* open = nullptr;
  GtkWidget* show = nullptr;
  std::string id;
  // Empty while there is no saved file; the click actions test it before they use it.
  std::string final_path;
  bool thumbnail_asked = false;
};

// Kept behind a unique_ptr in Shelf::drops_, so its address holds while the list grows; the button
// actions capture that address.
struct DropEntry {
  int number = 0;
  std::unique_ptr<DropJob> job;
  GtkWidget* box = nullptr;
  GtkWidget* title = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* cancel = nullptr;
  GtkWidget* items_box = nullptr;
  std::vector<std::unique_ptr<ItemWidgets>> items;
  std::string last_logged_status;
  // The last line logged for each item by index, empty until the item finishes.
  std::vector<std::string> logged_items;
};

class Shelf;

// One drag or paste being worked out (DropResolver steps), with its GdkDrop
// or clipboard. Held by shared_ptr: each callback in flight holds a copy.
struct DropSession {
  Shelf* shelf = nullptr;
  GdkDrop* drop = nullptr;  // owned reference
  GdkClipboard* clipboard = nullptr;
  GdkDragAction action = GDK_ACTION_COPY;
  std::optional<DropResolver> resolver;
  // Set with the first gdk_drop_finish; ReadTarget and StartDirectSave then answer with a failure
  // and leave the source alone.
  bool drop_finished = false;
  std::string staging;
  std::string suggested;
  int staging_polls = 0;
  int settled_polls = 0;
  std::vector<std::string> staged;

  ~DropSession() {
    // A session let go before any outcome still ends its drop, with action 0, so the source is not
    // left waiting.
    if (drop != nullptr) {
      if (!drop_finished) gdk_drop_finish(drop, static_cast<GdkDragAction>(0));
      g_object_unref(drop);
    }
  }
  void FinishDrop(bool landed) {
    // A second call does nothing. A direct save ends the drop early and Land calls this again
    // later; a paste has no drop at all.
    if (drop == nullptr || drop_finished) return;
    gdk_drop_finish(drop, landed ? action : static_cast<GdkDragAction>(0));
    drop_finished = true;
  }
};
using SessionPtr = std::shared_ptr<DropSession>;

// Reads a whole GInputStream, at most `limit` bytes, then calls back. GDK
// does not end a read whose source died without answering, so the timer
// answers in its place; the read then only waits for GDK's callback (which
// may never come) to be freed.
struct StreamRead {
  SessionPtr session;
  GInputStream* stream = nullptr;
  GCancellable* cancellable = nullptr;
  guint timer = 0;
  std::string bytes;
  std::uint64_t limit = 0;
  bool answered = false;
  std::function<void(const SessionPtr&, std::optional<std::string>, std::string)> done;
};

class Shelf {
 public:
  explicit Shelf(const ShelfOptions& options);
  ~Shelf();
  int Run();

  void Advance(const SessionPtr& session);

 private:
  void BuildWindow();
  void SetFolder(const std::string& folder);
  void ShowNotice(const std::string& line, const char* kind = "refused");
  std::vector<std::string> Offered(GdkDrop* drop) const;
  void StartSession(GdkDrop* drop, GdkClipboard* clipboard);
  void ReadTarget(const SessionPtr& session, const std::string& target);
  void StartDirectSave(const SessionPtr& session);
  static gboolean PollStaging(gpointer data);
  void Land(const SessionPtr& session);
  void AddDropRows(DropEntry* entry);
  void UpdateDrop(DropEntry* entry);
  void UpdateItem(DropEntry* entry, ItemWidgets* widgets, const ItemRow& row);
  ItemWidgets* NewItem(DropEntry* entry);
  void AskThumbnail(ItemWidgets* widgets);
  void OpenLargePreview(const std::string& path);
  void Paste();
  static gboolean Tick(gpointer self);

  // GTK callbacks.
  static GdkDragAction OnDragEnter(GtkDropTargetAsync*, GdkDrop* drop, double, double,
                                   gpointer self);
  static gboolean OnDrop(GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer self);
  static void OnDragLeave(GtkDropTargetAsync*, GdkDrop*, gpointer self);
  static gboolean OnKey(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state,
                        gpointer self);
  static void OnFolderButton(GtkButton*, gpointer self);
  static void OnCloseRequest(GtkWindow*, gpointer self);

  ShelfOptions options_;
  std::string folder_;
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* drop_zone_ = nullptr;
  GtkWidget* folder_label_ = nullptr;
  GtkWidget* notice_ = nullptr;
  GtkWidget* drops_box_ = nullptr;
  std::unique_ptr<X11DragWatch> watch_;
  std::list<std::unique_ptr<DropEntry>> drops_;
  int next_drop_number_ = 1;
  guint tick_ = 0;

  PreviewQueue preview_;
  bool preview_running_ = false;
  // Pointers into the rows of drops_, valid because no row is removed while the shelf runs.
  std::map<std::uint64_t, ItemWidgets*> thumbnail_tickets_;
  // The path is stored by value, as the row's own may have been updated before the answer comes.
  std::map<std::uint64_t, std::string> large_tickets_;

  friend struct PreviewDelivery;
};

// A preview answer on its way from the worker thread to the main loop.
struct PreviewDelivery {
  Shelf* shelf;
  std::uint64_t ticket;
  PreviewPicture picture;
  static gboolean Deliver(gpointer data);
};

Shelf::Shelf(const ShelfOptions& options) : options_(options) {}

Shelf::~Shelf() {
  // The tick walks drops_, so it is taken off the loop before anything it uses is torn down.
  if (tick_ != 0) g_source_remove(tick_);
  // Jobs cancel their helpers as they go; the preview helper is shut down
  // before the answers it could still send have a window to go to.
  preview_.Stop();
  drops_.clear();
  watch_.reset();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

// Checks the folder before it touches GTK, so a bad --into is reported even without a display.
// Returns 2 for a folder problem, 1 when no display opens and 0 after a normal close.
int Shelf::Run() {
  std::string folder = options_.into;
  if (folder.empty()) {
    Log("no target folder known (no HOME); give --into FOLDER");
    return 2;
  }
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    // The download folder is made on first use, as a browser makes it; a
    // folder given by name must be there.
    if (options_.into_given) {
      Log(folder + " is not a folder; give --into an existing folder");
      return 2;
    }
    if (!fs::create_directories(folder, error)) {
      Log("cannot make the download folder " + folder + "; give --into FOLDER");
      return 2;
    }
  }
  // Made absolute so that the folder shown and handed to jobs does not depend on the working
  // directory: "../in" given in /home/u/work becomes /home/u/in.
  SetFolder(fs::absolute(folder, error).lexically_normal().string());
  // Unlike gtk_init, this returns on failure, which leaves room for a message of our own.
  if (!gtk_init_check()) {
    Log("cannot open the display; start velmora-shelf in a desktop session (DISPLAY or "
        "WAYLAND_DISPLAY set), see velmora-shelf --help");
    return 1;
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  BuildWindow();
  watch_ = std::make_unique<X11DragWatch>(gtk_widget_get_display(window_));
  std::string problem;
  preview_running_ = preview_.Start(
      options_.preview_program, options_.preview_cache,
      [this](std::uint64_t ticket, PreviewPicture picture) {
        // Runs on the preview worker's thread, where GTK must not be called. g_idle_add is
        // thread-safe and hands the picture to the main loop; Deliver owns the allocation from
        // there.
        g_idle_add(PreviewDelivery::Deliver, new PreviewDelivery{this, ticket, std::move(picture)});
      },
      &problem);
  // The shelf works on without previews; preview_running_ keeps AskThumbnail and OpenLargePreview
  // from asking.
  if (!preview_running_) Log("no previews: " + problem);
  tick_ = g_timeout_add(100, Tick, this);
  // SIGTERM and Ctrl-C close the shelf as its window would: drops cancelled,
  // the preview helper shut down, work folders removed.
  auto quit = +[](gpointer loop) -> gboolean {
    // Runs from the main loop, not inside the signal handler, so ordinary calls are allowed. Run
    // then returns and the destructor does the cleaning up.
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, quit, loop_);
  g_unix_signal_add(SIGINT, quit, loop_);
  Log("ready; dropping into " + folder_);
  g_main_loop_run(loop_);
  return 0;
}

void Shelf::SetFolder(const std::string& folder) {
  folder_ = folder;
  // Run calls this before BuildWindow, when there is no label yet; BuildWindow then reads folder_
  // itself. Drops already landing keep their folder, since Land copies folder_ into the job's
  // settings.
  if (folder_label_ != nullptr) SetText(folder_label_, "Into: " + folder_);
}

void Shelf::BuildWindow() {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  ".drop-zone { border: 2px dashed #8a8f98; border-radius: 10px;"
                                  " padding: 24px; background: #f4f5f7; }"
                                  ".drop-zone.hover { border-color: #1a73e8; background: #e8f0fe; }"
                                  ".notice { color: #b3261e; }"
                                  ".english { color: #5f6368; font-size: smaller; }"
                                  ".drop-title { font-weight: bold; }",
                                  -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  window_ = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window_), "Velmora Shelf");
  gtk_window_set_default_size(GTK_WINDOW(window_), 560, 640);
  g_signal_connect(window_, "close-request", G_CALLBACK(OnCloseRequest), this);

  GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_margin_start(outer, 12);
  gtk_widget_set_margin_end(outer, 12);
  gtk_widget_set_margin_top(outer, 12);
  gtk_widget_set_margin_bottom(outer, 12);
  gtk_window_set_child(GTK_WINDOW(window_), outer);

  drop_zone_ = gtk_label_new("Drop files, pictures or links here\n(or press Ctrl+V to paste)");
  gtk_label_set_justify(GTK_LABEL(drop_zone_), GTK_JUSTIFY_CENTER);
  gtk_widget_add_css_class(drop_zone_, "drop-zone");
  gtk_widget_set_size_request(drop_zone_, -1, 120);
  gtk_box_append(GTK_BOX(outer), drop_zone_);

  GtkWidget* folder_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  folder_label_ = Label("Into: " + folder_);
  gtk_widget_set_hexpand(folder_label_, TRUE);
  GtkWidget* folder_button = gtk_button_new_with_label("Folder…");
  g_signal_connect(folder_button, "clicked", G_CALLBACK(OnFolderButton), this);
  gtk_box_append(GTK_BOX(folder_row), folder_label_);
  gtk_box_append(GTK_BOX(folder_row), folder_button);
  gtk_box_append(GTK_BOX(outer), folder_row);

  notice_ = Label("", "notice");
  gtk_label_set_wrap(GTK_LABEL(notice_), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(notice_), PANGO_ELLIPSIZE_NONE);
  gtk_widget_set_visible(notice_, FALSE);
  gtk_box_append(GTK_BOX(outer), notice_);

  GtkWidget* scroller = gtk_scrolled_window_new();
  gtk_widget_set_vexpand(scroller, TRUE);
  drops_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), drops_box_);
  gtk_box_append(GTK_BOX(outer), scroller);

  // The whole window takes drops; the zone shows where.
  GtkDropTargetAsync* target = gtk_drop_target_async_new(
      nullptr, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  // The target names no formats, so drags of all kinds reach OnDrop and the resolver decides what
  // can be used.
  g_signal_connect(target, "drag-enter", G_CALLBACK(OnDragEnter), this);
  // The same handler answers enter and motion, because GTK asks again on each move which action is
  // wanted.
  g_signal_connect(target, "drag-motion", G_CALLBACK(OnDragEnter), this);
  g_signal_connect(target, "drag-leave", G_CALLBACK(OnDragLeave), this);
  g_signal_connect(target, "drop", G_CALLBACK(OnDrop), this);
  gtk_widget_add_controller(window_, GTK_EVENT_CONTROLLER(target));

  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-pressed", G_CALLBACK(OnKey), this);
  gtk_widget_add_controller(window_, keys);

  gtk_window_present(GTK_WINDOW(window_));
}

void Shelf::OnCloseRequest(GtkWindow*, gpointer self) {
  g_main_loop_quit(static_cast<Shelf*>(self)->loop_);
}

void Shelf::ShowNotice(const std::string& line, const char* kind) {
  // One line holds the latest notice and stays visible from the first one on; earlier ones remain
  // in the log. The kind goes to the log alone.
  Log(std::string(kind) + ": " + line);
  SetText(notice_, line);
  gtk_widget_set_visible(notice_, TRUE);
}

GdkDragAction Shelf::OnDragEnter(GtkDropTargetAsync*, GdkDrop* drop, double, double,
                                 gpointer self) {
  gtk_widget_add_css_class(static_cast<Shelf*>(self)->drop_zone_, "hover");
  const GdkDragAction offered = gdk_drop_get_actions(drop);
  // A copy whenever the source allows one: the source keeps its original.
  for (GdkDragAction a : {GDK_ACTION_COPY, GDK_ACTION_LINK, GDK_ACTION_MOVE}) {
    if (offered & a) return a;
  }
  return GDK_ACTION_COPY;
}

void Shelf::OnDragLeave(GtkDropTargetAsync*, GdkDrop*, gpointer self) {
  gtk_widget_remove_css_class(static_cast<Shelf*>(self)->drop_zone_, "hover");
}

gboolean Shelf::OnDrop(GtkDropTargetAsync*, GdkDrop* drop, double, double, gpointer self) {
  auto* shelf = static_cast<Shelf*>(self);
  gtk_widget_remove_css_class(shelf->drop_zone_, "hover");
  shelf->StartSession(drop, nullptr);
  // TRUE accepts the drop and promises a later gdk_drop_finish, which FinishDrop or the session's
  // destructor gives.
  return TRUE;
}

gboolean Shelf::OnKey(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state,
                      gpointer self) {
  if ((state & GDK_CONTROL_MASK) && (keyval == GDK_KEY_v || keyval == GDK_KEY_V)) {
    static_cast<Shelf*>(self)->Paste();
    return TRUE;
  }
  return FALSE;
}

std::vector<std::string> Shelf::Offered(GdkDrop* drop) const {
  // The source's own list when the X11 watch saw it: it also names the
  // targets GDK leaves out.
  if (watch_ && watch_->active() && !watch_->offered().empty()) return watch_->offered();
  gsize n = 0;
  const char* const* types = gdk_content_formats_get_mime_types(gdk_drop_get_formats(drop), &n);
  return std::vector<std::string>(types, types + n);
}

void Shelf::StartSession(GdkDrop* drop, GdkClipboard* clipboard) {
  auto session = std::make_shared<DropSession>();
  session->shelf = this;
  ResolverContext context;
  context.hostname = HostName();
  context.stamp = LocalStamp();
  std::vector<std::string> offered;
  if (drop != nullptr) {
    session->drop = GDK_DROP(g_object_ref(drop));
    const GdkDragAction actions = gdk_drop_get_actions(drop);
    // Copy before link before move, the order OnDragEnter answers with: a source offering copy and
    // move gets copy.
    session->action = (actions & GDK_ACTION_COPY)   ? GDK_ACTION_COPY
                      : (actions & GDK_ACTION_LINK) ? GDK_ACTION_LINK
                                                    : GDK_ACTION_MOVE;
    offered = Offered(drop);
  } else {
    session->clipboard = clipboard;
    // A paste has no drag source that could write a file to a place we name.
    context.can_direct_save = false;
    gsize n = 0;
    const char* const* types =
        gdk_content_formats_get_mime_types(gdk_clipboard_get_formats(clipboard), &n);
    offered.assign(types, types + n);
  }
  std::string list;
  for (const std::string& t : offered) list += (list.empty() ? "" : " ") + t;
  Log(std::string(drop ? "drop" : "paste") + " offers: " + list);
  session->resolver.emplace(std::move(offered), context);
  Advance(session);
}

void Shelf::Advance(const SessionPtr& session) {
  // Each call takes one step. A drop may go kRead, back here through the read's callback, kRead
  // again for another target and then kLand. After a land or a refusal nothing calls Advance
  // again, and the session goes with its last shared_ptr.
  const DropResolver::Step step = session->resolver->Next();
  switch (step.kind) {
    case DropResolver::StepKind::kRead:
      ReadTarget(session, step.target);
      return;
    case DropResolver::StepKind::kDirectSave:
      StartDirectSave(session);
      return;
    case DropResolver::StepKind::kLand:
      Land(session);
      return;
    case DropResolver::StepKind::kRefuse:
      session->FinishDrop(false);
      ShowNotice(session->resolver->refusal());
      return;
  }
}

// Answers the read once; frees it when GDK is done with it too.
void AnswerStreamRead(StreamRead* read, std::optional<std::string> bytes, std::string why) {
  // Both the timeout and GDK's callback may get here; the first one wins.
  if (read->answered) return;
  read->answered = true;
  if (read->timer != 0) {
    g_source_remove(read->timer);
    read->timer = 0;
  }
  // Moved out before the call, so that a read still waiting on GDK holds neither the callback nor
  // the session. The local session keeps the drop alive while done runs.
  auto done = std::move(read->done);
  SessionPtr session = std::move(read->session);
  done(session, std::move(bytes), std::move(why));
}

void FreeStreamRead(StreamRead* read) {
  if (read->stream != nullptr) g_object_unref(read->stream);
  g_object_unref(read->cancellable);
  delete read;
}

void EndStreamRead(StreamRead* read, std::optional<std::string> bytes, std::string why) {
  AnswerStreamRead(read, std::move(bytes), std::move(why));
  FreeStreamRead(read);
}

gboolean StreamTimeout(gpointer data) {
  auto* read = static_cast<StreamRead*>(data);
  // GLib removes this source through the return value below; with the id left set,
  // AnswerStreamRead would remove it a second time.
  read->timer = 0;
  // Only asks GDK to give up. The read must not be freed here, since OnStreamOpened or
  // OnStreamBytes may still be called with it.
  g_cancellable_cancel(read->cancellable);
  AnswerStreamRead(read, std::nullopt, "the source stopped answering");
  return G_SOURCE_REMOVE;
}

void OnStreamBytes(GObject* stream, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<StreamRead*>(data);
  GError* error = nullptr;
  GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(stream), result, &error);
  if (chunk == nullptr) {
    // Only StreamTimeout cancels, so a cancelled read is one that ran out of time. Its answer has
    // gone out already and EndStreamRead merely frees it.
    const bool timed_out = g_cancellable_is_cancelled(read->cancellable);
    std::string why = timed_out ? "the source stopped answering" : error->message;
    g_clear_error(&error);
    EndStreamRead(read, std::nullopt, why);
    return;
  }
  gsize size = 0;
  const auto* p = static_cast<const char*>(g_bytes_get_data(chunk, &size));
  // An empty chunk is the end of the stream, the one way a read within the limit succeeds.
  if (size == 0) {
    g_bytes_unref(chunk);
    EndStreamRead(read, std::move(read->bytes), {});
    return;
  }
  read->bytes.append(p, size);
  g_bytes_unref(chunk);
  // Exactly the limit still passes. Chunks are at most 1 MiB, so the buffer holds no more than 257
  // MiB when the read stops.
  if (read->bytes.size() > read->limit) {
    // Enough to tell the resolver it is too much; the rest is never read.
    EndStreamRead(read, std::move(read->bytes), {});
    return;
  }
  // The next chunk is asked for only after this one was stored, so one read is pending at a time
  // and the order is kept.
  g_input_stream_read_bytes_async(G_INPUT_STREAM(stream), 1 << 20, G_PRIORITY_DEFAULT,
                                  read->cancellable, OnStreamBytes, read);
}

void OnStreamOpened(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<StreamRead*>(data);
  GError* error = nullptr;
  const char* mime = nullptr;
  // A drop and a clipboard share this callback; the source object tells which finish function
  // belongs to the call.
  GInputStream* stream =
      GDK_IS_DROP(source) ? gdk_drop_read_finish(GDK_DROP(source), result, &mime, &error)
                          : gdk_clipboard_read_finish(GDK_CLIPBOARD(source), result, &mime, &error);
  if (stream == nullptr) {
    const bool timed_out = g_cancellable_is_cancelled(read->cancellable);
    std::string why = timed_out ? "the source stopped answering" : error->message;
    g_clear_error(&error);
    EndStreamRead(read, std::nullopt, why);
    return;
  }
  read->stream = stream;
  g_input_stream_read_bytes_async(stream, 1 << 20, G_PRIORITY_DEFAULT, read->cancellable,
                                  OnStreamBytes, read);
}

void Shelf::ReadTarget(const SessionPtr& session, const std::string& target) {
  // Passes the bytes, or nothing and a reason, to the resolver and asks for its next step. Each
  // route below has to end in this call, or the session would stall.
  auto done = [](const SessionPtr& s, std::optional<std::string> bytes, std::string why) {
    s->resolver->Read(std::move(bytes), why);
    s->shelf->Advance(s);
  };
  // After a direct save has ended the drop, its other targets are out of reach, and the resolver
  // is told so.
  if (session->drop_finished) {
    done(session, std::nullopt, "the drop is over");
    return;
  }
  // On X11 the watch reads every target of a drop itself: it also reads
  // those GDK does not list, and gives up on a source that died.
  const bool x11 = watch_ && watch_->active() && !watch_->offered().empty();
  // A target without a slash, such as UTF8_STRING, is an X11 name and not a MIME type, so it is
  // not passed to GDK for a drop.
  if (session->drop != nullptr && (x11 || target.find('/') == std::string::npos)) {
    if (!x11) {
      done(session, std::nullopt, "it can be read on X11 only");
      return;
    }
    watch_->Read(target, kReadLimit, kMaxDropBytes,
                 [session, done](std::optional<std::string> bytes, std::string why) {
                   done(session, std::move(bytes), std::move(why));
                 });
    return;
  }
  auto* read = new StreamRead;
  read->session = session;
  read->cancellable = g_cancellable_new();
  read->limit = kMaxDropBytes;
  read->done = done;
  read->timer = g_timeout_add(static_cast<guint>(std::chrono::milliseconds(kReadLimit).count()),
                              StreamTimeout, read);
  const char* types[] = {target.c_str(), nullptr};
  if (session->drop != nullptr) {
    gdk_drop_read_async(session->drop, types, G_PRIORITY_DEFAULT, read->cancellable, OnStreamOpened,
                        read);
  } else {
    gdk_clipboard_read_async(session->clipboard, types, G_PRIORITY_DEFAULT, read->cancellable,
                             OnStreamOpened, read);
  }
}

void Shelf::StartDirectSave(const SessionPtr& session) {
  // Each failure in here is reported to the resolver as reply 0 with no files and followed by
  // Advance, so the session does not stop halfway.
  if (!watch_ || !watch_->active() || session->drop_finished) {
    session->resolver->DirectSaved(0, {}, {}, {}, "direct save works on X11 only");
    Advance(session);
    return;
  }
  // The source gets a folder of its own to write to, so what turns up in it can be taken as this
  // drop's.
  if (Failed(host::CreatePrivateTempFolder("velmora-shelf-save-", &session->staging))) {
    session->resolver->DirectSaved(0, {}, {}, {}, "no staging folder could be made");
    Advance(session);
    return;
  }
  session->suggested = watch_->SuggestedName();
  std::string name = SafeDirectSaveName(session->suggested);
  if (name.empty()) name = kFallbackSaveName;
  const std::string uri = FileUriFromPath(session->staging + "/" + name);
  Log("direct save into " + uri + " (the source suggested \"" + session->suggested + "\")");
  watch_->DirectSave(uri, kDirectSaveLimit, [session](char reply, std::string why) {
    Log(std::string("direct save answered ") + (reply ? std::string(1, reply) : "nothing"));
    // Reply 0 means none came. Whatever the source may have left in the folder is removed before
    // the resolver hears of the failure, and it gets no staging path.
    if (reply != 'S') {
      std::error_code ignored;
      fs::remove_all(session->staging, ignored);
      session->resolver->DirectSaved(reply, session->suggested, {}, {}, why);
      session->shelf->Advance(session);
      return;
    }
    // Some sources write only once the drop is over.
    session->FinishDrop(true);
    // The timer needs its own heap copy of the pointer, as the lambda's goes with the lambda.
    // PollStaging deletes the copy on its last round.
    g_timeout_add(100, PollStaging, new SessionPtr(session));
  });
}

gboolean Shelf::PollStaging(gpointer data) {
  auto* held = static_cast<SessionPtr*>(data);
  DropSession& s = **held;
  std::vector<std::string> files;
  std::error_code error;
  for (const fs::directory_entry& e : fs::directory_iterator(s.staging, error)) {
    files.push_back(e.path().string());
  }
  // directory_iterator promises no order, and unsorted lists of the same files could compare as
  // different.
  std::sort(files.begin(), files.end());
  // Counts repeats of the same non-empty listing. With listings {}, {a}, {a}, {a}, {a} the count
  // goes 0, 0, 1, 2, 3, so the drop settles on the fifth poll; a new file sets it back to 0.
  s.settled_polls = (!files.empty() && files == s.staged) ? s.settled_polls + 1 : 0;
  s.staged = files;
  ++s.staging_polls;
  const bool settled = s.settled_polls >= kStagingSettlePolls;
  // 300 polls of 100 ms give the source about 30 seconds.
  if (!settled && s.staging_polls < kStagingPolls) return G_SOURCE_CONTINUE;
  // s refers into the session, and deleting held could free it; this copy keeps it to the end of
  // the function.
  SessionPtr session = *held;
  delete held;
  // Time ran out, so files that never settled are discarded with their folder and the resolver
  // gets an empty list.
  if (!settled) {
    std::error_code ignored;
    fs::remove_all(session->staging, ignored);
    files.clear();
  }
  session->resolver->DirectSaved('S', session->suggested, session->staging, files,
                                 "nothing appeared");
  session->shelf->Advance(session);
  return G_SOURCE_REMOVE;
}

void Shelf::Land(const SessionPtr& session) {
  // Ends the drag before the landing starts, so the source does not wait for downloads. After a
  // direct save this has no effect.
  session->FinishDrop(true);
  DropPlan plan = session->resolver->plan();
  for (const std::string& note : plan.notes) ShowNotice(note, "note");
  JobSettings settings;
  settings.target_folder = folder_;
  settings.transfer_program = options_.transfer_program;
  settings.allow_http = options_.allow_http;
  settings.max_concurrent = options_.max_concurrent;
  // Copied out because plan is moved into the job below, while the log line still needs them.
  const std::string adapter = plan.adapter;
  const std::string title = plan.title;
  std::string problem;
  std::unique_ptr<DropJob> job = DropJob::Start(std::move(plan), settings, &problem);
  if (!job) {
    ShowNotice(problem);
    return;
  }
  auto entry = std::make_unique<DropEntry>();
  entry->number = next_drop_number_++;
  entry->job = std::move(job);
  Log("drop " + std::to_string(entry->number) + " " + title + ": landing as " + adapter +
      (entry->job->plan().source_url.empty() ? "" : " from " + entry->job->plan().source_url));
  // Moving the unique_ptr into the list below leaves the entry at the same address, so the
  // pointers captured while building the rows stay good.
  AddDropRows(entry.get());
  drops_.push_back(std::move(entry));
}

void Shelf::AddDropRows(DropEntry* entry) {
  entry->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  entry->title = Label(entry->job->plan().title, "drop-title");
  gtk_widget_set_hexpand(entry->title, TRUE);
  entry->status = Label("Starting · starting");
  entry->cancel = gtk_button_new_with_label("Cancel drop");
  OnClicked(entry->cancel, [entry] { entry->job->CancelBatch(); });
  gtk_box_append(GTK_BOX(header), entry->title);
  gtk_box_append(GTK_BOX(header), entry->status);
  gtk_box_append(GTK_BOX(header), entry->cancel);
  gtk_box_append(GTK_BOX(entry->box), header);
  entry->items_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_box_append(GTK_BOX(entry->box), entry->items_box);
  gtk_box_prepend(GTK_BOX(drops_box_), entry->box);
}

ItemWidgets* Shelf::NewItem(DropEntry* entry) {
  auto w = std::make_unique<ItemWidgets>();
  w->box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  // An image of a fixed edge: every row is as high as the next, whatever
  // size the preview came in.
  w->thumbnail = gtk_image_new();
  gtk_image_set_pixel_size(GTK_IMAGE(w->thumbnail), kThumbnailEdge);
  gtk_widget_set_size_request(w->thumbnail, kThumbnailEdge, kThumbnailEdge);
  w->thumbnail_button = gtk_button_new();
  gtk_button_set_child(GTK_BUTTON(w->thumbnail_button), w->thumbnail);
  gtk_widget_set_tooltip_text(w->thumbnail_button, "Larger preview (Space or click)");
  // The actions capture this pointer and read id and final_path at the click, because UpdateItem
  // fills them in later. It stays valid after w is moved into entry->items.
  ItemWidgets* raw = w.get();
  OnClicked(w->thumbnail_button, [this, raw] {
    if (!raw->final_path.empty()) OpenLargePreview(raw->final_path);
  });
  gtk_box_append(GTK_BOX(w->box), w->thumbnail_button);

  GtkWidget* middle = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  gtk_widget_set_hexpand(middle, TRUE);
  GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  w->name = Label("");
  gtk_widget_set_hexpand(w->name, TRUE);
  w->speed = Label("");
  gtk_box_append(GTK_BOX(top), w->name);
  gtk_box_append(GTK_BOX(top), w->speed);
  w->progress = gtk_progress_bar_new();
  w->status = Label("");
  w->english = Label("", "english");
  gtk_box_append(GTK_BOX(middle), top);
  gtk_box_append(GTK_BOX(middle), w->progress);
  gtk_box_append(GTK_BOX(middle), w->status);
  gtk_box_append(GTK_BOX(middle), w->english);
  gtk_box_append(GTK_BOX(w->box), middle);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
  w->cancel = gtk_button_new_with_label("Cancel");
  w->open = gtk_button_new_with_label("Open");
  w->show = gtk_button_new_with_label("Show in folder");
  OnClicked(w->cancel, [entry, raw] { entry->job->CancelItem(raw->id); });
  OnClicked(w->open, [raw] {
    if (!raw->final_path.empty()) LaunchUri(FileUriFromPath(raw->final_path));
  });
  OnClicked(w->show, [raw] {
    if (!raw->final_path.empty()) ShowInFolder(raw->final_path);
  });
  gtk_box_append(GTK_BOX(buttons), w->cancel);
  gtk_box_append(GTK_BOX(buttons), w->open);
  gtk_box_append(GTK_BOX(buttons), w->show);
  gtk_box_append(GTK_BOX(w->box), buttons);
  gtk_box_append(GTK_BOX(entry->items_box), w->box);
  entry->items.push_back(std::move(w));
  return raw;
}

void Shelf::UpdateItem(DropEntry*, ItemWidgets* w, const ItemRow& row) {
  w->id = row.id;
  SetText(w->name, row.name);
  SetText(w->speed, row.speed_text);
  // -1 stands for an unknown size: the bar then pulses while the item runs and is left as it is
  // once finished. A known 0.35 fills 35 percent of it.
  if (row.fraction >= 0) {
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w->progress), row.fraction);
  } else if (!row.finished) {
    gtk_progress_bar_pulse(GTK_PROGRESS_BAR(w->progress));
  }
  gtk_progress_bar_set_text(GTK_PROGRESS_BAR(w->progress), row.bytes_text.c_str());
  gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(w->progress), !row.bytes_text.empty());
  SetText(w->status, row.status + (row.helper_text.empty() ? "" : " · " + row.helper_text));
  SetText(w->english, row.english);
  gtk_widget_set_sensitive(w->cancel, row.cancellable);
  gtk_widget_set_sensitive(w->open, row.saved);
  gtk_widget_set_sensitive(w->show, row.saved);
  // Cleared for a row that is not saved, so the open, show and preview actions do nothing there.
  w->final_path = row.saved ? row.final_path : "";
  // Asks once per row, at the first update that shows a finished file; thumbnail_asked stops later
  // updates from asking again.
  if (row.saved && row.finished && !w->thumbnail_asked) AskThumbnail(w);
}

void Shelf::UpdateDrop(DropEntry* entry) {
  const DropRow row =
      RowsForDrop(entry->job->plan().title, entry->job->state(), entry->job->exit_code());
  SetText(entry->status, row.status + " · " + row.english);
  gtk_widget_set_sensitive(entry->cancel, row.cancellable);
  for (std::size_t i = 0; i < row.items.size(); ++i) {
    // Rows and widgets are matched by position, so items must keep their order in the state. With
    // 2 widgets and 3 rows, the first two are updated and NewItem appends the third.
    ItemWidgets* w = i < entry->items.size() ? entry->items[i].get() : NewItem(entry);
    UpdateItem(entry, w, row.items[i]);
  }
  const std::string prefix = "drop " + std::to_string(entry->number) + " ";
  // Logged when the status word changes; a new English line alone is not a reason.
  if (row.status != entry->last_logged_status) {
    Log(prefix + row.title + ": " + row.status + " (" + row.english + ")");
    entry->last_logged_status = row.status;
  }
  entry->logged_items.resize(row.items.size());
  for (std::size_t i = 0; i < row.items.size(); ++i) {
    const ItemRow& item = row.items[i];
    if (!item.finished) continue;
    const std::string line = item.status + " " + item.name +
                             (item.final_path.empty() ? "" : " -> " + item.final_path) + " (" +
                             item.english + ")";
    // The same item is logged again only if its line changed, for instance when its path arrives
    // later.
    if (line == entry->logged_items[i]) continue;
    Log(prefix + "item " + std::to_string(i + 1) + ": " + line);
    entry->logged_items[i] = line;
  }
}

gboolean Shelf::Tick(gpointer self) {
  auto* shelf = static_cast<Shelf*>(self);
  for (auto& entry : shelf->drops_) {
    if (entry->job->Poll()) shelf->UpdateDrop(entry.get());
  }
  return G_SOURCE_CONTINUE;
}

void Shelf::AskThumbnail(ItemWidgets* w) {
  // Set before the check below, so a shelf without previews does not come back here on each
  // update.
  w->thumbnail_asked = true;
  if (!preview_running_) return;
  const std::uint64_t ticket = preview_.Ask(w->final_path, kThumbnailEdge, kThumbnailEdge);
  // Registered in time even if the worker answers at once, because Deliver runs on the main loop
  // and so not before this callback returns. Ticket 0 means no answer will come.
  if (ticket != 0) thumbnail_tickets_[ticket] = w;
  // The larger sizes fill the cache while the shelf has nothing else to do.
  preview_.Fill(w->final_path);
}

void Shelf::OpenLargePreview(const std::string& path) {
  if (!preview_running_) return;
  const std::uint64_t ticket = preview_.Ask(path, kLargePreviewEdge, kLargePreviewEdge);
  if (ticket != 0) large_tickets_[ticket] = path;
}

gboolean PreviewDelivery::Deliver(gpointer data) {
  // Takes the allocation back, so each return path frees it.
  std::unique_ptr<PreviewDelivery> d(static_cast<PreviewDelivery*>(data));
  Shelf* shelf = d->shelf;
  const PreviewPicture& picture = d->picture;
  const bool has_image = picture.status == 2 && picture.width > 0 && !picture.bgra.empty();
  // Tickets come from one counter, so a number is in one of the two maps at the most. The entry is
  // erased as soon as it is found, since a ticket is answered once.
  if (auto it = shelf->thumbnail_tickets_.find(d->ticket); it != shelf->thumbnail_tickets_.end()) {
    ItemWidgets* w = it->second;
    shelf->thumbnail_tickets_.erase(it);
    Log("preview " + w->final_path + ": status " + std::to_string(picture.status) +
        (has_image ? " " + std::to_string(picture.width) + "x" + std::to_string(picture.height)
                   : ""));
    if (has_image) {
      GdkTexture* texture = TextureOf(picture);
      gtk_image_set_from_paintable(GTK_IMAGE(w->thumbnail), GDK_PAINTABLE(texture));
      g_object_unref(texture);
    } else {
      gtk_button_set_child(
          GTK_BUTTON(w->thumbnail_button),
          Label(picture.status == 0 ? "no preview" : PreviewStatusText(picture.status), "english"));
      // Replacing the child released the image, so the pointer would dangle.
      w->thumbnail = nullptr;
    }
    return G_SOURCE_REMOVE;
  }
  if (auto it = shelf->large_tickets_.find(d->ticket); it != shelf->large_tickets_.end()) {
    const std::string path = it->second;
    shelf->large_tickets_.erase(it);
    Log("large preview " + path + ": status " + std::to_string(picture.status));
    if (!has_image) return G_SOURCE_REMOVE;
    GtkWidget* window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), fs::path(path).filename().string().c_str());
    gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(shelf->window_));
    GdkTexture* texture = TextureOf(picture);
    GtkWidget* image = gtk_picture_new_for_paintable(GDK_PAINTABLE(texture));
    g_object_unref(texture);
    gtk_widget_set_size_request(image, static_cast<int>(picture.width),
                                static_cast<int>(picture.height));
    gtk_window_set_child(GTK_WINDOW(window), image);
    // Escape closes it, as Space opened it.
    GtkEventController* keys = gtk_event_controller_key_new();
    g_signal_connect(
        keys, "key-pressed",
        G_CALLBACK(+[](GtkEventControllerKey* c, guint keyval, guint, GdkModifierType,
                       gpointer) -> gboolean {
          if (keyval != GDK_KEY_Escape && keyval != GDK_KEY_space) return FALSE;
          // The controller sits on the preview window, so its widget is the window to close and no
          // user data is needed.
          gtk_window_destroy(GTK_WINDOW(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(c))));
          return TRUE;
        }),
        nullptr);
    gtk_widget_add_controller(window, keys);
    gtk_window_present(GTK_WINDOW(window));
  }
  return G_SOURCE_REMOVE;
}

void Shelf::Paste() {
  GdkClipboard* clipboard = gtk_widget_get_clipboard(window_);
  // Only the offered types are looked at now; the contents are read in ReadTarget, through the
  // same session steps as a drop.
  StartSession(nullptr, clipboard);
}

void Shelf::OnFolderButton(GtkButton*, gpointer self) {
  auto* shelf = static_cast<Shelf*>(self);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "Drop into folder", GTK_WINDOW(shelf->window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
      "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  GFile* current = g_file_new_for_path(shelf->folder_.c_str());
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), current, nullptr);
  g_object_unref(current);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     auto* s = static_cast<Shelf*>(data);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
                       if (file != nullptr) {
                         char* path = g_file_get_path(file);
                         // A place without a local path gives null and leaves the old folder in
                         // force.
                         if (path != nullptr) s->SetFolder(path);
                         g_free(path);
                         g_object_unref(file);
                       }
                     }
                     gtk_window_destroy(GTK_WINDOW(d));
                   }),
                   shelf);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

int RunShelf(const ShelfOptions& options) {
  // On the stack, so the destructor stops the preview helper and the jobs on each way out of Run,
  // early errors included.
  Shelf shelf(options);
  return shelf.Run();
}

}  // namespace velmora::shelf
