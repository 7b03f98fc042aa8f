// Option table and parser. One row per option name, in the order the names
// are matched; the first row whose name equals the argument acts.
#include "lineest/core/config.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <string_view>

#include "lineest/core/dump_now.h"
#include "lineest/core/option_check.h"
#include "lineest/core/setup.h"
#include "lineest/os/burst_sockets.h"
#include "lineest/netenv/lan_policy.h"
#include "lineest/probes/path_probe_targets.h"
#include "lineest/os/interfaces.h"
#include "lineest/os/rtnl_tables.h"

namespace lineest {
namespace {

// This form carries its value after the equals sign in the same argument, so it is matched by
// prefix; the table compares whole names and would not recognise it.
constexpr std::string_view kUsageDumpNowPrefix = "--usage-dump-now=";

// Built on the first call and kept for the whole run. In the C locale the decimal sign is a point
// whatever locale the process has set; under one with a decimal comma, 0.5 would be read as 0.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

enum class Kind { number, integer, text, flag_on, flag_off, custom };

// A row reaches its Config field through the member pointer that fits its kind. given is optional:
// it points to a bool raised when the option appears, which tells a chosen value from an equal
// default.
struct Option {
  const char* name;
  Kind kind;
  double Config::*number = nullptr;
  int Config::*integer = nullptr;
  std::string Config::*text = nullptr;
  bool Config::*flag = nullptr;
  bool Config::*given = nullptr;
};

// The helpers fill Option by position, so the order of its members matters here. flag and given
// have the same type: swapping those two would still compile and raise the wrong bool.
constexpr Option num(const char* n, double Config::*f, bool Config::*g = nullptr) {
  return {n, Kind::number, f, nullptr, nullptr, nullptr, g};
}
constexpr Option integer(const char* n, int Config::*f, bool Config::*g = nullptr) {
  return {n, Kind::integer, nullptr, f, nullptr, nullptr, g};
}
constexpr Option text(const char* n, std::string Config::*f, bool Config::*g = nullptr) {
  return {n, Kind::text, nullptr, nullptr, f, nullptr, g};
}
constexpr Option on(const char* n, bool Config::*f, bool Config::*g = nullptr) {
  return {n, Kind::flag_on, nullptr, nullptr, nullptr, f, g};
}
constexpr Option off(const char* n, bool Config::*f, bool Config::*g = nullptr) {
  return {n, Kind::flag_off, nullptr, nullptr, nullptr, f, g};
}
// The parser does not write through this pointer; it handles these options by name. The field is
// here so that option_value_error can find the option's range.
constexpr Option custom(const char* n, double Config::*f = nullptr) { return {n, Kind::custom, f}; }

using C = Config;
// Several names may lead to one field, and an on and off pair shares its field, so the last one on
// the command line wins. A name that starts with --no- can still be an on row: --no-probes sets a
// field that is itself negative.
const Option kOptions[] = {
    num("--burst", &C::burst),
    num("--cooldown", &C::cooldown),
    num("--rx-conf", &C::rx_conf),
    num("--tx-conf", &C::tx_conf),
    integer("--iface", &C::iface),
    num("--hwm-fresh-days", &C::hwm_fresh_days),
    num("--hwm-halflife-days", &C::hwm_fresh_days),
    text("--sat-probe-host", &C::sat_probe_host),
    text("--sat-ttls", &C::sat_ttls),
    num("--sat-rtt-sigmas", &C::sat_rtt_sigmas),
    num("--sat-rtt-min-infl-ms", &C::sat_rtt_min_infl_ms),
    on("--sat-gate", &C::sat_gate),
    num("--base-poll-hz", &C::base_poll_hz),
    on("--corroborate-commit", &C::corroborate_commit),
    off("--no-corroborate-commit", &C::corroborate_commit),
    on("--clear", &C::clear),
    num("--share-busy-hz", &C::share_busy_hz),
    num("--share-busy-secs", &C::share_busy_secs),
    num("--share-recompare-secs", &C::share_recompare_secs),
    num("--share-sigmas", &C::share_sigmas),
    num("--trigger-mbit", &C::trigger_mbit, &C::trigger_mbit_given),
    on("--hwm", &C::hwm, &C::hwm_given),
    num("--auto-rx-burst-min", &C::auto_rx_burst_min, &C::auto_rx_burst_min_given),
    num("--auto-tx-burst-min", &C::auto_tx_burst_min, &C::auto_tx_burst_min_given),
    on("--fine-onset", &C::fine_onset, &C::fine_onset_given),
    on("--shared-derate", &C::shared_derate, &C::shared_derate_given),
    integer("--max-udp-hops", &C::max_udp_hops, &C::max_udp_hops_given),
    num("--share-idle-secs", &C::share_idle_secs, &C::share_idle_secs_given),
    num("--ping-active-secs", &C::ping_active_secs, &C::ping_active_secs_given),
    text("--flood-host", &C::flood_host, &C::flood_host_given),
    num("--backoff-max-secs", &C::backoff_max_secs, &C::backoff_max_secs_given),
    num("--backoff-quiet-secs", &C::backoff_quiet_secs, &C::backoff_quiet_secs_given),
    on("--upnp", &C::upnp, &C::upnp_given),
    off("--no-upnp", &C::upnp, &C::upnp_given),
    on("--lan-veto", &C::lan_veto, &C::lan_veto_given),
    off("--no-lan-veto", &C::lan_veto, &C::lan_veto_given),
    text("--lan-ignore-list", &C::lan_ignore_list, &C::lan_ignore_list_given),
    text("--lan-veto-list", &C::lan_veto_list, &C::lan_veto_list_given),
    on("--lan-veto-neighbour", &C::lan_veto_neighbour, &C::lan_veto_neighbour_given),
    off("--no-lan-veto-neighbour", &C::lan_veto_neighbour, &C::lan_veto_neighbour_given),
    on("--rx-sat-guard", &C::rx_sat_guard, &C::rx_sat_guard_given),
    off("--no-rx-sat-guard", &C::rx_sat_guard, &C::rx_sat_guard_given),
    on("--background-cal", &C::background_cal, &C::background_cal_given),
    off("--no-background-cal", &C::background_cal, &C::background_cal_given),
    on("--rx-sat-guard-enforce", &C::rx_sat_guard_enforce),
    on("--wifi-drain-guard", &C::wifi_drain_guard, &C::wifi_drain_guard_given),
    off("--no-wifi-drain-guard", &C::wifi_drain_guard, &C::wifi_drain_guard_given),
    on("--wifi-signal-gate", &C::wifi_signal_gate, &C::wifi_signal_gate_given),
    off("--no-wifi-signal-gate", &C::wifi_signal_gate, &C::wifi_signal_gate_given),
    on("--flow-capture", &C::etw_elevate, &C::etw_elevate_given),
    off("--no-flow-capture", &C::etw_elevate, &C::etw_elevate_given),
    on("--etw-elevate", &C::etw_elevate, &C::etw_elevate_given),  // the first names of the two above
    off("--no-etw-elevate", &C::etw_elevate, &C::etw_elevate_given),
    integer("--lan-ignore-below-rx-kbit", &C::lan_ignore_below_rx_kbit,
            &C::lan_ignore_below_rx_kbit_given),
    integer("--lan-ignore-below-tx-kbit", &C::lan_ignore_below_tx_kbit,
            &C::lan_ignore_below_tx_kbit_given),
    on("--no-probes", &C::no_probes),
    custom("--usage-dump-now", &C::usage_dump_now),
    on("--no-veltrac", &C::no_veltrac),
    on("--no-nic-fingerprint", &C::no_nic_fingerprint),
    on("--re-fingerprint", &C::re_fingerprint),
    on("--no-usb-excise", &C::no_usb_excise),
    on("--no-port-notch", &C::no_port_notch),
    on("--no-stepdown", &C::no_stepdown),
    num("--usb-b", &C::usb_b),
    num("--usb-flush-ms", &C::usb_flush_ms),
    custom("--deep-cal-budget-mb", &C::deep_cal_budget_mb),
};

// ---- the values each option takes ----
// One row per field with a bounded value. A range belongs to the field, so
// every name of an option (and a renamed one) takes the same values. The
// programs that refuse a bad command line refuse a value outside its range;
// parse_config itself reads any value, as it always has.
struct NumberRange {
  double Config::*field;
  double min;
  double max;
};
// Both bounds are inclusive. A number field without a row here would still be checked to be a
// finite number, but could have any size.
const NumberRange kNumberRanges[] = {
    {&C::burst, 0.5, 60},                  // s: a capture shorter than 0.5 s holds no epoch; a minute is one transfer
    {&C::cooldown, 0, 600},                // s: the pause after a capture and the back-off's base
    {&C::rx_conf, 0, 1},                   // confidences are shares
    {&C::tx_conf, 0, 1},
    {&C::hwm_fresh_days, 0, 3650},         // days a stored line stays fresh: up to ten years
    {&C::sat_rtt_sigmas, 0.5, 50},         // MADs above the idle RTT that count as a standing queue
    {&C::sat_rtt_min_infl_ms, 0, 1000},
    {&C::base_poll_hz, 10, 10000},         // the counter poll: a read costs 4-6 us, so 100 us is the shortest period
    {&C::share_busy_hz, 0.2, 20},          // the shared-line monitor's confirmation rate, as it holds it
    {&C::share_busy_secs, 1, 30},
    {&C::share_recompare_secs, 10, 86400},
    {&C::share_sigmas, 0.5, 50},
    {&C::trigger_mbit, 0.1, 100000},       // Mbit/s of traffic that arms a capture: up to 100 Gbit/s
    {&C::auto_rx_burst_min, 0, 10080},     // quiet minutes before an automatic burst, 0 = off; at most a week
    {&C::auto_tx_burst_min, 0, 10080},
    {&C::share_idle_secs, 0, 3600},        // 0 = off
    {&C::ping_active_secs, 0, 3600},
    {&C::backoff_max_secs, 0, 86400},      // 0 = off
    {&C::backoff_quiet_secs, 0, 3600},
    {&C::usb_b, -1, 1 << 20},              // bytes of a USB adapter's flush quantum; -1 = not forced
    {&C::usb_flush_ms, -1, 1000},          // -1 = not forced
    {&C::deep_cal_budget_mb, 0, 10000},    // MB; 0 = the default budget
    {&C::usage_dump_now, kManualRunMin_s, kManualRunMax_s},
};
struct IntegerRange {
  int Config::*field;
  int min;
  int max;
};
// iface has no row because its valid values depend on the interfaces of the machine;
// option_value_error asks for them directly.
const IntegerRange kIntegerRanges[] = {
    {&C::max_udp_hops, kMaxUdpHopsMin, kMaxUdpHopsMax},
    {&C::lan_ignore_below_rx_kbit, 0, kLanFloorRxMax_kbit},  // 0 = automatic
    {&C::lan_ignore_below_tx_kbit, 0, kLanFloorTxMax_kbit},
};
// Texts: what each must be. The flood target's documentation ranges are the
// settings' own rule (a target outside them is traced and not taken).
enum class TextRule { ipv4, ttl_list, lan_rule_list };
struct TextRange {
  std::string Config::*field;
  TextRule rule;
};
const TextRange kTextRanges[] = {
    {&C::sat_probe_host, TextRule::ipv4},
    {&C::flood_host, TextRule::ipv4},
    {&C::sat_ttls, TextRule::ttl_list},
    {&C::lan_ignore_list, TextRule::lan_rule_list},
    {&C::lan_veto_list, TextRule::lan_rule_list},
};
constexpr int kTtlMin = 1;
constexpr int kTtlMax = 255;

}  // namespace

// Reads the longest numeric start of the text and never fails: 12abc gives 12, while a text
// without a number, nan, inf or an overflow such as 1e999 gives 0. whole_number is the strict
// counterpart for the command line check.
double parse_option_number(const std::string& text) {
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, c_locale());
  if (end == text.c_str() || !std::isfinite(value)) return 0.0;
  return value;
}

