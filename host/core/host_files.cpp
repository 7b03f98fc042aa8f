// Host data folder, host trace lines, trace copy, tray texts and the autostart entry.
#include "host/core/host_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "lineest/os/env.h"
#include "lineest/os/file_append.h"
#include "lineest/os/fs.h"
#include "lineest/store/data_files.h"
#include "lineest/store/files.h"

namespace {

constexpr const char* kDataFolderName = "teqo_ledrix";
constexpr const char* kDefaultAutostartName = "Teqo Ledrix";
// Compared with std::string::size(), so the limit counts bytes: a name made of two-byte UTF-8
// letters passes with 63 of them (126) and not with 64 (128).
constexpr std::size_t kAutostartNameMaxChars = 127;
constexpr const char* kDesktopSuffix = ".desktop";
constexpr const char* kUnknownValue = "\u2014";  // one em dash
constexpr int kKbpsPerMbps = 1000;

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Value of "Key=" in a desktop entry (first occurrence, any group), trimmed.
std::string EntryValue(const std::string& text, const std::string& key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // rfind with position 0 tests only the start of the line, so "TryExec=" is not taken for
    // "Exec=".
    if (line.rfind(key + "=", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
      return v;
    }
    pos = end + 1;
  }
  // A missing key and a key with an empty value look the same to callers: both give "".
  return {};
}

// One Exec argument: double-quoted with ", `, $ and \ escaped, "%" doubled, and the
// backslashes doubled once more for the desktop entry's string unescaping.
std::string QuoteExecArg(const std::string& arg) {
  // Two passes, in this order. For /opt/a$b the first gives "/opt/a\$b" with its quotes, the
  // second doubles that backslash to "/opt/a\\$b". A reader undoes them in reverse: the string
  // unescaping first, then the Exec quoting.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The text of an Exec line or a path without quoting: no quotes, no backslashes,
// "%%" as "%".
std::string StripExecQuoting(const std::string& exec) {
  std::string out;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == '"' || c == '\\') continue;
    // Steps over the first "%" of a pair so that the second is the one appended; a single "%", as
    // in "%f", stays as it is.
    if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    out += c;
  }
  return out;
}

}  // namespace

std::string HostDataDir() {
  if (std::string dir = lineest::config_dir_override(); !dir.empty()) return dir;
  // Checked before config_dir() is called, since that call would otherwise fall through to its
  // last resort.
  if (lineest::os::xdg_config_home().empty()) return {};
  // config_dir() creates the folder; its own last resort (the program's folder) is
  // never used for the host's files.
  return lineest::config_dir();
}

std::string TracePathIn(const std::string& data_dir) {
  // Without this test an empty folder would give "/trace.txt", a file at the root of the file
  // system. AppendHostLog takes the empty path as "write nothing".
  return data_dir.empty() ? std::string() : data_dir + "/trace.txt";
}

std::string WindowJsonPathIn(const std::string& data_dir) {
  return data_dir.empty() ? std::string() : data_dir + "/window.json";
}

std::string HostLogLine(const std::string& text, const std::tm& local_time) {
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local_time);
  return std::string("[") + clock + "] " + text + "\n";
}

void AppendHostLog(const std::string& trace_path, const std::string& text) {
  if (trace_path.empty()) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct; localtime would return a static buffer shared by
  // the whole process.
  localtime_r(&now, &local);
  // As the estimator's own lines: one append to a regular file only (a symlink,
  // a FIFO or a device in the trace's place is refused, never waited on).
  (void)lineest::os::append_to_file(trace_path, HostLogLine(text, local));
}

std::string TraceDayHeader(const std::string& date) { return "==== " + date + " ===="; }

int CountTraceLines(const std::string& text) {
  if (text.empty()) return 0;
  const int lf = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  // "a\nb\n" has two line feeds and counts 2; "a\nb" has one and also counts 2, for its unfinished
  // last line.
  return text.back() == '\n' ? lf : lf + 1;
}

