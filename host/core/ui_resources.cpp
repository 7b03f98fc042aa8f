// Serving the page's files and keeping the web view on the app's origin.
#include "host/core/ui_resources.h"

#include <cctype>

#include "host/core/ui_embedded.h"
#include "lineest/os/env.h"
#include "lineest/os/fs.h"

namespace {

constexpr std::string_view kSchemeSeparator = "://";
constexpr std::string_view kHttpsPrefix = "https://";

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a non-ASCII byte can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // The size test comes first so that a text shorter than the prefix is refused without comparing.
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

const UiFileRow* FindRow(const std::string& path) {
  // An empty path means the start page, so index.html must stay the first row of kUiFiles.
  if (path.empty()) return &kUiFiles[0];
  for (const UiFileRow& row : kUiFiles) {
    // An exact, case-sensitive match. Only names in the table are served: a path such as "../x" or
    // "App.js" finds no row and ends as a 404.
    if (path == row.file_name) return &row;
  }
  return nullptr;
}

}  // namespace

std::string ResourcePathFromUri(const std::string& uri) {
  std::string path = uri;
  const std::size_t sep = uri.find(kSchemeSeparator);
  if (uri.size() > 2 && sep != std::string::npos) {
    const std::size_t slash = uri.find('/', sep + kSchemeSeparator.size());
    path = slash == std::string::npos ? std::string() : uri.substr(slash);
  }
  const std::size_t cut = path.find_first_of("?#");
  if (cut != std::string::npos) path.erase(cut);
  const std::size_t first = path.find_first_not_of('/');
  return first == std::string::npos ? std::string() : path.substr(first);
}

std::string UiSourceLabel(const std::function<bool(const char* file_name)>& exists) {
  std::string list;
  std::size_t found = 0;
  for (const UiFileRow& row : kUiFiles) {
    if (!exists(row.file_name)) continue;
    if (found++ > 0) list += ",";
    list += row.file_name;
  }
  if (found == 0) return "embedded";
  if (found == std::size(kUiFiles)) return "assets";
  return "assets:" + list;
}

std::string AssetsDir() {
  const std::string exe_dir = lineest::os::executable_dir();
  return exe_dir.empty() ? std::string() : exe_dir + "/assets";
}

bool FileExists(const std::string& folder, const char* file_name) {
  // Without this test an unknown folder would turn into a lookup of "/" + file_name in the root
  // directory.
  if (folder.empty()) return false;
  const auto kind = lineest::os::file_kind(folder + "/" + file_name);
  return kind != lineest::os::FileKind::missing && kind != lineest::os::FileKind::directory;
}

bool LoadUiResource(const char* resource_name, const char** data, int* size) {
  for (std::size_t i = 0; i < kEmbeddedUiFileCount; ++i) {
    const EmbeddedUiFile& file = kEmbeddedUiFiles[i];
    // The null test must come first, since building a string_view from a null pointer is
    // undefined. The view also makes this a comparison of text and not of addresses.
    if (file.resource_name == nullptr || std::string_view(file.resource_name) != resource_name) continue;
    // Returns before data and size are written; they are set only on success.
    if (file.size_bytes == 0) return false;
    *data = reinterpret_cast<const char*>(file.data);
    *size = static_cast<int>(file.size_bytes);
    return true;
  }
  return false;
}

UiResponse ServeUiRequest(const std::string& uri, const std::string& assets_dir) {
  UiResponse response;
  // The response starts out as a 404 and each early return sends it that way. The status changes
  // only once a body is in place.
  const UiFileRow* row = FindRow(ResourcePathFromUri(uri));
  if (row == nullptr) return response;
  bool have = false;
  if (FileExists(assets_dir, row->file_name)) {
    // An override that cannot be read falls back to the embedded file.
    have = lineest::os::read_whole_file(assets_dir + "/" + row->file_name, response.body);
  }
  if (!have) {
    const char* data = nullptr;
    int size = 0;
    if (!LoadUiResource(row->resource_name, &data, &size)) return response;
    // assign replaces the whole body, so nothing a failed read may have left in it is sent.
    response.body.assign(data, static_cast<std::size_t>(size));
  }
  response.status = 200;
  response.reason = "OK";
  response.mime_type = row->mime_type;
  // Overrides are looked up on every request; a cached copy would hide a file added to or changed
  // in the assets folder.
  response.no_store = true;
  return response;
}

bool IsAppOriginUri(std::string_view uri) {
  const std::string_view origin = kAppOrigin;
  if (!StartsWithNoCase(uri, origin)) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

const char* to_string(NavigationVerdict verdict) {
  switch (verdict) {
    case NavigationVerdict::allow: return "allow";
    case NavigationVerdict::block: return "block";
  }
  // Reached only by a value outside the enum; with no default case, compilers can warn when a new
  // verdict is not handled.
  return "?";
}

const char* to_string(NewWindowVerdict verdict) {
  switch (verdict) {
    case NewWindowVerdict::open_in_browser: return "open_in_browser";
    case NewWindowVerdict::ignore: return "ignore";
  }
  return "?";
}

NavigationVerdict DecideNavigation(std::string_view uri) {
  return IsAppOriginUri(uri) ? NavigationVerdict::allow : NavigationVerdict::block;
}

NewWindowVerdict DecideNewWindow(std::string_view uri) {
  if (!StartsWithNoCase(uri, kHttpsPrefix) || uri.size() == kHttpsPrefix.size()) return NewWindowVerdict::ignore;
  for (const char c : uri) {
    // Control characters and blanks never belong in a URI handed to the launcher.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return NewWindowVerdict::ignore;
  }
  const char first_host_char = uri[kHttpsPrefix.size()];
  if (first_host_char == '/' || first_host_char == '?' || first_host_char == '#') return NewWindowVerdict::ignore;
  return NewWindowVerdict::open_in_browser;
}
