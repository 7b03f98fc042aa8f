#include "lineest/core/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

#include "lineest/store/files.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

class SetupFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv env_{"TEQO_CONFIG_DIR", dir_.path().c_str()};
  void write_settings(const std::string& text) { ASSERT_TRUE(write_file_atomic(settings_path(), text)); }
};

TEST_F(SetupFileTest, NoFileGivesConfigKnobsOverDefaults) {
  Config c;
  c.auto_rx_burst_min = 5;  // not given: never reaches the settings
  const lineest::Setup s = layered_setup(c);
  EXPECT_EQ(s, lineest::Setup());
  EXPECT_EQ(s.auto_rx_burst_min, 240);
  EXPECT_EQ(s.auto_tx_burst_min, 120);
}

TEST_F(SetupFileTest, CommandLineTtlCeilingIsHeldToTheSetupRange) {
  const struct {
    int given;
    int expected;
  } cases[] = {{2147483647, 8}, {300, 8}, {9, 8}, {5, 5}, {1, 2}, {-7, 2}};
  for (const auto& c : cases) {
    Config config;
    config.max_udp_hops = c.given;
    config.max_udp_hops_given = true;
    EXPECT_EQ(layered_setup(config).max_udp_hops, c.expected) << c.given;
    config.max_udp_hops_given = false;
    EXPECT_EQ(layered_setup(config).max_udp_hops, c.expected) << c.given << " (not given)";
  }
}

TEST_F(SetupFileTest, OneKeyChangesOneField) {
  write_settings(R"({"trigger_mbit": 12})");
  lineest::Setup s;
  EXPECT_TRUE(load_settings(s));
  lineest::Setup expected;
  expected.trigger_mbit = 12;
  EXPECT_EQ(s, expected);
}

TEST_F(SetupFileTest, ConversionsAndClamps) {
  write_settings(R"({"max_udp_hops": 3.0, "line_tech": "FIBER", "line_month": "2024-13",
                     "line_isp": "Net\nCo", "shared_derate": true})");
  lineest::Setup s;
  ASSERT_TRUE(load_settings(s));
  EXPECT_EQ(s.max_udp_hops, 3);
  EXPECT_EQ(s.line_tech, "");
  EXPECT_EQ(s.line_month, "");
  EXPECT_EQ(s.line_isp, "NetCo");
  EXPECT_FALSE(s.shared_derate);
}

// Every number of the file takes the range its command-line option takes (the
// line speeds, which no option sets, 0 to 100000): a value outside it is refused
// with one trace line naming the key and the range, and the value the program
// had before the file stays. Values at the ends of a range are taken.
TEST_F(SetupFileTest, NumbersOutsideTheirRangeAreRefusedAndSaid) {
  struct Case {
    const char* key;
    const char* range;        // as the trace line words it
    const char* inside;       // JSON numbers the key takes
    const char* outside;      // JSON numbers it refuses
  };
  const Case cases[] = {
      {"trigger_mbit", "a number from 0.1 to 100000", "0.1 100000 12", "1e308 -1 0 1e-320 0.09"},
      {"auto_rx_burst_min", "a number from 0 to 10080", "0 10080 30", "1e308 -1 1e-320 10081"},
      {"auto_tx_burst_min", "a number from 0 to 10080", "0 10080 30", "1e308 -1 1e-320"},
      {"share_idle_secs", "a number from 0 to 3600", "0 3600 2.5", "1e308 -1 1e-320"},
      {"ping_active_secs", "a number from 0 to 3600", "0 3600", "1e308 -1 1e-320"},
      {"backoff_max_secs", "a number from 0 to 86400", "0 86400", "1e308 -1 1e-320 86401"},
      {"backoff_quiet_secs", "a number from 0 to 3600", "0 3600", "1e308 -1 1e-320"},
      {"line_down_mbit", "a number from 0 to 100000", "0 100000 250.5", "1e308 -1 1e-320 100001"},
      {"line_up_mbit", "a number from 0 to 100000", "0 40", "1e308 -1 1e-320"},
      {"max_udp_hops", "a whole number from 2 to 8", "2 8 3.0", "1e308 -1 0 1e-320 3.9 9"},
      {"lan_ignore_below_rx_kbit", "a whole number from 0 to 5000", "0 5000", "1e308 -1 1e-320 2.5 5001"},
      {"lan_ignore_below_tx_kbit", "a whole number from 0 to 1000", "0 1000", "1e308 -1 1e-320 1001"},
  };
  const auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  // Every number the file holds has its range here.
  const nlohmann::json defaults = settings_json(lineest::Setup());
  for (const auto& [key, value] : defaults.items()) {
    if (!value.is_number()) continue;
    EXPECT_TRUE(setting_range(key).has_value()) << key;
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&](const Case& c) { return key == c.key; })) << key;
  }
  for (const Case& c : cases) {
    ASSERT_TRUE(setting_range(c.key).has_value()) << c.key;
    EXPECT_EQ(option_range_text(*setting_range(c.key)), c.range);
    for (const std::string& v : words(c.inside)) {
      write_settings(std::string("{\"") + c.key + "\": " + v + "}");
      lineest::Setup s;
      std::vector<std::string> notes;
      ASSERT_TRUE(load_settings(s, &notes)) << c.key << " " << v;
      EXPECT_TRUE(notes.empty()) << c.key << " " << v << ": " << notes.front();
      EXPECT_EQ(settings_json(s)[c.key].get<double>(), std::stod(v)) << c.key << " " << v;
    }
    for (const std::string& v : words(c.outside)) {
      write_settings(std::string("{\"") + c.key + "\": " + v + ", \"hwm\": true}");
      lineest::Setup s;
      std::vector<std::string> notes;
      ASSERT_TRUE(load_settings(s, &notes)) << c.key << " " << v;
      lineest::Setup expected;
      expected.hwm = true;  // the rest of the file is read
      EXPECT_EQ(s, expected) << c.key << " " << v;
      ASSERT_EQ(notes.size(), 1u) << c.key << " " << v;
      EXPECT_EQ(notes[0].rfind(std::string("settings.json: ") + c.key + " takes " + c.range + ", not ", 0), 0u)
          << notes[0];
    }
  }
}

