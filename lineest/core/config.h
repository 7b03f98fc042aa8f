// The estimator's options: tuning values, diagnostic switches, the knobs that
// also live in the user settings (Setup) and the manual usage-dump run, with
// the flags telling which knobs appeared on the command line.
//
// parse_config reads argv the way the product always has: each argument is
// compared whole and case-sensitively with the option names, a value is the
// next argument whatever it looks like, unknown arguments are skipped, and the
// last occurrence of an option wins. It never fails and prints nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineest {

// Default target of the saturation-gate probes: a public anycast resolver.
// Tests and lab runs always pass --sat-probe-host with a lab address.
inline constexpr const char* kDefaultSatProbeHost = "1.1.1.1";
// Default sink of the full-TTL UDP flood (TEST-NET-1: routed nowhere).
inline constexpr const char* kDefaultFloodHost = "192.0.2.1";

struct Config {
  double burst = 5.0;                 // s, paced capture of one organic burst
  double cooldown = 3.0;              // s, pause after a capture; back-off base
  double rx_conf = 0.6;
  double tx_conf = 0.5;
  int iface = 0;                      // interface index; 0 = automatic
  double hwm_fresh_days = 14.0;
  std::string sat_probe_host = kDefaultSatProbeHost;
  std::string sat_ttls = "2,3,4,5";
  double sat_rtt_sigmas = 4.0;
  double sat_rtt_min_infl_ms = 1.0;
  bool sat_gate = false;
  double base_poll_hz = 1000.0;
  bool corroborate_commit = true;
  bool clear = false;
  bool no_probes = false;
  bool no_veltrac = false;
  bool no_nic_fingerprint = false;
  bool re_fingerprint = false;
  bool no_usb_excise = false;
  bool no_port_notch = false;
  bool no_stepdown = false;
  double usb_b = -1.0;                // bytes; -1 = not forced
  double usb_flush_ms = -1.0;         // ms; -1 = not forced
  double deep_cal_budget_mb = 0.0;    // MB; used only when given
  double share_busy_hz = 2.0;
  double share_busy_secs = 4.0;
  double share_recompare_secs = 120.0;
  double share_sigmas = 4.0;
  // Setup knobs (same names and meanings as the Setup fields).
  double trigger_mbit = 8.0;
  bool hwm = false;
  double auto_rx_burst_min = 0.0;     // applied only when given
  double auto_tx_burst_min = 0.0;     // applied only when given
  bool fine_onset = false;
  bool shared_derate = false;
  int max_udp_hops = 2;
  double share_idle_secs = 10.0;
  double ping_active_secs = 20.0;
  std::string flood_host = kDefaultFloodHost;
  double backoff_max_secs = 300.0;
  double backoff_quiet_secs = 8.0;
  bool upnp = true;
  bool lan_veto = true;
  std::string lan_ignore_list;
  std::string lan_veto_list;
  bool lan_veto_neighbour = true;
  bool rx_sat_guard = true;
  bool background_cal = true;
  bool rx_sat_guard_enforce = false;  // run-only; never stored
  bool wifi_drain_guard = true;
  bool wifi_signal_gate = true;
  bool etw_elevate = true;
  int lan_ignore_below_rx_kbit = 0;   // not clamped here
  int lan_ignore_below_tx_kbit = 0;   // not clamped here
  double usage_dump_now = 0.0;        // s of a manual usage-dump run; 0 = none

  bool deep_cal_budget_mb_given = false;
  bool trigger_mbit_given = false;
  bool hwm_given = false;
  bool auto_rx_burst_min_given = false;
  bool auto_tx_burst_min_given = false;
  bool fine_onset_given = false;
  bool shared_derate_given = false;
  bool max_udp_hops_given = false;
  bool share_idle_secs_given = false;
  bool ping_active_secs_given = false;
  bool flood_host_given = false;
  bool backoff_max_secs_given = false;
  bool backoff_quiet_secs_given = false;
  bool upnp_given = false;
  bool lan_veto_given = false;
  bool lan_ignore_list_given = false;
  bool lan_veto_list_given = false;
  bool lan_veto_neighbour_given = false;
  bool rx_sat_guard_given = false;
  bool background_cal_given = false;
  bool wifi_drain_guard_given = false;
  bool wifi_signal_gate_given = false;
  bool etw_elevate_given = false;
  bool lan_ignore_below_rx_kbit_given = false;
  bool lan_ignore_below_tx_kbit_given = false;

  bool operator==(const Config&) const = default;
};

// argv[0] is the program and is skipped. Arguments are UTF-8 already.
// For callers that check a command line before handing it over: true when the
// option takes the next argument as its value, false for a flag (and for
// "--usage-dump-now=SECS"), empty for a text that is no estimator option.
std::optional<bool> option_takes_value(std::string_view arg);
// Every option name, in table order.
std::vector<std::string> option_names();

Config parse_config(int argc, const char* const* argv);
Config parse_config(const std::vector<std::string>& args_without_program);

// A number as the option parser reads it: strtod in the "C" locale over the
// longest valid prefix; 0 for a text that does not begin with a finite number.
double parse_option_number(const std::string& text);
// An integer as the option parser reads it: the leading decimal integer,
// saturated to the int range; 0 when there is none.
int parse_option_int(const std::string& text);

}  // namespace lineest
