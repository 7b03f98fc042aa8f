// Finding, running and reading the traffic-shaper product's tool.
#include "lineest/shaper/veltrac.h"

#include <cctype>
#include <cstdio>

#include "lineest/os/process_runner.h"

namespace lineest {
namespace {

// The tool's output kept per run: its answers are a few lines; the cap keeps a
// runaway tool from growing our memory.
constexpr std::size_t kToolOutputCapBytes = 65536;
// The configuration file is a handful of key=value lines.
constexpr std::size_t kConfigMaxBytes = 65536;
// Error excerpts quoted in status and switch texts.
constexpr std::size_t kExcerptMaxChars = 120;
// Outputs with fewer '=' than this are not a speed answer (an error text, a usage line).
constexpr std::size_t kSpeedMinEquals = 3;
// Limits the magnitude for both signs in parse_int32, so -2147483648 is rejected although the type
// could hold it.
constexpr std::int64_t kInt32Max = 2147483647;
constexpr double kBitsPerByte = 8.0;
constexpr double kBitsPerMbit = 1e6;
constexpr double kUsPerMs = 1e3;

constexpr const char* kShapeOnSuffix = " - measured rates reflect the shaper, not the raw line";

// LF is left out on purpose: callers treat it as the end of a line, and only is_token_break counts
// it as a gap.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool is_token_break(char c) { return is_space(c) || c == '\n'; }

std::string tool_text(const char* rest) { return std::string(kVeltracToolName) + rest; }
std::string no_answer_text() { return "no answer from " + std::string(kVeltracToolName); }

// Lines split at LF; the last runs to the end.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The result holds at least one element: empty text gives one empty line, and "a\n" gives "a"
  // and "". veltrac_service_running relies on this when it takes front(). The views point into the
  // caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

bool equal_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char value, which a non-ASCII
    // byte can have where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Accepts one optional sign and then digits up to the end, so "+7" gives 7, while "+", "12x" and
// "" give nothing.
std::optional<std::int32_t> parse_int32(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 64-bit value never exceeds 2147483647 * 10 + 9 and cannot
    // overflow, however long the digit string is.
    if (value > kInt32Max) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::size_t count_equals(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += c == '=' ? 1 : 0;
  return n;
}

// The fallback is used when the text has no non-blank line, so a failure is still worded when the
// tool printed nothing.
std::string excerpt_or(std::string_view text, const std::string& fallback) {
  std::string e = veltrac_error_excerpt(text, kExcerptMaxChars);
  return e.empty() ? fallback : e;
}

}  // namespace

std::string trim_ascii(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<std::string> veltrac_config_value(std::string_view text, std::string_view key) {
  for (const std::string_view raw : split_lines(text)) {
    const std::string line = trim_ascii(raw);
    if (line.empty() || line[0] == '#') continue;
    // The first '=' splits the line, so a value may contain more of them: "a=b=c" gives "b=c" for
    // key "a".
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || trim_ascii(std::string_view(line).substr(0, eq)) != key) continue;
    // The first line with the key decides, even when its value is empty; veltrac_parse_lines
    // differs by moving on to a later line when a value does not parse.
    return trim_ascii(std::string_view(line).substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<VeltracLocation> veltrac_locate(const VeltracInstall& install) {
  std::string config;
  // Any failure in this block, be it an unreadable file, a missing or empty install_dir or a tool
  // that is not executable, falls through to the fixed path below.
  if (os::read_root_owned_file(install.config_file, kConfigMaxBytes, config) == os::TrustedReadOutcome::read) {
    const auto dir = veltrac_config_value(config, "install_dir");
    if (dir && !dir->empty()) {
      VeltracLocation loc;
      loc.tool_path = *dir;
      // back() needs the non-empty check above. With it, "/opt/x" and "/opt/x/" both lead to
      // "/opt/x/vtc".
      if (loc.tool_path.back() != '/') loc.tool_path += '/';
      loc.tool_path += kVeltracToolName;
      if (os::is_executable_file(loc.tool_path)) {
        // Version and build are taken only together with the tool the same file names; the
        // fallback tool reports both as empty, since the file may describe another installation.
        loc.version = veltrac_config_value(config, "version").value_or("");
        loc.build = veltrac_config_value(config, "build").value_or("");
        return loc;
      }
    }
  }
  if (os::is_executable_file(install.fallback_tool)) return VeltracLocation{install.fallback_tool, "", ""};
  return std::nullopt;
}

bool run_veltrac_tool(const std::string& tool_path, const std::vector<std::string>& args, std::string* output,
                      std::string* error_text, std::uint32_t timeout_ms) {
  // The tool's path goes first as the program to run, and the arguments follow as separate
  // elements, so none of them needs quoting.
  std::vector<std::string> argv{tool_path};
  argv.insert(argv.end(), args.begin(), args.end());
  os::ProcessRunOptions options;
  options.timeout = std::chrono::milliseconds(timeout_ms);
  options.output_cap_bytes = kToolOutputCapBytes;
  os::ProcessRun run = os::run_process(argv, options);
  std::string error;
  switch (run.outcome) {
    case os::ProcessRunOutcome::finished:
      // Both out-pointers may be null. On success *error_text is left as it was, and on failure
      // *output is, so callers must go by the return value.
      if (output) *output = std::move(run.output);
      return true;
    case os::ProcessRunOutcome::pipe_failed:
      error = "pipe failed (" + std::to_string(run.error_code) + ")";
      break;
    case os::ProcessRunOutcome::spawn_failed:
      error = tool_text(" could not be started (error ") + std::to_string(run.error_code) + ")";
      break;
    case os::ProcessRunOutcome::timed_out:
      error = tool_text(" timed out after ") + std::to_string(timeout_ms) + " ms";
      break;
  }
  if (error_text) *error_text = error;
  return false;
}

std::optional<std::int32_t> veltrac_parse_lines(std::string_view output, std::string_view key) {
  for (const std::string_view line : split_lines(output)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Key and value are trimmed separately, so "Shape = 1" matches "shape" and gives 1.
    if (!equal_no_case(trim_ascii(line.substr(0, eq)), key)) continue;
    if (const auto v = parse_int32(trim_ascii(line.substr(eq + 1)))) return v;
  }
  return std::nullopt;
}

std::string veltrac_error_excerpt(std::string_view text, std::size_t max_chars) {
  for (const std::string_view raw : split_lines(text)) {
    const std::string line = trim_ascii(raw);
    if (line.empty()) continue;
    std::string out;
    // Remembers that the current whitespace run already produced its one space, so a line such as
    // bad   "key" becomes bad 'key'.
    bool in_space = false;
    for (const char c : line) {
      if (is_space(c)) {
        if (!in_space) out += ' ';
        in_space = true;
        continue;
      }
      in_space = false;
      out += c == '"' ? '\'' : c;
    }
    // The cut comes after the whitespace is collapsed, so max_chars counts the characters of the
    // shortened text.
    if (out.size() > max_chars) out.resize(max_chars);
    return out;
  }
  return {};
}

bool veltrac_service_running(const VeltracInstall& install, std::uint32_t timeout_ms) {
  for (const std::string& systemctl : install.systemctl) {
    if (!os::is_executable_file(systemctl)) continue;
    os::ProcessRunOptions options;
    options.timeout = std::chrono::milliseconds(timeout_ms);
    options.output_cap_bytes = kToolOutputCapBytes;
    const os::ProcessRun run = os::run_process({systemctl, "is-active", install.service_unit}, options);
    // The first executable systemctl settles the answer: when its run does not finish, the next
    // path is not tried, which limits the wait to one timeout.
    if (run.outcome != os::ProcessRunOutcome::finished) return false;
    // Only the first output line is compared, and as a whole word, so "inactive" does not pass for
    // "active".
    const std::string state = trim_ascii(split_lines(run.output).front());
    return state == "active" || state == "activating" || state == "reloading";
  }
  return false;
}

void veltrac_parse_status(VeltracStatus& status, bool ran, const std::string& output, const std::string& error_text) {
  if (ran) {
    if (const auto v = veltrac_parse_lines(output, "shape")) {
      // Any non-zero value becomes 1. Even a "shape=-1" from the tool counts as on, which keeps -1
      // free to mean unknown.
      status.shape = *v != 0 ? 1 : 0;
      status.detail.clear();
      return;
    }
    status.shape = -1;
    // The tool ran but gave no usable shape line, so its own first words become the reason, for
    // instance an error message it printed.
    status.detail = excerpt_or(output, no_answer_text());
    return;
  }
  status.shape = -1;
  status.detail = excerpt_or(error_text, tool_text(" could not be run"));
}

VeltracStatus veltrac_query_status(const VeltracInstall& install, std::uint32_t timeout_ms) {
  VeltracStatus status;
  // Asked before the tool is located, so a status with installed false still tells whether the
  // unit runs. It is a separate process run with its own timeout_ms, so a full query can take up
  // to about twice that time.
  status.service_running = veltrac_service_running(install, timeout_ms);
  const auto loc = veltrac_locate(install);
  if (!loc) return status;
  status.installed = true;
  status.exe_path = loc->tool_path;
  status.version = loc->version;
  status.build = loc->build;
  std::string output;
  std::string error;
  const bool ran = run_veltrac_tool(loc->tool_path, {"gset", "shape"}, &output, &error, timeout_ms);
  veltrac_parse_status(status, ran, output, error);
  return status;
}

bool veltrac_set_shape(const VeltracInstall& install, bool on, bool save, std::string* error_text,
                       std::uint32_t timeout_ms) {
  std::string error;
  bool confirmed = false;
  if (const auto loc = veltrac_locate(install); !loc) {
    error = "Veltrac is not installed";
  } else {
    std::vector<std::string> args{"gset", on ? "shape=1" : "shape=0"};
    if (save) args.push_back("-save");
    std::string output;
    std::string run_error;
    if (run_veltrac_tool(loc->tool_path, args, &output, &run_error, timeout_ms)) {
      if (const auto v = veltrac_parse_lines(output, "shape")) {
        // Finishing the run is not enough: the state the tool prints must match the request. With
        // on true and an answer of "shape=0" the call fails with "vtc reports shape = 0".
        confirmed = (*v != 0) == on;
        if (!confirmed) error = tool_text(" reports shape = ") + std::to_string(*v);
      } else {
        error = excerpt_or(output, no_answer_text());
      }
    } else {
      error = excerpt_or(run_error, tool_text(" could not be run"));
    }
  }
  // A confirmed switch clears the caller's text, so an error left from an earlier call does not
  // linger.
  if (error_text) *error_text = confirmed ? std::string() : error;
  return confirmed;
}

std::string veltrac_speed(const VeltracInstall& install, std::uint32_t timeout_ms) {
  const auto loc = veltrac_locate(install);
  std::string output;
  // A tool that ran but printed nothing also yields an empty string; veltrac_parse_speed turns
  // both cases into ok false.
  if (!loc || !run_veltrac_tool(loc->tool_path, {"speed"}, &output, nullptr, timeout_ms)) return {};
  return output;
}

// Reads an unsigned decimal with an optional suffix in either case, in powers of 1000: "12.5M"
// gives 12.5 * 1e6 = 12500000.
std::optional<double> veltrac_parse_number(std::string_view text) {
  std::string t = trim_ascii(text);
  if (t.empty()) return std::nullopt;
  double multiplier = 1.0;
  if (std::isalpha(static_cast<unsigned char>(t.back()))) {
    switch (std::tolower(static_cast<unsigned char>(t.back()))) {
      case 'k': multiplier = 1e3; break;
      case 'm': multiplier = 1e6; break;
      case 'g': multiplier = 1e9; break;
      case 't': multiplier = 1e12; break;
      default: return std::nullopt;
    }
    t.pop_back();
  }
  // Checked after the suffix is removed, so a lone "k" is rejected here, as are ".5" and "5.".
  if (t.empty() || t.front() == '.' || t.back() == '.') return std::nullopt;
  double whole = 0.0;
  double fraction = 0.0;
  double place = 0.1;
  bool after_point = false;
  for (const char c : t) {
    if (c == '.') {
      if (after_point) return std::nullopt;
      after_point = true;
      continue;
    }
    // Signs and exponents stop here too, so a result is never negative and "1e3" is no number.
    if (c < '0' || c > '9') return std::nullopt;
    if (after_point) {
      // Each digit after the point weighs a tenth of the one before: "12.34" adds 3 * 0.1 and 4 *
      // 0.01 to the whole part 12.
      fraction += (c - '0') * place;
      place /= 10.0;
    } else {
      whole = whole * 10.0 + (c - '0');
    }
  }
  return (whole + fraction) * multiplier;
}

std::optional<double> veltrac_parse_speed_lines(std::string_view output, std::string_view key) {
  std::size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && is_token_break(output[i])) ++i;
    // A token ends at any whitespace or LF, so several pairs may share a line. "maxrx = 5" falls
    // into three tokens and does not match; the pair must be written without spaces.
    std::size_t end = i;
    while (end < output.size() && !is_token_break(output[end])) ++end;
    const std::string_view token = output.substr(i, end - i);
    i = end;
    const std::size_t eq = token.find('=');
    if (eq == std::string_view::npos || token.substr(0, eq) != key) continue;
    // The first token with this exact, case-sensitive key decides: if its number does not parse,
    // the result is empty and later tokens are not tried.
    return veltrac_parse_number(token.substr(eq + 1));
  }
  return std::nullopt;
}

VeltracSpeed veltrac_parse_speed(std::string_view output) {
  VeltracSpeed s;
  if (output.empty() || count_equals(output) < kSpeedMinEquals) return s;
  const auto rate = [&](const char* key) -> std::optional<double> {
    const auto v = veltrac_parse_speed_lines(output, key);
    // The tool's rates are taken as bytes per second: "maxrx=12.5m" becomes 12500000 * 8 = 1e8
    // bits/s. Zero counts as no figure, so it shows as "?" and not as a rate.
    if (v && *v > 0) return *v * kBitsPerByte;
    return std::nullopt;
  };
  s.max_rx = rate("maxrx");
  s.max_tx_acked = rate("maxtxacked");
  s.max_tx_raw = rate("maxtxraw");
  if (const auto d = veltrac_parse_speed_lines(output, "mindelay"); d && *d > 0) s.min_delay = d;
  // One usable figure is enough; the others stay empty and are worded as "?" by
  // veltrac_labels_text.
  s.ok = s.max_rx || s.max_tx_acked || s.max_tx_raw || s.min_delay;
  return s;
}

std::vector<std::string> veltrac_stats_text(std::string_view output, std::size_t max_lines, std::size_t max_len) {
  std::vector<std::string> lines;
  // Uses the same minimum of '=' as veltrac_parse_speed, so an error text is not logged as
  // statistics.
  if (max_lines == 0 || output.empty() || count_equals(output) < kSpeedMinEquals) return lines;
  for (const std::string_view raw : split_lines(output)) {
    std::string line = trim_ascii(raw);
    if (line.empty()) continue;
    // max_len limits the tool's text alone; the prefix adds 15 characters on top.
    if (line.size() > max_len) line.resize(max_len);
    lines.push_back("veltrac stats: " + line);
    if (lines.size() == max_lines) break;
  }
  return lines;
}

std::string veltrac_labels_text(const VeltracSpeed& speed) {
  if (!speed.ok) return {};
  // The divisor brings the stored unit to the printed one: 1e8 bits/s / 1e6 prints "100.0", and a
  // delay of 20000 µs / 1e3 prints "20.00".
  const auto fmt = [](const std::optional<double>& v, double divisor, const char* format) {
    if (!v) return std::string("?");
    char buf[64];
    std::snprintf(buf, sizeof buf, format, *v / divisor);
    return std::string(buf);
  };
  return "veltrac labels (label only): max rx " + fmt(speed.max_rx, kBitsPerMbit, "%.1f") + " / max tx-acked " +
         fmt(speed.max_tx_acked, kBitsPerMbit, "%.1f") + " / max tx-raw " + fmt(speed.max_tx_raw, kBitsPerMbit, "%.1f") +
         " Mbit/s, minRTT " + fmt(speed.min_delay, kUsPerMs, "%.2f") + " ms";
}

const char* veltrac_shape_name(int shape) {
  if (shape == 1) return "ON";
  if (shape == 0) return "off";
  return "unknown";
}

std::string veltrac_status_text(const VeltracStatus& status) {
  if (!status.installed) return "veltrac: not installed";
  std::string line = "veltrac: ";
  if (!status.version.empty()) {
    line += "v" + status.version;
    // The build is shown only next to a version; a build without a version is dropped and the text
    // says just "detected".
    if (!status.build.empty()) line += " build " + status.build;
    line += " detected";
  } else {
    line += "detected";
  }
  if (!status.service_running) line += ", service not running";
  line += std::string(", traffic shaping ") + veltrac_shape_name(status.shape);
  if (status.shape == 1) line += kShapeOnSuffix;
  if (status.shape == -1 && !status.detail.empty()) line += " (" + status.detail + ")";
  return line;
}

std::string veltrac_shape_change_text(int old_shape, int new_shape) {
  // An empty string means there is nothing to report, so callers must test for it before queueing
  // the line.
  if (old_shape == new_shape) return {};
  std::string line = std::string("veltrac: traffic shaping now ") + veltrac_shape_name(new_shape) + " (was " +
                     veltrac_shape_name(old_shape) + ")";
  if (new_shape == 1) line += kShapeOnSuffix;
  return line;
}

}  // namespace lineest