int parse_option_int(const std::string& text) {
  // atoi's grammar (blanks, sign, digits) without its undefined overflow.
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  // strtoll stops at the limits of long long, so a text with too many digits still ends in a value
  // that can be clamped here: 99999999999 becomes 2147483647.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Walks the arguments once from left to right. An argument that matches no row is skipped
// silently, and a bad value is stored as the lenient readers return it; refusing either is the
// task of command_line_error.
Config parse_config(const std::vector<std::string>& args) {
  Config config;
  const std::size_t n = args.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& arg = args[i];
    if (std::string_view(arg).starts_with(kUsageDumpNowPrefix)) {
      config.usage_dump_now = parse_usage_dump_now(std::string_view(arg).substr(kUsageDumpNowPrefix.size()));
      continue;
    }
    for (const Option& option : kOptions) {
      if (arg != option.name) continue;
      const bool has_value = i + 1 < n;
      const std::string empty;
      // Refers to the next argument itself, whatever it looks like, or to the local empty text
      // when the option is last. A last --burst therefore sets 0, and a last text option clears
      // its field.
      const std::string& value = has_value ? args[i + 1] : empty;
      switch (option.kind) {
        case Kind::number:
          config.*option.number = parse_option_number(value);
          if (has_value) ++i;
          break;
        case Kind::integer:
          config.*option.integer = parse_option_int(value);
          if (has_value) ++i;
          break;
        case Kind::text:
          config.*option.text = value;
          if (has_value) ++i;
          break;
        case Kind::flag_on:
          config.*option.flag = true;
          break;
        case Kind::flag_off:
          config.*option.flag = false;
          break;
        case Kind::custom:
          if (arg == "--usage-dump-now") {
            config.usage_dump_now = parse_usage_dump_now("");
          } else {  // --deep-cal-budget-mb: acts only for a value above 0
            const double mb = parse_option_number(value);
            // The value is consumed before it is judged; otherwise a refused one, such as 0, would
            // be looked up as an option.
            if (has_value) ++i;
            if (mb > 0) {
              config.deep_cal_budget_mb = mb;
              // Set by hand because the table row has no given pointer: one there would be raised
              // for a refused value too.
              config.deep_cal_budget_mb_given = true;
            }
          }
          break;
      }
      if (option.given != nullptr) config.*option.given = true;
      break;
    }
  }
  return config;
}

