/*
 * Implements the desktop shell on GTK 3, X11 and WebKitGTK. Each labelled window is an
 * undecorated, sticky, always-on-top toplevel holding a transparent web view, loaded from the
 * program's own scheme. Calls from any thread run on the main loop through queue_, with ask or
 * tell; run_on_main runs fire-and-forget work inline when already there. Pages reach the program
 * by POSTs on the ipc scheme carrying the per-run key, or by one-way script messages, both handed
 * to calls_. Events go back as script evaluated in the page, held per window until the page
 * listens. GTK and WebKit signals come in through ShellGlue and keep window spots, sprites, drifts
 * and the web-process reloads in step. The tray, popup menus, dialogs, sounds and pictures live
 * here too.
 */
#include "shell/gtk/gtk_shell.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "app/assets.h"
#include "files/files.h"
#include "shell/gtk/input_shapes.h"
#include "shell/gtk/menus.h"
#include "shell/gtk/page_messages.h"
#include "shell/gtk/rendering.h"
#include "shell/gtk/x_input.h"

namespace wobbin::shell {

// Pages are served under this scheme. kAppOrigin is the prefix that decide_policy, serve_call and
// serve_message compare a URI against to tell the program's own pages from any other.
constexpr char kAppScheme[] = "wobbin";
constexpr char kAppOrigin[] = "wobbin://localhost/";

// Exactly one of indicator and status is set, as create_tray chooses. The menu and item widgets
// come from the latest built menu.
struct GtkShell::Tray {
  AppIndicator* indicator = nullptr;  // with a StatusNotifier host
  GtkStatusIcon* status = nullptr;    // in a system tray (XEmbed) without one
  GtkWidget* menu = nullptr;
  // Item widgets by id from the latest build, so set_menu_item_text can relabel an item in place.
  std::map<std::string, GtkWidget*> items;
  std::function<void(const std::string&)> on_menu;
  // The menu last set, until it is built: widgets for a long menu take a while, so they are made
  // once the loop has nothing more urgent (the first windows drawn), and only for the latest menu.
  std::optional<Menu> pending;
  // The id of the idle source queued to build `pending`, zero when none is queued. The destructor
  // removes it so it cannot fire after the tray is gone.
  guint build_source = 0;

  ~Tray() {
    if (build_source) g_source_remove(build_source);
  }
};

// The C callbacks, with access to the shell's insides.
struct ShellGlue {
  // Runs on the main loop after the queue's wake callback added it. The flag is cleared before
  // draining: a post that arrives during the drain then adds another idle source instead of
  // waiting on this one.
  static gboolean drain(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->wake_pending_ = false;
    shell->queue_.drain();
    return G_SOURCE_REMOVE;
  }

  // Builds the tray menu that was set last, if it is not built yet; main thread.
  static void build_tray_menu(GtkShell* shell) {
    // `pending` is taken and reset first, so the idle source, a status icon click and
    // set_menu_item_text build each menu at most once between them.
    auto* tray = shell->tray_.get();
    if (!tray || !tray->pending) return;
    Menu menu = std::move(*tray->pending);
    tray->pending.reset();
    std::map<std::string, GtkWidget*> items;
    // The item callback reads tray_ when an item is clicked, not when it is built, so it reaches
    // the current tray's on_menu or nothing.
    GtkWidget* gtk_menu = build_gtk_menu(
        menu,
        [shell](const std::string& id) {
          if (shell->tray_ && shell->tray_->on_menu) shell->tray_->on_menu(id);
        },
        &items);
    if (tray->indicator) app_indicator_set_menu(tray->indicator, GTK_MENU(gtk_menu));
    // The tray's reference to the previous menu is released only after the indicator has been
    // given the new one.
    if (tray->menu) {
      gtk_widget_destroy(tray->menu);
      g_object_unref(tray->menu);
    }
    tray->menu = gtk_menu;
    tray->items = std::move(items);
  }

  // Clears build_source before building, so a set_tray_menu call made afterwards queues a new
  // source.
  static gboolean build_tray_menu_later(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->tray_) shell->tray_->build_source = 0;
    build_tray_menu(shell);
    return G_SOURCE_REMOVE;
  }

  // Pool worker body. It takes ownership of the function spawn_task allocated and deletes it once
  // the function returns.
  static void run_task(gpointer task, gpointer) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(task));
    (*fn)();
  }

  static void asset_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve_asset(request);
  }
  static void ipc_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve_call(request);
  }

  // Paints the whole toplevel fully transparent with the SOURCE operator. It returns FALSE so the
  // web view is still drawn over it.
  static gboolean clear(GtkWidget* window, cairo_t* cr, gpointer) {
    keep_input_shape(window);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    return FALSE;
  }

  // Only the program's own pages; no new windows.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    // Requests to open new windows are dropped.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A navigation whose URI does not start with the program's origin is refused. Everything
      // else falls through to WebKit's default handling by returning FALSE.
      if (!uri || std::strncmp(uri, kAppOrigin, std::strlen(kAppOrigin)) != 0) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // pages build their own menus
  }

  // Matches the widget against every known window by a linear search; FALSE lets GTK go on
  // handling the event.
  static gboolean configure(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    for (auto& w : shell->windows_) {
      if (w->window == widget) shell->on_configure(*w);
    }
    return FALSE;
  }

  // Mapped or unmapped by the server: shown on the screen, or no longer.
  static gboolean map_changed(GtkWidget* widget, GdkEvent* event, gpointer self) {
    // GDK_MAP means mapped; any other event type reaching here is taken as an unmap.
    auto* shell = static_cast<GtkShell*>(self);
    for (auto& w : shell->windows_) {
      if (w->window == widget) shell->on_mapped(*w, event->type == GDK_MAP);
    }
    return FALSE;
  }

  // Fires for every destroyed toplevel, whichever call destroyed it, so this is where windows
  // leave the shell's records.
  static void destroyed(GtkWidget* widget, gpointer self) { static_cast<GtkShell*>(self)->forget_window(widget); }

  // Shown, hidden or moved to a monitor of another scale.
  static void changed(GtkWidget* widget, gpointer self) {
    // Refreshes the window's spot and tells its sprites and drift that the owner changed.
    auto* shell = static_cast<GtkShell*>(self);
    for (auto& w : shell->windows_) {
      if (w->window != widget) continue;
      shell->keep_spot(*w);
      shell->sprites_.owner_changed(w->label);
      shell->drifts_.owner_changed(w->label);
    }
  }
  // Adapts the notify signal's signature to changed().
  static void scale_changed(GObject* widget, GParamSpec*, gpointer self) { changed(GTK_WIDGET(widget), self); }

  static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    // Views are matched back to their windows; a view the shell no longer knows is ignored.
    auto* shell = static_cast<GtkShell*>(self);
    if (GtkShell::Window* w = shell->find_view(view)) shell->on_web_process_ended(*w, reason);
  }

  static gboolean reload_views(gpointer self) {
    static_cast<GtkShell*>(self)->reload_ended_views();
    return G_SOURCE_REMOVE;
  }

  static void drag_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                            guint time, gpointer self) {
    // Turns the dropped URI list into local file names and skips URIs that are not local files.
    // The drag is reported as successful only when at least one path came out, and on_drop runs
    // only then.
    auto* shell = static_cast<GtkShell*>(self);
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    for (auto& w : shell->windows_) {
      if (w->window == widget && !paths.empty()) shell->on_drop(*w, std::move(paths));
    }
  }
};

