// The widget window: an undecorated, keep-above GTK window whose only child is the
// web view. It is never shown or hidden abruptly where a compositor can fade it
// (opacity runs from one value to the other in 15 ms steps over 250 ms); it hides
// while another program covers its monitor in full screen, pauses the web view's
// rendering while hidden, while the session is locked and while the machine sleeps;
// it grows into the setup screen or the first-run dialog only once the page has
// been drawn at the new size; it is seen only once its page has been drawn (a
// window being shown is mapped with an empty shape, so nothing of it shows while
// the page renders in it, and takes its full shape when the page has painted);
// and every way of closing (page, tray, window
// manager, second start, signal) ends in the same orderly tear-down.
//
// State lives on the GTK main thread; other threads reach it only through
// PostToGui. Without a compositor (no fades, no translucency) the window is shown
// and hidden at once and painted square.
#include "host/host_window.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>

#include <unistd.h>

#include "host/core/command_line.h"
#include "host/core/host_bridge.h"
#include "host/core/host_files.h"
#include "host/core/host_json.h"
#include "host/core/placement.h"
#include "host/core/window_json.h"
#include "host/host_tray.h"
#include "lineest/core/estimator.h"
#include "lineest/os/env.h"
#include "lineest/os/fs.h"
#include "lineest/os/instance_lock.h"
#include "lineest/store/files.h"

namespace {

// ---- constants ----
constexpr const char* kWindowTitle = "Teqo Ledrix";
constexpr const char* kInstanceName = "teqo_ledrix";
constexpr int kOpaque = 255;
constexpr int kFadeStepMs = 15;           // one fade step
constexpr double kFadeDurationMs = 250;   // a whole fade
constexpr int kPlacementSaveDelayMs = 400;  // after the last page resize or window move
constexpr int kFullScreenCheckMs = 700;
constexpr int kSecondStartRetryMs = 1000;   // the first instance may still be starting
// A group switch that grows the window waits until the page has been painted at
// the new size (see GrowWhenPainted); a page that has not said so by then still
// gets its size (drawing the first-run dialog took about 3 s at a load of 19).
constexpr guint kGrowAfterPaintMaxMs = 5000;
// A window being shown is seen once its page has painted; one whose page has
// not by then (its web process gone or hanging) is seen anyway, so the tray and
// the taskbar still lead to it. Above the slowest page seen (a web process
// held 6 s before it started painted at 7.9 s).
constexpr guint kShowAfterPaintMaxMs = 15000;
constexpr const char* kCmdActivate = "activate";
constexpr const char* kCmdClose = "close";
constexpr const char* kLogindBus = "org.freedesktop.login1";
constexpr const char* kLogindManagerPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kLogindSession = "org.freedesktop.login1.Session";

enum class FadeEnd { none, hide, destroy };

// ---- host state (GTK main thread only) ----
struct HostState {
  GtkWidget* window = nullptr;
  GMainLoop* loop = nullptr;
  bool always_on_top = true;
  bool start_minimized = false;
  int opacity = kOpaque;
  int fade_from = kOpaque;
  int fade_target = kOpaque;
  gint64 fade_start_us = 0;
  FadeEnd fade_end = FadeEnd::none;
  bool window_visible = false;
  bool session_locked = false;
  bool display_off = false;
  bool hidden_for_full_screen = false;
  bool closing = false;
  bool torn_down = false;
  int dpi = kBaseDpi;
  WindowJsonState saved;  // prefs, placements, current group
  guint timer_save = 0;
  guint timer_fade = 0;
  guint timer_full_screen = 0;
  guint timer_watchdog = 0;
  // A grow waiting for the page to be painted at its size (GrowWhenPainted).
  bool grow_pending = false;
  ScreenRect grow_rect{};
  int grow_scale = 1;
  unsigned grow_generation = 0;
  guint timer_grow = 0;
  // Mapped but not yet seen: an empty shape until the page has painted.
  bool veiled = false;
  unsigned veil_generation = 0;
  guint timer_veil = 0;
  lineest::os::InstanceLock instance;
  guint instance_watch = 0;
  GDBusConnection* system_bus = nullptr;
  std::string session_path;
  std::vector<guint> logind_subscriptions;
  GCancellable* bus_cancel = nullptr;
};

HostState& S() {
  static HostState state;
  return state;
}

lineest::Config g_config;
std::string g_program_path;
WindowHooks g_hooks;  // the bridge's, installed before RunWidget; unset ones do nothing

template <typename Fn, typename... Args>
void Call(const Fn& hook, Args&&... args) {
  if (hook) hook(std::forward<Args>(args)...);
}

// ---- cross-thread posting ----
std::mutex g_post_mutex;
std::deque<std::function<void()>> g_posted;
bool g_post_closed = false;
bool g_post_scheduled = false;

gboolean RunPosted(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(g_post_mutex);
    batch.swap(g_posted);
    g_post_scheduled = false;
  }
  for (auto& fn : batch) {
    if (HostClosing()) break;  // the tear-down drops what is still queued
    fn();
  }
  return G_SOURCE_REMOVE;
}

void DrainPosted() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(g_post_mutex);
    g_post_closed = true;
    dropped.swap(g_posted);
  }
  // dropped (samples, trace texts) is released here, unprocessed
}

// ---- small helpers ----
bool HaveWindow() { return S().window != nullptr; }

