// The web view: a WebKitGTK view filling the host window. The page is served from
// the custom scheme "teqo" (secure and CORS-enabled, so the page has a secure
// context), from the files embedded in the program or their overrides in the
// assets folder beside it. A user script injected at document start in the top
// frame gives the page window.chrome.webview (postMessage, add/removeEventListener
// for "message"), so the page is written once for every engine; host posts reach
// it as a JSON text argument of a deliver function (never spliced into script
// source). Navigation of any frame stays inside the app's origin, so every message
// the handler receives comes from the app's own documents.
//
// A widget hidden for a while on its dashboard gives its web process (and with
// it the network process) back: the web view is destroyed and made again when
// the window shows, held back until the page has been answered with the
// telemetry the host kept, so it shows with its charts filled.
//
// A view only ends its processes once the view object itself is gone, and a
// script call keeps the view object alive until WebKit answers it. A call made
// before the page's document is there (the view's first navigation has not
// committed) waits for the page's web process to start and take the page; a view
// destroyed before that leaves the call waiting for good, and with it the view,
// its web context, its website data manager and their network process. So
// nothing is posted until the document is there (the page could not have read
// it anyway); calls to a document that is there end when the view is destroyed,
// so a release never waits, however slow the web process is to start.
//
// Before the window grows into the setup screen or the first-run dialog, the web
// view takes the new size inside the window (cut to it) and the page is drawn at
// it; the window grows once the page says so (PaintWebViewAt).
//
// A window being shown waits, mapped but not yet seen, until the page has been
// answered and drawn (PaintBeforeShow): the first frame a user sees is the page.
//
// WebKit learns each helper process's id (web, network) from the helper itself,
// over a socket pair it keeps until then, first thing after the helper starts;
// should the helper end before it has sent it (killed, or crashed while loading),
// WebKit ends this program. A view is therefore let go only once no such socket
// is open (no helper of ours is still at that step): a web process that is slow
// to start keeps the hidden view until it has told its id, then goes with it.
#include "host/bridge/webview_bridge.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "host/core/page_messages.h"
#include "host/core/ui_resources.h"
#include "host/desktop_launch.h"
#include "host/host_window.h"
#include "lineest/os/env.h"
#include "lineest/os/proc_self.h"

namespace {

constexpr const char* kMessageHandlerName = "teqo";
constexpr const char* kProfileFolderName = "webview2_data";
constexpr std::size_t kDebugPortMaxChars = 15;  // longer values are not a port
constexpr const char* kInspectorAddress = "127.0.0.1:";  // the inspector never listens beyond loopback
constexpr std::size_t kFailureLineMaxChars = 256;
// The web process's memory budget: past it WebKit frees caches and collects
// garbage (the page itself needs a few MB). Each check reads the web process's
// whole /proc smaps (a walk over every page it maps): WebKit's own period, not
// a shorter one.
constexpr unsigned kWebMemoryLimitMb = 64;
constexpr double kWebMemoryConservative = 0.5;  // of the limit: start releasing caches
constexpr double kWebMemoryStrict = 0.75;       // of the limit: release everything it can
constexpr double kWebMemoryPollSeconds = 30;
// How long the widget stays hidden before the web process goes (TEQO_UI_RELEASE_MS
// overrides it for tests): long enough that hiding and showing it again soon
// costs no reload (bringing the page back takes about as long as the first
// start), short against the hours it spends in the tray.
constexpr guint kReleaseHiddenMs = 120000;
// A page being restored shows at the latest after this, answered or not.
constexpr guint kRevealFallbackMs = 5000;
constexpr guint kReturnMemoryAfterReleaseS = 2;
// A release waiting for a helper to tell WebKit its id looks again this often
// (a helper does so within about 0.5 s of its start on a quiet machine).
constexpr guint kHelperStartPollMs = 100;
// Once more a while later: WebKit's processes may still map those pages at the
// first pass (a page shared with a running process is not given back), and
// WebKit runs code of its own in this process for some seconds after the
// release; either left the program 25 MB of WebKit pages in some hidden runs.
constexpr guint kReturnMemoryAgainS = 15;
// Answers once the page has been drawn: a frame callback runs before its frame
// is painted, the next one after it was.
constexpr const char* kTwoFramesBody =
    "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";

// The page side of the bridge. It keeps the message handler in a closure, so page
// code cannot reach the host by another road, and offers the WebView2 shape.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (window.chrome && window.chrome.webview) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.teqo;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Set();
  const webview = {
    postMessage(message) { post(String(JSON.stringify(message))); },
    addEventListener(type, listener) {
      if (type === 'message' && typeof listener === 'function') listeners.add(listener);
    },
    removeEventListener(type, listener) {
      if (type === 'message') listeners.delete(listener);
    },
  };
  Object.defineProperty(webview, '__teqoDeliver', {
    value(text) {
      let data;
      try { data = JSON.parse(text); } catch (e) { return; }
      const event = new MessageEvent('message', { data });
      for (const listener of Array.from(listeners)) {
        try { listener.call(webview, event); } catch (e) { console.error(e); }
      }
    },
  });
  Object.freeze(webview);
  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });
})();)JS";