namespace {

// 32 hex characters, 4 random bits each, drawn from std::random_device. This is the per-run key
// that pages must send back.
std::string random_key() {
  std::random_device rd;
  std::string key;
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) key += hex[rd() % 16];
  return key;
}

// Its message carries the label, unlike a bare not-found.
Error no_window(std::string_view label) { return Error{"window not found: " + std::string(label)}; }

// Monitor rectangles from GDK are in logical pixels; multiplying by the monitor's scale gives
// device pixels. For example, {720, 0, 1440, 900} at scale 2 becomes {1440, 0, 2880, 1800}.
Rect rect_of(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

// The body is copied into a buffer the stream frees with g_free, so the response no longer depends
// on `body`. Every answer carries its content type both as the response type and as a header, plus
// an Access-Control-Allow-Origin header.
void finish_with(WebKitURISchemeRequest* request, int status, const std::string& body, const char* content_type) {
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                              static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Fails the request with a generic GIO error carrying the message.
void finish_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Reads in 64 KiB chunks until end of stream or a read error. Either way it returns what was read;
// a null stream gives an empty body.
std::string read_body(GInputStream* stream) {
  std::string body;
  if (!stream) return body;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  return body;
}

// A session bus property of the StatusNotifier watcher, when one answers.
std::optional<bool> watcher_property(GDBusConnection* bus, const char* name) {
  // Synchronous property read with a one-second timeout, and no auto-start of a watcher that is
  // not running.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  // No reply means no watcher answered. A reply whose value is not a boolean also gives an empty
  // result.
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> result;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) result = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return result;
}

// Whether a StatusNotifier watcher answers on the session bus, and whether a host that shows
// indicators registered with it.
struct StatusNotifier {
  bool watcher = false;
  bool host = false;
};

// Without a session bus address both answers stay false. `watcher` is true whenever the property
// was answered at all, and `host` only when it answered true.
StatusNotifier status_notifier() {
  StatusNotifier found;
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return found;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return found;
  std::optional<bool> host = watcher_property(bus, "IsStatusNotifierHostRegistered");
  g_object_unref(bus);
  found.watcher = host.has_value();
  found.host = host.value_or(false);
  return found;
}

// Whether a system tray (XEmbed) owns the screen's tray selection.
bool x_tray() {
  // Only an X11 display can have an XEmbed tray; the selection's name carries the default screen
  // number.
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

// WebKit zooms every page by the font DPI over 96 (Xft.dpi, GNOME's Large Text, GDK_DPI_SCALE),
// which would draw the pets and the characters larger or smaller than the windows, hit masks and
// work area laid out for them in CSS pixels. The view's zoom level multiplies that zoom: 96 over
// the DPI leaves the page drawn at the window's scale factor alone, its text as at 96.
void unzoom_font_dpi(WebKitWebView* view) {
  // At 120 DPI, WebKit zooms by 120 / 96 = 1.25 and the level set here is 96 / 120 = 0.8, so the
  // product is 1. A resolution of zero or less (unset) leaves the zoom as it is.
  double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
  if (dpi > 0) webkit_web_view_set_zoom_level(view, 96.0 / dpi);
}

// Hands `view` the release of the first button, where the pointer is now.
void release_button(GtkWidget* view, GdkDevice* pointer, GdkModifierType state, guint32 time) {
  // Without a realized view there is nothing to send to.
  GdkWindow* window = gtk_widget_get_window(view);
  if (!window) return;
  GdkEvent* release = gdk_event_new(GDK_BUTTON_RELEASE);
  // The event holds its own reference to the window, released by gdk_event_free below.
  release->button.window = GDK_WINDOW(g_object_ref(window));
  release->button.send_event = TRUE;
  release->button.time = time;
  // The release gets the pointer's current place both in the view's window and on the screen.
  gdk_window_get_device_position_double(window, pointer, &release->button.x, &release->button.y, nullptr);
  gdk_device_get_position_double(pointer, nullptr, &release->button.x_root, &release->button.y_root);
  release->button.state = state;
  release->button.button = 1;
  gdk_event_set_device(release, pointer);
  gtk_widget_event(view, release);
  gdk_event_free(release);
}

// Any kind other than warning and error shows as information.
GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::warning: return GTK_MESSAGE_WARNING;
    case DialogKind::error: return GTK_MESSAGE_ERROR;
    default: return GTK_MESSAGE_INFO;
  }
}

// Patterns are case-sensitive in GTK: "zip" becomes "*.[zZ][iI][pP]".
std::string any_case_pattern(const std::string& ext) {
  // Each ASCII letter becomes a bracket of its lower and upper case; other characters are copied
  // as they are.
  std::string p = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += g_ascii_tolower(c);
      p += g_ascii_toupper(c);
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

}  // namespace

GtkShell::GtkShell(const config::Config& config, std::vector<std::string> args)
    : config_(config),
      args_(std::move(args)),
      queue_([this] {
        // exchange() lets only the first of any run of posts add an idle source; drain clears the
        // flag again.
        if (!wake_pending_.exchange(true)) g_idle_add_full(G_PRIORITY_DEFAULT, ShellGlue::drain, this, nullptr);
      }),
      calls_(*this, config, handlers_),
      key_(random_key()) {
  // Called before GTK opens the display, as Xlib requires for use from several threads.
  XInitThreads();
  // Only the X11 backend: the code below relies on X calls such as override-redirect, the tray
  // selection and the server time.
  gdk_set_allowed_backends("x11");
  // The pages are rendered in software; one rasterizer thread per web process is enough for
  // 320 by 360 pixels and spares the others' wake-ups. (Turning WebKit's compositing mode off
  // would be cheaper still, but it leaves stale pixels where a page turns transparent again.)
  g_setenv("LP_NUM_THREADS", "1", FALSE);
  g_set_prgname("wobbin-pet");
  g_set_application_name(config.product_name.c_str());
  // The exception is turned into an Error by open_desktop.
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  display_name_ = gdk_display_get_name(gdk_display_get_default());
  xwayland_ = on_xwayland();
  software_gl_ = probe_software_gl(display_name_);  // answered before the first web view

  // WebKit keeps its own data inside the program's data folder.
  auto data = files::app_data_path(config.identifier, "webkit");
  // With no data folder, WebKit gets an ephemeral data manager and keeps nothing on disk.
  std::string data_dir = data ? (*data / "data").string() : std::string();
  std::string cache_dir = data ? (*data / "cache").string() : std::string();
  WebKitWebsiteDataManager* manager =
      data ? webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                             cache_dir.c_str(), nullptr)
           : webkit_website_data_manager_new_ephemeral();
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Assets are served from the program's own scheme; the "ipc" scheme carries page calls to
  // serve_call.
  webkit_web_context_register_uri_scheme(context_, kAppScheme, ShellGlue::asset_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, "ipc", ShellGlue::ipc_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Marks the asset scheme secure and lets cross-origin requests reach "ipc", whose answers carry
  // the allow-origin header.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

  // Up to four worker threads, not exclusive to this pool, each running tasks through run_task.
  pool_ = g_thread_pool_new(ShellGlue::run_task, this, 4, FALSE, nullptr);

  // The font DPI may change under the running program (a settings daemon's Large Text): WebKit
  // then multiplies every page's zoom by the new DPI over the old, which the new zoom level takes
  // back, whichever of the two comes first.
  g_signal_connect(gdk_screen_get_default(), "notify::resolution",
                   G_CALLBACK(+[](GdkScreen*, GParamSpec*, gpointer self) {
                     // Every window's view takes back the new DPI's zoom.
                     for (auto& w : static_cast<GtkShell*>(self)->windows_) unzoom_font_dpi(w->view);
                   }),
                   this);
}