// The estimator's settings keep the command-line (or built-in) value a refused
// number would have replaced, and the trace line says which.
TEST_F(SetupFileTest, ARefusedNumberKeepsTheValueBeforeTheFile) {
  write_settings(R"({"trigger_mbit": -1, "share_idle_secs": 1e-320, "max_udp_hops": 300, "ping_active_secs": 5})");
  Config c;
  c.share_idle_secs = 30;  // a command-line value not given: it still comes before the file
  std::vector<std::string> notes;
  const lineest::Setup s = layered_setup(c, &notes);
  EXPECT_EQ(s.trigger_mbit, 8);
  EXPECT_EQ(s.share_idle_secs, 30);
  EXPECT_EQ(s.max_udp_hops, 2);
  EXPECT_EQ(s.ping_active_secs, 5);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "settings.json: trigger_mbit takes a number from 0.1 to 100000, not -1; keeping 8",
                       "settings.json: share_idle_secs takes a number from 0 to 3600, not 1e-320; keeping 30",
                       "settings.json: max_udp_hops takes a whole number from 2 to 8, not 300; keeping 2",
                   }));
}

TEST_F(SetupFileTest, HostileFilesLoadAsDefaultsWithoutThrowing) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  const Case cases[] = {
      {"not JSON", "trigger_mbit=12", false},
      {"root array", "[1,2,3]", false},
      {"root number", "42", false},
      {"empty", "", false},
      {"comments are not JSON", "{/* x */ \"hwm\": true}", false},
      {"members of the wrong type are dropped", R"({"trigger_mbit":"12","hwm":1,"flood_host":5,"upnp":"no","max_udp_hops":null})", true},
      {"huge numbers are refused", R"({"max_udp_hops": 1e300, "lan_ignore_below_rx_kbit": -1e300})", true},
      {"out-of-range float is refused by the parser", R"({"trigger_mbit": 1e999})", false},
      {"nested garbage is dropped", R"({"trigger_mbit": {"a": [1]}, "line_isp": ["x"]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(settings_path());
    if (!c.text.empty()) write_settings(c.text);
    lineest::Setup s;
    EXPECT_NO_THROW(EXPECT_EQ(load_settings(s), c.loads));
    EXPECT_EQ(s, lineest::Setup());
  }
}

// A member of a type the writer never writes costs that member alone: the rest
// is read and written back in the file's place, the file as it was is kept
// aside, and the trace sentence names what went and what stayed.
TEST_F(SetupFileTest, MembersOfTheWrongTypeAreDroppedTheRestKeptTheFileKeptAsideAndSaid) {
  struct Case {
    const char* text;
    const char* dropped;  // the sentence's start after "settings.json: "
    const char* keeping;  // its end, after where the file went
    std::function<void(lineest::Setup&)> expected;  // the built-in setup changed by what was kept
  };
  const Case cases[] = {
      {R"({"trigger_mbit": 12, "hwm": "yes"})",
       R"(dropped a member of the wrong type ("hwm" is a string, not a boolean))", "keeping trigger_mbit",
       [](lineest::Setup& s) { s.trigger_mbit = 12; }},
      {R"({"trigger_mbit":"12","hwm":true,"upnp":0,"line_isp":"Net","max_udp_hops":5})",
       R"(dropped 2 members of the wrong type ("trigger_mbit" is a string, not a number; "upnp" is a number, not a boolean))",
       "keeping hwm, max_udp_hops, line_isp",
       [](lineest::Setup& s) {
         s.hwm = true;
         s.line_isp = "Net";
         s.max_udp_hops = 5;
       }},
      {R"({"flood_host": 5, "max_udp_hops": null, "other": [1]})",
       R"(dropped a member of the wrong type ("flood_host" is a number, not a string))", "keeping none of its members",
       [](lineest::Setup&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    write_settings(c.text);
    lineest::Setup expected;
    c.expected(expected);
    normalize_setup_labels(expected);
    lineest::Setup s;
    std::vector<std::string> notes;
    EXPECT_TRUE(load_settings(s, &notes));
    EXPECT_EQ(s, expected);
    ASSERT_EQ(notes.size(), 1u);
    const std::string said =
        std::string("settings.json: ") + c.dropped + "; kept aside as " + settings_path() + ".unreadable-";
    EXPECT_EQ(notes[0].rfind(said, 0), 0u) << notes[0];
    EXPECT_TRUE(notes[0].ends_with(std::string("; ") + c.keeping)) << notes[0];
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename().string().rfind("settings.json.unreadable-", 0) != 0) continue;
      std::ifstream in(e.path());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text) << "the file as it was";
      ++kept;
    }
    EXPECT_EQ(kept, 1);
    // The rest is back in the file's place: the next start reads it without a word.
    lineest::Setup again;
    std::vector<std::string> again_notes;
    EXPECT_TRUE(load_settings(again, &again_notes));
    EXPECT_EQ(again, expected);
    EXPECT_TRUE(again_notes.empty()) << again_notes.front();
  }
}

