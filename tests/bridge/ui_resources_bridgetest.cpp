// Serving the page's files and the origin rules of the web view. The binary embeds
// tests/bridge/fixtures/page/ (index.html, app.js and one module, preview.js; no
// styles.css and no other module) through the same build step as the program.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "host/core/setup_message.h"

#include "host/core/ui_resources.h"
#include "lineest/os/fs.h"

namespace {

namespace fs = std::filesystem;

// Reads from the source tree the same file that the build embedded, so a served body can be
// compared byte for byte.
std::string ReadFixture(const char* name) {
  std::string out;
  lineest::os::read_whole_file(std::string(TEQO_SOURCE_DIR) + "/tests/bridge/fixtures/page/" + name, out);
  return out;
}

// A fresh assets folder inside the test's data directory.
std::string FreshAssetsDir(const char* name) {
  // TEQO_CONFIG_DIR must be set, because a path cannot be built from the null that getenv would
  // return. The folder is removed before it is created, so files from an earlier run can't act as
  // overrides.
  const fs::path dir = fs::path(std::getenv("TEQO_CONFIG_DIR")) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of the
  // statement, so the file is complete before the next request reads it.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ResourcePathFromUri, Table) {
  // The function only cuts text and does not decide whether a file exists. An empty path is a
  // valid result: the serving test below gets index.html for it.
  struct Case {
    const char* uri;
    const char* path;
    const char* why;
  };
  const Case cases[] = {
      {"teqo://app/index.html", "index.html", "plain file"},
      {"teqo://app/", "", "origin and a slash selects the first row"},
      {"teqo://app", "", "origin alone"},
      {"teqo://app/app.js?v=2#x", "app.js", "query and fragment cut"},
      {"teqo://app//styles.css", "styles.css", "every leading slash removed"},
      {"teqo://app/x/app.js", "x/app.js", "sub folders are kept and name no file"},
      {"/app.js", "app.js", "a bare path stays a path"},
      {"ab", "ab", "two characters never count as a URI"},
      {"teqo://app/#frag", "", "fragment only"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResourcePathFromUri(c.uri), c.path) << c.why;
  }
}

TEST(UiSourceLabel, Table) {
  struct Case {
    std::vector<std::string> present;
    const char* label;
  };
  // Built from the table itself, so the "assets" row stays right when a file is added. Only the
  // complete set gives the bare label; a partial set is spelled out, as the three-file row shows.
  std::vector<std::string> every_file;
  for (const UiFileRow& row : kUiFiles) every_file.push_back(row.file_name);
  // No file on disk gives "embedded". A partial set is joined with commas in table order:
  // preview.js and app.js, given in that order, come out as "assets:app.js,preview.js".
  const Case cases[] = {
      {{}, "embedded"},
      {every_file, "assets"},
      {{"index.html", "app.js", "styles.css"}, "assets:index.html,app.js,styles.css"},
      {{"preview.js", "app.js"}, "assets:app.js,preview.js"},
      {{"app.js"}, "assets:app.js"},
      {{"styles.css", "index.html"}, "assets:index.html,styles.css"},  // table order, not call order
  };
  for (const Case& c : cases) {
    auto exists = [&](const char* name) {
      // The list holds std::string, so find compares the characters and not the pointer that the
      // callback receives.
      return std::find(c.present.begin(), c.present.end(), name) != c.present.end();
    };
    EXPECT_EQ(UiSourceLabel(exists), c.label);
  }
}

TEST(ServeUiRequest, EmbeddedFilesMimeTypesAnd404) {
  struct Case {
    const char* uri;
    int status;
    const char* mime;
    const char* fixture;  // expected body, or null for an empty body
  };
  // A name must match a table row as a whole. "x/app.js" and "../index.html" are therefore not
  // resolved as paths but simply match no row and give 404, just like a name in other letter case.
  const Case cases[] = {
      {"teqo://app/", 200, "text/html; charset=utf-8", "index.html"},
      {"teqo://app/index.html", 200, "text/html; charset=utf-8", "index.html"},
      {"teqo://app/app.js?v=3", 200, "text/javascript; charset=utf-8", "app.js"},
      {"teqo://app/preview.js", 200, "text/javascript; charset=utf-8", "preview.js"},  // a module
      {"teqo://app/styles.css", 404, "", nullptr},  // in the table but not embedded here
      {"teqo://app/charts.js", 404, "", nullptr},   // a module row, not embedded here
      {"teqo://app/fixtures/page/preview.js", 404, "", nullptr},
      {"teqo://app/APP.JS", 404, "", nullptr},      // case-sensitive
      {"teqo://app/favicon.ico", 404, "", nullptr},
      {"teqo://app/../index.html", 404, "", nullptr},
      {"teqo://app/x/app.js", 404, "", nullptr},
  };
  for (const Case& c : cases) {
    const UiResponse r = ServeUiRequest(c.uri, "");
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.mime_type, c.mime) << c.uri;
    // The no-store mark goes with a served body only; a 404 has neither the mark, nor a MIME type,
    // nor a body.
    EXPECT_EQ(r.no_store, c.status == 200) << c.uri;
    EXPECT_EQ(r.reason, c.status == 200 ? "OK" : "Not Found") << c.uri;
    EXPECT_EQ(r.body, c.fixture ? ReadFixture(c.fixture) : std::string()) << c.uri;
  }
}