// Construction failures, such as no display, become an Error instead of an exception.
Result<std::unique_ptr<Desktop>> open_desktop(const config::Config& config, std::vector<std::string> args) {
  try {
    return std::unique_ptr<Desktop>(std::make_unique<GtkShell>(config, std::move(args)));
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

GtkShell::~GtkShell() {
  // The resolution handler holds `this`, so it is disconnected before the shell goes.
  if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handlers_disconnect_by_data(screen, this);
}

int GtkShell::run() {
  // The thread that runs the loop becomes the queue's main thread; run_on_main and the ask calls
  // depend on this.
  queue_.set_main_thread(std::this_thread::get_id());
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Setup runs once, at high priority, as soon as the loop starts. A failed setup prints its
  // message and ends the loop with code 1.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        if (shell->handlers_.setup) {
          if (auto r = shell->handlers_.setup(); !r) {
            g_printerr("Failed to setup app: %s\n", r.error().message.c_str());
            shell->exit(1);
          }
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_main_loop_run(loop_);
  // Ends the queue once the loop has returned.
  queue_.end();
  return exit_code_;
}

// On the main thread the function runs at once. Elsewhere it is posted, and false means it was not
// queued and will not run (serve_call relies on this).
bool GtkShell::run_on_main(std::function<void()> fn) {
  if (queue_.on_main_thread()) {
    fn();
    return true;
  }
  return queue_.post(std::move(fn));
}

void GtkShell::spawn_task(std::function<void()> fn) {
  // Ownership of the heap copy passes to run_task.
  g_thread_pool_push(pool_, new std::function<void()>(std::move(fn)), nullptr);
}

void GtkShell::exit(int code) {
  // Before run() starts the loop, only the code is stored.
  exit_code_ = code;
  if (loop_) g_main_loop_quit(loop_);
}

// A real sleep of the calling thread.
void GtkShell::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// Linear search by label; null when no window has it.
GtkShell::Window* GtkShell::find(std::string_view label) {
  for (auto& w : windows_) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

// The same search keyed by web view, for WebKit callbacks.
GtkShell::Window* GtkShell::find_view(WebKitWebView* view) {
  for (auto& w : windows_) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

Result<void> GtkShell::create_window(const WindowOptions& o) {
  return ask<void>(queue_, [this, o]() -> Result<void> {
    // Labels are unique; a second window with the same label is refused.
    if (find(o.label)) return Error{"a window with label `" + o.label + "` already exists"};
    auto primary = primary_monitor();
    // Scale 1 when no primary monitor is known or the lookup failed.
    double scale = primary && *primary ? (*primary)->scale : 1.0;

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_role(GTK_WINDOW(win), o.label.c_str());
    gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
    // An RGBA visual, where the screen has one, lets the transparent background show the desktop
    // through.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
    g_signal_connect(win, "draw", G_CALLBACK(ShellGlue::clear), nullptr);
    // Undecorated, kept above others, on every desktop, out of the taskbar and pager, never
    // focused and of fixed size.
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
    gtk_window_stick(GTK_WINDOW(win));
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(win), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(win), o.width, o.height);
    gtk_window_set_resizable(GTK_WINDOW(win), FALSE);

    // The page gets the per-run key only when it is one of the program's own.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The key and label reach only pages on the program's scheme. Object.assign merges them into
    // whatever __WOBBIN__ already holds.
    json::Value bridge = {{"key", key_}, {"label", o.label}};
    std::string script = "if (location.protocol === 'wobbin:') window.__WOBBIN__ = Object.assign(window.__WOBBIN__ || {}, " +
                         json::dump(bridge) + ");";
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // Script messages from this page go to serve_message with the window's label, which was
    // captured when the window was made.
    receive_messages(content, [this, label = o.label](std::string_view text) { serve_message(label, text); });
    // Only scripts added before the window is created are injected. They run at document end,
    // after the bridge script has run at document start.
    auto [from, to] = page_scripts_.equal_range(o.label);
    for (auto it = from; it != to; ++it) {
      WebKitUserScript* extra = webkit_user_script_new(it->second.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, extra);
      webkit_user_script_unref(extra);
    }

    // Chooses the renderer before each view, from the probe made in the constructor.
    if (software_gl_.valid()) choose_rendering(software_gl_.get());
    // Views related to an existing one share its web process.
    WebKitWebView* related = windows_.empty() ? nullptr : windows_.front()->view;
    // With a related view the new view shares the first view's context; only the first view is
    // given context_ directly.
    GtkWidget* view_widget =
        related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                          content, nullptr))
                : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                          content, nullptr));
    // The view holds the content manager now, so this reference can go.
    g_object_unref(content);
    auto* view = WEBKIT_WEB_VIEW(view_widget);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // No hardware-acceleration policy of NEVER: with related views it leaves every page blank.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("WOBBIN_PAGE_CONSOLE") != nullptr);
    unzoom_font_dpi(view);
    GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &transparent);
    g_signal_connect(view, "decide-policy", G_CALLBACK(ShellGlue::decide_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(ShellGlue::no_context_menu), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(ShellGlue::web_process_terminated), this);
    gtk_container_add(GTK_CONTAINER(win), view_widget);
    gtk_widget_show(view_widget);

    // WebKit must never open dropped files; pet windows hand them to the program.
    gtk_drag_dest_unset(view_widget);
    // Only windows asking for drops accept URI lists, on the toplevel rather than on the view.
    if (o.file_drops) {
      static GtkTargetEntry uris{const_cast<gchar*>("text/uri-list"), 0, 0};
      gtk_drag_dest_set(win, GTK_DEST_DEFAULT_ALL, &uris, 1, GDK_ACTION_COPY);
      g_signal_connect(win, "drag-data-received", G_CALLBACK(ShellGlue::drag_received), this);
    }

    Position place;
    // A given position wins. Otherwise the window is centred in the primary work area, its size
    // multiplied by the scale, e.g. 200 by 150 in {0, 25, 1440, 875} at scale 1 gives {620, 387}.
    if (o.position) {
      place = *o.position;
    } else if (primary && *primary) {
      const Rect& wa = (*primary)->work_area;
      place.x = wa.x + (wa.width - static_cast<std::int32_t>(o.width * scale)) / 2;
      place.y = wa.y + (wa.height - static_cast<std::int32_t>(o.height * scale)) / 2;
    }
    // Device pixels back to logical for GTK, truncating toward zero: at scale 2, {2680, 775} is
    // asked as {1340, 387}.
    int asked_x = static_cast<int>(place.x / scale), asked_y = static_cast<int>(place.y / scale);
    gtk_window_move(GTK_WINDOW(win), asked_x, asked_y);
    gtk_widget_realize(win);
    // No window manager frames or places it.
    if (o.unmanaged) gdk_window_set_override_redirect(gtk_widget_get_window(win), TRUE);
    // Before it is mapped: not one click may land on it.
    if (o.click_through) shell::set_input_shape(win, std::vector<Rect>{}, o.unmanaged);

    auto w = std::make_unique<Window>();
    w->label = o.label;
    w->window = win;
    w->view = view;
    w->unmanaged = o.unmanaged;
    // Until the window is mapped, `known` answers for its position: the asked place in device
    // pixels, here 1340 * 2 = 2680 and 387 * 2 = 774.
    int factor = gtk_widget_get_scale_factor(win);
    w->known = Position{asked_x * factor, asked_y * factor};
    // Moves, maps, destruction, showing, hiding and scale changes all feed back into the shell
    // through ShellGlue.
    g_signal_connect(win, "configure-event", G_CALLBACK(ShellGlue::configure), this);
    g_signal_connect(win, "map-event", G_CALLBACK(ShellGlue::map_changed), this);
    g_signal_connect(win, "unmap-event", G_CALLBACK(ShellGlue::map_changed), this);
    g_signal_connect(win, "destroy", G_CALLBACK(ShellGlue::destroyed), this);
    g_signal_connect_after(win, "show", G_CALLBACK(ShellGlue::changed), this);
    g_signal_connect_after(win, "hide", G_CALLBACK(ShellGlue::changed), this);
    g_signal_connect(win, "notify::scale-factor", G_CALLBACK(ShellGlue::scale_changed), this);
    // Records the spot before the window is listed; position_of returns `known` because the window
    // is not placed yet.
    keep_spot(*w);
    windows_.push_back(std::move(w));

    // Pages are always loaded from the program's origin, so every window starts on an own page.
    std::string uri = std::string(kAppOrigin) + o.page;
    webkit_web_view_load_uri(view, uri.c_str());
    // Shown last, once every signal is connected, so the show handler finds the window in
    // windows_.
    if (o.visible) gtk_widget_show(win);
    return Ok();
  });
}