bool IsIconified() {
  if (!HaveWindow()) return false;
  GdkWindow* gw = gtk_widget_get_window(S().window);
  return gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool IsShown() { return HaveWindow() && gtk_widget_get_visible(S().window); }

bool FadesPossible() {
  return HaveWindow() && gdk_screen_is_composited(gtk_widget_get_screen(S().window));
}

void ApplyOpacity(int value) {
  S().opacity = std::clamp(value, 0, kOpaque);
  if (HaveWindow()) gtk_widget_set_opacity(S().window, S().opacity / static_cast<double>(kOpaque));
}

void StopTimer(guint& id) {
  if (id != 0) {
    g_source_remove(id);
    id = 0;
  }
}

void TellWebViewToRender() { Call(g_hooks.set_web_view_visible, WebViewShouldRender()); }

void DestroyHost();
void FollowFullScreenWatch();

// ---- fades ----
void OnFadeDone(FadeEnd action) {
  StopTimer(S().timer_fade);
  S().fade_end = FadeEnd::none;
  switch (action) {
    case FadeEnd::hide:
      S().window_visible = false;
      Call(g_hooks.set_web_view_visible, false);
      if (S().veiled) {
        // Hidden before its page painted: it stays shaped empty, and the next
        // show waits for the page again.
        ++S().veil_generation;
        StopTimer(S().timer_veil);
      }
      if (HaveWindow()) {
        const bool iconified = IsIconified();
        gtk_widget_hide(S().window);
        // A minimised widget lives in the tray, not minimised: the next show maps
        // it normally.
        if (iconified) gtk_window_deiconify(GTK_WINDOW(S().window));
      }
      FollowFullScreenWatch();
      RefreshTrayMenu();
      break;
    case FadeEnd::destroy:
      DestroyHost();
      break;
    case FadeEnd::none:
      break;
  }
}

gboolean FadeStep(gpointer) {
  const double elapsed_ms = (g_get_monotonic_time() - S().fade_start_us) / 1000.0;
  const double fraction = std::min(1.0, elapsed_ms / kFadeDurationMs);
  const double value = S().fade_from + (S().fade_target - S().fade_from) * fraction;
  ApplyOpacity(static_cast<int>(std::round(value)));
  if (fraction >= 1.0) {
    S().timer_fade = 0;  // the source ends with this call
    const FadeEnd action = S().fade_end;
    S().fade_end = FadeEnd::none;
    OnFadeDone(action);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void StartFade(int target, FadeEnd end) {
  S().fade_target = target;
  S().fade_end = end;
  if (S().opacity == target || !FadesPossible()) {
    // Nothing to animate, or no compositor to animate with: arrive at once.
    ApplyOpacity(target);
    StopTimer(S().timer_fade);
    S().fade_end = FadeEnd::none;
    OnFadeDone(end);
    return;
  }
  S().fade_from = S().opacity;
  S().fade_start_us = g_get_monotonic_time();
  if (S().timer_fade == 0) S().timer_fade = g_timeout_add(kFadeStepMs, FadeStep, nullptr);
}

void HideAtOnce() {
  StopTimer(S().timer_fade);
  S().fade_end = FadeEnd::none;
  OnFadeDone(FadeEnd::hide);
}

// Empties the window's shape on the X server (nothing of it is seen, nothing
// of it takes the pointer), or gives it back its whole rectangle. Set there
// directly: GDK applies a toplevel's shape only after it has mapped it, a moment
// in which the window is seen. False where there is no X window to shape.
bool ShapeEmpty(bool empty) {
  GdkWindow* gw = HaveWindow() ? gtk_widget_get_window(S().window) : nullptr;
  if (gw == nullptr || !GDK_IS_X11_WINDOW(gw)) return false;
  Display* display = GDK_WINDOW_XDISPLAY(gw);
  const Window xid = GDK_WINDOW_XID(gw);
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(display, &event_base, &error_base)) return false;
  for (const int kind : {ShapeBounding, ShapeInput}) {
    if (empty) XShapeCombineRectangles(display, xid, kind, 0, 0, nullptr, 0, ShapeSet, YXBanded);
    else XShapeCombineMask(display, xid, kind, 0, 0, None, ShapeSet);
  }
  return true;
}

// The window takes its full shape again: what the page painted shows, and the
// fade (where a compositor can fade) begins.
void Unveil() {
  if (!S().veiled) return;
  S().veiled = false;
  ++S().veil_generation;
  StopTimer(S().timer_veil);
  if (ShapeEmpty(false)) {
    // Drawn at once: until GTK's next frame the X server would show what lies
    // beneath the window where the page is.
    GdkWindow* gw = gtk_widget_get_window(S().window);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_invalidate_rect(gw, nullptr, TRUE);
    gdk_window_process_updates(gw, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (S().opacity < kOpaque && S().fade_end == FadeEnd::none) StartFade(kOpaque, FadeEnd::none);
}

gboolean VeilTimerFired(gpointer) {
  S().timer_veil = 0;
  Unveil();
  return G_SOURCE_REMOVE;
}

// Asks the page to paint (again: the window's size changed meanwhile); the
// window is seen once it has.
void AwaitPaintBeforeShow() {
  const unsigned generation = ++S().veil_generation;
  const auto painted = [generation] {
    if (generation == S().veil_generation) Unveil();
  };
  if (!g_hooks.paint_before_show || !g_hooks.paint_before_show(painted)) Unveil();
}

// A window about to be mapped is mapped with an empty shape (nothing of it is
// seen, nothing of it takes the pointer) while its page renders in it.
void Veil() {
  if (!HaveWindow() || !g_hooks.paint_before_show) return;
  if (!S().veiled) {
    if (!ShapeEmpty(true)) return;  // no X window: shown as it is
    S().veiled = true;
  }
  StopTimer(S().timer_veil);
  S().timer_veil = g_timeout_add(kShowAfterPaintMaxMs, VeilTimerFired, nullptr);
}

// Shows the window in its band without taking the focus; a window that was not
// mapped is seen once its page has painted.
void ShowWithoutFocus() {
  if (!HaveWindow()) return;
  gtk_window_set_keep_above(GTK_WINDOW(S().window), S().always_on_top);
  gtk_window_set_focus_on_map(GTK_WINDOW(S().window), FALSE);
  const bool mapping = !gtk_widget_get_visible(S().window);
  if (mapping) Veil();
  gtk_widget_show(S().window);
  if (mapping && S().veiled) AwaitPaintBeforeShow();
  FollowFullScreenWatch();
}

// ---- full screen ----
bool IsDesktopWindow(GdkWindow* w) {
  GdkAtom type_atom = gdk_atom_intern_static_string("_NET_WM_WINDOW_TYPE");
  GdkAtom actual_type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  bool desktop = false;
  if (gdk_property_get(w, type_atom, gdk_atom_intern_static_string("ATOM"), 0, 16, FALSE, &actual_type, &format,
                       &length, &data) &&
      data != nullptr) {
    const GdkAtom* atoms = reinterpret_cast<const GdkAtom*>(data);
    const int count = length / static_cast<int>(sizeof(GdkAtom));
    const GdkAtom desktop_atom = gdk_atom_intern_static_string("_NET_WM_WINDOW_TYPE_DESKTOP");
    for (int i = 0; i < count; ++i) desktop = desktop || atoms[i] == desktop_atom;
  }
  g_free(data);
  return desktop;
}

bool ForeignFullScreenPresent() {
  if (!HaveWindow()) return false;
  GdkScreen* screen = gtk_widget_get_screen(S().window);
  GdkWindow* own = gtk_widget_get_window(S().window);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkWindow* active = gdk_screen_get_active_window(screen);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (active == nullptr) return false;
  bool present = false;
  GdkDisplay* display = gdk_window_get_display(active);
  // The foreign window may vanish at any moment: its errors are expected, not fatal.
  gdk_x11_display_error_trap_push(display);
  // The window manager may leave the id of a window that is gone as the active one,
  // and GDK keeps its old wrapper: ask the server whether it is still shown.
  XWindowAttributes attrs{};
  const bool shown = GDK_IS_X11_DISPLAY(display) &&
                     XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(active), &attrs) != 0 &&
                     attrs.map_state == IsViewable;
  if (shown && active != own && active != gdk_screen_get_root_window(screen) && !IsDesktopWindow(active) && own != nullptr) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(active, &frame);
    GdkMonitor* theirs = gdk_display_get_monitor_at_window(display, active);
    GdkMonitor* ours = gdk_display_get_monitor_at_window(display, own);
    if (theirs != nullptr && theirs == ours) {
      GdkRectangle mon{};
      gdk_monitor_get_geometry(ours, &mon);
      present = frame.x <= mon.x && frame.y <= mon.y && frame.x + frame.width >= mon.x + mon.width &&
                frame.y + frame.height >= mon.y + mon.height;
    }
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  g_object_unref(active);
  return present;
}

void CheckFullScreen() {
  if (!S().always_on_top) return;
  // A widget the user hid (or minimised) stays so whatever covers the screen:
  // nothing to ask the X server until it shows again.
  if (!S().hidden_for_full_screen && (!IsShown() || IsIconified())) return;
  if (ForeignFullScreenPresent()) {
    if (S().hidden_for_full_screen || !IsShown() || IsIconified()) return;
    S().hidden_for_full_screen = true;
    StartFade(0, FadeEnd::hide);
  } else if (S().hidden_for_full_screen) {
    S().hidden_for_full_screen = false;
    ShowWindowFaded();
  }
}

// The watch asks the X server every kFullScreenCheckMs while it has something to
// watch: a widget shown on its monitor, or one hidden for a full-screen window.
// A widget the user hid or minimised wakes nothing until it shows again.
bool FullScreenWatchNeeded() {
  return S().always_on_top && !S().closing && (S().hidden_for_full_screen || (IsShown() && !IsIconified()));
}

gboolean FullScreenTick(gpointer) {
  CheckFullScreen();
  if (FullScreenWatchNeeded()) return G_SOURCE_CONTINUE;
  S().timer_full_screen = 0;  // the source ends with this call
  return G_SOURCE_REMOVE;
}

void FollowFullScreenWatch() {
  if (!FullScreenWatchNeeded()) {
    StopTimer(S().timer_full_screen);
  } else if (S().timer_full_screen == 0) {
    S().timer_full_screen = g_timeout_add(kFullScreenCheckMs, FullScreenTick, nullptr);
  }
}

// ---- rendering (session lock, sleep) ----
void UpdateRenderingState(bool& flag, bool value, const char* why) {
  if (flag == value) return;
  flag = value;
  std::string line = std::string("window: ") + why;
  line += value ? " -> rendering paused"
                : std::string(" -> rendering follows the window (") + (S().window_visible ? "shown" : "hidden") + ")";
  HostLog(line);
  TellWebViewToRender();
}

void OnLogindSignal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* signal,
                    GVariant* params, gpointer) {
  const std::string sig = signal ? signal : "";
  if (sig == "Lock") {
    UpdateRenderingState(S().session_locked, true, "session locked");
  } else if (sig == "Unlock") {
    UpdateRenderingState(S().session_locked, false, "session unlocked");
  } else if (sig == "PrepareForSleep" && g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) {
    gboolean sleeping = FALSE;
    g_variant_get(params, "(b)", &sleeping);
    UpdateRenderingState(S().display_off, sleeping != FALSE, sleeping ? "display off" : "display on");
  } else if (sig == "PropertiesChanged" && interface != nullptr &&
             g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) {
    const gchar* iface = nullptr;
    GVariant* changed = nullptr;
    g_variant_get(params, "(&s@a{sv}@as)", &iface, &changed, nullptr);
    gboolean locked = FALSE;
    if (iface != nullptr && std::string(iface) == kLogindSession &&
        g_variant_lookup(changed, "LockedHint", "b", &locked)) {
      UpdateRenderingState(S().session_locked, locked != FALSE, locked ? "session locked" : "session unlocked");
    }
    if (changed) g_variant_unref(changed);
  }
}

void SubscribeLogind() {
  GDBusConnection* bus = S().system_bus;
  auto add = [&](const char* iface, const char* member, const char* path) {
    S().logind_subscriptions.push_back(g_dbus_connection_signal_subscribe(
        bus, kLogindBus, iface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnLogindSignal, nullptr, nullptr));
  };
  add(kLogindManager, "PrepareForSleep", kLogindManagerPath);
  if (!S().session_path.empty()) {
    add(kLogindSession, "Lock", S().session_path.c_str());
    add(kLogindSession, "Unlock", S().session_path.c_str());
    add("org.freedesktop.DBus.Properties", "PropertiesChanged", S().session_path.c_str());
  }
}

void OnSessionPath(GObject* source, GAsyncResult* res, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
  if (reply == nullptr) return;  // cancelled, or logind absent: no lock notifications
  if (S().closing) {
    g_variant_unref(reply);
    return;
  }
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  S().session_path = path ? path : "";
  g_variant_unref(reply);
  SubscribeLogind();
}

void OnSystemBus(GObject*, GAsyncResult* res, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(res, nullptr);
  if (bus == nullptr) return;
  if (S().closing) {
    g_object_unref(bus);
    return;
  }
  S().system_bus = bus;
  g_dbus_connection_call(bus, kLogindBus, kLogindManagerPath, kLogindManager, "GetSessionByPID",
                         g_variant_new("(u)", static_cast<guint32>(getpid())), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, S().bus_cancel, OnSessionPath, nullptr);
}

void WatchLogind() {
  S().bus_cancel = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SYSTEM, S().bus_cancel, OnSystemBus, nullptr);
}

void UnwatchLogind() {
  if (S().bus_cancel) {
    g_cancellable_cancel(S().bus_cancel);
    g_object_unref(S().bus_cancel);
    S().bus_cancel = nullptr;
  }
  if (S().system_bus) {
    for (guint id : S().logind_subscriptions) g_dbus_connection_signal_unsubscribe(S().system_bus, id);
    g_object_unref(S().system_bus);
    S().system_bus = nullptr;
  }
  S().logind_subscriptions.clear();
}

// ---- timers ----
gboolean SaveTimerFired(gpointer) {
  S().timer_save = 0;
  SavePlacement();
  return G_SOURCE_REMOVE;
}

gboolean WatchdogFired(gpointer) {
  S().timer_watchdog = 0;
  Call(g_hooks.start_estimator_from_watchdog);
  return G_SOURCE_REMOVE;
}

// ---- single instance ----
gboolean OnInstanceCommand(gint fd, GIOCondition, gpointer) {
  while (const auto cmd = lineest::os::receive_instance_command(fd)) {
    if (*cmd == kCmdActivate) {
      SurfaceWindow("second launch (single-instance activate)");
    } else if (*cmd == kCmdClose) {
      CloseHost();
      break;  // the tear-down may already have closed this socket
    }
  }
  return G_SOURCE_CONTINUE;
}

// ---- placement on the screen ----
struct MonitorRects {
  ScreenRect monitor;
  ScreenRect work;
  int scale = 1;
};

ScreenRect ToDevice(const GdkRectangle& r, int scale) {
  return ScreenRect{r.x * scale, r.y * scale, (r.x + r.width) * scale, (r.y + r.height) * scale};
}

MonitorRects RectsOf(GdkMonitor* monitor) {
  MonitorRects m;
  if (monitor == nullptr) {
    GdkScreen* screen = gdk_screen_get_default();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const int w = screen ? gdk_screen_get_width(screen) : 0;
    const int h = screen ? gdk_screen_get_height(screen) : 0;
    G_GNUC_END_IGNORE_DEPRECATIONS
    m.monitor = m.work = ScreenRect{0, 0, w, h};
    return m;
  }
  m.scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle geo{}, work{};
  gdk_monitor_get_geometry(monitor, &geo);
  gdk_monitor_get_workarea(monitor, &work);
  m.monitor = ToDevice(geo, m.scale);
  m.work = ToDevice(work, m.scale);
  return m;
}

GdkMonitor* MonitorOfWindow() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  GdkWindow* gw = HaveWindow() ? gtk_widget_get_window(S().window) : nullptr;
  if (gw != nullptr) return gdk_display_get_monitor_at_window(display, gw);
  int x = 0, y = 0;
  if (HaveWindow()) gtk_window_get_position(GTK_WINDOW(S().window), &x, &y);
  return gdk_display_get_monitor_at_point(display, x, y);
}

