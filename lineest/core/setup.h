// The user's settings (the setup screen's knobs and line labels) and their file
// settings.json in the data directory: one JSON object of 30 keys, sorted,
// indented by two blanks, ending with one line feed. shared_derate is never
// stored; it comes from the command line at every start.
//
// Layering at construction (layered_setup): Setup defaults, then every Config
// knob but the two automatic-burst minutes, then settings.json, then each knob
// whose given flag is set once more (the LAN floors clamped).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineest/core/config.h"
#include "lineest/core/line_labels.h"
#include "lineest/core/option_check.h"

namespace lineest {

struct Setup {
  double trigger_mbit = 8.0;
  bool hwm = false;
  double auto_rx_burst_min = 240.0;
  double auto_tx_burst_min = 120.0;
  bool fine_onset = false;
  bool shared_derate = false;
  double share_idle_secs = 10.0;
  int max_udp_hops = 2;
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
  bool metered_large = false;
  bool wifi_drain_guard = true;
  bool wifi_signal_gate = true;
  bool etw_elevate = true;
  int lan_ignore_below_rx_kbit = 0;
  int lan_ignore_below_tx_kbit = 0;
  std::string line_isp;
  std::string line_tech;
  double line_down_mbit = 0.0;
  double line_up_mbit = 0.0;
  std::string line_src;
  std::string line_month;

  bool operator==(const Setup&) const = default;
};

// Range of the TTL ceiling as the setup screen offers it.
inline constexpr int kMaxUdpHopsMin = 2;
inline constexpr int kMaxUdpHopsMax = 8;
// The setup screen's ranges of the two LAN floors (0 = automatic).
inline constexpr int kLanFloorRxMax_kbit = 5000;
inline constexpr int kLanFloorTxMax_kbit = 1000;

// Lenient getters: the value when the key is there with the right JSON type
// (number: integer, unsigned or floating, and finite), else the fallback.
bool json_get_bool(const nlohmann::json& object, const char* key, bool fallback);
double json_get_number(const nlohmann::json& object, const char* key, double fallback);
std::string json_get_string(const nlohmann::json& object, const char* key, const std::string& fallback);

int clamp_lan_floor_rx(int value);  // 0..5000 kbit/s
int clamp_lan_floor_tx(int value);  // 0..1000 kbit/s
// A double converted to int by truncation toward zero, saturating in [lo, hi]
// (NaN gives the fallback).
int saturating_int(double value, int lo, int hi, int fallback);

// Cleans the six line labels in place through normalize_line_labels.
void normalize_setup_labels(Setup& setup);
LineLabels line_labels_from_setup(const Setup& setup);

// The range settings.json takes for a numeric key: its command-line option's
// (one table, config.cpp), 0 to 100000 for the line speeds. Empty for a key
// that is no number.
std::optional<OptionRange> setting_range(std::string_view key);

// Reads settings.json over setup. False (setup unchanged) when the file is
// missing or cannot be used (it is then kept aside; see json_data_file.h): a
// key the loader reads holding another JSON type than the writer writes there
// makes the file unusable as a whole. A flood_host outside the documentation
// ranges is not taken, nor a number outside the range its command-line option
// takes (the line speeds: 0 to 100000); the value before the file stays. Trace
// sentences of what was refused are appended to notes ("settings.json:
// trigger_mbit takes a number from 0.1 to 100000, not -1; keeping 8").
bool load_settings(Setup& setup, std::vector<std::string>* notes = nullptr);
// The 30 stored keys as a JSON object.
nlohmann::json settings_json(const Setup& setup);
// The exact bytes of settings.json for setup.
std::string settings_text(const Setup& setup);
// Writes settings.json atomically. True on success; on failure the previous file
// stays untouched, no ".tmp" remains and errno_out (when given) holds the cause.
bool save_settings(const Setup& setup, int* errno_out = nullptr);

// The estimator's starting settings for a Config (see the file comment).
// A --flood-host outside the documentation ranges is not taken; notes receive
// the trace sentences of what was refused.
Setup layered_setup(const Config& config, std::vector<std::string>* notes = nullptr);

}  // namespace lineest