Result<void> GtkShell::show(std::string_view label) {
  // Queued without waiting for the main thread's answer.
  return tell(queue_, [this, label = std::string(label)]() -> Result<void> {
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_show(w->window);
    return Ok();
  });
}

Result<void> GtkShell::hide(std::string_view label) {
  return tell(queue_, [this, label = std::string(label)]() -> Result<void> {
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_hide(w->window);
    return Ok();
  });
}

// Closing is destroying; nothing is asked of the page first.
Result<void> GtkShell::close(std::string_view label) { return destroy(label); }

Result<void> GtkShell::destroy(std::string_view label) {
  return tell(queue_, [this, label = std::string(label)]() -> Result<void> {
    Window* w = find(label);
    if (!w) return no_window(label);
    gtk_widget_destroy(w->window);  // "destroy" forgets it
    return Ok();
  });
}

// Device pixels are divided by the window's integer scale. For example, x = 1001 at scale 2 is
// moved to 500, and `known` becomes 1000. `known` only changes before the window is placed; after
// that, position_of reads GTK.
Result<void> GtkShell::set_position(std::string_view label, Position p) {
  return tell(queue_, [this, label = std::string(label), p]() -> Result<void> {
    Window* w = find(label);
    if (!w) return no_window(label);
    int scale = gtk_widget_get_scale_factor(w->window);
    gtk_window_move(GTK_WINDOW(w->window), p.x / scale, p.y / scale);
    if (!w->placed) w->known = Position{p.x / scale * scale, p.y / scale * scale};
    return Ok();
  });
}

Result<void> GtkShell::set_input_shape(std::string_view label, InputShape shape) {
  return tell(queue_, [this, label = std::string(label), shape = std::move(shape)]() mutable -> Result<void> {
    Window* w = find(label);
    if (!w) return no_window(label);
    shell::set_input_shape(w->window, std::move(shape), w->unmanaged);
    return Ok();
  });
}

Result<void> GtkShell::start_dragging(std::string_view label) {
  // Asked rather than told, so the caller waits until the drag has begun or been declined.
  return ask<void>(queue_, [this, label = std::string(label)]() -> Result<void> {
    Window* w = find(label);
    if (!w) return no_window(label);
    GdkWindow* gdk_window = gtk_widget_get_window(w->window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    if (!gdk_window || !pointer) return Error{"no pointer"};
    // A drag that starts after the button came up would wedge GTK's emulated move.
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gdk_window, nullptr, &mask);
    // If the first button is not held, nothing happens and the call still succeeds.
    if (!(mask & GDK_BUTTON1_MASK)) return Ok();
    // The move (GTK's own, or the window manager's) takes the button's release, so the view would
    // hold the press on: WebKit then takes the next press for a second button of the same pointer
    // and the page gets no pointerdown for it. The press ends for the page as the move begins.
    release_button(GTK_WIDGET(w->view), pointer, mask, gdk_x11_get_server_time(gdk_window));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 at the pointer's screen position, with the current time.
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    return Ok();
  });
}

Result<bool> GtkShell::is_visible(std::string_view label) {
  return ask<bool>(queue_, [this, label = std::string(label)]() -> Result<bool> {
    Window* w = find(label);
    if (!w) return no_window(label);
    return static_cast<bool>(gtk_widget_get_visible(w->window));
  });
}

Result<Position> GtkShell::outer_position(std::string_view label) {
  return ask<Position>(queue_, [this, label = std::string(label)]() -> Result<Position> {
    Window* w = find(label);
    if (!w) return no_window(label);
    return position_of(*w);
  });
}

Result<double> GtkShell::scale_factor(std::string_view label) {
  return ask<double>(queue_, [this, label = std::string(label)]() -> Result<double> {
    Window* w = find(label);
    if (!w) return no_window(label);
    return static_cast<double>(gtk_widget_get_scale_factor(w->window));
  });
}

// Reads on the main thread, from GDK. An unnamed monitor gets an empty model, and both rectangles
// come out in device pixels.
Result<Monitor> GtkShell::monitor_of(GdkMonitor* m) {
  if (!m) return Error{"no monitor"};
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(m, &geometry);
  gdk_monitor_get_workarea(m, &work);
  int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model ? model : "", rect_of(geometry, scale), rect_of(work, scale), static_cast<double>(scale)};
}

Result<std::optional<Monitor>> GtkShell::current_monitor(std::string_view label) {
  return ask<std::optional<Monitor>>(queue_, [this, label = std::string(label)]() -> Result<std::optional<Monitor>> {
    Window* w = find(label);
    if (!w) return no_window(label);
    GdkWindow* gdk_window = gtk_widget_get_window(w->window);
    // A window not yet realized has no monitor, and neither has a lookup that fails; both answer
    // an empty optional rather than an error.
    if (!gdk_window) return std::optional<Monitor>();
    auto m = monitor_of(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk_window));
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(*m);
  });
}

std::vector<std::string> GtkShell::window_labels() {
  // Any failure of the queue answers an empty list.
  auto labels = ask<std::vector<std::string>>(queue_, [this]() -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& w : windows_) out.push_back(w->label);
    return out;
  });
  return labels ? *labels : std::vector<std::string>{};
}

std::vector<WindowSpot> GtkShell::window_spots() {
  // Read from any thread under the mutex, without going through the main thread.
  std::lock_guard lock(spots_mutex_);
  return spots_;
}

