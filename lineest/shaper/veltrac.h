// The traffic-shaper product Veltrac: finding its command-line tool, asking it
// whether shaping is on, switching it, reading its speed figures, and wording all
// of it as trace and console lines.
//
// The product is not part of this program. Its tool `vtc` answers three command
// lines: "gset shape" (lines of key=value, "shape" among them), "gset shape=N
// [-save]" (the same form, confirming the new state) and "speed" (tokens of
// key=number with an optional k/m/g/t suffix). The service runs as a systemd unit.
//
// Where the tool is looked for (never through an environment variable):
//   1. the root-owned configuration file /etc/veltrac/veltrac.conf (owner root,
//      writable by nobody else), whose "install_dir" names the tool's folder and
//      whose "version" and "build" describe the installation;
//   2. the fixed install path /opt/veltrac/bin/vtc.
// VeltracInstall carries these places; only tests give other ones.
//
// Every failure is a value: a status with installed false or shape -1 and a
// detail text, a false switch with its error text, an empty speed output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineest {

struct VeltracInstall {
  std::string config_file = "/etc/veltrac/veltrac.conf";
  std::string fallback_tool = "/opt/veltrac/bin/vtc";
  std::string service_unit = "veltracs.service";
  // systemctl, asked "is-active <unit>"; the first of these that is executable.
  std::vector<std::string> systemctl = {"/usr/bin/systemctl", "/bin/systemctl"};
};

// The tool's file name, as its error texts name it.
inline constexpr std::string_view kVeltracToolName = "vtc";

// ---- finding and running the tool ----

struct VeltracLocation {
  std::string tool_path;
  std::string version;  // empty when the configuration file holds none
  std::string build;
};
// The tool, or nothing when it is not installed.
std::optional<VeltracLocation> veltrac_locate(const VeltracInstall& install);

// Runs the tool with the arguments after its path. True when it ran to its end
// (its exit code is not read: its output decides); output written only then.
// False with one of the texts "pipe failed (N)", "vtc could not be started
// (error N)", "vtc timed out after T ms" in *error_text.
bool run_veltrac_tool(const std::string& tool_path, const std::vector<std::string>& args, std::string* output,
                      std::string* error_text, std::uint32_t timeout_ms);

// The value of `key` (case-insensitive) in lines of key = value, as a 32-bit
// signed integer ("+7", "-0"); lines whose value does not parse are skipped.
std::optional<std::int32_t> veltrac_parse_lines(std::string_view output, std::string_view key);
// The first non-blank line, whitespace runs as one space, double quotes as
// single quotes, cut to max_chars.
std::string veltrac_error_excerpt(std::string_view text, std::size_t max_chars);
// Without leading and trailing space, TAB, VT, FF and CR (LF is a line break).
std::string trim_ascii(std::string_view s);
// The value of `key` (exact) in the configuration file's key=value lines; '#' starts a comment line.
std::optional<std::string> veltrac_config_value(std::string_view text, std::string_view key);

// ---- status, switching and speed ----

struct VeltracStatus {
  bool installed = false;
  bool service_running = false;
  std::string version;
  std::string build;
  int shape = -1;        // 1 shaping on, 0 off, -1 unknown
  std::string detail;    // why the shape is unknown; empty when it is known
  std::string exe_path;
};

struct VeltracSpeed {
  bool ok = false;
  std::optional<double> max_rx;        // bits/s
  std::optional<double> max_tx_acked;  // bits/s
  std::optional<double> max_tx_raw;    // bits/s
  std::optional<double> min_delay;     // as the tool writes it (µs)
};

// Whether the unit is starting or running (systemctl is-active: active,
// activating, reloading). False when it cannot be asked.
bool veltrac_service_running(const VeltracInstall& install, std::uint32_t timeout_ms);

VeltracStatus veltrac_query_status(const VeltracInstall& install, std::uint32_t timeout_ms);
// Completes a status from one run of the status command.
void veltrac_parse_status(VeltracStatus& status, bool ran, const std::string& output, const std::string& error_text);
// True when the tool confirms the requested state; *error_text otherwise.
bool veltrac_set_shape(const VeltracInstall& install, bool on, bool save, std::string* error_text,
                       std::uint32_t timeout_ms);
// The speed command's output; empty when the tool is not installed or did not run.
std::string veltrac_speed(const VeltracInstall& install, std::uint32_t timeout_ms);

VeltracSpeed veltrac_parse_speed(std::string_view output);
std::optional<double> veltrac_parse_speed_lines(std::string_view output, std::string_view key);
std::optional<double> veltrac_parse_number(std::string_view text);

// "veltrac stats: <line>" for each non-blank line of the speed output.
std::vector<std::string> veltrac_stats_text(std::string_view output, std::size_t max_lines, std::size_t max_len);
std::string veltrac_labels_text(const VeltracSpeed& speed);
std::string veltrac_status_text(const VeltracStatus& status);
std::string veltrac_shape_change_text(int old_shape, int new_shape);
const char* veltrac_shape_name(int shape);  // "ON", "off", "unknown"

}  // namespace lineest
