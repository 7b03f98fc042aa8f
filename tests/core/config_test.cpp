/*
 * Covers two readers of the same command line. parse_config is exercised as the tolerant one: its
 * tables feed it missing, malformed and unknown arguments and still look at the Config that comes
 * back. command_line_error is exercised as the strict one: it gives a sentence for a refused
 * command line and an empty text for an accepted one. Each table is run by one loop, so a new case
 * is a new row. The locale test changes state of the whole process and has to put it back.
 */
#include "lineest/core/config.h"
#include "lineest/core/dump_now.h"
#include "lineest/core/option_check.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>

namespace lineest {
namespace {

// One row of ArgvTable. check receives the Config parsed from args, so a row can look at several
// fields at once; name goes into the trace, since a failure inside the lambda would not say which
// row it belongs to.
struct ArgvCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const Config&)> check;
};

// A program name in argv[0] leaves the Config equal to a default one, just as the empty list does.
TEST(ParseConfig, NoArgumentsGivesDefaults) {
  EXPECT_EQ(parse_config({}), Config());
  const char* argv[] = {"prog"};
  EXPECT_EQ(parse_config(1, argv), Config());
}

// Every row is parsed from scratch, so a field that its arguments do not reach still has the
// default. That is how the row with --Burst and --burst=9 shows both were ignored: burst is still
// 5.0.
TEST(ParseConfig, ArgvTable) {
  const std::vector<ArgvCase> cases = {
      {"number option", {"--burst", "2.5"}, [](const Config& c) { EXPECT_DOUBLE_EQ(c.burst, 2.5); }},
      {"last occurrence wins and sets given", {"--trigger-mbit", "12", "--trigger-mbit", "20"},
       [](const Config& c) {
         // Both occurrences are read in order, so 12 is stored first and then replaced by 20.
         EXPECT_DOUBLE_EQ(c.trigger_mbit, 20);
         EXPECT_TRUE(c.trigger_mbit_given);
       }},
      {"--no- form sets field false and given", {"--no-upnp"},
       [](const Config& c) {
         EXPECT_FALSE(c.upnp);
         EXPECT_TRUE(c.upnp_given);
       }},
      {"the capture consent under its Linux name", {"--no-flow-capture"},
       [](const Config& c) {
         EXPECT_FALSE(c.etw_elevate);
         EXPECT_TRUE(c.etw_elevate_given);
       }},
      {"and under its first name, the last one given winning", {"--no-flow-capture", "--etw-elevate"},
       [](const Config& c) {
         // --no-flow-capture and --etw-elevate write the same field, so their order on the command
         // line decides: false first, then true.
         EXPECT_TRUE(c.etw_elevate);
         EXPECT_TRUE(c.etw_elevate_given);
       }},
      {"value option as the last argument reads 0", {"--burst"}, [](const Config& c) { EXPECT_EQ(c.burst, 0.0); }},
      {"text option as the last argument reads empty and still gives", {"--flood-host"},
       [](const Config& c) {
         // With nothing left to take as its value, the option stores an empty text but still sets
         // the given flag. Code that reads flood_host_given must therefore not conclude that there
         // is a host.
         EXPECT_EQ(c.flood_host, "");
         EXPECT_TRUE(c.flood_host_given);
       }},
      {"an option name is taken as the previous option's value", {"--burst", "--cooldown", "7"},
       [](const Config& c) {
         // --burst takes the next argument whatever it looks like. "--cooldown" is no number, so
         // burst becomes 0.0, and parsing goes on at "7", which leaves cooldown at its default.
         EXPECT_EQ(c.burst, 0.0);
         EXPECT_EQ(c.cooldown, 3.0);  // "7" is an unknown argument
       }},
      {"deep-cal budget 0 or negative changes nothing", {"--deep-cal-budget-mb", "0", "--deep-cal-budget-mb", "-4"},
       [](const Config& c) {
         // Neither 0 nor -4 is stored, and the given flag stays false, so the result is the same
         // as if the option had not been there at all.
         EXPECT_EQ(c.deep_cal_budget_mb, 0.0);
         EXPECT_FALSE(c.deep_cal_budget_mb_given);
       }},
      {"deep-cal budget positive", {"--deep-cal-budget-mb", "150"},
       [](const Config& c) {
         EXPECT_EQ(c.deep_cal_budget_mb, 150.0);
         EXPECT_TRUE(c.deep_cal_budget_mb_given);
       }},
      {"usage-dump-now alone is 60 s", {"--usage-dump-now"}, [](const Config& c) { EXPECT_EQ(c.usage_dump_now, 60); }},
      {"usage-dump-now=90", {"--usage-dump-now=90"}, [](const Config& c) { EXPECT_EQ(c.usage_dump_now, 90); }},
      {"usage-dump-now=0.2 clamps to 1", {"--usage-dump-now=0.2"}, [](const Config& c) { EXPECT_EQ(c.usage_dump_now, 1); }},
      {"usage-dump-now=5000 clamps to 600", {"--usage-dump-now=5000"}, [](const Config& c) { EXPECT_EQ(c.usage_dump_now, 600); }},
      {"usage-dump-now=12x is 60", {"--usage-dump-now=12x"}, [](const Config& c) { EXPECT_EQ(c.usage_dump_now, 60); }},
      {"second name of hwm-fresh-days", {"--hwm-halflife-days", "3"}, [](const Config& c) { EXPECT_EQ(c.hwm_fresh_days, 3); }},
      {"capital letter and joined value are ignored with their would-be value", {"--Burst", "9", "--burst=9"},
       [](const Config& c) { EXPECT_EQ(c.burst, 5.0); }},
      {"LAN floor is not clamped by the parser", {"--lan-ignore-below-rx-kbit", "99999"},
       [](const Config& c) {
         // The parser hands 99999 on as read. Limits are the business of command_line_error, which
         // refuses 1001 for the tx counterpart of this option.
         EXPECT_EQ(c.lan_ignore_below_rx_kbit, 99999);
         EXPECT_TRUE(c.lan_ignore_below_rx_kbit_given);
       }},
      {"integer overflow saturates", {"--max-udp-hops", "99999999999", "--iface", "-99999999999"},
       [](const Config& c) {
         // Both values have eleven digits and do not fit into 32 bits; they end at the nearest
         // limit instead of wrapping round to an unrelated number.
         EXPECT_EQ(c.max_udp_hops, INT32_MAX);
         EXPECT_EQ(c.iface, INT32_MIN);
       }},
      {"integer with trailing text reads its leading number", {"--iface", " 7abc"}, [](const Config& c) { EXPECT_EQ(c.iface, 7); }},
      {"number prefix", {"--cooldown", "1.5s"}, [](const Config& c) { EXPECT_EQ(c.cooldown, 1.5); }},
      {"non-finite numbers are malformed", {"--burst", "inf", "--cooldown", "nan", "--rx-conf", "1e999"},
       [](const Config& c) {
         // A malformed number stores 0.0 and does not fall back on the default, which would be 5.0
         // for burst and 3.0 for cooldown. 1e999 belongs here because it is too large for a
         // double.
         EXPECT_EQ(c.burst, 0.0);
         EXPECT_EQ(c.cooldown, 0.0);
         EXPECT_EQ(c.rx_conf, 0.0);
       }},
      {"unknown arguments are skipped", {"--frobnicate", "--hwm", "--graphs"},
       [](const Config& c) {
         // --frobnicate is skipped on its own and takes no value with it, so the --hwm right
         // behind it still counts.
         EXPECT_TRUE(c.hwm);
         EXPECT_TRUE(c.hwm_given);
       }},
      {"flags without given flag", {"--sat-gate", "--no-probes", "--clear", "--no-corroborate-commit", "--rx-sat-guard-enforce"},
       [](const Config& c) {
         EXPECT_TRUE(c.sat_gate);
         // --no-probes is an option in its own right and sets no_probes to true, while
         // --no-corroborate-commit clears corroborate_commit. The prefix alone does not tell which
         // of the two happens.
         EXPECT_TRUE(c.no_probes);
         EXPECT_TRUE(c.clear);
         EXPECT_FALSE(c.corroborate_commit);
         EXPECT_TRUE(c.rx_sat_guard_enforce);
       }},
      {"text options", {"--sat-probe-host", "10.9.0.2", "--lan-veto-list", "10.0.0.5:445"},
       [](const Config& c) {
         EXPECT_EQ(c.sat_probe_host, "10.9.0.2");
         EXPECT_EQ(c.lan_veto_list, "10.0.0.5:445");
         EXPECT_TRUE(c.lan_veto_list_given);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.check(parse_config(tc.args));
  }
}

// The manual-run length: 60 for an empty text or one that is not entirely a
// finite decimal number, else the number clamped to 1..600.
TEST(ParseUsageDumpNow, WholeDecimalNumbersOnly) {
  // Stricter than the number options of parse_config, which read "1.5s" as 1.5: here "12x" and "
  // 90" give 60, not 12 or 90. The clamp applies only once the whole text is a finite number, so
  // "-3" gives 1 and "5000" gives 600, while "1e999" overflows and gives 60.
  const std::pair<const char*, double> cases[] = {
      {"", 60},      {"90", 90},     {"0.2", 1},     {"5000", 600}, {"1.5e2", 150}, {"-3", 1},
      {"+45", 45},   {"7.", 7},      {".5", 1},      {"12x", 60},   {" 90", 60},    {"90 ", 60},
      {"0x5A", 60},  {"inf", 60},    {"nan", 60},    {"1e999", 60}, {".", 60},      {"1e", 60},
      {"-", 60},     {"1,5", 60},
  };
  for (const auto& [text, expect] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_usage_dump_now(text), expect);
  }
}

// German writes the decimal separator as a comma, so a conversion that follows the locale would
// stop at the point and read "2.5" as 2.
TEST(ParseConfig, NumbersIgnoreTheUserLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale returns a pointer to storage that a later call may overwrite, so the name is copied
  // before the locale is changed.
  const std::string saved = old ? old : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "de_DE locale not installed";
  const Config c = parse_config({"--burst", "2.5"});
  // Restored straight after the parse, because the locale belongs to the whole process and later
  // tests would inherit it.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_DOUBLE_EQ(c.burst, 2.5);
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

// The command line as the widget and the console driver check it: every option
// that takes a value has a range, and a value outside it is refused with a
// sentence that names the option and the range.
TEST(OptionRanges, EveryValueOptionRefusesWhatIsNoValueOfIt) {
  // The names come from option_names itself, so an option added there with a value is tested here
  // without a change to this loop.
  for (const std::string& name : option_names()) {
    const std::optional<bool> takes_value = option_takes_value(name);
    if (!takes_value || !*takes_value) continue;
    const bool list = name == "--lan-ignore-list" || name == "--lan-veto-list";  // an empty list is one
    // 1e308 is a finite double, so for a number option only a range check can turn it down. nan
    // needs care of its own: it is neither below the lower limit nor above the upper one when
    // compared.
    for (const std::string bad : {"", "nan", "1e308", "-1e308", "abc"}) {
      if (list && bad.empty()) continue;
      const std::string why = command_line_error({name, bad});
      // Catches both failures at once: an accepted value gives an empty text, in which the name is
      // not found either.
      EXPECT_NE(why.find(name), std::string::npos) << name << " '" << bad << "': " << why;
    }
  }
}

TEST(OptionRanges, RefusalsNameTheOptionAndItsRange) {
  struct Case {
    std::vector<std::string> args;
    const char* refusal;  // empty: accepted
  };
  // The refused values include some just past a limit, such as 9 for 2 to 8 and 1001 for 0 to
  // 1000. The last row is accepted only if each of its options is, and it sits on limits too: 2
  // hops, 0 kbit for rx and 1000 kbit for tx.
  const Case cases[] = {
      {{"--burst", "-1"}, "option --burst takes a number from 0.5 to 60, not -1"},
      {{"--base-poll-hz", "2147483648"}, "option --base-poll-hz takes a number from 10 to 10000, not 2147483648"},
      {{"--trigger-mbit", "-1"}, "option --trigger-mbit takes a number from 0.1 to 100000, not -1"},
      {{"--rx-conf", "1.5"}, "option --rx-conf takes a number from 0 to 1, not 1.5"},
      {{"--max-udp-hops", "9"}, "option --max-udp-hops takes a whole number from 2 to 8, not 9"},
      {{"--lan-ignore-below-tx-kbit", "1001"}, "option --lan-ignore-below-tx-kbit takes a whole number from 0 to 1000, not 1001"},
      {{"--usage-dump-now=0"}, "option --usage-dump-now takes a number from 1 to 600, not 0"},
      {{"--usage-dump-now=abc"}, "option --usage-dump-now takes a number from 1 to 600, not abc"},
      {{"--usage-dump-now="}, "option --usage-dump-now takes a number from 1 to 600, not an empty text"},
      // A text no double holds as written (it underflows to a subnormal) is no value of a range.
      {{"--auto-rx-burst-min", "1e-320"}, "option --auto-rx-burst-min takes a number from 0 to 10080, not 1e-320"},
      // Both names of the freshness window take the same days.
      {{"--hwm-fresh-days", "4000"}, "option --hwm-fresh-days takes a number from 0 to 3650, not 4000"},
      {{"--hwm-halflife-days", "4000"}, "option --hwm-halflife-days takes a number from 0 to 3650, not 4000"},
      {{"--sat-ttls", "2,0"}, "option --sat-ttls takes a comma-separated list of TTLs from 1 to 255, not 2,0"},
      {{"--sat-ttls", ""}, "option --sat-ttls takes a comma-separated list of TTLs from 1 to 255, not an empty text"},
      {{"--lan-ignore-list", "192.168.1.5, :99999"},
       "option --lan-ignore-list takes a comma-separated list of IP, :port, IP:port, [IPv6] or [IPv6]:port "
       "entries, not 192.168.1.5, :99999 (\":99999\" is none)"},
      {{"--lan-veto-list", "nas.local"}, "(\"nas.local\" is none)"},
      {{"--flood-host", "sink"}, "option --flood-host takes an IPv4 address, not sink"},
      // Values inside their ranges, the defaults among them, and the empty lists.
      {{"--burst", "5", "--cooldown", "3", "--rx-conf", "0.6", "--tx-conf", "0.5", "--hwm-fresh-days", "14",
        "--hwm-halflife-days", "0", "--sat-ttls", "2,3,4,5", "--sat-rtt-sigmas", "4", "--sat-rtt-min-infl-ms", "1",
        "--base-poll-hz", "1000", "--share-busy-hz", "2", "--share-busy-secs", "4", "--share-recompare-secs", "120",
        "--share-sigmas", "4", "--trigger-mbit", "8", "--auto-rx-burst-min", "240", "--auto-tx-burst-min", "0",
        "--max-udp-hops", "2", "--share-idle-secs", "10", "--ping-active-secs", "20", "--flood-host", "192.0.2.1",
        "--backoff-max-secs", "300", "--backoff-quiet-secs", "8", "--lan-ignore-list", "",
        "--lan-veto-list", "10.0.0.5:445, [fd00::5]:445, :3389", "--lan-ignore-below-rx-kbit", "0",
        "--lan-ignore-below-tx-kbit", "1000", "--usb-b", "-1", "--usb-flush-ms", "-1", "--deep-cal-budget-mb", "0",
        "--usage-dump-now=90", "--usage-dump-now", "--sat-probe-host", "198.18.1.2", "--iface", "0"},
       ""},
  };
  for (const Case& c : cases) {
    const std::string why = command_line_error(c.args);
    // An empty refusal needs its own branch: searching for an empty text succeeds in any message,
    // so the other branch would pass even if the arguments were refused.
    if (*c.refusal == '\0') {
      EXPECT_EQ(why, "") << c.args[0];
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
  }
}

}  // namespace
}  // namespace lineest