int WindowScale() { return HaveWindow() ? std::max(1, gtk_widget_get_scale_factor(S().window)) : 1; }

ScreenRect CurrentWindowRect() {
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(S().window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(S().window), &w, &h);
  const int scale = WindowScale();
  return ScreenRect{x * scale, y * scale, (x + w) * scale, (y + h) * scale};
}

// A grow still waiting for the page gives way to any newer placement; the web
// view follows the window again.
void DropPendingGrow() {
  if (!S().grow_pending) return;
  S().grow_pending = false;
  ++S().grow_generation;
  StopTimer(S().timer_grow);
  Call(g_hooks.end_web_view_size);
}

// Moves and sizes the window (device pixels) and shows it unless start-minimised.
void SetWindowRect(const ScreenRect& r, int scale, bool show) {
  DropPendingGrow();
  GtkWindow* win = GTK_WINDOW(S().window);
  gtk_window_set_keep_above(win, S().always_on_top);
  gtk_window_move(win, r.left / scale, r.top / scale);
  const ScreenRect before = CurrentWindowRect();
  gtk_window_resize(win, std::max(1, r.width() / scale), std::max(1, r.height() / scale));
  // Not seen yet: the page is seen at its new size, painted there.
  if (S().veiled && IsShown() && (r.width() != before.width() || r.height() != before.height())) {
    AwaitPaintBeforeShow();
  }
  if (show && !S().start_minimized) {
    ShowWithoutFocus();
    S().window_visible = !IsIconified();
    TellWebViewToRender();
    RefreshTrayMenu();
  }
}

