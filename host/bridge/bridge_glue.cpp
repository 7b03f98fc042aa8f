// The bridge's place in the program: the one HostBridge of the process, the port
// through which it reaches the window (host_window.h) and the web view, and the
// hooks through which the window reaches it (the estimator, the pushes, the web
// view). Nothing below includes this file: the program entry installs the hooks.
#include "host/bridge/bridge_glue.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "host/core/host_bridge.h"
#include "host/core/window_json.h"
#include "host/host_tray.h"
#include "host/bridge/webview_bridge.h"
#include "lineest/base/thread_body.h"
#include "lineest/core/estimator.h"
#include "lineest/netenv/os_facts.h"

namespace {

// Stateless adapter: each override passes its call on to a free function of the window, tray,
// locale or web view code, so HostBridge depends on BridgePort alone and names no GTK call.
class GtkBridgePort final : public BridgePort {
 public:
  // The leading :: is needed wherever the free function shares the member's name: without it the
  // call would find the member itself and recurse without end.
  void PostToPage(const std::string& json_text) override { ::PostToPage(json_text); }
  std::string UiSourceLabel() override { return UiSourceLabelNow(); }
  std::string CurrentGroup() override { return ::CurrentGroup(); }
  void SetCurrentGroup(const std::string& group) override { ::SetCurrentGroup(group); }
  void ApplyGroupStyle() override { ::ApplyGroupStyle(); }
  bool CurrentPlacementValid() override { return ::CurrentPlacementValid(); }
  void ApplyCurrentPlacement() override { ::ApplyCurrentPlacement(); }
  void SavePlacement() override { ::SavePlacement(); }
  void MoveWindowTo(int w, int h, int x, int y, bool has_position) override { ::MoveWindowTo(w, h, x, y, has_position); }
  void ResizeAnchored(int w, int h, const std::string& anchor) override { ::ResizeAnchored(w, h, anchor); }
  void ResizeForGroup(int w, int h) override { ::ResizeForGroup(w, h); }
  void StartPlacementSaveTimer() override { ::StartPlacementSaveTimer(); }
  void BeginWindowDrag() override { ::BeginWindowDrag(); }
  void SetAlwaysOnTop(bool on) override { ::SetAlwaysOnTop(on); }
  void HideWindowFaded() override { ::HideWindowFaded(); }
  bool TrayShown() override { return TrayAvailable(); }
  nlohmann::json AutostartWhere() override { return ::AutostartWhere(); }
  void CloseHost() override { ::CloseHost(); }
  void StopUiWatchdog() override { ::StopUiWatchdog(); }
  nlohmann::json GeomJson() override { return ::GeomJson(); }
  nlohmann::json& Prefs() override { return ::Prefs(); }
  void SaveWindowJson() override { ::SaveWindowJson(); }
  void SetAutostart(bool on) override { ::SetAutostart(on); }
  void CopyTrace(const std::string& scope) override { ::CopyTrace(scope); }
  void HostLog(const std::string& text) override { ::HostLog(text); }
  // Flushed at once, so the line is out even if the process ends right after.
  void SayOnConsole(const std::string& line) override {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  void SetTrayLineValues(double rx, double tx, double rtt) override { ::SetTrayLineValues(rx, tx, rtt); }
  // The user's display language and home country, from the locale; "" when unknown.
  std::string UiLanguageTag() override { return lineest::ui_language_tag(); }
  std::string UserCountryIso2() override { return lineest::user_country_iso2(); }
  // GDK returns null when no display has been opened, which counts as no interactive session.
  bool IsInteractiveSession() override { return gdk_display_get_default() != nullptr; }
  void PostToGui(std::function<void()> fn) override { ::PostToGui(std::move(fn)); }
  // Ends the hold on a restored page: the reveal timer stops, the view shows if the window should
  // render, and a window waiting in PaintBeforeShow can get its frames drawn.
  void PageReady() override { RevealWebView(); }
};

// Declared before g_bridge because statics of one file are destroyed in reverse order, so the port
// outlives the bridge that was given it.
GtkBridgePort g_port;
std::unique_ptr<HostBridge> g_bridge;

// Returns false when the system can't start a thread; fn has then been moved from and will not
// run. Nobody can join a started thread.
bool StartDetachedThread(std::function<void()> fn) {
  try {
    std::thread([fn = std::move(fn)] { lineest::run_thread_body("host worker", {}, fn); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Made on first use. The null check takes no lock, so calls must not race.
HostBridge& Bridge() {
  if (!g_bridge) {
    g_bridge = std::make_unique<HostBridge>(g_port, HostConfig(), lineest::make_estimator, DefaultGroupGrantOps(),
                                            StartDetachedThread);
  }
  return *g_bridge;
}

void OnPageMessage(const std::string& json_text) { Bridge().HandleWebMessage(json_text); }

}  // namespace

// The lambdas look up Bridge() only when they fire, so filling in the hooks creates no bridge.
WindowHooks WebViewBridgeHooks() {
  WindowHooks hooks;
  hooks.create_web_view = [] {
    WebViewEvents events;
    events.page_message = OnPageMessage;
    // A restored page reports false when built, then true once it is answered or the 5000 ms
    // fallback fires.
    events.page_shown = [](bool shown) { Bridge().SetPageShown(shown); };
    CreateWebView(std::move(events));
  };
  hooks.set_web_view_visible = SetWebViewVisible;
  hooks.close_web_view = CloseWebView;
  // True means only that drawing was requested: the callback is skipped if the held size ends or
  // is replaced first.
  hooks.paint_web_view_at = PaintWebViewAt;
  hooks.end_web_view_size = EndWebViewSize;
  // On false, with no view or the host closing, the callback never runs, so the caller can't wait
  // for it.
  hooks.paint_before_show = PaintBeforeShow;
  hooks.start_estimator_from_watchdog = [] { Bridge().StartFromWatchdog(); };
  hooks.stop_estimator = [] { Bridge().StopEstimator(); };
  hooks.cancel_estimator = [] { Bridge().CancelEstimator(); };
  hooks.push_show_screen = [](const std::string& screen) { Bridge().PushShowScreen(screen); };
  hooks.push_dpi_changed = [](double scale) { Bridge().PushDpiChanged(scale); };
  hooks.push_trace_copied = [](const std::string& scope, int lines) { Bridge().PushTraceCopied(scope, lines); };
  return hooks;
}