TEST_F(SetupFileTest, GoldenSettingsFile) {
  lineest::Setup s;
  s.line_isp = "Net Co";
  s.shared_derate = true;
  ASSERT_TRUE(save_settings(s));
  const std::string text = read_file(settings_path());
  const std::string golden = R"({
  "auto_rx_burst_min": 240.0,
  "auto_tx_burst_min": 120.0,
  "background_cal": true,
  "backoff_max_secs": 300.0,
  "backoff_quiet_secs": 8.0,
  "etw_elevate": true,
  "fine_onset": false,
  "flood_host": "192.0.2.1",
  "hwm": false,
  "lan_ignore_below_rx_kbit": 0,
  "lan_ignore_below_tx_kbit": 0,
  "lan_ignore_list": "",
  "lan_veto": true,
  "lan_veto_list": "",
  "lan_veto_neighbour": true,
  "line_down_mbit": 0.0,
  "line_isp": "Net Co",
  "line_month": "",
  "line_src": "",
  "line_tech": "",
  "line_up_mbit": 0.0,
  "max_udp_hops": 2,
  "metered_large": false,
  "ping_active_secs": 20.0,
  "rx_sat_guard": true,
  "share_idle_secs": 10.0,
  "trigger_mbit": 8.0,
  "upnp": true,
  "wifi_drain_guard": true,
  "wifi_signal_gate": true
}
)";
  EXPECT_EQ(text, golden);
  EXPECT_FALSE(std::filesystem::exists(settings_path() + ".tmp"));
  // Round trip: everything but shared_derate comes back.
  lineest::Setup back;
  ASSERT_TRUE(load_settings(back));
  s.shared_derate = false;
  EXPECT_EQ(back, s);
}

TEST_F(SetupFileTest, FailedSaveKeepsTheOldFile) {
  lineest::Setup s;
  s.trigger_mbit = 30;
  ASSERT_TRUE(save_settings(s));
  const std::string before = read_file(settings_path());
  // Full folders on every temporary name the save may use make the write fail
  // (one such folder alone no longer does).
  std::filesystem::create_directories(settings_path() + ".tmp/x");
  for (int n = 1; n <= 8; ++n) std::filesystem::create_directories(settings_path() + ".tmp." + std::to_string(n) + "/x");
  s.trigger_mbit = 50;
  int err = 0;
  EXPECT_FALSE(save_settings(s, &err));
  EXPECT_NE(err, 0);
  EXPECT_EQ(read_file(settings_path()), before);
}

TEST_F(SetupFileTest, CommandLineWinsOverTheFile) {
  write_settings(R"({"trigger_mbit": 12, "lan_ignore_below_rx_kbit": 300, "auto_rx_burst_min": 30, "upnp": true})");
  Config c = parse_config({"--trigger-mbit", "20", "--lan-ignore-below-tx-kbit", "-5", "--no-upnp",
                           "--shared-derate"});
  lineest::Setup s = layered_setup(c);
  EXPECT_EQ(s.trigger_mbit, 20);
  EXPECT_EQ(s.lan_ignore_below_rx_kbit, 300);  // from the file
  EXPECT_EQ(s.lan_ignore_below_tx_kbit, 0);    // clamped command-line value
  EXPECT_EQ(s.auto_rx_burst_min, 30);
  EXPECT_FALSE(s.upnp);
  EXPECT_TRUE(s.shared_derate);
  c = parse_config({"--lan-ignore-below-rx-kbit", "9000"});
  EXPECT_EQ(layered_setup(c).lan_ignore_below_rx_kbit, 5000);
}

}  // namespace
}  // namespace lineest
