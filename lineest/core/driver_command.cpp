/*
 * Turns the console driver's arguments and environment into a run, help or refuse decision, and
 * builds the usage text. Arguments are walked once from left to right, and the first fault found
 * ends the check with a refusal. What depends on the whole line, such as the probe targets that
 * --no-probes makes unnecessary, is judged only after that walk. Estimator option names come from
 * the same table for checking and for the usage text, while the driver's own two options are
 * handled here.
 */
#include "lineest/core/driver_command.h"

#include <string_view>

#include "lineest/base/flood_host.h"
#include "lineest/core/option_check.h"
#include "lineest/probes/path_probe_targets.h"

namespace lineest {
namespace {

constexpr std::string_view kSecondsOption = "--driver-seconds";
constexpr std::string_view kPressOption = "--driver-press";
constexpr std::string_view kSatProbeOption = "--sat-probe-host";
constexpr std::string_view kFloodOption = "--flood-host";
constexpr std::string_view kNoProbesOption = "--no-probes";
constexpr const char* kConfigDirEnv = "TEQO_CONFIG_DIR";
constexpr std::size_t kConfigDirMaxChars = 259;  // longer is ignored by the data folder lookup
constexpr std::size_t kOptionsPerUsageLine = 3;
// The driver's own options take seconds up to a week (a lab run lasts minutes);
// a run stops no sooner than a tenth of a second after its start.
constexpr double kRunSecondsMin = 0.1;
// Zero is valid for a press, so rx@0 presses right at the start. --driver-seconds has a higher
// minimum, which keeps 0 in DriverCommand::seconds free to mean that no limit was given.
constexpr double kPressSecondsMin = 0;
constexpr double kSecondsMax = 7 * 86400;

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// An empty EnvLookup counts as an environment with nothing set; calling an empty std::function
// would throw.
std::optional<std::string> env_of(const EnvLookup& env, const char* name) {
  return env ? env(name) : std::nullopt;
}

DriverCommand refuse(std::string message) {
  DriverCommand c;
  c.action = DriverCommand::Action::refuse;
  c.message = std::move(message);
  return c;
}

}  // namespace

DriverCommand check_driver_command(const std::vector<std::string>& args, const EnvLookup& env) {
  // Help is looked for in a pass of its own, so it wins wherever it stands: after an unknown
  // option, or even where another option's value would be.
  for (const std::string& arg : args) {
    if (is_help(arg)) return DriverCommand{DriverCommand::Action::help, {}, 0, {}};
  }
  bool sat_probe_given = false;
  bool no_probes = false;
  std::optional<std::string> flood_host;
  double seconds = 0;
  std::vector<std::pair<int, double>> presses;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool seconds_option = arg == kSecondsOption || arg == kPressOption;
    // The driver's two options are answered here before the estimator's table is asked. An empty
    // result means the argument is in neither set.
    const std::optional<bool> takes_value = seconds_option ? std::optional<bool>(true) : option_takes_value(arg);
    if (!takes_value) return refuse("unknown option: " + arg);
    if (!*takes_value) {
      if (arg == kNoProbesOption) no_probes = true;
      if (std::string fault = usage_dump_now_error(arg); !fault.empty()) return refuse(std::move(fault));
      continue;
    }
    if (i + 1 >= args.size()) return refuse("option " + arg + " needs a value");
    // Advancing i consumes the value, so it is not examined as an option, just as parse_config
    // reads it. In "--sat-probe-host --no-probes" the second word is a host text and leaves
    // no_probes false.
    const std::string& value = args[++i];
    if (std::string fault = option_value_error(arg, value); !fault.empty()) return refuse(std::move(fault));
    if (arg == kSecondsOption) {
      if (std::string fault = number_value_error(arg, value, kRunSecondsMin, kSecondsMax); !fault.empty())
        return refuse(std::move(fault));
      seconds = parse_option_number(value);
    }
    if (arg == kPressOption) {
      const bool rx = value.rfind("rx@", 0) == 0;
      const bool tx = value.rfind("tx@", 0) == 0;
      const bool deep = value.rfind("deepcal@", 0) == 0;
      const std::string at_text = rx || tx ? value.substr(3) : deep ? value.substr(8) : std::string();
      // The number check's own text is dropped, because one message naming all three forms covers
      // both a bad prefix and a bad time.
      if ((!rx && !tx && !deep) || !number_value_error(arg, at_text, kPressSecondsMin, kSecondsMax).empty()) {
        return refuse("option " + arg + " takes rx@SECONDS, tx@SECONDS or deepcal@SECONDS with SECONDS from " +
                      option_number_text(kPressSecondsMin) + " to " + option_number_text(kSecondsMax) + ", not " +
                      value);
      }
      // Repeated presses accumulate in command-line order and are not sorted by time, unlike
      // --driver-seconds, where the last value wins.
      presses.emplace_back(rx ? 0 : tx ? 1 : 2, parse_option_number(at_text));
    }
    // The last occurrence decides, so a later empty value withdraws an earlier host.
    if (arg == kSatProbeOption) sat_probe_given = !value.empty();
    if (arg == kFloodOption) flood_host = value;
  }
  const std::optional<std::string> config_dir = env_of(env, kConfigDirEnv);
  if (!config_dir || config_dir->empty() || config_dir->size() > kConfigDirMaxChars) {
    return refuse(std::string(kConfigDirEnv) + " must name a scratch data folder (1 to 259 characters; the driver never uses the real one)");
  }
  if (std::string fault = environment_error(env); !fault.empty()) return refuse(std::move(fault));
  // Only an unset variable counts as missing. One set to an empty text passes, as the explicit
  // choice of no path survey targets.
  const std::optional<std::string> targets = env_of(env, kPathProbeTargetsEnv);
  if (!no_probes) {
    std::string missing;
    if (!sat_probe_given) missing += " --sat-probe-host";
    if (!targets) missing += std::string(" ") + kPathProbeTargetsEnv;
    if (!flood_host) missing += " --flood-host";
    // All gaps are gathered before refusing, so one message names them together. Each piece brings
    // its own leading space.
    if (!missing.empty()) {
      return refuse("every probe target must be given (missing:" + missing + "), or --no-probes");
    }
  }
  // This stands outside the no_probes test, so a flood host that was given must be in a
  // documentation range even when probes are off.
  if (flood_host && !is_documentation_flood_host(*flood_host)) {
    return refuse(flood_host_refusal_line(kFloodOption, *flood_host));
  }
  DriverCommand c;
  c.action = DriverCommand::Action::run;
  c.seconds = seconds;
  c.presses = std::move(presses);
  return c;
}

