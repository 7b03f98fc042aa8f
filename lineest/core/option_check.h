// The command-line check of the programs that refuse a bad command line (the
// widget, the console driver) before parse_config reads it; parse_config itself
// never fails. Defined beside the option table (config.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The first fault of a command line made of estimator options only (the
// program name left out): an unknown option, an option without its value, a
// value option_value_error refuses, or a "--usage-dump-now=SECS" outside its
// range. Empty when every argument fits.
std::string command_line_error(const std::vector<std::string>& args);

}  // namespace lineest