Position GtkShell::position_of(Window& w) {
  // A window manager taking a window in may frame it in a corner first and move the frame on
  // without a word to the window: what is read before the window is shown is not its place.
  if (!w.placed) return w.known;
  int x = 0, y = 0;
  // GTK gives logical pixels; multiplying by the window's scale gives device pixels, which are
  // also kept as the last known place.
  gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
  int scale = gtk_widget_get_scale_factor(w.window);
  w.known = Position{x * scale, y * scale};
  return w.known;
}

void GtkShell::keep_spot(Window& w) {
  // Replaces the spot with this label, or appends one for a window not yet listed.
  int scale = gtk_widget_get_scale_factor(w.window);
  WindowSpot spot{w.label, gtk_widget_get_visible(w.window) != FALSE, position_of(w), static_cast<double>(scale)};
  std::lock_guard lock(spots_mutex_);
  for (WindowSpot& kept : spots_) {
    if (kept.label == w.label) {
      kept = std::move(spot);
      return;
    }
  }
  spots_.push_back(std::move(spot));
}

Result<std::vector<Monitor>> GtkShell::monitors() {
  return ask<std::vector<Monitor>>(queue_, [this]() -> Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<Monitor> out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      if (auto m = monitor_of(gdk_display_get_monitor(display, i))) out.push_back(*m);
    }
    return out;
  });
}

Result<std::optional<Monitor>> GtkShell::primary_monitor() {
  return ask<std::optional<Monitor>>(queue_, [this]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // With no primary set, the first monitor serves; with no monitors at all, the answer is an
    // empty optional.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::optional<Monitor>();
    auto monitor = monitor_of(m);
    if (!monitor) return monitor.error();
    return std::optional<Monitor>(*monitor);
  });
}

Result<CursorPos> GtkShell::cursor_position() {
  // Off the main thread, the pointer is read from X directly, so workers never wait on the main
  // loop.
  if (!queue_.on_main_thread()) return cursor_from_x(display_name_, xwayland_);
  return ask<CursorPos>(queue_, []() -> Result<CursorPos> {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return Error{"no pointer"};
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, static_cast<int>(x), static_cast<int>(y));
    int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    // Logical coordinates times the scale of the monitor under the pointer, or 1 where there is
    // none.
    return CursorPos{x * scale, y * scale};
  });
}