TEST(ServeUiRequest, AssetsFolderOverridesPerRequest) {
  const std::string assets = FreshAssetsDir("assets_override");
  WriteFile(assets + "/app.js", "console.log('disk');");
  WriteFile(assets + "/styles.css", "");  // an empty override is an empty 200
  fs::create_directories(assets + "/index.html");  // a folder never counts as a file

  // index.html exists in the folder as a directory, so it is missing from the label, and the
  // request for it further down gets the embedded page.
  EXPECT_EQ(UiSourceLabel([&](const char* n) { return FileExists(assets, n); }), "assets:app.js,styles.css");

  UiResponse js = ServeUiRequest("teqo://app/app.js", assets);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log('disk');");
  // styles.css isn't embedded in this binary and gave 404 in the test before. Its table row is
  // enough for the disk file to be served, and the MIME type comes from that row. An empty file
  // must not be mistaken for a missing one.
  const UiResponse css = ServeUiRequest("teqo://app/styles.css", assets);
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.mime_type, "text/css; charset=utf-8");
  EXPECT_TRUE(css.body.empty());
  EXPECT_EQ(ServeUiRequest("teqo://app/index.html", assets).body, ReadFixture("index.html"));

  // Deleting the override switches back to the embedded file on the next request.
  fs::remove(assets + "/app.js");
  js = ServeUiRequest("teqo://app/app.js", assets);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, ReadFixture("app.js"));
}

TEST(ServeUiRequest, ModulesAreOverriddenOneByOne) {
  const std::string assets = FreshAssetsDir("assets_modules");
  WriteFile(assets + "/preview.js", "export const fromDisk = 1;");
  WriteFile(assets + "/charts.js", "export const notEmbedded = 1;");
  WriteFile(assets + "/extra.js", "export const noRow = 1;");  // not a page file: never served

  EXPECT_EQ(UiSourceLabel([&](const char* n) { return FileExists(assets, n); }), "assets:charts.js,preview.js");
  // The body is a std::string and not a pointer, because ReadFixture returns a temporary that has
  // to live as long as the table. The rows cover a file on disk and embedded, on disk only, on
  // disk without a table row, and embedded only.
  const struct {
    const char* uri;
    int status;
    std::string body;
  } cases[] = {
      {"teqo://app/preview.js", 200, "export const fromDisk = 1;"},
      {"teqo://app/charts.js", 200, "export const notEmbedded = 1;"},
      {"teqo://app/extra.js", 404, ""},
      {"teqo://app/app.js", 200, ReadFixture("app.js")},
  };
  for (const auto& c : cases) {
    const UiResponse r = ServeUiRequest(c.uri, assets);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
    EXPECT_EQ(r.mime_type, c.status == 200 ? "text/javascript; charset=utf-8" : "") << c.uri;
  }
}

// Every file of ui/ needs a row, or the widget answers 404 for a module the
// browser preview loads; the resource names follow host/ui_embed.cmake's rule.
TEST(UiFiles, TableMatchesTheUiFolder) {
  std::set<std::string> on_disk;
  // Looks only at the folder itself and not into sub folders, and files with another extension are
  // left out, so those need no row.
  for (const auto& entry : fs::directory_iterator(std::string(TEQO_SOURCE_DIR) + "/ui")) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".html" || ext == ".css" || ext == ".js")) {
      on_disk.insert(entry.path().filename().string());
    }
  }
  std::set<std::string> in_table;
  for (const UiFileRow& row : kUiFiles) {
    const std::string name = row.file_name;
    in_table.insert(name);
    std::string resource;
    for (const char c : name) {
      // Letters and digits become upper case and any other character an underscore:
      // "setup_defaults.js" gives "SETUP_DEFAULTS_JS". The cast is needed because isalnum is
      // undefined for negative values, which a plain char can have.
      resource += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : '_';
    }
    EXPECT_EQ(row.resource_name, resource) << name;
    const std::string ext = fs::path(name).extension().string();
    const std::string mime = ext == ".html" ? "text/html; charset=utf-8"
                             : ext == ".css" ? "text/css; charset=utf-8"
                                             : "text/javascript; charset=utf-8";
    EXPECT_EQ(row.mime_type, mime) << name;
  }
  // Comparing whole sets works in both directions: a file without a row fails, and so does a row
  // whose file is gone.
  EXPECT_EQ(in_table, on_disk);
}