std::string driver_usage_text() {
  std::string t =
      "Usage: lineest_driver [estimator options] [--driver-seconds N]\n"
      "\n"
      "Runs the line estimator on the console: telemetry as JSON lines on standard\n"
      "output, trace lines on standard error, until SIGINT/SIGTERM or N seconds.\n"
      "\n"
      "It starts only when\n"
      "  TEQO_CONFIG_DIR          names the data folder to use (never the real one), and\n"
      "  every probe target is given:\n"
      "    --sat-probe-host IP    target of the saturation-gate probes\n"
      "    TEQO_PATH_PROBE_TARGETS  comma-separated unicast IPv4 targets of the path\n"
      "                           survey (empty: none)\n"
      "    --flood-host IP        flood sink, an address in 192.0.2.0/24,\n"
      "                           198.51.100.0/24 or 203.0.113.0/24\n"
      "  or --no-probes switches every active probe off: the program then sends\n"
      "  nothing (no probe, no UPnP discovery, no gateway lookup; the gateway's\n"
      "  hardware address is read from the neighbour table, never resolved).\n"
      "In the line lab: tools/lab/lab.sh exec client env TEQO_CONFIG_DIR=DIR \\\n"
      "  TEQO_PATH_PROBE_TARGETS=$(tools/lab/lab.sh addr server) lineest_driver \\\n"
      "  --sat-probe-host $(tools/lab/lab.sh addr server) --flood-host $(tools/lab/lab.sh addr sink)\n"
      "\n"
      "  --help, -h               Show this text and exit.\n"
      "  --driver-seconds N       Stop by itself after N seconds (0.1 to 604800).\n"
      "  --driver-press rx@S      Press the rx (or tx@S: the tx) burst button S seconds\n"
      "                           after the start; may be given more than once.\n"
      "                           deepcal@S asks for a Deep Calibration as the setup\n"
      "                           screen does.\n"
      "  SIGUSR1 / SIGUSR2 press the rx / the tx burst button when they arrive.\n"
      "\n"
      "Estimator options (as teqo_ledrix --help describes them):\n";
  // Counts the names on the current line. Seven options would print as 3, 3 and 1, and the newline
  // after the loop closes that last short line.
  std::size_t on_line = 0;
  for (const std::string& name : option_names()) {
    if (on_line == 0) t += " ";
    t += " " + name;
    const std::optional<bool> takes_value = option_takes_value(name);
    if (takes_value && *takes_value) t += " VALUE";
    if (++on_line == kOptionsPerUsageLine) {
      t += "\n";
      on_line = 0;
    }
  }
  if (on_line != 0) t += "\n";
  t += "Exit status: 0 after a run or --help; 2 for a usage error or a refusal.\n";
  return t;
}

}  // namespace lineest