namespace {

// Of each event, the page that has not listened yet gets at most this many, the latest.
constexpr std::size_t held_per_event = 16;

// The event name is JSON-encoded into a string literal and the payload is pasted in as JSON text.
// A page without __WOBBIN__ runs nothing, and the result of the evaluation is ignored.
void dispatch_to_page(WebKitWebView* view, std::string_view event, const std::string& payload_json) {
  std::string js = "window.__WOBBIN__ && window.__WOBBIN__.dispatch(" + json::dump(json::Value(std::string(event))) +
                   ", " + payload_json + ");";
  webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace

// A page that listens for the event gets it at once; any other window holds it.
void GtkShell::deliver(std::string_view label, std::string_view event, const std::string& payload_json) {
  Window* w = find(label);
  if (!w) return;
  if (calls_.listens(label, event)) {
    dispatch_to_page(w->view, event, payload_json);
    return;
  }
  // A page that is still loading (slowly, on a busy machine) has not listened yet: what is sent to
  // it meanwhile waits for it rather than being lost.
  auto same = [&](const auto& held) { return held.first == event; };
  // Per event name, at most held_per_event are kept. A 17th "mood" drops the oldest held "mood"
  // and leaves other events alone.
  if (static_cast<std::size_t>(std::count_if(w->held.begin(), w->held.end(), same)) >= held_per_event) {
    w->held.erase(std::find_if(w->held.begin(), w->held.end(), same));
  }
  w->held.emplace_back(std::string(event), payload_json);
}

// Sends the held events the page now listens for, in their order, and keeps the rest for later.
void GtkShell::release_held(std::string_view label) {
  Window* w = find(label);
  if (!w) return;
  std::deque<std::pair<std::string, std::string>> still;
  for (auto& [event, payload_json] : w->held) {
    if (calls_.listens(label, event)) {
      dispatch_to_page(w->view, event, payload_json);
    } else {
      still.emplace_back(std::move(event), std::move(payload_json));
    }
  }
  w->held = std::move(still);
}

void GtkShell::evaluate_script(std::string_view label, std::string script) {
  // Runs on the main thread, whichever thread asked; an unknown label drops the script.
  run_on_main([this, label = std::string(label), script = std::move(script)] {
    Window* w = find(label);
    if (!w) return;
    auto run = [](WebKitWebView* view, const std::string& js) {
      webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    };
    // A page not loading runs the script now.
    if (!webkit_web_view_is_loading(w->view)) {
      run(w->view, script);
      return;
    }
    // Still loading: run it in the page once it has loaded, not in the document it replaces.
    auto* pending = new std::string(script);
    g_signal_connect_data(
        w->view, "load-changed", G_CALLBACK((+[](WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
          auto* js = static_cast<std::string*>(p);
          // Only a finished load runs it. The string is emptied after the first run, so later
          // loads run nothing, and the closure deletes it when the handler goes.
          if (event != WEBKIT_LOAD_FINISHED || js->empty()) return;
          webkit_web_view_evaluate_javascript(view, js->c_str(), static_cast<gssize>(js->size()), nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
          js->clear();
        })),
        pending, +[](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
  });
}

void GtkShell::add_page_script(std::string label, std::string script) {
  // Kept by label on the main thread; create_window injects them only into windows made
  // afterwards.
  run_on_main([this, label = std::move(label), script = std::move(script)]() mutable {
    page_scripts_.emplace(std::move(label), std::move(script));
  });
}

void GtkShell::emit_to(std::string_view label, std::string_view event, const json::Ordered& payload) {
  // The payload is turned into text on the calling thread; delivery happens on the main one.
  run_on_main([this, label = std::string(label), event = std::string(event), text = json::dump(payload)] {
    deliver(label, event, text);
  });
}

void GtkShell::emit(std::string_view event, const json::Ordered& sent) {
  run_on_main([this, event = std::string(event), text = json::dump(sent), payload = json::Value(sent)] {
    // Labels are copied first, so delivery does not walk windows_ itself.
    std::vector<std::string> labels;
    for (auto& w : windows_) labels.push_back(w->label);
    for (const auto& label : labels) deliver(label, event, text);
    std::vector<EventHandler> handlers;
    {
      // Handlers are copied under the lock and run outside it, so a handler can call listen
      // without waiting on the same lock.
      std::lock_guard lock(listeners_mutex_);
      auto [from, to] = listeners_.equal_range(event);
      for (auto it = from; it != to; ++it) handlers.push_back(it->second);
    }
    for (auto& h : handlers) h(payload);
  });
}

void GtkShell::listen(std::string_view event, EventHandler handler) {
  // Any thread may add a listener; nothing removes one.
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace(std::string(event), std::move(handler));
}

void GtkShell::on_mapped(Window& w, bool mapped) {
  // A window counts as placed only while mapped, and its input shape is set again on each map.
  w.placed = mapped;
  if (mapped) renew_input_shape(w.window);
  // Shown: where it stands now is its place, whatever was heard while it was being taken in.
  if (mapped) on_configure(w);
}

void GtkShell::on_configure(Window& w) {
  // The spot, sprites and drift follow every configure, placed or not.
  keep_spot(w);
  sprites_.owner_changed(w.label);
  drifts_.owner_changed(w.label);
  if (!w.placed) return;  // no place yet: see position_of
  Position p = position_of(w);
  // Only a real change of place is reported as a move, and only once the window is placed.
  if (p == w.last_position) return;
  w.last_position = p;
  input_shape_moved(w.window);
  if (handlers_.window_event) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::moved;
    event.label = w.label;
    event.position = p;
    handlers_.window_event(event);
  }
}

void GtkShell::on_drop(Window& w, std::vector<std::string> paths) {
  // Drops are reported only when the program handles window events.
  if (!handlers_.window_event) return;
  WindowEvent event;
  event.kind = WindowEvent::Kind::files_dropped;
  event.label = w.label;
  event.paths = std::move(paths);
  handlers_.window_event(event);
}

void GtkShell::forget_window(GtkWidget* window) {
  // Removes the window's spot, its page's listens, its sprites and its drift. Erasing the entry
  // destroys the shell's record of the window.
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if ((*it)->window == window) {
      {
        std::lock_guard lock(spots_mutex_);
        std::erase_if(spots_, [&](const WindowSpot& spot) { return spot.label == (*it)->label; });
      }
      calls_.forget((*it)->label);
      sprites_.owner_gone((*it)->label);
      drifts_.owner_gone((*it)->label);
      windows_.erase(it);
      return;
    }
  }
}

// Marks the window for reload; its sprites and drift go at once.
void GtkShell::on_web_process_ended(Window& w, WebKitWebProcessTerminationReason reason) {
  w.process_ended = true;
  sprites_.owner_gone(w.label);  // the reloaded page sends its sprites again
  drifts_.owner_gone(w.label);    // and starts awake
  if (reload_pending_) return;  // every view of the shared process ends at once: one pass for all
  reload_pending_ = true;
  // The reason reported is that of the first view to end in a pass.
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: ended_reason_ = "crashed"; break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: ended_reason_ = "exceeded_memory_limit"; break;
    default: ended_reason_ = "terminated"; break;
  }
  // A page that brings its process down again and again is reloaded less and less often.
  auto now = std::chrono::steady_clock::now();
  // Delay doubles, at least 1 s and at most 60 s, while processes end within 30 s of the last
  // reload: 0, then 1000, 2000, 4000 … 60000 ms. An end 30 s or more after the last reload starts
  // again from 0.
  if (last_reload_ != std::chrono::steady_clock::time_point{} && now - last_reload_ < std::chrono::seconds(30)) {
    reload_delay_ = std::min<std::chrono::milliseconds>(std::max(reload_delay_ * 2, std::chrono::milliseconds(1000)),
                                                        std::chrono::seconds(60));
  } else {
    reload_delay_ = std::chrono::milliseconds(0);
  }
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(reload_delay_.count()), ShellGlue::reload_views, this,
                     nullptr);
}

void GtkShell::reload_ended_views() {
  // Cleared first, so a process ending during or after this pass schedules a new one.
  reload_pending_ = false;
  last_reload_ = std::chrono::steady_clock::now();
  for (auto& w : windows_) {
    if (!w->process_ended) continue;
    w->process_ended = false;
    // The new page asks again for what it listens to.
    calls_.forget(w->label);
    webkit_web_view_reload(w->view);
  }
  // The program hears once per pass, whichever views were reloaded.
  if (handlers_.web_process_ended) handlers_.web_process_ended(ended_reason_);
}

void GtkShell::serve_asset(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request with no path asks for "/"; a missing asset fails the request with the assets'
  // message.
  auto asset = assets::serve(path ? path : "/");
  if (!asset) {
    finish_error(request, asset.error().message);
    return;
  }
  finish_with(request, 200, asset->bytes, asset->content_type.c_str());
}

void GtkShell::serve_call(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // A request from a view the shell does not know cannot be answered for a window, so it is
  // refused below.
  Window* w = view ? find_view(view) : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* key = headers ? soup_message_headers_get_one(headers, "X-Wobbin-Key") : nullptr;
  // Only the program's own pages hold the key; anything else gets no answer from the program.
  if (!w || !method || std::strcmp(method, "POST") != 0 || !key || key_ != key) {
    finish_error(request, "refused");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The command is the path without its slash, percent-decoded: "/plugin%3Aevent%7Clisten" becomes
  // "plugin:event|listen".
  gchar* name = g_uri_unescape_string(path && *path == '/' ? path + 1 : "", nullptr);
  std::string command = name ? name : "";
  g_free(name);

  std::string body = read_body(webkit_uri_scheme_request_get_http_body(request));
  const char* type = soup_message_headers_get_content_type(headers, nullptr);
  Payload payload;
  // Octet-stream bodies go through as raw bytes. An empty body is JSON null, and any other body
  // must parse as JSON, where a later duplicate key wins.
  if (type && std::strcmp(type, "application/octet-stream") == 0) {
    payload = RawBody{std::move(body)};
  } else if (body.empty()) {
    payload = json::Value(nullptr);
  } else {
    auto value = json::parse(body, json::Duplicates::keep_last);
    if (!value) {
      // A body that is not JSON is answered with status 400 and the parse error as a JSON string;
      // it never reaches calls_.
      finish_with(request, 400, json::dump(json::Value(value.error().message)), "application/json");
      return;
    }
    payload = std::move(*value);
  }
  const char* uri = webkit_web_view_get_uri(view);
  // Whether the view's current URI still starts with the program's origin.
  bool own_page = uri && std::strncmp(uri, kAppOrigin, std::strlen(kAppOrigin)) == 0;

  // The request is kept alive until the responder's answer has been finished on the main thread.
  // If that answer cannot be posted, the reference is dropped straight away.
  g_object_ref(request);
  Responder responder([this, request](bool ok, std::string text) {
    bool posted = run_on_main([request, ok, text = std::move(text)] {
      finish_with(request, ok ? 200 : 400, text, "application/json");
      g_object_unref(request);
    });
    if (!posted) g_object_unref(request);
  });
  // Decided before `command` is moved into the Call. Once calls_ has handled a listen, held events
  // for the window are released.
  const bool listen = command == "plugin:event|listen";
  const std::string label = w->label;
  calls_.handle(Call{std::move(command), std::move(payload), label, std::move(responder)}, own_page);
  if (listen) release_held(label);
}

void GtkShell::serve_message(const std::string& label, std::string_view text) {
  Window* w = find(label);
  // read_one_way checks the message against the key; an unknown window or an unreadable message is
  // dropped without an answer.
  auto call = w ? read_one_way(text, key_) : std::nullopt;
  if (!call) return;
  const char* uri = webkit_web_view_get_uri(w->view);
  bool own_page = uri && std::strncmp(uri, kAppOrigin, std::strlen(kAppOrigin)) == 0;
  calls_.handle_one_way(std::move(call->command), std::move(call->payload), label, own_page);
}

Result<bool> GtkShell::tray_host_present() {
  // A tray host is present when an XEmbed tray owns the selection or a StatusNotifier host has
  // registered.
  return ask<bool>(queue_, []() -> Result<bool> { return x_tray() || status_notifier().host; });
}

Result<void> GtkShell::create_tray(TrayOptions options) {
  return ask<void>(queue_, [this, options = std::move(options)]() mutable -> Result<void> {
    // RGBA needs exactly four bytes per pixel: a 16 by 16 icon needs 1024.
    if (options.icon.rgba.size() != std::size_t{options.icon.width} * options.icon.height * 4) {
      return Error{"the tray icon has no pixels"};
    }
    std::string name = "wobbin-pet-" + options.id;
    // The pixbuf wraps the icon's own bytes without a copy, so it is saved to disk and released
    // while `options` still holds them.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(options.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(options.icon.width),
                                                 static_cast<int>(options.icon.height),
                                                 static_cast<int>(options.icon.width * 4), nullptr, nullptr);
    // The indicator takes its icon from a folder by name. Without a usable data folder (missing,
    // read-only, not a folder) a private temporary folder serves: no data folder, still a tray.
    auto save_in = [&](const std::filesystem::path& dir, std::string& error_text) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      GError* error = nullptr;
      bool saved = gdk_pixbuf_save(pixbuf, (dir / (name + ".png")).c_str(), "png", &error, nullptr);
      if (!saved) error_text = error ? error->message : "cannot save the tray icon";
      if (error) g_error_free(error);
      return saved;
    };
    // The reason reported if no folder takes the icon; save_in overwrites it with the last
    // failure.
    std::string error_text = "no data folder for the tray icon";
    std::optional<std::filesystem::path> dir = files::app_data_path(config_.identifier, "icons");
    // Falls back to a fresh private temporary folder when the data folder is missing or the save
    // there fails.
    if (!dir || !save_in(*dir, error_text)) {
      dir.reset();
      if (gchar* tmp = g_dir_make_tmp("wobbin-pet-XXXXXX", nullptr)) {
        dir = std::filesystem::path(tmp);
        g_free(tmp);
        if (!save_in(*dir, error_text)) dir.reset();
      }
    }
    g_object_unref(pixbuf);
    if (!dir) return Error{error_text};
    std::string file = (*dir / (name + ".png")).string();
    auto tray = std::make_unique<Tray>();
    tray->on_menu = std::move(options.on_menu);
    // A StatusNotifier watcher shows an indicator; without one a system tray takes the icon itself,
    // where it keeps its tooltip and opens the menu on a left click. With neither, the indicator
    // waits for whichever comes later.
    if (status_notifier().watcher || !x_tray()) {
      tray->indicator = app_indicator_new_with_path(name.c_str(), name.c_str(),
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
      if (!tray->indicator) return Error{"cannot create the tray icon"};
      app_indicator_set_title(tray->indicator, options.tooltip.c_str());
      app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    } else {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      // Shown in the tray as it is made. It is given no name: naming it hides the window the tray
      // has already embedded and shows it again, and GDK complains about that window's updates.
      tray->status = gtk_status_icon_new_from_file(file.c_str());
      if (!tray->status) return Error{"cannot create the tray icon"};
      gtk_status_icon_set_title(tray->status, options.tooltip.c_str());
      gtk_status_icon_set_tooltip_text(tray->status, options.tooltip.c_str());
      // A left click ("activate") and the menu request both build any pending menu first, then
      // open it at the pointer.
      auto open_menu = +[](GtkStatusIcon*, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        ShellGlue::build_tray_menu(shell);
        if (shell->tray_ && shell->tray_->menu) gtk_menu_popup_at_pointer(GTK_MENU(shell->tray_->menu), nullptr);
      };
      g_signal_connect(tray->status, "activate", G_CALLBACK(open_menu), this);
      g_signal_connect(tray->status, "popup-menu", G_CALLBACK((+[](GtkStatusIcon* icon, guint, guint, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         ShellGlue::build_tray_menu(shell);
                         if (shell->tray_ && shell->tray_->menu) {
                           gtk_menu_popup_at_pointer(GTK_MENU(shell->tray_->menu), nullptr);
                         }
                         (void)icon;
                       })),
                       this);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    // The new tray replaces any earlier one.
    tray_ = std::move(tray);
    // The menu is set from inside this main-thread task; the tray is kept even if setting the menu
    // fails.
    return set_tray_menu(std::move(options.menu));
  });
}

Result<void> GtkShell::set_tray_menu(Menu menu) {
  return ask<void>(queue_, [this, menu = std::move(menu)]() mutable -> Result<void> {
    // Only the latest menu is kept. One idle source, at the lowest priority, builds it once the
    // loop has nothing more urgent.
    if (!tray_) return Error{"no tray icon"};
    tray_->pending = std::move(menu);
    if (!tray_->build_source) {
      tray_->build_source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, ShellGlue::build_tray_menu_later, this, nullptr);
    }
    return Ok();
  });
}

Result<void> GtkShell::set_menu_item_text(std::string_view item_id, std::string_view text) {
  return ask<void>(queue_, [this, id = std::string(item_id), text = std::string(text)]() -> Result<void> {
    if (!tray_) return Error{"no tray icon"};
    // Builds any pending menu first, so the id is looked up in the latest menu.
    ShellGlue::build_tray_menu(this);
    auto it = tray_->items.find(id);
    if (it == tray_->items.end()) return Error{"no menu item " + id};
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    return Ok();
  });
}

void GtkShell::popup_menu(std::string_view label, Menu menu, std::function<void(std::optional<std::string>)> chosen) {
  run_on_main([this, label = std::string(label), menu = std::move(menu), chosen = std::move(chosen)]() mutable {
    Window* w = find(label);
    GdkWindow* gdk_window = w ? gtk_widget_get_window(w->window) : nullptr;
    // No window, or one not realized, answers "none chosen" at once.
    if (!gdk_window) {
      chosen(std::nullopt);
      return;
    }
    // The answer comes from the picked item, or from the menu closing without one.
    struct Popup {
      std::function<void(std::optional<std::string>)> chosen;
      bool answered = false;
      GtkWidget* menu = nullptr;
    };
    // Shared between the item callback and the deactivate path. `answered` makes sure `chosen`
    // runs exactly once.
    auto popup = std::make_shared<Popup>();
    popup->chosen = std::move(chosen);
    popup->menu = build_gtk_menu(menu, [popup](const std::string& id) {
      if (!popup->answered) {
        popup->answered = true;
        popup->chosen(id);
      }
    });
    // A heap copy of the shared pointer for the signal, deleted when the handler's closure goes.
    auto* keep = new std::shared_ptr<Popup>(popup);
    g_signal_connect_data(
        popup->menu, "deactivate", G_CALLBACK((+[](GtkMenuShell*, gpointer p) {
          // An item's "activate" follows "deactivate": wait for it before saying none was picked.
          auto* held = new std::shared_ptr<Popup>(*static_cast<std::shared_ptr<Popup>*>(p));
          // The idle copy keeps the Popup alive until the check has run, after any item's
          // activate.
          g_idle_add_full(
              G_PRIORITY_DEFAULT_IDLE,
              +[](gpointer q) -> gboolean {
                std::unique_ptr<std::shared_ptr<Popup>> h(static_cast<std::shared_ptr<Popup>*>(q));
                if (!(*h)->answered) {
                  (*h)->answered = true;
                  (*h)->chosen(std::nullopt);
                }
                // Releases the menu's reference once the answer is settled.
                GtkWidget* m = (*h)->menu;
                (*h)->menu = nullptr;
                if (m) g_object_unref(m);
                return G_SOURCE_REMOVE;
              },
              held, nullptr);
        })),
        keep, +[](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Popup>*>(p); }, GConnectFlags(0));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    int x = 0, y = 0;
    if (pointer) gdk_window_get_device_position(gdk_window, pointer, &x, &y, nullptr);
    // A one-pixel rectangle at the pointer, in the window's own coordinates, with the menu's
    // top-left corner on it.
    GdkRectangle at{x, y, 1, 1};
    // The page asks for its menu outside any input event: GTK needs a trigger event to grab with,
    // or the release of the right button closes the menu at once.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk_window));
    trigger->button.time = gdk_x11_get_server_time(gdk_window);
    // The trigger is a right-button press at the X server's current time, so GTK has an event to
    // grab with.
    trigger->button.button = 3;
    if (pointer) gdk_event_set_device(trigger, pointer);
    gtk_menu_popup_at_rect(GTK_MENU(popup->menu), gdk_window, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           trigger);
    gdk_event_free(trigger);
  });
}

void GtkShell::message(std::string title, std::string text, DialogKind kind, std::function<void()> done) {
  run_on_main([title = std::move(title), text = std::move(text), kind, done = std::move(done)]() mutable {
    // No parent window; the dialog stays above others.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(kind), GTK_BUTTONS_OK, "%s",
                               text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* cb = new std::function<void()>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK((+[](GtkDialog* d, gint, gpointer p) {
          auto* f = static_cast<std::function<void()>*>(p);
          // `done` runs once, on the first response, and the dialog is then destroyed.
          if (*f) (*f)();
          *f = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
        })),
        cb, +[](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags(0));
    gtk_widget_show(dialog);
  });
}

void GtkShell::confirm(std::string title, std::string text, DialogKind kind, std::string ok_label,
                       std::string cancel_label, std::function<void(bool)> answer) {
  run_on_main([=, answer = std::move(answer)]() mutable {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(kind),
                                               GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* cb = new std::function<void(bool)>(std::move(answer));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK((+[](GtkDialog* d, gint response, gpointer p) {
          auto* f = static_cast<std::function<void(bool)>*>(p);
          // Only the OK button answers true; cancel, closing the dialog and any other response
          // answer false.
          if (*f) (*f)(response == GTK_RESPONSE_OK);
          *f = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
        })),
        cb, +[](gpointer p, GClosure*) { delete static_cast<std::function<void(bool)>*>(p); }, GConnectFlags(0));
    gtk_widget_show(dialog);
  });
}

