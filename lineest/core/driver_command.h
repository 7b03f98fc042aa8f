// The console driver's command line, checked before anything runs: a developer
// tool must never measure on the machine's real network or write into the user's
// real data folder by accident. So it runs only when the data folder is named
// (TEQO_CONFIG_DIR) and every probe target is given explicitly (--sat-probe-host,
// TEQO_PATH_PROBE_TARGETS, --flood-host, the flood target in a documentation
// range), or when --no-probes switches the probes off. --help / -h give the usage
// text; an option it does not know is a usage error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lineest/core/config.h"
#include "lineest/core/option_check.h"

namespace lineest {

inline constexpr int kDriverExitUsage = 2;

struct DriverCommand {
  enum class Action { run, help, refuse };
  Action action = Action::refuse;
  std::string message;   // the reason of a refusal (one line, no newline)
  double seconds = 0;    // --driver-seconds; 0 = until a stop signal
  // --driver-press rx@S / tx@S: a burst button press S seconds after the start
  // (direction 0 rx, 1 tx), or deepcal@S a Deep Calibration request (2), in the order given.
  std::vector<std::pair<int, double>> presses;
};

// args: the arguments without the program name.
DriverCommand check_driver_command(const std::vector<std::string>& args, const EnvLookup& env);

// The usage text, ending in a newline.
std::string driver_usage_text();

}  // namespace lineest
