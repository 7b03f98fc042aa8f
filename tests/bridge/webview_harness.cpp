// Runs the web view bridge for real under a display (Xvfb in the tests): a plain
// GTK window stands in for the host window, a scripted estimator publishes samples
// from its own thread, and the page embedded in this program (the real ui/ files)
// loads from teqo://app/. The harness watches the page's DOM until the "config"
// message and live telemetry have arrived, checks what the scheme serves and that
// navigation stays on the app's origin, optionally takes a screenshot, and exits
// 0 on success, 1 on failure, 2 when it cannot start.
//
// Built a second time with TEQO_HARNESS_LAB, it runs the real estimator instead
// (its options from the command line, e.g. lab probe targets) and waits until the
// page shows a download rate above kLabMinRxMbit: the lab test runs it in the lab's
// client namespace while a download crosses the line. With TEQO_HARNESS_LAN_EDIT
// set it instead changes the LAN ignore list on the setup screen to that text
// between two downloads and waits for the estimator's trace to show the policy
// line of the old list after the first and of the new list after the second
// (TEQO_HARNESS_LAN_LINES: the two expected line starts, separated by "|"); it
// asks the test for each download by creating TEQO_HARNESS_SIGNAL_DIR/want_traffic
// and waits until the test removed it.
//
// Environment: TEQO_BRIDGE_SCREENSHOT=<png path> takes a screenshot of the root
// window (ImageMagick import) once the page shows telemetry.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/core/window_json.h"
#include "host/bridge/bridge_glue.h"
#include "host/bridge/webview_bridge.h"
#include "host/host_tray.h"
#include "host/host_window.h"
#include "lineest/core/estimator.h"