void GtkShell::pick_file(std::string title, std::vector<FileFilter> filters,
                         std::function<void(std::optional<std::string>)> answer) {
  run_on_main([title = std::move(title), filters = std::move(filters), answer = std::move(answer)]() mutable {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    for (const FileFilter& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Each extension is matched in any letter case, e.g. "zip" as "*.[zZ][iI][pP]".
      for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
    using Answer = std::function<void(std::optional<std::string>)>;
    auto* cb = new Answer(std::move(answer));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK((+[](GtkDialog* d, gint response, gpointer p) {
          auto* f = static_cast<Answer*>(p);
          std::optional<std::string> path;
          // A path only when the user accepted and a local file name exists; otherwise the answer
          // is empty.
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = name;
              g_free(name);
            }
          }
          if (*f) (*f)(path);
          *f = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
        })),
        cb, +[](gpointer p, GClosure*) { delete static_cast<Answer*>(p); }, GConnectFlags(0));
    gtk_widget_show(dialog);
  });
}

Result<std::uint64_t> GtkShell::open_sound(const std::string& path, SoundFormat format, float volume) {
  // Sounds are opened on the main thread; the caller waits for the player's id or an error.
  return ask<std::uint64_t>(queue_, [this, path, format, volume] { return sounds_.open(path, format, volume); });
}

