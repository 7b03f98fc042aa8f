// The start check of the programs that refuse a bad command line or environment
// (the widget, the console driver) before parse_config reads it; parse_config
// itself never fails. Defined beside the option table (config.cpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lineest/core/config.h"

namespace lineest {

// For the programs that refuse a bad command line (the widget, the console
// driver) before parse_config reads it: the reason a value does not fit its
// option ("option --trigger-mbit takes a number from 0.1 to 100000, not abc"),
// or empty when it fits. Every option that takes a value has its range, kept in
// one table by the field the option sets (config.cpp): numbers are whole finite
// decimal texts within their range; --max-udp-hops and the LAN floors whole
// numbers within theirs; --iface 0 (automatic) or the index of an interface that
// exists; --sat-probe-host and --flood-host an IPv4 address (the settings take
// a flood target only in a documentation range); --sat-ttls a comma-separated
// list of TTLs from 1 to 255;
// the LAN lists comma-separated rules the LAN policy reads. Names this does not
// know pass.
std::string option_value_error(std::string_view option, const std::string& value);

// The refusal of a number outside [min, max] (or no number at all), naming the
// option and its range; empty when value is a whole finite decimal text within it.
std::string number_value_error(std::string_view option, const std::string& value, double min, double max);

// A range bound as the refusals print it: whole numbers without a point.
std::string option_number_text(double value);

// The range of values an option's field takes, from the one table the
// command-line check reads (settings.json takes the same ranges for the same
// knobs). whole: only whole numbers. Empty for a field with no range.
struct OptionRange {
  double min = 0;
  double max = 0;
  bool whole = false;
};
std::optional<OptionRange> option_range(double Config::*field);
std::optional<OptionRange> option_range(int Config::*field);
// Whether value is one the range takes: finite, within [min, max], whole when
// asked, and no subnormal (a text such as 1e-320 that no double holds as written).
bool in_option_range(double value, const OptionRange& range);
// "a number from 0.1 to 100000", "a whole number from 2 to 8".
std::string option_range_text(const OptionRange& range);

// For an argument "--usage-dump-now=SECS": the refusal of a SECS that is no
// number from 1 to 600 (an empty text included). Empty for any other argument
// and for a SECS that fits.
std::string usage_dump_now_error(std::string_view arg);

// The first fault of a command line made of estimator options only (the
// program name left out): an unknown option, an option without its value, a
// value option_value_error refuses, or a "--usage-dump-now=SECS" outside its
// range. Empty when every argument fits.
std::string command_line_error(const std::vector<std::string>& args);

// A variable of the environment as a start check reads it: its value, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The one environment check of both programs that refuse a bad start (the
// widget, the console driver), each calling it before anything runs: the
// refusal, naming the variable, of a TEQO_PATH_PROBE_TARGETS the path survey
// could only misread (path_probe_targets_error). Empty when it fits or is unset.
std::string environment_error(const EnvLookup& env);

}  // namespace lineest