void FinishGrow() {
  if (!S().grow_pending) return;
  S().grow_pending = false;
  ++S().grow_generation;
  StopTimer(S().timer_grow);
  // The web view keeps the size it was painted at until the window has it.
  SetWindowRect(S().grow_rect, S().grow_scale, IsShown());
}

gboolean GrowTimerFired(gpointer) {
  S().timer_grow = 0;
  FinishGrow();
  return G_SOURCE_REMOVE;
}

// A switch to the panel group (the setup screen, the first-run dialog) grows the
// window only once the page has been painted at the new size: the web view takes
// that size first, inside the window and cut to it, and the window follows when
// the page says it has drawn at it. Grown first, the window showed the page's
// old frame in its corner and the rest unpainted until the page had been laid
// out and drawn again: seconds for the first-run dialog on a busy machine. The
// dashboard's size follows the page's own fit a frame later, so it is taken at
// once, as is a placement that does not grow the window both ways or one nobody
// sees.
void GrowWhenPainted(const ScreenRect& r, int scale) {
  const ScreenRect now = CurrentWindowRect();
  const bool grows = r.width() >= now.width() && r.height() >= now.height() &&
                     (r.width() > now.width() || r.height() > now.height());
  if (!grows || S().saved.group != "panel" || !IsShown() || IsIconified() || !WebViewShouldRender() ||
      S().veiled || !g_hooks.paint_web_view_at) {
    SetWindowRect(r, scale, true);
    return;
  }
  DropPendingGrow();
  const unsigned generation = ++S().grow_generation;
  const auto painted = [generation] {
    if (generation == S().grow_generation) FinishGrow();
  };
  if (!g_hooks.paint_web_view_at(std::max(1, r.width() / scale), std::max(1, r.height() / scale), painted)) {
    SetWindowRect(r, scale, true);
    return;
  }
  S().grow_pending = true;
  S().grow_rect = r;
  S().grow_scale = scale;
  S().timer_grow = g_timeout_add(kGrowAfterPaintMaxMs, GrowTimerFired, nullptr);
}