// The page's settings defaults (ui/setup_defaults.js, the preview's settings
// record) are the record the host sends for untouched settings.
TEST(UiFiles, PageSetupDefaultsMatchTheEstimators) {
  std::string text;
  ASSERT_TRUE(lineest::os::read_whole_file(std::string(TEQO_SOURCE_DIR) + "/ui/setup_defaults.js", text));
  const std::size_t from = text.find("SETUP_DEFAULTS = {");
  ASSERT_NE(from, std::string::npos);
  // The record ends at the first "};" after its start, so no value inside it may contain these two
  // characters.
  const std::size_t to = text.find("};", from);
  ASSERT_NE(to, std::string::npos);
  std::istringstream body(text.substr(from, to - from));
  // Expects one entry per line with a comma at its end. The pattern must cover the whole line, so
  // a value may itself contain commas. A line of another form, such as the opening one, is
  // skipped; if it held a setting, the key would be missing and the final comparison would fail.
  const std::regex entry(R"(^\s*([a-z_0-9]+):\s*(.*?),\s*$)");
  nlohmann::json page = nlohmann::json::object();
  std::string line;
  while (std::getline(body, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, entry)) continue;
    std::string value = m[2];
    // Single-quoted strings are valid in JavaScript but not in JSON, so the quotes are cut off by
    // hand. The length check comes first because a lone quote is both front and back, and size() -
    // 2 would then wrap around.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      page[m[1].str()] = value.substr(1, value.size() - 2);
    } else {
      // Numbers, true, false and null are written alike in both languages. Anything else makes
      // parse throw, which fails the test.
      page[m[1].str()] = nlohmann::json::parse(value);
    }
  }
  // Compares keys and values in both directions, so a setting added on one side only is found.
  // nlohmann compares numbers by value, so 5 and 5.0 count as equal.
  EXPECT_EQ(page, SetupRecordJson(lineest::Setup{}));
}

TEST(ServeUiRequest, UnreadableOverrideFallsBackToEmbedded) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
  const std::string assets = FreshAssetsDir("assets_unreadable");
  WriteFile(assets + "/app.js", "secret");
  // The file still exists but can't be opened, which is a different case from a missing one. Its
  // folder keeps its rights, so the next run can delete it.
  fs::permissions(assets + "/app.js", fs::perms::none);
  const UiResponse js = ServeUiRequest("teqo://app/app.js", assets);
  // An override that can't be read must not turn into an error or an empty page; the embedded file
  // is served with a normal 200.
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, ReadFixture("app.js"));
}

TEST(AppOrigin, NavigationAndNewWindowTable) {
  struct Case {
    const char* uri;
    NavigationVerdict nav;
    NewWindowVerdict new_window;
    const char* why;
  };
  using N = NavigationVerdict;
  using W = NewWindowVerdict;
  const Case cases[] = {
      {"teqo://app/index.html", N::allow, W::ignore, "the page itself"},
      {"teqo://app", N::allow, W::ignore, "origin without path"},
      {"teqo://APP/index.html?frozen=1", N::allow, W::ignore, "host compared without case"},
      {"TEQO://app/#x", N::allow, W::ignore, "scheme compared without case"},
      {"teqo://app.evil.example/index.html", N::block, W::ignore, "longer host"},
      {"teqo://app@evil/index.html", N::block, W::ignore, "user info trick"},
      {"teqo://app:8080/", N::block, W::ignore, "a port makes another origin"},
      {"teqo://other/index.html", N::block, W::ignore, "other host"},
      {"https://example.org/help", N::block, W::open_in_browser, "web link"},
      {"HTTPS://example.org/", N::block, W::open_in_browser, "scheme case"},
      {"http://example.org/", N::block, W::ignore, "plain http is not opened"},
      {"file:///etc/passwd", N::block, W::ignore, "local file"},
      {"javascript:alert(1)", N::block, W::ignore, "script URI"},
      {"data:text/html,<b>x</b>", N::block, W::ignore, "data URI"},
      {"about:blank", N::block, W::ignore, "blank page"},
      {"https://", N::block, W::ignore, "no host"},
      {"https:///path", N::block, W::ignore, "empty host"},
      {"https://example.org/a b", N::block, W::ignore, "blank inside"},
      {"https://example.org/\n--x", N::block, W::ignore, "control character"},
      {"", N::block, W::ignore, "nothing"},
  };
  for (const Case& c : cases) {
    // Comparing the names makes a failure readable. Wrapping one side in std::string ensures that
    // the characters are compared and not two pointers.
    EXPECT_EQ(to_string(DecideNavigation(c.uri)), std::string(to_string(c.nav))) << c.why << ": " << c.uri;
    EXPECT_EQ(to_string(DecideNewWindow(c.uri)), std::string(to_string(c.new_window))) << c.why << ": " << c.uri;
  }
}

}  // namespace