std::string TraceSinceToday(const std::string& text, const std::string& date, int* line_count) {
  const std::string header = TraceDayHeader(date);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const std::size_t line_end = end == std::string::npos ? text.size() : end;
    std::size_t content_end = line_end;
    if (content_end > pos && text[content_end - 1] == '\r') --content_end;
    if (text.compare(pos, content_end - pos, header) == 0 && content_end - pos == header.size()) {
      // The header line itself is part of the result and of the count, and everything after it
      // follows to the end of the text.
      std::string result = text.substr(pos);
      if (line_count) *line_count = CountTraceLines(result);
      return result;
    }
    // Needed for a last line without a line feed: npos + 1 wraps to 0, and the search would start
    // over for ever.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (line_count) *line_count = 0;
  return {};
}

std::string TraceCopyText(const std::string& trace, const std::string& scope, const std::string& today,
                          int* line_count) {
  // Every scope other than "today" gets the whole trace.
  if (scope == "today") return TraceSinceToday(trace, today, line_count);
  if (line_count) *line_count = CountTraceLines(trace);
  return trace;
}

std::string TrayMbitText(const char* label, double kbps) {
  const double mbps = kbps / kKbpsPerMbps;
  char value[32];
  // The test is on the value before rounding: 12345 kbps shows as "12.3", while 40 kbps (0.04)
  // shows as "0.0" and not as the dash. NaN fails the comparison and gets the dash.
  if (mbps > 0) std::snprintf(value, sizeof value, "%.1f", mbps);
  else std::snprintf(value, sizeof value, "%s", kUnknownValue);
  return std::string(label) + value + " Mbit/s";
}

std::string TrayRttText(double ms) {
  char value[32];
  if (ms > 0) std::snprintf(value, sizeof value, "%.1f", ms);
  else std::snprintf(value, sizeof value, "%s", kUnknownValue);
  return std::string("min RTT: ") + value + " ms";
}

std::string AutostartValueName(const char* env_text) {
  if (env_text != nullptr) {
    const std::string name = env_text;
    // A name that is too long is not cut; the default name replaces it.
    if (!name.empty() && name.size() <= kAutostartNameMaxChars) return name;
  }
  return kDefaultAutostartName;
}

// "Teqo Ledrix" becomes "Teqo-Ledrix.desktop" and "a/b" becomes "a_b.desktop". The mapping is not
// one to one: "a b" and "a-b" share one file.
std::string AutostartFileName(const std::string& name) {
  std::string file;
  for (unsigned char c : name) {
    const bool safe = std::isalnum(c) || c == '.' || c == '_' || c == '-';
    file += safe ? static_cast<char>(c) : (c == ' ' ? '-' : '_');
  }
  if (!file.empty() && file.front() == '.') file.front() = '_';  // no hidden or "." / ".." names
  return file + kDesktopSuffix;
}