WindowPlacement& CurrentPlacement() { return S().saved.group == "panel" ? S().saved.panel : S().saved.graphs; }

// A placement's rectangle on its monitor (device pixels) and that monitor's scale.
std::pair<ScreenRect, int> PlacementRect(const WindowPlacement& p) {
  GdkDisplay* display = gdk_display_get_default();
  const int scale = WindowScale();
  GdkMonitor* monitor = display ? gdk_display_get_monitor_at_point(display, p.x / scale, p.y / scale) : nullptr;
  const MonitorRects m = RectsOf(monitor);
  if (monitor != nullptr) S().dpi = kBaseDpi * m.scale;
  if (S().dpi == 0) S().dpi = kBaseDpi;
  return {FitWindow(p.x, p.y, p.w, p.h, S().dpi, m.monitor, m.work), m.scale};
}

void ApplyPlacement(const WindowPlacement& p) {
  if (!HaveWindow()) return;
  const auto [rect, scale] = PlacementRect(p);
  SetWindowRect(rect, scale, true);
}

void ApplyDefaultPlacement() {
  GdkMonitor* primary = gdk_display_get_primary_monitor(gdk_display_get_default());
  const MonitorRects m = RectsOf(primary != nullptr ? primary : MonitorOfWindow());
  S().dpi = kBaseDpi * m.scale;
  SetWindowRect(DefaultPlacementRect(S().dpi, m.work), m.scale, true);
}

// ---- window signals ----
gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer) {
  CloseHost();
  return TRUE;  // the close road destroys the window itself
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer) {
  if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
  const bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (TrayAvailable()) {
    if (iconified) HideWindowFaded();  // minimising hides to the tray
    FollowFullScreenWatch();
    return FALSE;
  }
  // Without a tray the widget stays minimised on the taskbar; it draws nothing
  // meanwhile.
  S().window_visible = !iconified && IsShown();
  TellWebViewToRender();
  FollowFullScreenWatch();
  return FALSE;
}

gboolean OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer) {
  // The end of a user's move or resize has no event of its own: save once the
  // window has kept still for a moment.
  if (IsShown() && !S().closing) StartPlacementSaveTimer();
  return FALSE;
}

void OnScaleChanged(GObject*, GParamSpec*, gpointer) {
  const int scale = WindowScale();
  S().dpi = kBaseDpi * scale;
  Call(g_hooks.push_dpi_changed, static_cast<double>(scale));
}

gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer) {
  // Behind the web view: transparent where translucency exists (the page draws its
  // rounded corners), black otherwise.
  const bool rgba = gtk_widget_get_visual(widget) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)) &&
                    gdk_screen_is_composited(gtk_widget_get_screen(widget));
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (rgba) cairo_set_source_rgba(cr, 0, 0, 0, 0);
  else cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

void ApplyVisual(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (rgba != nullptr && gdk_screen_is_composited(screen)) gtk_widget_set_visual(window, rgba);
}

void OnCompositedChanged(GtkWidget* window, gpointer) {
  if (!FadesPossible() && S().timer_fade != 0) {
    // The compositor went away mid-fade: arrive at once.
    ApplyOpacity(S().fade_target);
    const FadeEnd end = S().fade_end;
    OnFadeDone(end);
  }
  gtk_widget_queue_draw(window);
}