bool GtkShell::sound_playing(std::uint64_t player) {
  // Any failure of the queue counts as not playing.
  auto playing = ask<bool>(queue_, [this, player]() -> Result<bool> { return sounds_.playing(player); });
  return playing && *playing;
}

void GtkShell::play_sound(std::uint64_t player) {
  (void)tell(queue_, [this, player]() -> Result<void> {
    sounds_.play(player);
    return Ok();
  });
}

void GtkShell::stop_sound(std::uint64_t player) {
  (void)tell(queue_, [this, player]() -> Result<void> {
    sounds_.stop(player);
    return Ok();
  });
}

void GtkShell::close_sound(std::uint64_t player) {
  (void)tell(queue_, [this, player]() -> Result<void> {
    sounds_.close(player);
    return Ok();
  });
}

bool GtkShell::has_picture(std::string_view key) {
  // Unknown keys and queue failures both answer false.
  auto known = ask<bool>(queue_, [this, key = std::string(key)]() -> Result<bool> { return sprites_.has_picture(key); });
  return known && *known;
}

void GtkShell::add_picture(std::string key, std::string png) {
  (void)tell(queue_, [this, key = std::move(key), png = std::move(png)]() mutable -> Result<void> {
    sprites_.add_picture(std::move(key), std::move(png));
    return Ok();
  });
}

void GtkShell::forget_pictures(std::string_view key_prefix) {
  (void)tell(queue_, [this, prefix = std::string(key_prefix)]() -> Result<void> {
    sprites_.forget_pictures(prefix);
    return Ok();
  });
}

Result<void> GtkShell::show_sprites(std::string_view label, std::vector<Sprite> sprites) {
  return tell(queue_, [this, label = std::string(label), sprites = std::move(sprites)]() mutable -> Result<void> {
    Window* w = find(label);
    if (!w) return no_window(label);
    // Sprites are tied to the window's toplevel and follow it through owner_changed and
    // owner_gone.
    sprites_.show(label, w->window, std::move(sprites));
    return Ok();
  });
}

Result<void> GtkShell::show_drift(std::string_view label, std::optional<Drift> drift) {
  // Asked, not told, so an unplayable drift's error reaches the caller.
  return ask<void>(queue_, [this, label = std::string(label), drift = std::move(drift)]() mutable -> Result<void> {
    Window* w = find(label);
    if (!w) return no_window(label);
    return drifts_.show(label, w->window, std::move(drift));
  });
}

Result<void> GtkShell::open_url(std::string_view url) {
  GError* error = nullptr;
  // Runs on the calling thread. An error without a message reports the URL.
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "cannot open " + std::string(url);
    if (error) g_error_free(error);
    return Error{message};
  }
  return Ok();
}

Result<std::vector<std::string>> GtkShell::launch_links() {
  std::vector<std::string> links;
  // Skips the program's name and keeps each argument that starts with a configured scheme and a
  // colon.
  for (std::size_t i = 1; i < args_.size(); ++i) {
    for (const std::string& scheme : config_.link_schemes) {
      if (args_[i].starts_with(scheme + ":")) links.push_back(args_[i]);
    }
  }
  return links;
}

Result<double> GtkShell::seconds_since_input() { return idle_.since_input(); }
Result<double> GtkShell::seconds_since_key() { return idle_.since_key(); }
Result<bool> GtkShell::wait_for_input(InputKind kind, std::chrono::milliseconds timeout) {
  // Waiting for input would block the loop, so the main thread is refused; other threads wait on X
  // directly.
  if (queue_.on_main_thread()) return Error{"the main thread never waits"};
  return wait_for_x_input(display_name_, kind, timeout);
}

}  // namespace wobbin::shell