std::string AutostartEntryText(const std::string& name, const std::string& exe_path) {
  std::string display;  // the Name key holds one line
  // A line break in the name would otherwise begin a new key line in the entry.
  for (char c : name) display += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + display + "\n"
         "Exec=" + QuoteExecArg(exe_path) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartEntryStarts(const std::string& entry_text, const std::string& exe_path) {
  // An empty path would be found in every Exec line, so each entry would count as starting this
  // program.
  if (exe_path.empty()) return false;
  const std::string exec = Lower(StripExecQuoting(EntryValue(entry_text, "Exec")));
  // Both sides lose quotes, backslashes and case alike, so the escaped form from QuoteExecArg
  // still meets the plain path. Searching for a substring lets arguments follow the program.
  return exec.find(Lower(StripExecQuoting(exe_path))) != std::string::npos;
}

bool AutostartEntryDisabled(const std::string& entry_text) {
  // Either key is enough; an entry with neither counts as switched on.
  return Lower(EntryValue(entry_text, "Hidden")) == "true" ||
         Lower(EntryValue(entry_text, "X-GNOME-Autostart-enabled")) == "false";
}

bool RepointAutostartIn(const std::string& autostart_dir, const std::string& name, const std::string& exe_path) {
  if (autostart_dir.empty() || exe_path.empty()) return false;
  const std::string own_file = autostart_dir + "/" + AutostartFileName(name);
  if (lineest::os::file_kind(own_file) != lineest::os::FileKind::regular) return false;
  const std::string text = lineest::read_file(own_file);
  if (AutostartEntryDisabled(text) || AutostartEntryStarts(text, exe_path)) return false;
  // The whole entry is rebuilt, not only its Exec line, so other keys it held do not survive.
  return lineest::write_file_atomic(own_file, AutostartEntryText(name, exe_path));
}

std::string StartEntryProgram(const std::string& running, const std::string& installed, bool installed_exists) {
  return !installed.empty() && installed_exists ? installed : running;
}

const char* to_string(AutostartOutcome outcome) {
  switch (outcome) {
    case AutostartOutcome::written: return "written";
    case AutostartOutcome::removed: return "removed";
    case AutostartOutcome::kept_disabled: return "kept_disabled";
    case AutostartOutcome::unchanged: return "unchanged";
    case AutostartOutcome::failed: return "failed";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new outcome is not handled above.
  return "?";
}

AutostartOutcome SetAutostartIn(const std::string& autostart_dir, bool on, const std::string& name,
                                const std::string& exe_path) {
  if (autostart_dir.empty()) return AutostartOutcome::failed;
  const std::string own_file = autostart_dir + "/" + AutostartFileName(name);
  if (!on) {
    // Switching off goes by file name alone: what the entry starts, or whether it is disabled, is
    // not looked at.
    if (lineest::os::file_kind(own_file) != lineest::os::FileKind::regular) return AutostartOutcome::unchanged;
    return lineest::os::unlink_file(own_file) == 0 ? AutostartOutcome::removed : AutostartOutcome::failed;
  }
  if (exe_path.empty()) return AutostartOutcome::failed;
  const bool custom = name != kDefaultAutostartName;
  // Empty for the default name, and no path from the folder listing equals "", so nothing is
  // spared then.
  const std::string keep_file = custom ? autostart_dir + "/" + AutostartFileName(kDefaultAutostartName) : "";

  // Entries that start this executable, and whether the user switched one off.
  std::vector<std::string> stale;
  bool user_disabled = false;
  std::error_code ec;
  // With the error code, a folder that does not exist yet gives an empty range instead of an
  // exception; make_dir creates it further down.
  for (const auto& item : std::filesystem::directory_iterator(autostart_dir, ec)) {
    const std::string path = item.path().string();
    if (item.path().extension() != kDesktopSuffix || !item.is_regular_file(ec)) continue;
    // Skipped before it is read, so a default entry the user disabled does not hold back one with
    // a custom name.
    if (path == keep_file) continue;
    const std::string text = lineest::read_file(path);
    if (!AutostartEntryStarts(text, exe_path)) continue;
    // Our own file counts here too, so an entry the user switched off is not turned on again by
    // the write below.
    if (AutostartEntryDisabled(text)) user_disabled = true;
    if (path != own_file) stale.push_back(path);
  }
  // Decided only after the full scan and before the first removal: the listing has no fixed order,
  // so a disabled entry may turn up after stale ones, and this outcome must leave all of them in
  // place.
  if (user_disabled) return AutostartOutcome::kept_disabled;
  for (const std::string& path : stale) lineest::os::unlink_file(path);

  lineest::os::make_dir(autostart_dir);
  return lineest::write_file_atomic(own_file, AutostartEntryText(name, exe_path)) ? AutostartOutcome::written
                                                                                 : AutostartOutcome::failed;
}