bool CreateWindow() {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (w == nullptr) return false;
  S().window = w;
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_title(win, kWindowTitle);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_default_size(win, kDefaultWindowW96, kDefaultWindowH96);
  gtk_window_set_icon_name(win, TrayIconName());
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_widget_set_app_paintable(w, TRUE);
  ApplyVisual(w);
  gtk_widget_add_events(w, GDK_STRUCTURE_MASK);
  g_signal_connect(w, "delete-event", G_CALLBACK(OnDeleteEvent), nullptr);
  g_signal_connect(w, "window-state-event", G_CALLBACK(OnWindowState), nullptr);
  g_signal_connect(w, "configure-event", G_CALLBACK(OnConfigure), nullptr);
  g_signal_connect(w, "notify::scale-factor", G_CALLBACK(OnScaleChanged), nullptr);
  g_signal_connect(w, "draw", G_CALLBACK(OnDraw), nullptr);
  g_signal_connect(w, "composited-changed", G_CALLBACK(OnCompositedChanged), nullptr);
  gtk_widget_realize(w);
  // Its shape is empty from the start: the first map is not seen.
  Veil();
  StopTimer(S().timer_veil);
  ApplyOpacity(kOpaque);
  S().dpi = kBaseDpi * WindowScale();
  ApplyGroupStyle();
  return true;
}

// The tear-down, in order: nothing posts after the estimator is stopped, the queue
// is drained before the web view goes, the tray goes last, then the loop ends.
void DestroyHost() {
  if (S().torn_down) return;
  S().torn_down = true;
  S().closing = true;
  SavePlacement();
  Call(g_hooks.stop_estimator);
  DrainPosted();
  UnwatchLogind();
  for (guint* t : {&S().timer_save, &S().timer_fade, &S().timer_full_screen, &S().timer_watchdog, &S().timer_grow,
                   &S().timer_veil}) {
    StopTimer(*t);
  }
  S().grow_pending = false;
  Call(g_hooks.close_web_view);
  RemoveTrayIcon();
  if (S().instance_watch != 0) StopTimer(S().instance_watch);
  lineest::os::release_single_instance(S().instance);
  if (HaveWindow()) {
    GtkWidget* w = S().window;
    S().window = nullptr;
    gtk_widget_destroy(w);
  }
  if (S().loop) g_main_loop_quit(S().loop);
}

gboolean OnTerminationSignal(gpointer) {
  lineest::set_cancel_requested(true);
  CloseHost();
  return G_SOURCE_CONTINUE;
}

bool JBoolPref(const char* key, bool fallback) { return JBool(S().saved.prefs, key, fallback); }

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return date;
}

// The tray's click road: a hidden, minimised or fading-out widget is surfaced
// ("tray click"); a shown one is hidden.
void TrayClick() {
  if (!IsShown() || IsIconified() || S().fade_end == FadeEnd::hide) SurfaceWindow("tray click");
  else HideWindowFaded();
}

// The tray menu's "Open Setup" and "Show dashboard": the window comes back and
// to the front, then the page is told which screen to show.
void ShowScreenFromTray(const char* screen, const char* trigger) {
  SurfaceWindow(trigger);
  Call(g_hooks.push_show_screen, std::string(screen));
}

TrayActions MenuActions() {
  TrayActions a;
  a.toggle = TrayClick;
  a.open_setup = [] { ShowScreenFromTray("setup", "tray menu Open Setup"); };
  a.show_dashboard = [] { ShowScreenFromTray("graphs", "tray menu Show dashboard"); };
  a.hide = [] { HideWindowFaded(); };
  a.quit = [] { CloseHost(); };
  a.window_shown = IsShown;
  return a;
}

}  // namespace

// ---- the window's interface ----
void SetWindowHooks(WindowHooks hooks) { g_hooks = std::move(hooks); }

GtkWidget* HostWindow() { return S().window; }
bool HostClosing() { return S().closing; }
lineest::Config& HostConfig() { return g_config; }

void PostToGui(std::function<void()> fn) {
  if (!fn) return;
  std::lock_guard<std::mutex> lock(g_post_mutex);
  if (g_post_closed) return;
  g_posted.push_back(std::move(fn));
  if (!g_post_scheduled) {
    g_post_scheduled = true;
    g_idle_add(RunPosted, nullptr);
  }
}

bool WebViewShouldRender() { return S().window_visible && !S().session_locked && !S().display_off; }

void ShowWindowFaded() {
  if (!HaveWindow()) return;
  S().window_visible = true;
  TellWebViewToRender();
  ApplyOpacity(FadesPossible() ? 0 : kOpaque);
  ShowWithoutFocus();
  RefreshTrayMenu();
  if (!S().veiled) StartFade(kOpaque, FadeEnd::none);  // else once the page has painted (Unveil)
}

void HideWindowFaded() {
  if (!HaveWindow()) return;
  if (!TrayAvailable()) {
    // Nothing in a tray would bring a hidden window back: minimise instead, so the
    // taskbar entry (kept without a tray) stays the way back.
    StopTimer(S().timer_fade);
    S().fade_end = FadeEnd::none;
    if (!IsIconified()) gtk_window_iconify(GTK_WINDOW(S().window));
    return;
  }
  if (!IsIconified() && S().opacity > 0) {
    StartFade(0, FadeEnd::hide);
    return;
  }
  HideAtOnce();
}

void CloseHost() {
  Call(g_hooks.cancel_estimator);
  if (!HaveWindow() || S().opacity == 0) {
    StopTimer(S().timer_fade);
    DestroyHost();
    return;
  }
  StartFade(0, FadeEnd::destroy);
}

