// Console query and switch of the traffic shaper.
#include "host/core/shaper_command.h"

namespace {
// Passed to each call separately. A switch on a machine with the product makes three calls in turn
// (set, status, speed), so the whole command can take longer than this.
constexpr unsigned kShaperToolTimeoutMs = 3000;  // one run of the shaper's tool
constexpr int kStatsMaxLines = 24;
constexpr int kStatsMaxChars = 200;
constexpr const char* kNotInstalledError = "Veltrac is not installed";
constexpr const char* kNotInstalledLine = "veltrac: not installed";
}  // namespace

// Fills every member, because RunShapeCommand calls them without testing and an empty
// std::function throws when called.
ShaperAccess NoShaperAccess() {
  ShaperAccess a;
  a.set_shape = [](bool, bool, std::string* error_text, unsigned) {
    if (error_text) *error_text = kNotInstalledError;
    return false;
  };
  // Leaves installed false and shape at -1, so RunShapeCommand prints just this line after any
  // switch error, skips the speed output and exits with 1.
  a.query_status = [](unsigned) {
    ShaperStatusView s;
    s.status_line = kNotInstalledLine;
    return s;
  };
  a.speed = [](unsigned) { return std::string(); };
  a.stats_lines = [](const std::string&, int, int) { return std::vector<std::string>(); };
  a.labels_line = [](const std::string&) { return std::string(); };
  a.shape_name = [](bool on) { return on ? "ON" : "off"; };
  return a;
}

// The lambdas that need install capture it by value, so the returned object can outlive the
// caller's argument.
ShaperAccess VeltracShaperAccess(const lineest::VeltracInstall& install) {
  ShaperAccess a;
  a.set_shape = [install](bool on, bool save, std::string* error_text, unsigned timeout_ms) {
    return lineest::veltrac_set_shape(install, on, save, error_text, timeout_ms);
  };
  a.query_status = [install](unsigned timeout_ms) {
    const lineest::VeltracStatus st = lineest::veltrac_query_status(install, timeout_ms);
    // Positional initialisation: the order must follow the fields of ShaperStatusView.
    return ShaperStatusView{st.installed, st.shape, lineest::veltrac_status_text(st)};
  };
  a.speed = [install](unsigned timeout_ms) { return lineest::veltrac_speed(install, timeout_ms); };
  a.stats_lines = [](const std::string& output, int max_lines, int max_len) {
    return lineest::veltrac_stats_text(output, static_cast<std::size_t>(max_lines), static_cast<std::size_t>(max_len));
  };
  a.labels_line = [](const std::string& output) {
    // Takes the raw speed text, as stats_lines does, so one run of the tool can serve both.
    return lineest::veltrac_labels_text(lineest::veltrac_parse_speed(output));
  };
  a.shape_name = [](bool on) { return lineest::veltrac_shape_name(on ? 1 : 0); };
  return a;
}

ShapeCommandResult RunShapeCommand(bool set, bool on, const ShaperAccess& shaper) {
  ShapeCommandResult r;
  // Kept apart from the status, because the query below can succeed after a failed switch and the
  // exit code must still report the failure.
  bool set_failed = false;
  if (set) {
    std::string error;
    if (shaper.set_shape(on, /*save=*/true, &error, kShaperToolTimeoutMs)) {
      r.text += std::string("veltrac: traffic shaping set to ") + shaper.shape_name(on) + " and saved\n";
    } else {
      r.text += "veltrac: could not set traffic shaping";
      if (!error.empty()) r.text += " (" + error + ")";
      r.text += "\n";
      set_failed = true;
    }
  }
  // Asked after the switch, and even when that failed, so the text ends with the state the shaper
  // reports now and not the one requested.
  const ShaperStatusView status = shaper.query_status(kShaperToolTimeoutMs);
  r.text += status.status_line + "\n";
  if (status.installed) {
    // The tool runs once here; the stats lines and the labels line are both drawn from this
    // output. When it is empty, what they add depends on the two functions alone.
    const std::string output = shaper.speed(kShaperToolTimeoutMs);
    for (const std::string& line : shaper.stats_lines(output, kStatsMaxLines, kStatsMaxChars)) {
      r.text += line + "\n";
    }
    if (const std::string labels = shaper.labels_line(output); !labels.empty()) r.text += labels + "\n";
  }
  // Exit code 0 needs a known state, not shaping switched on: shape 0 without a failed switch
  // gives 0, shape -1 gives 1.
  r.exit_code = status.installed && status.shape != -1 && !set_failed ? 0 : 1;
  return r;
}