namespace {

#ifdef TEQO_HARNESS_LAB
constexpr int kTimeoutMs = 90000;
constexpr int kLanEditTimeoutMs = 240000;  // the start-up, two downloads and their captures
constexpr double kLabMinRxMbit = 1.0;  // a download in the lab runs at tens of Mbit/s
#else
constexpr int kTimeoutMs = 30000;
#endif
constexpr int kPollMs = 200;
constexpr double kSampleRxKbps = 48250.0;  // the page shows it as "48.3" (Mbit/s, one decimal)
constexpr const char* kExpectedRxText = "48.3";

GtkWidget* g_window = nullptr;
bool g_closing = false;
WindowHooks g_hooks;  // the bridge's hooks, as the program entry installs them into the window
nlohmann::json g_prefs = {{"consent", {{"licenseAccepted", true}, {"dumpUpload", false}, {"version", 1}}}};
std::string g_data_dir;
lineest::Config g_config;  // inside the anonymous namespace: WebKit exports a C symbol g_config
int g_exit_code = 1;
std::atomic<int> g_samples_sent{0};
std::atomic<int> g_estimators{0};
std::mutex g_setup_mutex;
lineest::Setup g_setup;  // what the scripted estimator holds; the page's edits land here
std::atomic<int> g_set_setups{0};

#ifndef TEQO_HARNESS_LAB
// A scripted estimator: one sample every 250 ms and one trace line.
class ScriptedEstimator final : public lineest::ILineEstimator {
 public:
  ScriptedEstimator() { ++g_estimators; }
  ~ScriptedEstimator() override { stop(); }
  void start(lineest::EstimatorCallbacks cb) override {
    callbacks_ = std::move(cb);
    thread_ = std::thread([this] {
      if (callbacks_.on_log) callbacks_.on_log("[12:00:00] scripted estimator started");
      while (!stopping_) {
        lineest::Sample s;
        s.timestamp = 1718700000000 + g_samples_sent * 1000;
        s.last_rx = kSampleRxKbps;
        s.last_tx = 9000;
        s.last_ping = 12.5;
        s.max_rx = 50000;
        s.max_tx = 10000;
        s.min_rtt = 9.0;
        if (callbacks_.on_sample) callbacks_.on_sample(s);
        ++g_samples_sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }
  void stop() override {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void pressRxBurst() override {}
  void pressTxBurst() override {}
  void requestDeepCal() override {}
  void cancel() override {}
  lineest::AdapterInfo adapterInfo() override { return {}; }
  lineest::Setup setup() override {
    std::lock_guard lock(g_setup_mutex);
    return g_setup;
  }
  void setSetup(const lineest::Setup& s) override {
    {
      std::lock_guard lock(g_setup_mutex);
      g_setup = s;
    }
    ++g_set_setups;
  }
  lineest::Caps caps() override { return {}; }
  lineest::Caps refreshCaps(bool) override { return {}; }
  lineest::UsageRecorder* usageRecorder() override { return nullptr; }
  void setUploadConsent(bool) override {}
  std::vector<std::string> readTrace(std::size_t) override { return {}; }
  void clearAll() override {}
  void clearTrace() override {}

 private:
  lineest::EstimatorCallbacks callbacks_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};
#endif

WebKitWebView* View() {
  GtkWidget* child = g_window != nullptr ? gtk_bin_get_child(GTK_BIN(g_window)) : nullptr;
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// The checks, run inside the page (awaited): what the page received and showed,
// what the scheme serves, and that a foreign navigation is refused.
constexpr const char* kProbeScript = R"JS(
  const out = {};
  out.href = location.href;
  out.assets = document.documentElement.getAttribute('data-assets');
  const rx = document.querySelector('[data-row="rx"] [data-val]');
  out.rx = rx ? rx.textContent : null;
  out.hasBridge = !!(window.chrome && window.chrome.webview && window.chrome.webview.postMessage);
  out.secure = window.isSecureContext;
  const js = await fetch('teqo://app/app.js');
  out.jsStatus = js.status;
  out.jsType = js.headers.get('content-type');
  out.jsCache = js.headers.get('cache-control');
  const ico = await fetch('teqo://app/favicon.ico');
  out.icoStatus = ico.status;
  return JSON.stringify(out);
)JS";

// Opens the setup screen, waits for the host's settings record, and types `value`
// into the LAN ignore list as a user would.
constexpr const char* kSetupEditScript = R"JS(
  document.querySelector('[data-cmd="toggle-screen"]').click();
  for (let i = 0; i < 50 && document.querySelector('[data-setup="flood_host"]').value === ''; i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  document.querySelectorAll('[data-setup-sec]').forEach((d) => { d.open = d.getAttribute('data-setup-sec') === 'lan'; });
  const f = document.querySelector('[data-setup="lan_ignore_list"]');
  f.scrollIntoView({ block: 'center' });
  f.focus();
  f.value = value;
  f.dispatchEvent(new Event('input', { bubbles: true }));
  f.dispatchEvent(new Event('change', { bubbles: true }));
  return f.value;
)JS";
bool g_setup_edited = false;

void EditLanIgnoreList(WebKitWebView* view, const char* value) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "value", g_variant_new_string(value));
  webkit_web_view_call_async_javascript_function(view, kSetupEditScript, -1, g_variant_builder_end(&args), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}


std::string g_last_probe;
bool g_probe_pending = false;
bool g_navigation_tried = false;
int g_ok_polls = 0;

void TakeScreenshot(const char* env = "TEQO_BRIDGE_SCREENSHOT") {
  const char* path = std::getenv(env);
  if (path == nullptr || *path == '\0') return;
  gchar* argv[] = {const_cast<gchar*>("import"), const_cast<gchar*>("-window"), const_cast<gchar*>("root"),
                   const_cast<gchar*>(path), nullptr};
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                    &error)) {
    std::fprintf(stderr, "harness: screenshot failed: %s\n", error ? error->message : "?");
    if (error) g_error_free(error);
  }
}

#ifdef TEQO_HARNESS_LAB
// ---- the LAN edit between two downloads ----
const char* EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
bool LanEditMode() { return *EnvText("TEQO_HARNESS_LAN_EDIT") != '\0'; }

std::size_t TraceCount(const std::string& needle) {
  std::ifstream in(g_data_dir + "/trace.txt");
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

std::string WantTrafficPath() { return std::string(EnvText("TEQO_HARNESS_SIGNAL_DIR")) + "/want_traffic"; }
void AskForTraffic() { std::ofstream(WantTrafficPath()) << "download\n"; }
bool TrafficPending() { return std::filesystem::exists(WantTrafficPath()); }

int g_lan_state = 0;
std::size_t g_updates_before_edit = 0;

// One step of: main loop up -> download -> old policy line -> edit on the setup
// screen -> the estimator took it -> download -> new policy line. True when done.
bool LanEditStep(WebKitWebView* view) {
  const std::string lines = EnvText("TEQO_HARNESS_LAN_LINES");
  const std::size_t bar = lines.find('|');
  const std::string before = lines.substr(0, bar);
  const std::string after = bar == std::string::npos ? "" : lines.substr(bar + 1);
  switch (g_lan_state) {
    case 0:
      if (TraceCount("] res: handles=") == 0) return false;
      AskForTraffic();
      g_lan_state = 1;
      return false;
    case 1:
      if (TrafficPending() || TraceCount(before) == 0) return false;
      g_updates_before_edit = TraceCount("] setup updated");
      gtk_window_resize(GTK_WINDOW(g_window), 600, 470);
      EditLanIgnoreList(view, EnvText("TEQO_HARNESS_LAN_EDIT"));
      std::printf("harness: after the first download: %s\n", before.c_str());
      g_lan_state = 2;
      return false;
    case 2:
      if (TraceCount("] setup updated") <= g_updates_before_edit) return false;
      // A capture that committed nothing pauses the next ones until the line was
      // quiet for a while: the second download waits for the re-arm.
      if (TraceCount("] sustained traffic: pausing") > TraceCount("] traffic quiet: passive capture re-armed")) return false;
      TakeScreenshot("TEQO_BRIDGE_SETUP_SCREENSHOT");
      AskForTraffic();
      g_lan_state = 3;
      return false;
    default:
      if (TrafficPending() || after.empty() || TraceCount(after) == 0) return false;
      std::printf("harness: the setup screen's edit reached the estimator; after the second download: %s\n",
                  after.c_str());
      return true;
  }
}
#endif

void OnProbeDone(GObject* object, GAsyncResult* result, gpointer) {
  g_probe_pending = false;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (value == nullptr) {
    g_last_probe = std::string("probe error: ") + (error ? error->message : "?");
    if (error) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  g_last_probe = text ? text : "";
  g_free(text);
  g_object_unref(value);
  const auto j = nlohmann::json::parse(g_last_probe, nullptr, false);
  if (!j.is_object()) return;
  auto str = [&](const char* key) { return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : ""; };
  auto num = [&](const char* key) { return j.contains(key) && j[key].is_number() ? j[key].get<int>() : 0; };
  auto flag = [&](const char* key) { return j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); };
#ifdef TEQO_HARNESS_LAB
  // The LAN edit waits for the main loop itself; any shown rate will do until then.
  const bool rx_ok = LanEditMode() ? !str("rx").empty() && str("rx") != "\u2014"
                                   : std::atof(str("rx").c_str()) >= kLabMinRxMbit;
#else
  const bool rx_ok = str("rx") == kExpectedRxText;
#endif
  const bool page_ok = str("assets") == "embedded" && rx_ok && flag("hasBridge") && flag("secure");
  const bool serving_ok = num("jsStatus") == 200 && num("icoStatus") == 404 &&
                          str("jsType").rfind("text/javascript", 0) == 0 && str("jsCache") == "no-store";
  if (!page_ok || !serving_ok) return;
  if (!g_navigation_tried) {
    // A foreign navigation must leave the page where it is.
    g_navigation_tried = true;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(object), "location.href = 'https://example.org/'; 1", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  if (str("href").rfind("teqo://app/", 0) != 0) return;
  if (++g_ok_polls < 3) return;  // stays put for a while
#ifndef TEQO_HARNESS_LAB
  if (!g_setup_edited) {
    // Then the setup screen: an edit of a LAN list must reach the estimator whole.
    TakeScreenshot();
    g_setup_edited = true;
    gtk_window_resize(GTK_WINDOW(g_window), 600, 470);
    EditLanIgnoreList(WEBKIT_WEB_VIEW(object), ":3389");
    return;
  }
  std::string ignore_list;
  {
    std::lock_guard lock(g_setup_mutex);
    ignore_list = g_setup.lan_ignore_list;
  }
  if (g_set_setups.load() == 0 || ignore_list != ":3389") return;
  TakeScreenshot("TEQO_BRIDGE_SETUP_SCREENSHOT");
  std::printf("harness: the setup screen's LAN edit reached the estimator (lan_ignore_list %s)\n", ignore_list.c_str());
#else
  if (LanEditMode() && !LanEditStep(WEBKIT_WEB_VIEW(object))) return;
  TakeScreenshot();
#endif
  std::printf("harness: page loaded from %s, config and telemetry shown (rx %s Mbit/s), %d scripted samples\n",
              str("href").c_str(), str("rx").c_str(), g_samples_sent.load());
  g_exit_code = 0;
  gtk_widget_destroy(g_window);
}

gboolean Poll(gpointer) {
  WebKitWebView* view = View();
  if (view != nullptr && !g_probe_pending) {
    g_probe_pending = true;
    webkit_web_view_call_async_javascript_function(view, kProbeScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                   OnProbeDone, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

gboolean Timeout(gpointer) {
  std::fprintf(stderr, "harness: timed out; last probe: %s; samples sent: %d; estimators: %d\n",
               g_last_probe.c_str(), g_samples_sent.load(), g_estimators.load());
  if (g_window != nullptr) gtk_widget_destroy(g_window);
  return G_SOURCE_REMOVE;
}

void OnWindowDestroy(GtkWidget*, gpointer) {
  g_closing = true;
  g_hooks.stop_estimator();
  g_hooks.close_web_view();
  g_window = nullptr;
  gtk_main_quit();
}

}  // namespace

#ifndef TEQO_HARNESS_LAB
// ---- the estimator factory the bridge calls ----
namespace lineest {
std::unique_ptr<ILineEstimator> make_estimator(const Config&) { return std::make_unique<ScriptedEstimator>(); }
}  // namespace lineest
#endif

// ---- the window side, as plain as a test needs it ----
GtkWidget* HostWindow() { return g_window; }
bool HostClosing() { return g_closing; }
void PostToGui(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}
bool WebViewShouldRender() { return true; }
void ShowWindowFaded() {}
void HideWindowFaded() {}
void CloseHost() {}
void SurfaceWindow(const char*) {}
void StartFullScreenTimer() {}
void SetAlwaysOnTop(bool) {}
void StopUiWatchdog() {}
const std::string& CurrentGroup() {
  static const std::string group = "graphs";
  return group;
}
void SetCurrentGroup(const std::string&) {}
bool CurrentPlacementValid() { return false; }
void ApplyGroupStyle() {}
void ApplyCurrentPlacement() {}
void SavePlacement() {}
void MoveWindowTo(int, int, int, int, bool) {}
void ResizeAnchored(int, int, const std::string&) {}
void ResizeForGroup(int, int) {}
void StartPlacementSaveTimer() {}
void BeginWindowDrag() {}
nlohmann::json GeomJson() { return {{"graphs", nullptr}, {"panel", nullptr}}; }
nlohmann::json& Prefs() { return g_prefs; }
void SaveWindowJson() {}
void SetAutostart(bool) {}
nlohmann::json AutostartWhere() { return nullptr; }
bool TrayAvailable() { return true; }
void CopyTrace(const std::string& scope) { g_hooks.push_trace_copied(scope, 0); }
void HostLog(const std::string& text) { std::fprintf(stderr, "host: %s\n", text.c_str()); }
std::string DataDir() { return g_data_dir; }
void SetTrayLineValues(double, double, double) {}
lineest::Config& HostConfig() { return g_config; }

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "teqo_bridge_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 2;
  g_data_dir = tmpl;
  setenv("TEQO_CONFIG_DIR", tmpl.c_str(), 1);
  setenv("TEQO_TEST_FORBID_REAL_CONFIG", "1", 1);
  g_config = lineest::parse_config(std::vector<std::string>(argv + 1, argv + argc));
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "harness: no display\n");
    return 2;
  }
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(g_window), 380, 230);
  g_signal_connect(g_window, "destroy", G_CALLBACK(OnWindowDestroy), nullptr);
  gtk_widget_show(g_window);
  g_hooks = WebViewBridgeHooks();
  g_hooks.create_web_view();
  if (View() == nullptr) {
    std::fprintf(stderr, "harness: no web view was created\n");
    return 2;
  }
  g_timeout_add(kPollMs, Poll, nullptr);
#ifdef TEQO_HARNESS_LAB
  g_timeout_add(LanEditMode() ? kLanEditTimeoutMs : kTimeoutMs, Timeout, nullptr);
#else
  g_timeout_add(kTimeoutMs, Timeout, nullptr);
#endif
  gtk_main();
  std::error_code ec;
  // The web view's data folder must have been made where the data directory says.
  const bool profile_ok = std::filesystem::is_directory(tmpl + "/webview2_data", ec);
  if (!profile_ok) std::fprintf(stderr, "harness: no webview2_data folder in the data directory\n");
  std::filesystem::remove_all(tmpl, ec);
  return profile_ok ? g_exit_code : 1;
}
