// The web view: a WebKitGTK view filling the host window. The page is served from
// the custom scheme "teqo" (secure and CORS-enabled, so the page has a secure
// context), from the files embedded in the program or their overrides in the
// assets folder beside it. A user script injected at document start in the top
// frame gives the page window.chrome.webview (postMessage, add/removeEventListener
// for "message"), so the page is written once for every engine; host posts reach
// it as a JSON text argument of a deliver function (never spliced into script
// source). Navigation of any frame stays inside the app's origin, so every message
// the handler receives comes from the app's own documents.
#include "host/bridge/webview_bridge.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "host/core/page_messages.h"
#include "host/core/ui_resources.h"
#include "host/host_window.h"
#include "lineest/os/env.h"

namespace {

constexpr const char* kMessageHandlerName = "teqo";
constexpr const char* kProfileFolderName = "webview2_data";
constexpr std::size_t kDebugPortMaxChars = 15;  // longer values are not a port
constexpr const char* kInspectorAddress = "127.0.0.1:";  // the inspector never listens beyond loopback
constexpr std::size_t kFailureLineMaxChars = 256;
// The web process's memory budget: past it WebKit frees caches and collects
// garbage (the page itself needs a few MB).
constexpr unsigned kWebMemoryLimitMb = 64;
constexpr double kWebMemoryConservative = 0.5;  // of the limit: start releasing caches
constexpr double kWebMemoryStrict = 0.75;       // of the limit: release everything it can
constexpr double kWebMemoryPollSeconds = 5;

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
std::function<void(const std::string&)> g_on_page_message;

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
  if (g_on_page_message) g_on_page_message(json_text);
}

void OpenInBrowser(const char* uri) {
  // The launcher takes the URI as one argument; no shell sees it.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    if (error != nullptr) g_error_free(error);
  }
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
    if (DecideNewWindow(target) == NewWindowVerdict::open_in_browser) OpenInBrowser(target.c_str());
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
}

}  // namespace

bool WebViewExists() { return g_view != nullptr; }

const std::string& UiSourceLabelNow() { return g_ui_source_label; }

void PostToPage(const std::string& json_text) {
  if (g_view == nullptr) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "json", g_variant_new_string(json_text.c_str()));
  webkit_web_view_call_async_javascript_function(g_view, kDeliverBody, -1, g_variant_builder_end(&args), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

void CreateWebView(std::function<void(const std::string&)> on_page_message) {
  if (lineest::os::env_value("TEQO_TEST_NO_WEBVIEW")) return;
  GtkWidget* window = HostWindow();
  if (window == nullptr || g_view != nullptr || HostClosing()) return;
  g_on_page_message = std::move(on_page_message);

  g_assets_dir = AssetsDir();
  g_ui_source_label = UiSourceLabel([](const char* name) { return FileExists(g_assets_dir, name); });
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
  g_signal_connect(view, "destroy", G_CALLBACK(OnViewDestroyed), nullptr);

  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_set_visible(view, WebViewShouldRender());

  PostToPage(HostReadyText());  // before the navigation: lost, as the page is not there yet
  webkit_web_view_load_uri(g_view, kAppStartUri);
}

void SetWebViewVisible(bool visible) {
  if (g_view != nullptr) gtk_widget_set_visible(GTK_WIDGET(g_view), visible);
}

void CloseWebView() {
  if (g_view == nullptr) return;
  GtkWidget* view = GTK_WIDGET(g_view);
  g_view = nullptr;
  gtk_widget_destroy(view);
}
