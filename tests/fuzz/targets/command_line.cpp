// Command lines: the input's NUL-separated parts as arguments, through the
// estimator's option parser, the widget's check of each value against its
// option's range, the console driver's check and the program's entry-mode scan.
#include "host/core/command_line.h"
#include "lineest/core/config.h"
#include "lineest/core/driver_command.h"
#include "lineest/core/dump_now.h"
#include "lineest/core/option_check.h"
#include "tests/fuzz/fuzz_targets.h"

namespace teqo_fuzz {

int fuzz_command_line(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = split_at(as_text(data, size), '\0');
  (void)lineest::parse_config(args);
  (void)lineest::command_line_error(args);
  // The driver's check with every variable it asks for set to the first argument.
  (void)lineest::check_driver_command(args, [&args](const char*) { return std::optional<std::string>(args.front()); });
  (void)DecideEntryMode(ScanCommandLine(args));
  (void)lineest::parse_usage_dump_now(args.front());
  (void)lineest::parse_option_number(args.front());
  (void)lineest::parse_option_int(args.front());
  (void)UiWatchdogPeriodMs(args.front().c_str());
  return 0;
}

}  // namespace teqo_fuzz
