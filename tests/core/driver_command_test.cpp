// The console driver's start check: it runs only with a named data folder and
// every probe target given (or the probes off); anything else is refused before
// a single packet or file.
#include "lineest/core/driver_command.h"

#include <gtest/gtest.h>

#include <map>

namespace lineest {
namespace {

using Env = std::map<std::string, std::string>;
using Action = DriverCommand::Action;

// Runs the check with a map in place of the process environment, so no test depends on the
// variables of the machine. A name missing from env gives nullopt and one stored as "" gives an
// empty text. The difference matters: an empty TEQO_PATH_PROBE_TARGETS counts as given, while an
// absent one is reported as missing.
DriverCommand check(const std::vector<std::string>& args, const Env& env) {
  return check_driver_command(args, [env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(DriverCommand, RunsOnlyWithEveryTargetOrNoProbes) {
  // Satisfies the environment side of the check, so that a row using it is decided by its
  // arguments.
  const Env lab{{"TEQO_CONFIG_DIR", "/tmp/x"}, {"TEQO_PATH_PROBE_TARGETS", "198.18.1.2"}};
  const std::vector<std::string> targets{"--sat-probe-host", "198.18.1.2", "--flood-host", "192.0.2.1"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    Action want;
    // A part of the expected message. An empty text is found in any message, so such a row checks
    // the action only.
    const char* message_has;
  };
  // Adds one option of the driver itself, one estimator option and one with a joined value to a
  // command line that runs. It stands outside the table because the length it asks for is read
  // again after the loop.
  std::vector<std::string> with_seconds = targets;
  with_seconds.insert(with_seconds.end(), {"--driver-seconds", "2.5", "--burst", "1", "--usage-dump-now=5"});
  // Help is decided first: "--bogus --help" asks for help although --bogus is unknown and the
  // environment is empty. --no-probes lifts the need for targets but not for a data folder. A
  // folder name of 260 characters counts as none, because config_dir passes over a name that long
  // and would turn to the user's own folder. The row with interface 999999 relies on the machine
  // having no interface of that index.
  const Case cases[] = {
      {"help wins over everything", {"--bogus", "--help"}, {}, Action::help, ""},
      {"-h", {"-h"}, {}, Action::help, ""},
      {"every target", targets, lab, Action::run, ""},
      {"with estimator options", with_seconds, lab, Action::run, ""},
      {"no probes needs no target", {"--no-probes"}, {{"TEQO_CONFIG_DIR", "/tmp/x"}}, Action::run, ""},
      {"an empty target list is explicit", targets,
       {{"TEQO_CONFIG_DIR", "/tmp/x"}, {"TEQO_PATH_PROBE_TARGETS", ""}}, Action::run, ""},
      {"nothing given", {}, lab, Action::refuse, "missing: --sat-probe-host --flood-host"},
      {"no target list", targets, {{"TEQO_CONFIG_DIR", "/tmp/x"}}, Action::refuse,
       "missing: TEQO_PATH_PROBE_TARGETS"},
      {"no data folder", targets, {{"TEQO_PATH_PROBE_TARGETS", "198.18.1.2"}}, Action::refuse, "TEQO_CONFIG_DIR"},
      {"no data folder, probes off", {"--no-probes"}, {}, Action::refuse, "TEQO_CONFIG_DIR"},
      {"a data folder name the lookup ignores", targets,
       {{"TEQO_CONFIG_DIR", std::string(260, 'd')}, {"TEQO_PATH_PROBE_TARGETS", ""}}, Action::refuse,
       "TEQO_CONFIG_DIR"},
      {"unknown option", {"--sat-probe-host", "198.18.1.2", "--flod-host", "192.0.2.1"}, lab, Action::refuse,
       "unknown option: --flod-host"},
      {"a stray word", {"--no-probes", "now"}, lab, Action::refuse, "unknown option: now"},
      {"a value missing", {"--no-probes", "--burst"}, lab, Action::refuse, "option --burst needs a value"},
      {"flood target outside the documentation ranges", {"--sat-probe-host", "198.18.1.2", "--flood-host", "10.1.1.1"},
       lab, Action::refuse, "\"10.1.1.1\" from --flood-host refused"},
      // Values the estimator would read as something else, or that break it.
      {"a number that is no number", {"--no-probes", "--trigger-mbit", "abc"}, lab, Action::refuse,
       "option --trigger-mbit takes a number from 0.1 to 100000, not abc"},
      {"a number with a tail", {"--no-probes", "--burst", "5s"}, lab, Action::refuse, "takes a number from 0.5 to 60, not 5s"},
      {"a TTL ceiling beyond the setup range", {"--no-probes", "--max-udp-hops", "2147483647"}, lab, Action::refuse,
       "option --max-udp-hops takes a whole number from 2 to 8, not 2147483647"},
      {"300 hops", {"--no-probes", "--max-udp-hops", "300"}, lab, Action::refuse, "takes a whole number from 2 to 8"},
      {"an interface that does not exist", {"--no-probes", "--iface", "999999"}, lab, Action::refuse,
       "option --iface takes 0 (automatic) or the index of an interface, not 999999"},
      {"a probe target that is no address", {"--sat-probe-host", "not-an-ip", "--flood-host", "192.0.2.1"}, lab,
       Action::refuse, "option --sat-probe-host takes an IPv4 address, not not-an-ip"},
      {"the deep-calibration budget is a number", {"--no-probes", "--deep-cal-budget-mb", "lots"}, lab,
       Action::refuse, "takes a number"},
      // The run's own length: a number of seconds within its range, else refused (it
      // ran without a limit, or ended at once, before).
      {"seconds that are no number", {"--no-probes", "--driver-seconds", "abc"}, lab, Action::refuse,
       "option --driver-seconds takes a number from 0.1 to 604800, not abc"},
      {"seconds not a number", {"--no-probes", "--driver-seconds", "nan"}, lab, Action::refuse,
       "option --driver-seconds takes a number from 0.1 to 604800, not nan"},
      {"negative seconds", {"--no-probes", "--driver-seconds", "-1"}, lab, Action::refuse, "not -1"},
      {"empty seconds", {"--no-probes", "--driver-seconds", ""}, lab, Action::refuse, "not an empty text"},
      {"seconds beyond any run", {"--no-probes", "--driver-seconds", "1e308"}, lab, Action::refuse, "not 1e308"},
      {"values in range", {"--no-probes", "--max-udp-hops", "8", "--iface", "0", "--trigger-mbit", "2.5"}, lab,
       Action::run, ""},
  };
  for (const Case& c : cases) {
    const DriverCommand d = check(c.args, c.env);
    EXPECT_EQ(d.action, c.want) << c.name << ": " << d.message;
    EXPECT_NE(d.message.find(c.message_has), std::string::npos) << c.name << ": " << d.message;
  }
  // The loop looks at action and message only, so the parsed run length is checked here: "2.5" has
  // to arrive as 2.5 seconds.
  EXPECT_EQ(check(with_seconds, lab).seconds, 2.5);
}

// The manual usage-dump length takes what the widget takes (one check), and the
// path survey's target list only unicast IPv4 addresses a probe can reach, each
// refusal in one line naming what was wrong; the lab's addresses pass.
TEST(DriverCommand, DumpLengthAndSurveyTargetsAreCheckedBeforeTheRun) {
  const std::vector<std::string> targets{"--sat-probe-host", "198.18.1.2", "--flood-host", "192.0.2.1"};
  // Keeps the data folder fixed, so that the target list is the only part of the environment that
  // differs between rows.
  const auto with_targets = [](const std::string& list) {
    return Env{{"TEQO_CONFIG_DIR", "/tmp/x"}, {"TEQO_PATH_PROBE_TARGETS", list}};
  };
  const Env lab = with_targets("198.18.1.2");
  // Both prefixes end right before the offending text, so a row appends what it expects to be
  // quoted and gets the complete message.
  const char* const kDumpRange = "option --usage-dump-now takes a number from 1 to 600, not ";
  const char* const kTargets = "TEQO_PATH_PROBE_TARGETS takes comma-separated unicast IPv4 addresses, not ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    // Compared as a whole, unlike message_has in the test above. It is a std::string because the
    // rows put it together from a prefix and a tail.
    std::string refusal;  // empty: it runs
  };
  const Case cases[] = {
      {"a dump length", {"--no-probes", "--usage-dump-now=600"}, lab, ""},
      {"the default dump length", {"--no-probes", "--usage-dump-now"}, lab, ""},
      {"a dump length that is no number", {"--no-probes", "--usage-dump-now=abc"}, lab,
       std::string(kDumpRange) + "abc"},
      {"a negative dump length", {"--no-probes", "--usage-dump-now=-1"}, lab, std::string(kDumpRange) + "-1"},
      {"nan", {"--no-probes", "--usage-dump-now=nan"}, lab, std::string(kDumpRange) + "nan"},
      {"an empty dump length", {"--no-probes", "--usage-dump-now="}, lab, std::string(kDumpRange) + "an empty text"},
      {"a dump longer than the recorder keeps", {"--no-probes", "--usage-dump-now=601"}, lab,
       std::string(kDumpRange) + "601"},
      {"the lab's server and isp", targets, with_targets("198.19.1.2, 198.19.1.1"), ""},
      {"the lab's home side and a CGN line", targets, with_targets("192.168.1.1,100.64.0.1"), ""},
      {"no survey target", targets, with_targets(""), ""},
      {"a word", targets, with_targets("abc"), std::string(kTargets) + "\"abc\" (no IPv4 address)"},
      {"an octet past 255", targets, with_targets("198.18.1.2,999.1.1.1"),
       std::string(kTargets) + "\"999.1.1.1\" (no IPv4 address)"},
      {"IPv6 loopback", targets, with_targets("::1"), std::string(kTargets) + "\"::1\" (no IPv4 address)"},
      {"loopback", targets, with_targets("127.0.0.1"), std::string(kTargets) + "\"127.0.0.1\" (loopback)"},
      {"an empty entry", targets, with_targets("198.18.1.2,,198.19.1.2"),
       std::string(kTargets) + "\"\" (an empty entry)"},
      {"a trailing comma", targets, with_targets("198.18.1.2,"), std::string(kTargets) + "\"\" (an empty entry)"},
      {"multicast", targets, with_targets("224.0.0.1"), std::string(kTargets) + "\"224.0.0.1\" (multicast)"},
      {"broadcast", targets, with_targets("255.255.255.255"),
       std::string(kTargets) + "\"255.255.255.255\" (reserved or broadcast)"},
      {"this network", targets, with_targets("0.0.0.0"),
       std::string(kTargets) + "\"0.0.0.0\" (this network (0.0.0.0/8))"},
      {"a bad list with the probes off", {"--no-probes"}, with_targets("127.0.0.1"),
       std::string(kTargets) + "\"127.0.0.1\" (loopback)"},
  };
  for (const Case& c : cases) {
    const DriverCommand d = check(c.args, c.env);
    // An accepted row prints its message only when it fails. A refused row must match to the last
    // character, so a second complaint in the same message would fail it.
    if (c.refusal.empty()) {
      EXPECT_EQ(d.action, Action::run) << c.name << ": " << d.message;
    } else {
      EXPECT_EQ(d.action, Action::refuse) << c.name;
      EXPECT_EQ(d.message, c.refusal) << c.name;
    }
  }
}

// The fixed names include the two environment variables, which are not options. The second loop
// takes its names from option_names, so an option added there without a mention in the usage text
// fails here.
TEST(DriverCommand, UsageNamesTheRequiredTargetsAndEveryOption) {
  const std::string text = driver_usage_text();
  for (const char* must : {"--sat-probe-host", "TEQO_PATH_PROBE_TARGETS", "--flood-host", "--no-probes",
                           "TEQO_CONFIG_DIR", "--driver-seconds", "--help"}) {
    EXPECT_NE(text.find(must), std::string::npos) << must;
  }
  for (const std::string& name : option_names()) EXPECT_NE(text.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

TEST(DriverCommand, PressesAreKeptInOrderAndAMalformedOneIsRefused) {
  const std::map<std::string, std::string> lab{{"TEQO_CONFIG_DIR", "/tmp/x"}, {"TEQO_PATH_PROBE_TARGETS", "198.18.1.2"}};
  const auto env = [lab](const char* name) -> std::optional<std::string> {
    const auto it = lab.find(name);
    // The second branch names the optional type because nullopt and a plain string have no common
    // type for the conditional operator.
    return it == lab.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const std::vector<std::string> base{"--sat-probe-host", "198.18.1.2", "--flood-host", "192.0.2.1"};
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--driver-press", "tx@30", "--driver-press", "rx@2.5"});
  const DriverCommand ok = check_driver_command(args, env);
  // An ASSERT, because the presses are only worth comparing once the command line was accepted.
  ASSERT_EQ(ok.action, DriverCommand::Action::run) << ok.message;
  EXPECT_EQ(ok.presses, (std::vector<std::pair<int, double>>{{1, 30.0}, {0, 2.5}}));
  // The list covers a word other than tx or rx, a missing @, and times that are negative, no
  // number, empty, nan or far too large. 1e308 is still a finite number, so a test for finiteness
  // alone would not stop it.
  for (const char* bad : {"up@3", "tx", "tx@-1", "rx@abc", "rx@", "tx@nan", "deepcal@1e308"}) {
    // Every bad press gets a fresh copy of base. Base with two good presses ran above, so a
    // refusal here is due to the one press added and not to an earlier entry of the list.
    std::vector<std::string> b = base;
    b.insert(b.end(), {"--driver-press", bad});
    EXPECT_EQ(check_driver_command(b, env).action, DriverCommand::Action::refuse) << bad;
  }
}

}  // namespace
}  // namespace lineest
