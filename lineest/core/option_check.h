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
// option ("option --trigger-mbit takes a number, not abc"), or empty when it
// fits. Numbers must be whole finite decimal texts; integers must fit an int;
// --max-udp-hops takes 2 to 8; --iface takes 0 (automatic) or the index of an
// interface that exists; --sat-probe-host takes an IPv4 address. Other texts
// and options this does not know pass.
std::string option_value_error(std::string_view option, const std::string& value);

// The first fault of a command line made of estimator options only (the
// program name left out): an unknown option, an option without its value or a
// value option_value_error refuses. Empty when every argument fits.
std::string command_line_error(const std::vector<std::string>& args);

}  // namespace lineest