void SurfaceWindow(const char* trigger) {
  if (!HaveWindow() || S().closing) return;
  if (!IsShown() || IsIconified()) {
    HostLog(std::string("window: surfaced from hidden \u2014 trigger=") + (trigger ? trigger : "?"));
    S().hidden_for_full_screen = false;
    if (IsIconified()) {
      ApplyOpacity(0);
      gtk_window_deiconify(GTK_WINDOW(S().window));
    }
    ShowWindowFaded();
  } else if (S().fade_end == FadeEnd::hide) {
    S().hidden_for_full_screen = false;
    S().fade_target = kOpaque;
    S().fade_end = FadeEnd::none;
    if (S().opacity == kOpaque) StopTimer(S().timer_fade);
    else StartFade(kOpaque, FadeEnd::none);
  }
  gtk_window_present(GTK_WINDOW(S().window));
}

void StartFullScreenTimer() {
  if (!HaveWindow()) return;
  FollowFullScreenWatch();
}

void SetAlwaysOnTop(bool on) {
  S().always_on_top = on;
  if (HaveWindow()) gtk_window_set_keep_above(GTK_WINDOW(S().window), on);
  if (on) {
    StartFullScreenTimer();
  } else {
    StopTimer(S().timer_full_screen);
    if (S().hidden_for_full_screen) {
      S().hidden_for_full_screen = false;
      ShowWindowFaded();
    }
  }
}

void SetProgramPath(const std::string& path) {
#ifdef TEQO_INSTALLED_PROGRAM
  const std::string installed = TEQO_INSTALLED_PROGRAM;
  g_program_path = StartEntryProgram(path, installed, access(installed.c_str(), X_OK) == 0);
#else
  g_program_path = path;
#endif
}

void StopUiWatchdog() { StopTimer(S().timer_watchdog); }

const std::string& CurrentGroup() { return S().saved.group; }
void SetCurrentGroup(const std::string& group) { S().saved.group = group == "panel" ? "panel" : "graphs"; }
bool CurrentPlacementValid() { return CurrentPlacement().valid; }

void ApplyGroupStyle() {
  if (!HaveWindow()) return;
  // "graphs" is a tool window without a taskbar entry; "panel" has one. X11 window
  // managers take the change on a mapped window, so no hide-and-show is needed.
  // Without a tray the taskbar entry is the way back to the window.
  const bool entry = S().saved.group == "panel" || !TrayAvailable();
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(S().window), !entry);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(S().window), !entry);
}

void ApplyCurrentPlacement() {
  if (!HaveWindow()) return;
  const auto [rect, scale] = PlacementRect(CurrentPlacement());
  GrowWhenPainted(rect, scale);
}

void SavePlacement() {
  // A window still waiting to grow is between two placements: none of them.
  if (!HaveWindow() || IsIconified() || !IsShown() || S().grow_pending) return;
  CurrentPlacement() = PlacementFromRect(CurrentWindowRect(), S().dpi);
  SaveWindowJson();
}

void MoveWindowTo(int w, int h, int x, int y, bool has_position) {
  if (!HaveWindow()) return;
  const MonitorRects m = RectsOf(MonitorOfWindow());
  const ScreenRect current = CurrentWindowRect();
  const int left = has_position ? MulDiv(x, S().dpi, kBaseDpi) : current.left;
  const int top = has_position ? MulDiv(y, S().dpi, kBaseDpi) : current.top;
  SetWindowRect(FitWindow(left, top, w, h, S().dpi, m.monitor, m.work), m.scale, true);
}

void ResizeAnchored(int w, int h, const std::string& anchor) {
  if (!HaveWindow()) return;
  const MonitorRects m = RectsOf(MonitorOfWindow());
  SetWindowRect(ResizeAnchoredRect(CurrentWindowRect(), w, h, anchor, S().dpi, m.monitor, m.work), m.scale, true);
}

void ResizeForGroup(int w, int h) {
  if (!HaveWindow()) return;
  const MonitorRects m = RectsOf(MonitorOfWindow());
  GrowWhenPainted(ResizeAnchoredRect(CurrentWindowRect(), w, h, "br", S().dpi, m.monitor, m.work), m.scale);
}

void StartPlacementSaveTimer() {
  StopTimer(S().timer_save);
  S().timer_save = g_timeout_add(kPlacementSaveDelayMs, SaveTimerFired, nullptr);
}

void BeginWindowDrag() {
  if (!HaveWindow()) return;
  GdkDisplay* display = gtk_widget_get_display(S().window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(S().window), 1, x, y, gtk_get_current_event_time());
}

nlohmann::json& Prefs() { return S().saved.prefs; }
nlohmann::json GeomJson() {
  return {{"graphs", PlacementToJson(S().saved.graphs)}, {"panel", PlacementToJson(S().saved.panel)}};
}

void SaveWindowJson() { SaveWindowJsonFile(WindowJsonPathIn(DataDir()), S().saved); }

// The folder of the login start entries; empty where none may be written: under
// test (the real-folder guard armed) only a redirected XDG_CONFIG_HOME may receive
// the entry, so no test touches the user's own sign-in programs.
std::string AutostartDir() {
  const std::string base = lineest::os::xdg_config_home();
  if (base.empty()) return "";
  const auto guard = lineest::os::env_value("TEQO_TEST_FORBID_REAL_CONFIG");
  if (guard && !guard->empty() && !lineest::os::env_value("XDG_CONFIG_HOME")) return "";
  return base + "/autostart";
}

std::string AutostartName() {
  const auto env = lineest::os::env_value("TEQO_AUTOSTART_NAME");
  return AutostartValueName(env ? env->c_str() : nullptr);
}