// True when the next argument is the value, false when none follows, no result for an unknown
// name. It has to agree with parse_config on what is consumed, or command_line_error would take
// other arguments for options than the parser does.
std::optional<bool> option_takes_value(std::string_view arg) {
  if (arg.starts_with(kUsageDumpNowPrefix)) return false;
  for (const Option& option : kOptions) {
    if (arg != option.name) continue;
    switch (option.kind) {
      case Kind::number:
      case Kind::integer:
      case Kind::text: return true;
      case Kind::flag_on:
      case Kind::flag_off: return false;
      case Kind::custom: return arg != "--usage-dump-now";
    }
  }
  return std::nullopt;
}

std::vector<std::string> option_names() {
  std::vector<std::string> names;
  for (const Option& option : kOptions) names.emplace_back(option.name);
  return names;
}

namespace {

// Accepts the text only when strtod reads it to its last character: 12abc and a trailing blank are
// refused, a leading blank passes because strtod skips it. value means something only when the
// result is true.
bool whole_number(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = strtod_l(text.c_str(), &end, c_locale());
  return end == text.c_str() + text.size() && std::isfinite(value);
}

// Held to the range of int although it is read as long long: 3000000000 is refused here instead of
// being clamped later by parse_option_int. A decimal point ends the read, so 5.0 is refused too.
bool whole_int(const std::string& text, long long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = strtoll(text.c_str(), &end, 10);
  return errno == 0 && end == text.c_str() + text.size() && value >= INT_MIN && value <= INT_MAX;
}

const Option* find_option(std::string_view name) {
  for (const Option& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// A refused value as the refusal shows it.
std::string shown(const std::string& value) { return value.empty() ? "an empty text" : value; }

const NumberRange* number_range(double Config::*field) {
  for (const NumberRange& r : kNumberRanges)
    if (field != nullptr && r.field == field) return &r;
  return nullptr;
}

const IntegerRange* integer_range(int Config::*field) {
  for (const IntegerRange& r : kIntegerRanges)
    if (field != nullptr && r.field == field) return &r;
  return nullptr;
}

const TextRange* text_range(std::string Config::*field) {
  for (const TextRange& r : kTextRanges)
    if (field != nullptr && r.field == field) return &r;
  return nullptr;
}

// The comma-separated TTLs of the saturation gate: at least one, each 1..255.
bool ttl_list(const std::string& text) {
  std::size_t start = 0;
  // An empty part is refused, so 1,,64 and a trailing comma fail. 1,64 goes as follows: the comma
  // at 1 gives the part 1, start becomes 2, no further comma is found and the part 64 ends the
  // list.
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    long long ttl = 0;
    // The digit test comes first because strtoll would let a sign or a leading blank through.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos || !whole_int(part, ttl) ||
        ttl < kTtlMin || ttl > kTtlMax) {
      return false;
    }
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

std::string text_value_error(const std::string& name, TextRule rule, const std::string& value) {
  switch (rule) {
    case TextRule::ipv4: {
      std::uint32_t be = 0;
      if (os::parse_ipv4(value, be)) return {};
      return "option " + name + " takes an IPv4 address, not " + shown(value);
    }
    case TextRule::ttl_list:
      if (ttl_list(value)) return {};
      return "option " + name + " takes a comma-separated list of TTLs from " + std::to_string(kTtlMin) + " to " +
             std::to_string(kTtlMax) + ", not " + shown(value);
    case TextRule::lan_rule_list: {
      // The policy keeps any hex-like text as an address that never matches;
      // on the command line an address must be one.
      std::vector<std::string> rejected;
      // Entries whose address does not parse join those the list parser was given rejected to
      // report. A zone is cut off first: fe80::1%eth0 is tested as fe80::1, and without a percent
      // sign substr keeps the whole text.
      for (const LanRule& rule : parse_lan_rule_list(value, &rejected)) {
        if (rule.has_addr && !os::IpAddr::parse(rule.addr.substr(0, rule.addr.find('%')))) rejected.push_back(rule.addr);
      }
      if (rejected.empty()) return {};
      return "option " + name + " takes a comma-separated list of IP, :port, IP:port, [IPv6] or [IPv6]:port "
             "entries, not " + value + " (\"" + rejected.front() + "\" is none)";
    }
  }
  return {};
}

}  // namespace

// Whole values are printed in full, because %g keeps six significant digits and would show the
// limit 1048576 as 1.04858e+06. From 1e15 on %g is used, which also keeps the text within the 32
// bytes of buf.
std::string option_number_text(double value) {
  char buf[32];
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", value);
  } else {
    std::snprintf(buf, sizeof buf, "%g", value);
  }
  return buf;
}

std::optional<OptionRange> option_range(double Config::*field) {
  const NumberRange* r = number_range(field);
  if (r == nullptr) return std::nullopt;
  return OptionRange{r->min, r->max, false};
}

std::optional<OptionRange> option_range(int Config::*field) {
  const IntegerRange* r = integer_range(field);
  if (r == nullptr) return std::nullopt;
  return OptionRange{static_cast<double>(r->min), static_cast<double>(r->max), true};
}

// A NaN has to be refused first, since it compares false with both bounds and would pass as
// inside.
bool in_option_range(double value, const OptionRange& range) {
  if (!std::isfinite(value) || value < range.min || value > range.max) return false;
  // Refuses subnormal values such as 1e-310. Zero is let through by its own test, because isnormal
  // is false for it as well.
  if (value != 0 && !std::isnormal(value)) return false;
  return !range.whole || value == std::trunc(value);
}

std::string option_range_text(const OptionRange& range) {
  return std::string(range.whole ? "a whole number" : "a number") + " from " + option_number_text(range.min) +
         " to " + option_number_text(range.max);
}

// An empty result means the value is accepted. With the range 0.5 to 60, the text 61 gives a
// message that ends in: a number from 0.5 to 60, not 61.
std::string number_value_error(std::string_view option, const std::string& value, double min, double max) {
  const OptionRange range{min, max, false};
  double v = 0;
  if (whole_number(value, v) && in_option_range(v, range)) return {};
  return "option " + std::string(option) + " takes " + option_range_text(range) + ", not " + shown(value);
}

// Judges one value by the kind of its row and the range of its field. An unknown name gives no
// error here; command_line_error catches those before it calls this.
std::string option_value_error(std::string_view option, const std::string& value) {
  const std::string name(option);
  const Option* row = find_option(option);
  if (row == nullptr) return {};
  if (row->kind == Kind::number || row->kind == Kind::custom) {
    if (const NumberRange* r = number_range(row->number)) return number_value_error(name, value, r->min, r->max);
    double v = 0;
    if (!whole_number(value, v)) return "option " + name + " takes a number, not " + shown(value);
    return {};
  }
  if (row->kind == Kind::integer) {
    long long n = 0;
    if (row->integer == &Config::iface) {
      // whole_int has already confirmed that n fits an int, so the cast loses nothing. The index
      // must belong to an interface present at the time of the check; 0 passes without being
      // looked up.
      if (whole_int(value, n) && (n == 0 || (n > 0 && os::interface_index_exists(static_cast<int>(n))))) return {};
      return "option " + name + " takes 0 (automatic) or the index of an interface, not " + shown(value);
    }
    const IntegerRange* r = integer_range(row->integer);
    if (r == nullptr) return whole_int(value, n) ? std::string() : "option " + name + " takes a whole number, not " + shown(value);
    if (whole_int(value, n) && n >= r->min && n <= r->max) return {};
    return "option " + name + " takes a whole number from " + std::to_string(r->min) + " to " + std::to_string(r->max) +
           ", not " + shown(value);
  }
  if (row->kind == Kind::text) {
    if (const TextRange* r = text_range(row->text)) return text_value_error(name, r->rule, value);
  }
  return {};
}

std::string usage_dump_now_error(std::string_view arg) {
  if (!arg.starts_with(kUsageDumpNowPrefix)) return {};
  // r is read below without a null test, which holds as long as kNumberRanges keeps its row for
  // usage_dump_now.
  const NumberRange* r = number_range(&Config::usage_dump_now);
  const std::string_view name = kUsageDumpNowPrefix.substr(0, kUsageDumpNowPrefix.size() - 1);
  return number_value_error(name, std::string(arg.substr(kUsageDumpNowPrefix.size())), r->min, r->max);
}

// Steps through the arguments as parse_config would and returns the first error, or an empty text
// when the line can be taken. It stores nothing, so it can run apart from the parse.
std::string command_line_error(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (std::string_view(arg).starts_with(kUsageDumpNowPrefix)) {
      if (std::string e = usage_dump_now_error(arg); !e.empty()) return e;
      continue;
    }
    const std::optional<bool> takes_value = option_takes_value(arg);
    if (!takes_value) return "unknown option: " + arg;
    if (!*takes_value) continue;
    if (i + 1 >= args.size()) return "option " + arg + " needs a value";
    // The increment takes the value out of the walk, so it is judged as a value even if it looks
    // like an option: --burst --clear is refused because --clear is not a number.
    if (std::string e = option_value_error(arg, args[++i]); !e.empty()) return e;
  }
  return {};
}

std::string environment_error(const EnvLookup& env) {
  // An empty lookup function and an unset variable both count as no error, so the variable is
  // optional.
  const std::optional<std::string> targets = env ? env(kPathProbeTargetsEnv) : std::nullopt;
  return targets ? path_probe_targets_error(*targets) : std::string();
}

Config parse_config(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name. A null entry becomes an empty text, which matches
  // no option, since a string must not be built from a null pointer.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return parse_config(args);
}

}  // namespace lineest
