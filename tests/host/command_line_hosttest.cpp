// The entry's command-line decision, help text, watchdog period and shaper commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/core/command_line.h"
#include "host/core/shaper_command.h"
#include "tests/support/veltrac_standin.h"

namespace {

struct ModeCase {
  const char* why;
  std::vector<std::string> args;  // without the program path
  EntryMode mode;
};

// "First match" means the order of the modes, not of the arguments. The rows that combine two
// modes put the loser first: "--deep-cal --tx-exercise" still gives tx_exercise, and
// "--tx-exercise --shape" gives shape. Group change ranks above help, and help above a bad
// --set-shape.
TEST(CommandLine, DecidesOneModeFirstMatchWins) {
  const std::vector<ModeCase> cases = {
      {"no arguments: the widget", {}, EntryMode::widget},
      {"estimator options are not ours", {"--no-probes", "--flood-host", "10.0.0.1"}, EntryMode::widget},
      {"grant and revoke: a group change", {"--grant-capture-group", "--revoke-capture-group"}, EntryMode::group_change},
      {"group change wins over help", {"--help", "--revoke-capture-group"}, EntryMode::group_change},
      {"the old names still change the group", {"--grant-etw-group"}, EntryMode::group_change},
      {"the old revoke name", {"--revoke-etw-group"}, EntryMode::group_change},
      {"help anywhere wins over a bad --set-shape", {"--set-shape", "maybe", "-?"}, EntryMode::help},
      {"-h", {"-h"}, EntryMode::help},
      {"--set-shape last: bad value", {"--set-shape"}, EntryMode::set_shape_bad_value},
      {"--set-shape True: bad value", {"--set-shape", "True"}, EntryMode::set_shape_bad_value},
      {"--set-shape 2: bad value", {"--set-shape", "2"}, EntryMode::set_shape_bad_value},
      {"--shape with --tx-exercise: shaper only", {"--tx-exercise", "--shape"}, EntryMode::shape},
      {"--tx-exercise with --deep-cal: the uplink tool", {"--deep-cal", "--tx-exercise"}, EntryMode::tx_exercise},
      {"--deep-cal", {"--deep-cal", "--deep-cal-budget-mb", "0"}, EntryMode::deep_cal},
      {"names are case-sensitive", {"--HELP", "--Shape"}, EntryMode::widget},
  };
  for (const ModeCase& c : cases) {
    // The scan skips element 0, so each row needs a program name in front; without it the row's
    // first option would be ignored.
    std::vector<std::string> args{"teqo_ledrix"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Names are compared instead of enumerators so that a failure prints readable modes.
    EXPECT_EQ(to_string(DecideEntryMode(ScanCommandLine(args))), std::string(to_string(c.mode))) << c.why;
  }
}

// With the option present, exactly one of set_shape and set_shape_bad is set. The digits 1 and 0
// are values, but "true" is not, and an empty string counts as a bad value.
TEST(CommandLine, SetShapeValuesAndSid) {
  struct Case { const char* value; bool valid; bool on; };
  const std::vector<Case> cases = {{"ON", true, true},  {"On", true, true},   {"1", true, true},
                                   {"OFF", true, false}, {"Off", true, false}, {"0", true, false},
                                   {"true", false, false}, {"", false, false}};
  for (const Case& c : cases) {
    const CommandLineFlags f = ScanCommandLine({"x", "--set-shape", c.value});
    EXPECT_EQ(f.set_shape, c.valid) << c.value;
    EXPECT_EQ(f.set_shape_bad, !c.valid) << c.value;
    // The wanted state is checked only for a valid value; after a bad one this test expects
    // nothing of set_shape_on.
    if (c.valid) {
      EXPECT_EQ(f.set_shape_on, c.on) << c.value;
    }
  }
  EXPECT_EQ(ScanCommandLine({"x", "--grant-etw-group", "--etw-user-sid", "1000"}).user_sid, "1000");
  // The option is the last argument here, so there is no value to take: the result is empty, and
  // the scan must not read past the end.
  EXPECT_EQ(ScanCommandLine({"x", "--grant-etw-group", "--etw-user-sid"}).user_sid, "");
  // Element 0 is never examined.
  EXPECT_EQ(DecideEntryMode(ScanCommandLine({"--help"})), EntryMode::widget);
}

TEST(CommandLine, HelpTextIsComplete) {
  const std::string help = HelpText();
  // Searching backwards from position 0 can match only at the very start, so this is a "starts
  // with" test.
  EXPECT_EQ(help.rfind("Teqo Ledrix - the real download and upload speed of your internet line, on your desktop.\n", 0),
            0u);
  EXPECT_NE(help.find("\nUsage: teqo_ledrix [options]\n"), std::string::npos);
  EXPECT_EQ(help.find("passive"), std::string::npos) << "it sends traffic of its own: not a passive widget";
  EXPECT_NE(help.find("(15 diagnostic stages; trace lines + deepcal_report.json)"), std::string::npos);
  EXPECT_NE(help.find("Deep-cal hard data cap in MB (default 300)."), std::string::npos);
  EXPECT_NE(help.find("capped at 5000 kbit/s."), std::string::npos);
  EXPECT_NE(help.find("at 1000 kbit/s -- tighter"), std::string::npos);
  // The newline and the indentation belong to the expected text, so rewrapping the help or moving
  // its column fails here.
  EXPECT_NE(help.find("(default 60, at most 600)\n                            3 s after start"), std::string::npos);
  EXPECT_NE(help.find("moved to the Trash, not deleted."), std::string::npos);
  EXPECT_EQ(help.find("Recycle Bin"), std::string::npos);
  // Linux names first; the Windows-era names stay accepted and are named as such.
  EXPECT_NE(help.find("  --flow-capture / --no-flow-capture "), std::string::npos);
  EXPECT_NE(help.find("Old names: --etw-elevate /\n                            --no-etw-elevate."), std::string::npos);
  // The search is case-sensitive: the lower-case old option names may appear, the upper-case word
  // may not.
  EXPECT_EQ(help.find("ETW"), std::string::npos);
  EXPECT_EQ(help.back(), '\n');
  // It ends with the table of what it sends, the same text the README and the first-run dialog carry.
  const std::string table = SendersTable();
  // An empty table would let the suffix check below pass without proving anything, so its size is
  // required first.
  ASSERT_GT(table.size(), 200u);
  EXPECT_NE(help.find("What it sends on your line, at its worst (the README says more):\n"), std::string::npos);
  EXPECT_NE(help.find("--hwm-halflife-days N     A second name of --hwm-fresh-days"), std::string::npos);
  // If the table were longer than the help, the unsigned subtraction below would wrap around and
  // substr would throw.
  ASSERT_GE(help.size(), table.size());
  EXPECT_EQ(help.substr(help.size() - table.size()), table);
  // Counts the help's lines without those of the table, so rows can be added to the table without
  // touching this number; a new line among the options changes it.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n') - std::count(table.begin(), table.end(), '\n'), 109);
  // Where the capture helper is looked for, as this program finds it.
  EXPECT_NE(help.find("\n                            The helper is looked for at /"), std::string::npos);
  EXPECT_EQ(HelpText(), HelpText()) << "built once";
}

// Leading digits count, so "250ms" gives 250; unset, empty, zero, negative and non-numeric input
// gives 30000. Large values differ: the 11-digit one is held at the largest int, the 16-digit one
// falls back to 30000.
TEST(CommandLine, UiWatchdogPeriod) {
  struct Case { const char* env; int ms; };
  const std::vector<Case> cases = {{nullptr, 30000}, {"", 30000},        {"0", 30000},
                                   {"abc", 30000},   {"-5", 30000},      {"5000", 5000},
                                   {"500", 500},     {"1", 1},           {"1234567890123456", 30000},
                                   {"250ms", 250},   {"99999999999", 2147483647}};
  for (const Case& c : cases) EXPECT_EQ(UiWatchdogPeriodMs(c.env), c.ms) << (c.env ? c.env : "(unset)");
}

// The first argument asks for a change and the second is the wanted state. A failed change does
// not end the command: the status is still asked for and printed below the failure.
TEST(ShapeCommand, WithoutTheProductFailsWithItsTexts) {
  const ShapeCommandResult query = RunShapeCommand(false, false, NoShaperAccess());
  EXPECT_EQ(query.text, "veltrac: not installed\n");
  EXPECT_EQ(query.exit_code, 1);
  const ShapeCommandResult set = RunShapeCommand(true, true, NoShaperAccess());
  EXPECT_EQ(set.text,
            "veltrac: could not set traffic shaping (Veltrac is not installed)\nveltrac: not installed\n");
  EXPECT_EQ(set.exit_code, 1);
}

TEST(ShapeCommand, InstalledProductAnswers) {
  ShaperAccess a = NoShaperAccess();
  a.set_shape = [](bool, bool, std::string*, unsigned) { return true; };
  a.query_status = [](unsigned) { return ShaperStatusView{true, 1, "veltrac: detected"}; };
  a.speed = [](unsigned) { return std::string("rx=1"); };
  a.stats_lines = [](const std::string& out, int max_lines, int max_len) {
    EXPECT_EQ(max_lines, 24);
    EXPECT_EQ(max_len, 200);
    return std::vector<std::string>{"veltrac stats: " + out};
  };
  a.labels_line = [](const std::string&) { return std::string("veltrac labels (label only): x"); };
  const ShapeCommandResult r = RunShapeCommand(true, false, a);
  EXPECT_EQ(r.text,
            "veltrac: traffic shaping set to off and saved\nveltrac: detected\nveltrac stats: rx=1\n"
            "veltrac labels (label only): x\n");
  EXPECT_EQ(r.exit_code, 0);
  // A shape of -1 means the state is not known. The query then fails although the product is
  // detected and its text is printed.
  a.query_status = [](unsigned) { return ShaperStatusView{true, -1, "veltrac: detected"}; };
  EXPECT_EQ(RunShapeCommand(false, false, a).exit_code, 1) << "unknown shape";
}

TEST(ShapeCommand, StandInToolAnswersTheConsoleModes) {
  lineest::testing_support::VeltracStandIn tool;
  const ShaperAccess a = VeltracShaperAccess(tool.install());
  // The tool's rates are in bytes per second and the label's in Mbit/s: 12.5 million x 8 is 100.0,
  // 2.5 million gives 20.0 and 3 million 24.0. The delay is in microseconds, so 8400 reads 8.40
  // ms.
  const std::string stats =
      "veltrac stats: maxrx=12.5m maxtxacked=2.5M\nveltrac stats: maxtxraw=3m mindelay=8400\n"
      "veltrac labels (label only): max rx 100.0 / max tx-acked 20.0 / max tx-raw 24.0 Mbit/s, minRTT 8.40 ms\n";
  const ShapeCommandResult query = RunShapeCommand(false, false, a);
  EXPECT_EQ(query.text, "veltrac: v12.1 build 205 detected, traffic shaping off\n" + stats);
  EXPECT_EQ(query.exit_code, 0);

  const ShapeCommandResult on = RunShapeCommand(true, true, a);
  EXPECT_EQ(on.text, "veltrac: traffic shaping set to ON and saved\n"
                     "veltrac: v12.1 build 205 detected, traffic shaping ON - measured rates reflect the shaper, "
                     "not the raw line\n" + stats);
  EXPECT_EQ(on.exit_code, 0);

  // Shaping is put back to off before the tool starts refusing, so the next request is a real
  // change and the state read back is 0.
  RunShapeCommand(true, false, a);
  tool.refuse_switch();
  const ShapeCommandResult refused = RunShapeCommand(true, true, a);
  EXPECT_EQ(refused.text.substr(0, refused.text.find('\n')),
            "veltrac: could not set traffic shaping (vtc reports shape = 0)");
  EXPECT_EQ(refused.exit_code, 1);

  // Only the configuration file's path changes, and that is enough to count as not installed: the
  // texts equal those without any product.
  lineest::VeltracInstall gone = tool.install();
  gone.config_file = tool.dir().file("missing.conf");
  const ShapeCommandResult missing = RunShapeCommand(true, true, VeltracShaperAccess(gone));
  EXPECT_EQ(missing.text,
            "veltrac: could not set traffic shaping (Veltrac is not installed)\nveltrac: not installed\n");
  EXPECT_EQ(missing.exit_code, 1);
}

}  // namespace
