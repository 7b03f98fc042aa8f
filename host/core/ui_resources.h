// Serving the page: the UI files (the page, its stylesheet and its script modules)
// on the app's own origin, from the files embedded at build time or from the
// assets folder beside the executable (a file there replaces the embedded one,
// checked on every request), and the rules that
// keep the web view inside that origin. No GTK here: the web view bridge turns a
// UiResponse into a WebKit response and a verdict into a policy decision.
#pragma once

#include <functional>
#include <string>
#include <string_view>

// The app's origin: a custom URI scheme registered as secure and CORS-enabled, so
// the page has a secure context as on an https origin.
inline constexpr const char* kAppScheme = "teqo";
inline constexpr const char* kAppOrigin = "teqo://app";
inline constexpr const char* kAppStartUri = "teqo://app/index.html";

struct UiFileRow {
  const char* file_name;      // the path the page requests: a file of ui/
  const char* resource_name;  // the embedded resource: file_name upper-cased, '.' as '_'
  const char* mime_type;
};
inline constexpr const char* kUiScriptMime = "text/javascript; charset=utf-8";
// Every file of ui/ has a row (a unit test compares the table with the folder);
// host/ui_embed.cmake embeds them all.
inline constexpr UiFileRow kUiFiles[] = {
    {"index.html", "INDEX_HTML", "text/html; charset=utf-8"},
    {"app.js", "APP_JS", kUiScriptMime},
    {"styles.css", "STYLES_CSS", "text/css; charset=utf-8"},
    // app.js's modules
    {"page.js", "PAGE_JS", kUiScriptMime},
    {"format.js", "FORMAT_JS", kUiScriptMime},
    {"prefs.js", "PREFS_JS", kUiScriptMime},
    {"bus.js", "BUS_JS", kUiScriptMime},
    {"dispatch.js", "DISPATCH_JS", kUiScriptMime},
    {"screens.js", "SCREENS_JS", kUiScriptMime},
    {"geometry.js", "GEOMETRY_JS", kUiScriptMime},
    {"graphs.js", "GRAPHS_JS", kUiScriptMime},
    {"charts.js", "CHARTS_JS", kUiScriptMime},
    {"firstrun.js", "FIRSTRUN_JS", kUiScriptMime},
    {"senders.js", "SENDERS_JS", kUiScriptMime},  // firstrun.js's table of what the program sends
    {"trace.js", "TRACE_JS", kUiScriptMime},
    {"setup_defaults.js", "SETUP_DEFAULTS_JS", kUiScriptMime},
    {"setup.js", "SETUP_JS", kUiScriptMime},
    {"bursts.js", "BURSTS_JS", kUiScriptMime},
    {"deepcal.js", "DEEPCAL_JS", kUiScriptMime},
    {"preview.js", "PREVIEW_JS", kUiScriptMime},  // loaded only when no host drives the page
};

// The request path relative to the origin: the part after the first "/" that
// follows "://" (empty without one), cut at "?" or "#", leading slashes removed.
std::string ResourcePathFromUri(const std::string& uri);

// "embedded", "assets" or "assets:" + the comma-separated overridden file names.
std::string UiSourceLabel(const std::function<bool(const char* file_name)>& exists);

// The executable's folder + "/assets"; empty when the executable's folder is unknown.
std::string AssetsDir();

// True when folder/file_name names an existing item that is not a directory.
bool FileExists(const std::string& folder, const char* file_name);

// The embedded bytes of a resource; false when it is missing or empty. No copy:
// the pointer lives as long as the process.
bool LoadUiResource(const char* resource_name, const char** data, int* size);

struct UiResponse {
  int status = 404;                // 200 or 404
  std::string reason = "Not Found";
  std::string mime_type;           // empty for 404
  std::string body;                // the file's bytes (copied once)
  bool no_store = false;           // send "Cache-Control: no-store"
};

// Answers one request to the app's origin. assets_dir may be empty (no overrides).
UiResponse ServeUiRequest(const std::string& uri, const std::string& assets_dir);

// True when uri lies inside the app's origin (scheme and host compared without
// regard to case, as URLs do; user info, ports and other hosts are outside).
bool IsAppOriginUri(std::string_view uri);

enum class NavigationVerdict { allow, block };
enum class NewWindowVerdict { open_in_browser, ignore };
const char* to_string(NavigationVerdict verdict);
const char* to_string(NewWindowVerdict verdict);

// Navigation (of any frame) stays inside the app's origin.
NavigationVerdict DecideNavigation(std::string_view uri);
// A link that asks for a new window: https links go to the user's browser, every
// other scheme (file:, javascript:, data:, custom handlers ...) is ignored.
NewWindowVerdict DecideNewWindow(std::string_view uri);