void SetAutostart(bool on) {
  const std::string dir = AutostartDir();
  if (dir.empty()) return;
  lineest::os::make_dir(lineest::os::xdg_config_home());
  const std::string& exe_path = g_program_path;  // empty: nothing is written
  const AutostartOutcome outcome = SetAutostartIn(dir, on, AutostartName(), exe_path);
  if (outcome == AutostartOutcome::kept_disabled) {
    HostLog("window: start at login stays off (the user switched the entry off)");
  }
}

nlohmann::json AutostartWhere() {
  const std::string dir = AutostartDir();
  if (dir.empty() || g_program_path.empty()) return nullptr;
  std::string file = dir + "/" + AutostartFileName(AutostartName());
  const auto home = lineest::os::env_value("HOME");
  if (home && !home->empty() && file.rfind(*home + "/", 0) == 0) file = "~" + file.substr(home->size());
  return {{"file", file}, {"program", g_program_path}};
}

void CopyTrace(const std::string& scope) {
  const std::string path = TracePathIn(DataDir());
  const std::string text = path.empty() ? std::string() : lineest::read_file(path);
  int lines = 0;
  const std::string copy = TraceCopyText(text, scope, Today(), &lines);
  if (lines > 0 && HaveWindow()) {
    GtkClipboard* clipboard = gtk_widget_get_clipboard(S().window, GDK_SELECTION_CLIPBOARD);
    if (clipboard != nullptr) {
      // The clipboard carries valid UTF-8 only: a damaged byte becomes U+FFFD.
      gchar* valid = g_utf8_make_valid(copy.data(), static_cast<gssize>(copy.size()));
      gtk_clipboard_set_text(clipboard, valid, -1);
      g_free(valid);
    }
  }
  Call(g_hooks.push_trace_copied, scope, lines);
}

void HostLog(const std::string& text) { AppendHostLog(TracePathIn(DataDir()), text); }

std::string DataDir() { return HostDataDir(); }

// ---- the widget's start-up and loop ----
int RunWidget(bool has_display) {
  HostState& s = S();
  // Single instance (skipped with --no-probes, so test instances run side by side).
  if (!g_config.no_probes) {
    const std::string dir = lineest::os::instance_runtime_dir();
    const lineest::os::InstanceClaim claim = lineest::os::claim_single_instance(dir, kInstanceName, s.instance);
    if (claim == lineest::os::InstanceClaim::already_running) {
      HostLog("window: duplicate launch detected \u2014 asking the running instance to surface");
      lineest::os::send_instance_command(dir, kInstanceName, kCmdActivate, kSecondStartRetryMs);
      return 0;
    }
  }

  s.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, OnTerminationSignal, nullptr);
  g_unix_signal_add(SIGTERM, OnTerminationSignal, nullptr);
  if (s.instance.socket_fd >= 0) {
    s.instance_watch = g_unix_fd_add(s.instance.socket_fd, G_IO_IN, OnInstanceCommand, nullptr);
  }

  // Preferences and placements.
  if (const std::string note = LoadWindowJsonFile(WindowJsonPathIn(DataDir()), s.saved); !note.empty()) {
    HostLog("window: " + note);
  }
  if (RequireConsentForThisBuild(s.saved.prefs)) SaveWindowJson();
  // An entry left by an earlier run from elsewhere (a build folder) now starts this
  // program; the user's own switch (on or off) is kept.
  if (JBool(s.saved.prefs, "startAtLogin", true) && TermsAccepted(s.saved.prefs)) {
    if (RepointAutostartIn(AutostartDir(), AutostartName(), g_program_path)) {
      HostLog("window: start at login now starts " + g_program_path);
    }
  }
  s.start_minimized = JBoolPref("startMinimized", false);
  s.always_on_top = JBoolPref("alwaysOnTop", true);
  s.saved.group = "graphs";  // every start begins with the widget, whatever was saved

  if (has_display) {
    if (!CreateWindow()) {
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                                 "Teqo Ledrix could not create its window.");
      gtk_window_set_title(GTK_WINDOW(dialog), kWindowTitle);
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      lineest::os::release_single_instance(s.instance);
      return 1;
    }
    // The web view comes first, hidden until the window shows: starting WebKit's
    // web and network processes is most of a start, and they start while the
    // tray and the placement are set up.
    Call(g_hooks.create_web_view);
    // The tray is looked for before the window is first mapped: without one the
    // window keeps a taskbar entry from its first mapping on.
    if (const std::string missing = AddTrayIcon(MenuActions()); !missing.empty()) {
      HostLog("tray: no tray icon: " + missing +
              " \u2014 the window keeps its taskbar entry and a second start surfaces it");
    }
    ApplyGroupStyle();
    if (s.start_minimized && !TrayAvailable()) {
      // Starting hidden needs a tray to come back from: start minimised instead.
      s.start_minimized = false;
      gtk_window_iconify(GTK_WINDOW(s.window));
    }
    if (s.saved.graphs.valid) ApplyPlacement(s.saved.graphs);
    else ApplyDefaultPlacement();
    ApplyGroupStyle();
    HostLog(std::string("window: start-minimized=") + (s.start_minimized ? "on" : "off") + " -> " +
            (IsShown() ? "SHOWN" : "hidden") + " at startup");
    if (s.always_on_top) StartFullScreenTimer();
    WatchLogind();
  }
  const auto watchdog_env = lineest::os::env_value("TEQO_UI_WATCHDOG_MS");
  s.timer_watchdog = g_timeout_add(UiWatchdogPeriodMs(watchdog_env ? watchdog_env->c_str() : nullptr),
                                   WatchdogFired, nullptr);

  g_main_loop_run(s.loop);
  DestroyHost();  // a no-op after the close road; covers a loop ended otherwise
  g_main_loop_unref(s.loop);
  s.loop = nullptr;
  return 0;
}
