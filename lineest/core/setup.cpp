/*
 * Moves the user's settings between the Setup struct, the JSON file and the command-line Config.
 * layered_setup builds the starting Setup and calls load_settings in the middle, so the file
 * overrides plain defaults while explicitly given options override the file. load_settings drops
 * members of the wrong type, reads numbers through two tables and other values through lenient
 * getters, and hands over the result only at the end. settings_json, settings_text and
 * save_settings go the opposite way. The tables, the reading calls and settings_json must agree on
 * the keys, as nothing ties them together at compile time.
 */
#include "lineest/core/setup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "lineest/base/flood_host.h"
#include "lineest/core/option_check.h"
#include "lineest/store/files.h"
#include "lineest/store/json_data_file.h"

namespace lineest {
namespace {

constexpr int kJsonIndent = 2;
constexpr const char* kSettingsFileName = "settings.json";

// The file's text: keys sorted, indented, one line feed at the end. Invalid
// UTF-8 in a text field is replaced rather than thrown on.
std::string json_text(const nlohmann::json& j) {
  // The false argument keeps non-ASCII text as UTF-8 instead of escaping it. A number that is not
  // finite is written as null.
  return j.dump(kJsonIndent, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The numeric keys and the range each takes. A key that a command-line option
// also sets takes that option's range (one table, config.cpp); the two line
// speeds, which no option sets, take the labels' (0 = not given).
struct NumberSetting {
  const char* key;
  double Setup::*field;
  double Config::*option;  // nullptr: a line speed
};
// One table drives both read_numbers and setting_range. A new number also needs its row in
// kSettingKeys and its line in settings_json, or it is not type-checked or not saved.
constexpr NumberSetting kNumberSettings[] = {
    {"trigger_mbit", &Setup::trigger_mbit, &Config::trigger_mbit},
    {"auto_rx_burst_min", &Setup::auto_rx_burst_min, &Config::auto_rx_burst_min},
    {"auto_tx_burst_min", &Setup::auto_tx_burst_min, &Config::auto_tx_burst_min},
    {"share_idle_secs", &Setup::share_idle_secs, &Config::share_idle_secs},
    {"ping_active_secs", &Setup::ping_active_secs, &Config::ping_active_secs},
    {"backoff_max_secs", &Setup::backoff_max_secs, &Config::backoff_max_secs},
    {"backoff_quiet_secs", &Setup::backoff_quiet_secs, &Config::backoff_quiet_secs},
    {"line_down_mbit", &Setup::line_down_mbit, nullptr},
    {"line_up_mbit", &Setup::line_up_mbit, nullptr},
};
struct IntegerSetting {
  const char* key;
  int Setup::*field;
  int Config::*option;
};
constexpr IntegerSetting kIntegerSettings[] = {
    {"max_udp_hops", &Setup::max_udp_hops, &Config::max_udp_hops},
    {"lan_ignore_below_rx_kbit", &Setup::lan_ignore_below_rx_kbit, &Config::lan_ignore_below_rx_kbit},
    {"lan_ignore_below_tx_kbit", &Setup::lan_ignore_below_tx_kbit, &Config::lan_ignore_below_tx_kbit},
};

// A number the file holds for key: taken when inside range; otherwise the field
// keeps what it had (the built-in or command-line value) and a note says so.
// An absent key, or null (the writer's form of a number that was not finite),
// leaves the field as it is without a word.
void read_number_in_range(const nlohmann::json& j, const char* key, const OptionRange& range, double& field,
                          std::vector<std::string>* notes) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return;
  const double value = it->get<double>();
  if (in_option_range(value, range)) {
    field = value;
    return;
  }
  if (notes != nullptr) {
    notes->push_back(std::string(kSettingsFileName) + ": " + key + " takes " + option_range_text(range) + ", not " +
                     it->dump() + "; keeping " + option_number_text(field));
  }
}

void read_numbers(const nlohmann::json& j, Setup& s, std::vector<std::string>* notes) {
  for (const NumberSetting& n : kNumberSettings) {
    // The dereference holds because setting_range searches the same two tables this function
    // walks, so a key taken from them is found there. Notes come out in table order, not in the
    // order of the file.
    read_number_in_range(j, n.key, *setting_range(n.key), s.*n.field, notes);
  }
  for (const IntegerSetting& n : kIntegerSettings) {
    // The integer goes through a double so that both tables share one range check. An int survives
    // the round trip exactly, so a refused or absent value leaves the field unchanged. A fraction
    // is checked before it is cut: 3.7, if in range, is stored as 3.
    double value = s.*n.field;
    read_number_in_range(j, n.key, *setting_range(n.key), value, notes);
    s.*n.field = static_cast<int>(value);
  }
}
void read_bool(const nlohmann::json& j, const char* key, bool& field) {
  // The field is its own fallback, so an absent key keeps the value of the layer below.
  field = json_get_bool(j, key, field);
}
void read_string(const nlohmann::json& j, const char* key, std::string& field) {
  field = json_get_string(j, key, field);
}

// The JSON type of every key the loader reads. The writer never writes another
// type there (null only for a number that was not finite), so a member with one
// was not written by this program, or was damaged: it is dropped, the rest of
// the file is read, and the file as it was is kept aside (so nothing is lost
// and the next save replaces nothing the user may still want).
enum class SettingType { number, boolean, text };
struct SettingKey {
  const char* key;
  SettingType type;
};
// Needs a row for each key load_settings reads. For a key left out here, a value of the wrong type
// would stay in the document and the readers would pass over it, with no note and nothing kept
// aside on its account.
constexpr SettingKey kSettingKeys[] = {
    {"trigger_mbit", SettingType::number},        {"hwm", SettingType::boolean},
    {"auto_rx_burst_min", SettingType::number},   {"auto_tx_burst_min", SettingType::number},
    {"fine_onset", SettingType::boolean},         {"max_udp_hops", SettingType::number},
    {"share_idle_secs", SettingType::number},     {"ping_active_secs", SettingType::number},
    {"flood_host", SettingType::text},            {"backoff_max_secs", SettingType::number},
    {"backoff_quiet_secs", SettingType::number},  {"upnp", SettingType::boolean},
    {"lan_veto", SettingType::boolean},           {"lan_ignore_list", SettingType::text},
    {"lan_veto_list", SettingType::text},         {"lan_veto_neighbour", SettingType::boolean},
    {"rx_sat_guard", SettingType::boolean},       {"background_cal", SettingType::boolean},
    {"metered_large", SettingType::boolean},      {"wifi_drain_guard", SettingType::boolean},
    {"wifi_signal_gate", SettingType::boolean},   {"etw_elevate", SettingType::boolean},
    {"lan_ignore_below_rx_kbit", SettingType::number}, {"lan_ignore_below_tx_kbit", SettingType::number},
    {"line_isp", SettingType::text},              {"line_tech", SettingType::text},
    {"line_down_mbit", SettingType::number},      {"line_up_mbit", SettingType::number},
    {"line_src", SettingType::text},              {"line_month", SettingType::text},
};

// There is no default label, so a compiler can warn when a new SettingType lacks its case; the
// return after the switch only serves values outside the enumeration.
bool has_setting_type(const nlohmann::json& value, SettingType type) {
  switch (type) {
    case SettingType::number: return value.is_number();
    case SettingType::boolean: return value.is_boolean();
    case SettingType::text: return value.is_string();
  }
  return false;
}

const char* setting_type_text(SettingType type) {
  switch (type) {
    case SettingType::number: return "a number";
    case SettingType::boolean: return "a boolean";
    case SettingType::text: return "a string";
  }
  return "";
}

// Takes each known key of the wrong type out of the object; the known keys left
// (null ones aside: they read as absent) are the ones kept.
JsonMemberCheck drop_settings_of_the_wrong_type(nlohmann::json& j) {
  JsonMemberCheck check;
  for (const SettingKey& k : kSettingKeys) {
    const auto it = j.find(k.key);
    if (it == j.end() || it->is_null()) continue;
    if (has_setting_type(*it, k.type)) {
      check.kept.emplace_back(k.key);
      continue;
    }
    // The message reads the value through the iterator, so it has to be built before erase
    // invalidates it. The loop walks the key table and not the object, which makes erasing here
    // harmless to the iteration.
    check.dropped.push_back(json_type_fault(k.key, *it, setting_type_text(k.type)));
    j.erase(it);
  }
  return check;
}

}  // namespace

std::optional<OptionRange> setting_range(std::string_view key) {
  for (const NumberSetting& n : kNumberSettings) {
    // Compares characters, not pointers, since key is a string_view. Text and boolean keys such as
    // line_isp or hwm are in neither table and end at nullopt.
    if (key != n.key) continue;
    if (n.option == nullptr) return OptionRange{0, kLineSpeedMax_mbit, false};
    return option_range(n.option);
  }
  for (const IntegerSetting& n : kIntegerSettings) {
    if (key == n.key) return option_range(n.option);
  }
  return std::nullopt;
}

bool json_get_bool(const nlohmann::json& object, const char* key, bool fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

double json_get_number(const nlohmann::json& object, const char* key, double fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fallback;
  const double value = it->get<double>();
  // Parsed JSON text holds no infinity or NaN, but a json object built in memory can, and those
  // give the fallback too.
  return std::isfinite(value) ? value : fallback;
}

std::string json_get_string(const nlohmann::json& object, const char* key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

int saturating_int(double value, int lo, int hi, int fallback) {
  if (std::isnan(value)) return fallback;
  // The limits are compared as doubles before the cast, because casting a double that does not fit
  // an int is undefined. With limits 0 and 5, 7.9 gives 5, 3.9 gives 3 and -0.5 gives 0. The
  // fallback for NaN is returned as it is, not limited to the range.
  const double t = std::trunc(value);
  if (t <= lo) return lo;
  if (t >= hi) return hi;
  return static_cast<int>(t);
}

int clamp_lan_floor_rx(int value) { return value < 0 ? 0 : (value > kLanFloorRxMax_kbit ? kLanFloorRxMax_kbit : value); }
int clamp_lan_floor_tx(int value) { return value < 0 ? 0 : (value > kLanFloorTxMax_kbit ? kLanFloorTxMax_kbit : value); }

LineLabels line_labels_from_setup(const Setup& s) {
  // Filled by position, so the order must follow the member order of LineLabels; line_month goes
  // into the member called date.
  return LineLabels{s.line_isp, s.line_tech, s.line_down_mbit, s.line_up_mbit, s.line_src, s.line_month};
}

void normalize_setup_labels(Setup& s) {
  // The six labels are normalised as one set and then copied back, so a label added to LineLabels
  // needs a line both here and in line_labels_from_setup.
  const LineLabels l = normalize_line_labels(line_labels_from_setup(s));
  s.line_isp = l.isp;
  s.line_tech = l.tech;
  s.line_down_mbit = l.down_mbit;
  s.line_up_mbit = l.up_mbit;
  s.line_src = l.src;
  s.line_month = l.date;
}

bool load_settings(Setup& setup, std::vector<std::string>* notes) {
  const std::string path = settings_path();
  JsonDataFile file =
      read_json_data_file_keeping(path, kSettingsFileName, kSettingsFileMax_bytes, drop_settings_of_the_wrong_type);
  if (!file.note.empty() && notes != nullptr) notes->push_back(std::move(file.note));
  if (!file.present) return false;
  // The members kept go back in the file's place (the file as it was is kept
  // aside), so the next start reads them too and not the built-in values.
  if (file.repaired && !file.kept_aside.empty() && !write_file_atomic(path, json_text(file.doc)) && notes != nullptr) {
    // A failed write-back costs only this note: the members kept are in memory and still apply to
    // this run.
    notes->push_back(std::string(kSettingsFileName) + ": the members kept could not be written back (" +
                     std::strerror(last_write_error()) + ")");
  }
  const nlohmann::json& j = file.doc;

  // Reading goes into a copy, and setup is assigned once, after the labels are normalised. The
  // copy starts from the caller's values, which is what an absent key or a refused number falls
  // back to.
  Setup s = setup;
  read_numbers(j, s, notes);
  read_bool(j, "hwm", s.hwm);
  read_bool(j, "fine_onset", s.fine_onset);
  {
    // When the file has no flood_host, the value already in s is checked again, so a caller that
    // passes an unacceptable host gets a refusal note naming the file. A refused host from the
    // file leaves s.flood_host alone.
    const std::string flood = json_get_string(j, "flood_host", s.flood_host);
    if (is_documentation_flood_host(flood)) {
      s.flood_host = flood;
    } else if (notes != nullptr) {
      notes->push_back(flood_host_refusal_line(kSettingsFileName, flood));
    }
  }
  read_bool(j, "upnp", s.upnp);
  read_bool(j, "lan_veto", s.lan_veto);
  read_string(j, "lan_ignore_list", s.lan_ignore_list);
  read_string(j, "lan_veto_list", s.lan_veto_list);
  read_bool(j, "lan_veto_neighbour", s.lan_veto_neighbour);
  read_bool(j, "rx_sat_guard", s.rx_sat_guard);
  read_bool(j, "background_cal", s.background_cal);
  read_bool(j, "metered_large", s.metered_large);
  read_bool(j, "wifi_drain_guard", s.wifi_drain_guard);
  read_bool(j, "wifi_signal_gate", s.wifi_signal_gate);
  read_bool(j, "etw_elevate", s.etw_elevate);
  read_string(j, "line_isp", s.line_isp);
  read_string(j, "line_tech", s.line_tech);
  read_string(j, "line_src", s.line_src);
  read_string(j, "line_month", s.line_month);
  // Has to follow both the numbers and the strings, since the six labels are normalised together
  // and the two speeds were read by read_numbers above.
  normalize_setup_labels(s);
  setup = s;
  return true;
}

nlohmann::json settings_json(const Setup& s) {
  // Starts as an empty object so that the result is an object whatever follows. A key written here
  // but not read in load_settings would be saved and then lost at the next load.
  nlohmann::json j = nlohmann::json::object();
  j["trigger_mbit"] = s.trigger_mbit;
  j["hwm"] = s.hwm;
  j["auto_rx_burst_min"] = s.auto_rx_burst_min;
  j["auto_tx_burst_min"] = s.auto_tx_burst_min;
  j["fine_onset"] = s.fine_onset;
  j["max_udp_hops"] = s.max_udp_hops;
  j["share_idle_secs"] = s.share_idle_secs;
  j["ping_active_secs"] = s.ping_active_secs;
  j["flood_host"] = s.flood_host;
  j["backoff_max_secs"] = s.backoff_max_secs;
  j["backoff_quiet_secs"] = s.backoff_quiet_secs;
  j["upnp"] = s.upnp;
  j["lan_veto"] = s.lan_veto;
  j["lan_ignore_list"] = s.lan_ignore_list;
  j["lan_veto_list"] = s.lan_veto_list;
  j["lan_veto_neighbour"] = s.lan_veto_neighbour;
  j["rx_sat_guard"] = s.rx_sat_guard;
  j["background_cal"] = s.background_cal;
  j["metered_large"] = s.metered_large;
  j["wifi_drain_guard"] = s.wifi_drain_guard;
  j["wifi_signal_gate"] = s.wifi_signal_gate;
  j["etw_elevate"] = s.etw_elevate;
  j["lan_ignore_below_rx_kbit"] = s.lan_ignore_below_rx_kbit;
  j["lan_ignore_below_tx_kbit"] = s.lan_ignore_below_tx_kbit;
  j["line_isp"] = s.line_isp;
  j["line_tech"] = s.line_tech;
  j["line_down_mbit"] = s.line_down_mbit;
  j["line_up_mbit"] = s.line_up_mbit;
  j["line_src"] = s.line_src;
  j["line_month"] = s.line_month;
  return j;
}

std::string settings_text(const Setup& s) { return json_text(settings_json(s)); }

bool save_settings(const Setup& setup, int* errno_out) {
  const bool ok = write_file_atomic(settings_path(), settings_text(setup));
  // The cause is fetched directly after the write, before another write could change it; success
  // stores 0, so the caller need not clear errno_out first.
  if (errno_out != nullptr) *errno_out = ok ? 0 : last_write_error();
  return ok;
}

Setup layered_setup(const Config& c, std::vector<std::string>* notes) {
  // The default Setup supplies what the Config block below does not assign: the two
  // automatic-burst minutes, metered_large and the line labels. The last two have no given flag
  // further down either, so only the file can change them.
  Setup s;
  s.trigger_mbit = c.trigger_mbit;
  s.hwm = c.hwm;
  s.fine_onset = c.fine_onset;
  s.shared_derate = c.shared_derate;
  // Config may hold a value outside the setup screen's range, so it is limited to 2 to 8 here and
  // again where the given flag is applied: 12 becomes 8.
  s.max_udp_hops = std::clamp(c.max_udp_hops, kMaxUdpHopsMin, kMaxUdpHopsMax);
  s.share_idle_secs = c.share_idle_secs;
  s.ping_active_secs = c.ping_active_secs;
  s.flood_host = c.flood_host;
  s.backoff_max_secs = c.backoff_max_secs;
  s.backoff_quiet_secs = c.backoff_quiet_secs;
  s.upnp = c.upnp;
  s.lan_veto = c.lan_veto;
  s.lan_ignore_list = c.lan_ignore_list;
  s.lan_veto_list = c.lan_veto_list;
  s.lan_veto_neighbour = c.lan_veto_neighbour;
  s.rx_sat_guard = c.rx_sat_guard;
  s.background_cal = c.background_cal;
  s.wifi_drain_guard = c.wifi_drain_guard;
  s.wifi_signal_gate = c.wifi_signal_gate;
  s.etw_elevate = c.etw_elevate;
  s.lan_ignore_below_rx_kbit = c.lan_ignore_below_rx_kbit;
  s.lan_ignore_below_tx_kbit = c.lan_ignore_below_tx_kbit;

  // Has to run before load_settings, which checks the present host again when the file has none
  // and keeps it when the file's host is refused.
  if (!is_documentation_flood_host(s.flood_host)) s.flood_host = kDefaultFloodHost;
  load_settings(s, notes);

  // The given flags tell an option the user typed from a default that merely fills Config. Without
  // them each default would overwrite the saved value: a saved trigger of 20 survives when the
  // option is absent and is replaced when it is present.
  if (c.trigger_mbit_given) s.trigger_mbit = c.trigger_mbit;
  if (c.hwm_given) s.hwm = c.hwm;
  if (c.auto_rx_burst_min_given) s.auto_rx_burst_min = c.auto_rx_burst_min;
  if (c.auto_tx_burst_min_given) s.auto_tx_burst_min = c.auto_tx_burst_min;
  if (c.fine_onset_given) s.fine_onset = c.fine_onset;
  if (c.shared_derate_given) s.shared_derate = c.shared_derate;
  if (c.max_udp_hops_given) s.max_udp_hops = std::clamp(c.max_udp_hops, kMaxUdpHopsMin, kMaxUdpHopsMax);
  if (c.share_idle_secs_given) s.share_idle_secs = c.share_idle_secs;
  if (c.ping_active_secs_given) s.ping_active_secs = c.ping_active_secs;
  if (c.flood_host_given) {
    if (is_documentation_flood_host(c.flood_host)) {
      s.flood_host = c.flood_host;
    } else if (notes != nullptr) {
      // A refused option leaves the host from the layers below, so the one from the file still
      // counts.
      notes->push_back(flood_host_refusal_line("--flood-host", c.flood_host));
    }
  }
  if (c.backoff_max_secs_given) s.backoff_max_secs = c.backoff_max_secs;
  if (c.backoff_quiet_secs_given) s.backoff_quiet_secs = c.backoff_quiet_secs;
  if (c.upnp_given) s.upnp = c.upnp;
  if (c.lan_veto_given) s.lan_veto = c.lan_veto;
  if (c.lan_ignore_list_given) s.lan_ignore_list = c.lan_ignore_list;
  if (c.lan_veto_list_given) s.lan_veto_list = c.lan_veto_list;
  if (c.lan_veto_neighbour_given) s.lan_veto_neighbour = c.lan_veto_neighbour;
  if (c.rx_sat_guard_given) s.rx_sat_guard = c.rx_sat_guard;
  if (c.background_cal_given) s.background_cal = c.background_cal;
  if (c.wifi_drain_guard_given) s.wifi_drain_guard = c.wifi_drain_guard;
  if (c.wifi_signal_gate_given) s.wifi_signal_gate = c.wifi_signal_gate;
  if (c.etw_elevate_given) s.etw_elevate = c.etw_elevate;
  // Clamped because this assignment comes after the file's range check and would otherwise bypass
  // the limits: 7000 becomes 5000, and -1 becomes 0, meaning automatic.
  if (c.lan_ignore_below_rx_kbit_given) s.lan_ignore_below_rx_kbit = clamp_lan_floor_rx(c.lan_ignore_below_rx_kbit);
  if (c.lan_ignore_below_tx_kbit_given) s.lan_ignore_below_tx_kbit = clamp_lan_floor_tx(c.lan_ignore_below_tx_kbit);
  return s;
}

}  // namespace lineest