constexpr const char* kDeliverBody =
    "const w = window.chrome && window.chrome.webview;"
    "if (w && w.__teqoDeliver) w.__teqoDeliver(json);";

WebKitWebView* g_view = nullptr;
std::string g_ui_source_label = "disk";
std::string g_assets_dir;
WebViewEvents g_events;
bool g_released = false;        // the web view was let go while hidden
bool g_awaiting_answer = false; // a restored page is held back until it was answered
guint g_release_timer = 0;
guint g_reveal_timer = 0;
bool g_document_committed = false;  // the view's page document is there: posts may reach it
bool g_page_answered = false;       // the page was answered after its load (or shown without it)
bool g_release_waiting = false;     // a release waits for a helper to tell WebKit its id
// A window waiting to be shown until the page is drawn (PaintBeforeShow); the
// generation tells an answer for an older request or view from the current one.
std::function<void()> g_show_painted;
unsigned g_show_generation = 1;
unsigned g_show_call_generation = 0;  // the generation of the call under way, 0: none
// A size the web view holds before the window has it (PaintWebViewAt): the page
// is laid out and painted at it while the window shows the part that fits.
struct HeldSize {
  int w = 0;  // 0: the web view follows the window
  int h = 0;
  int window_w = 0;  // the window's size when it began: any other ends it
  int window_h = 0;
  unsigned generation = 0;
};
HeldSize g_held;

std::string ProfileFolder() {
  std::string base = DataDir();
  if (base.empty()) base = lineest::os::executable_dir();
  return base.empty() ? std::string() : base + "/" + kProfileFolderName;
}

void ServeSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  UiResponse answer;
  if (uri != nullptr && IsAppOriginUri(uri)) answer = ServeUiRequest(uri, g_assets_dir);
  const gsize length = answer.body.size();
  GBytes* bytes = g_bytes_new(answer.body.data(), length);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!answer.mime_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, answer.mime_type.c_str());
    soup_message_headers_replace(headers, "Content-Type", answer.mime_type.c_str());
  }
  if (answer.no_store) soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  if (g_view == nullptr || HostClosing()) return;
  // Only the app's own document may command the host.
  const char* page_uri = webkit_web_view_get_uri(g_view);
  if (page_uri == nullptr || !IsAppOriginUri(page_uri)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  if (text == nullptr) return;
  const std::string json_text = text;
  g_free(text);
  if (g_events.page_message) g_events.page_message(json_text);
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (DecideNewWindow(target) == NewWindowVerdict::open_in_browser) OpenUri(target.c_str());
    webkit_policy_decision_ignore(decision);  // the web view never opens a window of its own
    return TRUE;
  }
  if (DecideNavigation(target) == NavigationVerdict::allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* OnCreateWebView(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  HostLog(std::string("[startup] web view process ended (") +
          (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit") + ")");
}

// The page itself could not be loaded: one trace line; the UI watchdog then starts
// the estimator without a user interface.
gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  if (uri == nullptr || !IsAppOriginUri(uri)) return FALSE;
  // A load replaced by the next one (a reload) is no failure.
  if (error != nullptr && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
  char line[kFailureLineMaxChars];
  std::snprintf(line, sizeof line, "[startup] webview2 %s failed (0x%08lX)", "navigation",
                static_cast<unsigned long>(error != nullptr ? static_cast<guint>(error->code) : 0u));
  HostLog(line);
  return FALSE;
}

// The page's document has replaced the view's blank start: from now on a post
// runs in the web process that holds the page (see the top of this file).
void PaintForShow();

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (view != g_view || event != WEBKIT_LOAD_COMMITTED) return;
  g_document_committed = true;
  PaintForShow();
}

void OnViewDestroyed(GtkWidget*, gpointer) { g_view = nullptr; }

// Remote inspection: debug builds only, and only on loopback.
bool EnableRemoteInspector() {
#ifdef NDEBUG
  return false;
#else
  const auto port = lineest::os::env_value("TEQO_REMOTE_DEBUG_PORT");
  if (!port || port->empty() || port->size() > kDebugPortMaxChars) return false;
  for (const char c : *port) {
    if (c < '0' || c > '9') return false;
  }
  setenv("WEBKIT_INSPECTOR_HTTP_SERVER", (std::string(kInspectorAddress) + *port).c_str(), 1);
  return true;
#endif
}

// What the page never uses costs memory and timers in the web process: no WebGL,
// audio, video, media devices, WebRTC, page cache, databases or site quirks. The
// panel is painted without the GL compositor (on a desktop without a GPU that
// would be Mesa's software renderer, with its own threads and buffers, to draw a
// few hundred pixels a second).
void SwitchOffUnusedFeatures(WebKitSettings* settings) {
  g_object_set(settings, "enable-webgl", FALSE, "enable-webaudio", FALSE, "enable-media", FALSE,
               "enable-mediasource", FALSE, "enable-media-stream", FALSE, "enable-media-capabilities", FALSE,
               "enable-encrypted-media", FALSE, "enable-webrtc", FALSE, "enable-page-cache", FALSE,
               "enable-html5-database", FALSE, "enable-site-specific-quirks", FALSE,
               "enable-smooth-scrolling", FALSE, "enable-back-forward-navigation-gestures", FALSE,
               "enable-2d-canvas-acceleration", FALSE, "hardware-acceleration-policy",
               WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  // Nor speech, workers, storage, devices or codecs: the page is one document of
  // text, checkboxes and 2D canvases that talks to the host alone.
  static constexpr const char* kUnusedFeatures[] = {
      "SpeechSynthesisAPI", "Gamepads", "GeolocationAPI", "Notifications", "NotificationEvent",
      "ServiceWorkers", "ServiceWorkerNavigationPreload", "SharedWorker", "MediaSession", "MediaDevices",
      "MediaRecorder", "MediaSource", "ManagedMediaSource", "WebCodecsAudio", "WebCodecsVideo",
      "WebCodecsAV1", "WebCodecsHEVC", "IndexedDBAPI", "CacheAPI", "CookieStoreAPI", "WebLocksAPI",
      "BroadcastChannel", "ScreenWakeLockAPI", "ScreenCapture", "PointerLock", "FullScreen", "PDFJSViewer",
      "WebSocket", "XSLT", "LinkPreconnect", "LinkDNSPrefetch", "PrivateClickMeasurement",
  };
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(feature);
    for (const char* unused : kUnusedFeatures) {
      if (id != nullptr && std::strcmp(id, unused) == 0) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
#endif
}

}  // namespace

bool WebViewExists() { return g_view != nullptr; }

const std::string& UiSourceLabelNow() { return g_ui_source_label; }

void PostToPage(const std::string& json_text) {
  // Before the page's document is there a post is lost, and it would hold the
  // view and its processes past their release (see the top of this file).
  if (g_view == nullptr || !g_document_committed) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "json", g_variant_new_string(json_text.c_str()));
  webkit_web_view_call_async_javascript_function(g_view, kDeliverBody, -1, g_variant_builder_end(&args), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

namespace {

void StopTimer(guint& id) {
  if (id != 0) {
    g_source_remove(id);
    id = 0;
  }
}

void TellPageShown(bool shown) {
  if (g_events.page_shown) g_events.page_shown(shown);
}

void StartReleaseTimer();

// Makes the web view and loads the page. A restored one stays hidden until the
// page has been answered (RevealWebView).
void BuildView(bool restoring) {
  GtkWidget* window = HostWindow();
  if (window == nullptr || g_view != nullptr || HostClosing()) return;
  const bool inspector = EnableRemoteInspector();

  const std::string profile = ProfileFolder();
  WebKitWebsiteDataManager* data_manager = nullptr;
  if (!profile.empty()) {
    const std::string data_dir = profile + "/data";
    const std::string cache_dir = profile + "/cache";
    data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                   cache_dir.c_str(), nullptr);
  } else {
    data_manager = webkit_website_data_manager_new_ephemeral();
  }
  // A small page from memory that never navigates: the smallest caches, and a
  // memory budget past which the web process releases what it holds.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  // The conservative threshold must stay below the strict one at every step, so
  // the strict one (default a half) moves first; the other order is refused.
  webkit_memory_pressure_settings_set_strict_threshold(pressure, kWebMemoryStrict);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, kWebMemoryConservative);
  webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);  // never killed: the widget would go blank
  webkit_memory_pressure_settings_set_poll_interval(pressure, kWebMemoryPollSeconds);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                              data_manager, "memory-pressure-settings", pressure,
                                                              nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kAppScheme, ServeSchemeRequest, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow_list[] = {"teqo://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::teqo", G_CALLBACK(OnScriptMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandlerName);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  g_view = WEBKIT_WEB_VIEW(view);
  SwitchOffUnusedFeatures(webkit_web_view_get_settings(g_view));
  if (inspector) webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(g_view), TRUE);
  const GdkRGBA transparent = {0, 0, 0, 0};  // the page draws its own rounded panel
  webkit_web_view_set_background_color(g_view, &transparent);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(OnCreateWebView), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  g_signal_connect(view, "destroy", G_CALLBACK(OnViewDestroyed), nullptr);

  gtk_container_add(GTK_CONTAINER(window), view);
  g_awaiting_answer = restoring;
  g_document_committed = false;
  g_page_answered = false;
  ++g_show_generation;  // an answer from an earlier view is not this page's
  const bool shown = !restoring && WebViewShouldRender();
  gtk_widget_set_visible(view, shown);
  TellPageShown(shown);
  if (!restoring && !shown) StartReleaseTimer();  // started hidden (start minimised)

  PostToPage(HostReadyText());  // before the navigation: the page is not there yet, so nothing is sent
  webkit_web_view_load_uri(g_view, kAppStartUri);
}

void EndHeldSize(bool follow_window) {
  if (g_held.w == 0) return;
  g_held.w = g_held.h = 0;
  ++g_held.generation;
  if (follow_window && g_view != nullptr) gtk_widget_queue_resize(GTK_WIDGET(g_view));
}

void AllocateHeldSize() {
  GtkWidget* view = GTK_WIDGET(g_view);
  gtk_widget_get_preferred_size(view, nullptr, nullptr);  // GTK allocates only what it has measured
  GtkAllocation held = {0, 0, g_held.w, g_held.h};
  gtk_widget_size_allocate(view, &held);
}

// The window gave its child its own size: while a size is held the web view
// keeps it, until the window itself has changed size (it has grown).
void OnWindowAllocated(GtkWidget*, GdkRectangle* allocation, gpointer) {
  if (g_held.w == 0 || g_view == nullptr) return;
  if (allocation->width != g_held.window_w || allocation->height != g_held.window_h) {
    EndHeldSize(false);  // the view has just been given the window's new size
    return;
  }
  AllocateHeldSize();
}

struct PaintedCall {
  unsigned generation;
  std::function<void()> painted;
};

void OnPaintedAtSize(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PaintedCall> call(static_cast<PaintedCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool drawn = error == nullptr;  // else a view let go meanwhile: the window's own bound applies
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  if (drawn && call->generation == g_held.generation && g_held.w != 0) call->painted();
}

void DestroyView() {
  EndHeldSize(false);
  g_release_waiting = false;
  if (g_view == nullptr) return;
  ++g_show_generation;
  GtkWidget* view = GTK_WIDGET(g_view);
  g_view = nullptr;
  gtk_widget_destroy(view);  // the last reference on its web context: the web processes end
}

// Once the let-go web view's objects are gone (their last references drop after
// its processes ended), this process gives back what that side of it held: the
// heap it freed, and the pages of WebKit's own libraries (about 35 MB it read
// at start and runs again only with a page), which the kernel reads again when
// the page comes back.
gboolean ReturnMemory(gpointer again) {
  if (!g_released) return G_SOURCE_REMOVE;
  if (again != nullptr) g_timeout_add_seconds(kReturnMemoryAgainS, ReturnMemory, nullptr);
  malloc_trim(0);
  lineest::os::page_out_mapped_files({"libwebkit2gtk", "libjavascriptcoregtk", "libflite"});
  return G_SOURCE_REMOVE;
}

guint ReleaseDelayMs() {
  const auto env = lineest::os::env_value("TEQO_UI_RELEASE_MS");
  if (env && !env->empty()) {
    char* end = nullptr;
    const unsigned long ms = std::strtoul(env->c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && ms > 0 && ms <= 86400000UL) return static_cast<guint>(ms);
  }
  return kReleaseHiddenMs;
}

// The widget stayed hidden: on the dashboard the web process goes. The setup
// screen and the first-run dialog (the "panel" group) hold what the user was
// doing, so they keep theirs.
bool ReleaseStillWanted() {
  return g_view != nullptr && !HostClosing() && !WebViewShouldRender() && CurrentGroup() == "graphs";
}

// True while a WebKit helper of this program has not yet told WebKit its id
// (see the top of this file).
bool HelperStillStarting() {
  return lineest::os::count_own_credential_socket_pairs() > 0;
}

gboolean ReleaseTimerFired(gpointer) {
  g_release_timer = 0;
  if (!ReleaseStillWanted()) {
    g_release_waiting = false;
    return G_SOURCE_REMOVE;
  }
  if (HelperStillStarting()) {
    if (!g_release_waiting) HostLog("window: hidden -> web view kept until its web process has started");
    g_release_waiting = true;
    g_release_timer = g_timeout_add(kHelperStartPollMs, ReleaseTimerFired, nullptr);
    return G_SOURCE_REMOVE;
  }
  DestroyView();
  g_released = true;
  g_awaiting_answer = false;
  HostLog("window: hidden -> web view released (the page comes back when the window shows)");
  g_timeout_add_seconds(kReturnMemoryAfterReleaseS, ReturnMemory, GINT_TO_POINTER(1));
  return G_SOURCE_REMOVE;
}

void StartReleaseTimer() {
  StopTimer(g_release_timer);
  g_release_waiting = false;
  g_release_timer = g_timeout_add(ReleaseDelayMs(), ReleaseTimerFired, nullptr);
}

void OnPaintedForShow(GObject* source, GAsyncResult* result, gpointer data) {
  const unsigned generation = GPOINTER_TO_UINT(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool drawn = error == nullptr;  // else a view let go meanwhile: the next one answers
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
  if (generation != g_show_generation) return;  // a newer request (a new size, a new view) is under way
  g_show_call_generation = 0;
  if (!drawn || !g_show_painted) return;
  auto painted = std::move(g_show_painted);
  g_show_painted = nullptr;
  painted();
}

// The window waits to be shown: once the page is there, has been answered and
// its view renders, the page is asked for two frames; the window shows when
// they have been drawn.
void PaintForShow() {
  if (!g_show_painted || g_show_call_generation == g_show_generation || g_view == nullptr ||
      !g_document_committed || !g_page_answered || !gtk_widget_get_visible(GTK_WIDGET(g_view))) {
    return;
  }
  g_show_call_generation = g_show_generation;
  webkit_web_view_call_async_javascript_function(g_view, kTwoFramesBody, -1, nullptr, nullptr, nullptr, nullptr,
                                                 OnPaintedForShow, GUINT_TO_POINTER(g_show_generation));
}

gboolean RevealFallbackFired(gpointer) {
  g_reveal_timer = 0;
  RevealWebView();
  return G_SOURCE_REMOVE;
}

}  // namespace

void CreateWebView(WebViewEvents events) {
  if (lineest::os::env_value("TEQO_TEST_NO_WEBVIEW")) return;
  if (HostWindow() == nullptr || g_view != nullptr || HostClosing()) return;
  g_events = std::move(events);
  g_signal_connect_after(HostWindow(), "size-allocate", G_CALLBACK(OnWindowAllocated), nullptr);
  g_assets_dir = AssetsDir();
  g_ui_source_label = UiSourceLabel([](const char* name) { return FileExists(g_assets_dir, name); });
  BuildView(false);
}

void SetWebViewVisible(bool visible) {
  if (!visible) {
    StopTimer(g_reveal_timer);
    g_show_painted = nullptr;
    if (g_view == nullptr) return;
    gtk_widget_set_visible(GTK_WIDGET(g_view), FALSE);
    TellPageShown(false);
    StartReleaseTimer();
    return;
  }
  StopTimer(g_release_timer);
  if (g_released) {
    g_released = false;
    HostLog("window: shown -> page loaded again");
    BuildView(true);
    StopTimer(g_reveal_timer);
    g_reveal_timer = g_timeout_add(kRevealFallbackMs, RevealFallbackFired, nullptr);
    return;
  }
  if (g_view == nullptr || g_awaiting_answer) return;
  // What the page missed while hidden reaches it before it renders again.
  TellPageShown(true);
  gtk_widget_set_visible(GTK_WIDGET(g_view), TRUE);
  PaintForShow();
}

bool PaintBeforeShow(std::function<void()> painted) {
  if (g_view == nullptr || HostClosing()) return false;
  ++g_show_generation;
  g_show_painted = std::move(painted);
  PaintForShow();
  return true;
}

bool PaintWebViewAt(int w, int h, std::function<void()> painted) {
  GtkWidget* window = HostWindow();
  if (window == nullptr || g_view == nullptr || !g_document_committed || w <= 0 || h <= 0 ||
      !gtk_widget_get_visible(GTK_WIDGET(g_view))) {
    return false;
  }
  EndHeldSize(false);
  GtkAllocation now;
  gtk_widget_get_allocation(window, &now);
  g_held.w = w;
  g_held.h = h;
  g_held.window_w = now.width;
  g_held.window_h = now.height;
  AllocateHeldSize();
  auto* call = new PaintedCall{g_held.generation, std::move(painted)};
  webkit_web_view_call_async_javascript_function(g_view, kTwoFramesBody, -1, nullptr, nullptr, nullptr, nullptr,
                                                 OnPaintedAtSize, call);
  return true;
}

void EndWebViewSize() { EndHeldSize(true); }

void RevealWebView() {
  g_awaiting_answer = false;
  g_page_answered = true;
  StopTimer(g_reveal_timer);
  if (g_view != nullptr && WebViewShouldRender() && !gtk_widget_get_visible(GTK_WIDGET(g_view))) {
    TellPageShown(true);
    gtk_widget_set_visible(GTK_WIDGET(g_view), TRUE);
  }
  PaintForShow();
}

void CloseWebView() {
  StopTimer(g_release_timer);
  StopTimer(g_reveal_timer);
  g_show_painted = nullptr;
  g_released = false;
  DestroyView();
}

