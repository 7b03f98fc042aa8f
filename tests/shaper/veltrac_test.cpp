#include "lineest/shaper/veltrac.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/veltrac_standin.h"

namespace lineest {
namespace {

using testing_support::VeltracStandIn;

constexpr std::uint32_t kTimeoutMs = 3000;

TEST(VeltracText, IntegerLookup) {
  // The lookup goes on after a value that fails to parse: for "x=1\nshape = 1x\nshape=3" it passes
  // over 1x and returns 3. An absent or out-of-range value gives nullopt, so 0 stays a real
  // answer.
  struct Case { const char* output; std::optional<std::int32_t> want; const char* why; };
  const Case cases[] = {
      {"Shape = 1", 1, "key without regard to case, spaces around '='"},
      {"shape=+7", 7, "explicit plus"},
      {"shape = -0", 0, "minus zero"},
      {"x=1\nshape = 1x\nshape=3", 3, "a value that does not parse is skipped"},
      {"shape = 99999999999", std::nullopt, "above 32 bits"},
      {"shape = 2147483647", 2147483647, "the largest"},
      {"shapes = 1\n", std::nullopt, "another key"},
      {"error: no such setting", std::nullopt, "no '='"},
      {"shape =", std::nullopt, "no digits"},
  };
  for (const Case& c : cases) EXPECT_EQ(veltrac_parse_lines(c.output, "shape"), c.want) << c.why;
}

TEST(VeltracText, ErrorExcerpt) {
  // The excerpt is the first line that is not blank, with runs of spaces and tabs joined into one
  // space, double quotes turned into single ones, and the length cut to the limit.
  EXPECT_EQ(veltrac_error_excerpt("\n  \r\n\tcannot  \t open \"driver\"  \nsecond", 120), "cannot open 'driver'");
  EXPECT_EQ(veltrac_error_excerpt(" \n\t\n", 120), "");
  EXPECT_EQ(veltrac_error_excerpt(std::string(300, 'x'), 120), std::string(120, 'x'));
}

TEST(VeltracText, NumbersAndSpeed) {
  struct Case { const char* text; std::optional<double> want; };
  const Case numbers[] = {{"12.5m", 12.5e6}, {"2.5M", 2.5e6}, {"8400", 8400.0}, {"1k", 1e3}, {"2T", 2e12},
                          {".5m", std::nullopt}, {"5.m", std::nullopt}, {"1.5x", std::nullopt},
                          {"abc", std::nullopt}, {"1.2.3", std::nullopt}, {"", std::nullopt}, {"m", std::nullopt}};
  for (const Case& c : numbers) EXPECT_EQ(veltrac_parse_number(c.text), c.want) << c.text;

  // Rates arrive in bytes per second and are stored in bits: 12.5m is 12.5e6 * 8 = 100e6. The
  // delay is kept as given and divided by 1000 for the label, 8400 becoming 8.40 ms.
  const VeltracSpeed s = veltrac_parse_speed("maxrx=12.5m maxtxacked=2.5M\nmaxtxraw=3m\tmindelay=8400");
  ASSERT_TRUE(s.ok);
  EXPECT_DOUBLE_EQ(*s.max_rx, 100e6);
  EXPECT_DOUBLE_EQ(*s.max_tx_acked, 20e6);
  EXPECT_DOUBLE_EQ(*s.max_tx_raw, 24e6);
  EXPECT_DOUBLE_EQ(*s.min_delay, 8400);
  EXPECT_EQ(veltrac_labels_text(s),
            "veltrac labels (label only): max rx 100.0 / max tx-acked 20.0 / max tx-raw 24.0 Mbit/s, minRTT 8.40 ms");

  // 1k is 8000 bit/s, which rounds to 0.0 Mbit/s in the label, while a missing figure prints as
  // '?'; the two must stay distinct.
  const VeltracSpeed partial = veltrac_parse_speed("maxrx=0 maxtxacked=abc maxtxraw=1k MaxRx=5");
  EXPECT_FALSE(partial.max_rx) << "zero is no figure; keys are case-sensitive";
  EXPECT_FALSE(partial.max_tx_acked);
  EXPECT_EQ(veltrac_labels_text(partial),
            "veltrac labels (label only): max rx ? / max tx-acked ? / max tx-raw 0.0 Mbit/s, minRTT ? ms");

  EXPECT_FALSE(veltrac_parse_speed("maxrx=1m maxtxraw=2m").ok) << "two '=' are no speed output";
  EXPECT_TRUE(veltrac_stats_text("maxrx=1m maxtxraw=2m", 24, 200).empty());
  EXPECT_EQ(veltrac_labels_text(VeltracSpeed{}), "");
}

TEST(VeltracText, StatsLines) {
  // The two blank lines take no slot. With a limit of 24, the figures and the y line cut to 200
  // fill slots 0 and 1, leaving 22 for line0 to line21. Lines without '=' are kept, so the '='
  // check is not made line by line.
  std::string out = "a=1 b=2 c=3\n\n  \n" + std::string(300, 'y') + "\n";
  for (int i = 0; i < 30; ++i) out += "line" + std::to_string(i) + "\n";
  const auto lines = veltrac_stats_text(out, 24, 200);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "veltrac stats: a=1 b=2 c=3");
  EXPECT_EQ(lines[1], "veltrac stats: " + std::string(200, 'y'));
  EXPECT_EQ(lines[23], "veltrac stats: line21");
  EXPECT_TRUE(veltrac_stats_text(out, 0, 200).empty());
}

TEST(VeltracText, StatusAndChangeLines) {
  const char* on_suffix = " - measured rates reflect the shaper, not the raw line";
  // An empty version or build drops its words from the line; the bracketed reason for an unknown
  // shape comes from detail.
  struct Case { VeltracStatus st; std::string want; };
  const Case cases[] = {
      {{false, true, "", "", -1, "", ""}, "veltrac: not installed"},
      {{true, false, "12.1", "205", 1, "", "/x"},
       std::string("veltrac: v12.1 build 205 detected, service not running, traffic shaping ON") + on_suffix},
      {{true, true, "", "", 0, "", "/x"}, "veltrac: detected, traffic shaping off"},
      {{true, true, "3", "", -1, "no answer from vtc", "/x"},
       "veltrac: v3 detected, traffic shaping unknown (no answer from vtc)"},
  };
  for (const Case& c : cases) EXPECT_EQ(veltrac_status_text(c.st), c.want);
  EXPECT_EQ(veltrac_shape_change_text(0, 1), std::string("veltrac: traffic shaping now ON (was off)") + on_suffix);
  EXPECT_EQ(veltrac_shape_change_text(1, -1), "veltrac: traffic shaping now unknown (was ON)");
  EXPECT_EQ(veltrac_shape_change_text(0, 0), "");
}

TEST(VeltracText, StatusFromOneRun) {
  // A shape of -1 means unknown, so a -1 read from the tool is folded to 1 like other non-zero
  // values. If the tool ran, detail falls back from the output excerpt to a fixed text; if not,
  // from the runner's error to another fixed text.
  struct Case { bool ran; const char* output; const char* error; int shape; const char* detail; };
  const Case cases[] = {
      {true, "shape = 5", "", 1, ""},
      {true, "shape = -1", "", 1, ""},  // any value but 0 is on
      {true, "shape=0\n", "", 0, ""},
      {true, "\nERROR: \"gset\" failed\nmore", "", -1, "ERROR: 'gset' failed"},
      {true, "", "", -1, "no answer from vtc"},
      {false, "", "vtc timed out after 3000 ms", -1, "vtc timed out after 3000 ms"},
      {false, "", "", -1, "vtc could not be run"},
  };
  for (const Case& c : cases) {
    VeltracStatus st;
    veltrac_parse_status(st, c.ran, c.output, c.error);
    EXPECT_EQ(st.shape, c.shape) << c.output;
    if (c.shape == -1) EXPECT_EQ(st.detail, c.detail) << c.output;
  }
}

TEST(VeltracTool, StandInAnswersStatusSwitchAndSpeed) {
  VeltracStandIn tool;
  const VeltracInstall where = tool.install();
  VeltracStatus st = veltrac_query_status(where, kTimeoutMs);
  EXPECT_TRUE(st.installed);
  EXPECT_TRUE(st.service_running);
  EXPECT_EQ(st.version, "12.1");
  EXPECT_EQ(st.build, "205");
  EXPECT_EQ(st.exe_path, tool.dir().file("vtc"));
  EXPECT_EQ(st.shape, 0);

  // Starts non-empty to show that a successful switch clears an earlier error.
  std::string error = "stale";
  EXPECT_TRUE(veltrac_set_shape(where, true, true, &error, kTimeoutMs));
  EXPECT_EQ(error, "");
  EXPECT_EQ(veltrac_query_status(where, kTimeoutMs).shape, 1);
  EXPECT_NE(tool.calls().find("gset shape=1 -save\n"), std::string::npos) << tool.calls();

  // Leaves shape at 0, the value the refused switch below has to report, and shows that a null
  // error pointer is accepted.
  EXPECT_TRUE(veltrac_set_shape(where, false, false, nullptr, kTimeoutMs));
  tool.refuse_switch();
  EXPECT_FALSE(veltrac_set_shape(where, true, true, &error, kTimeoutMs));
  // The reported shape decides the result, so a switch that changes nothing counts as a failure.
  EXPECT_EQ(error, "vtc reports shape = 0");

  EXPECT_TRUE(veltrac_parse_speed(veltrac_speed(where, kTimeoutMs)).ok);

  tool.write_systemctl("inactive");
  EXPECT_FALSE(veltrac_query_status(where, kTimeoutMs).service_running);
}

TEST(VeltracTool, WithoutTheToolEveryRoadSaysNotInstalled) {
  VeltracStandIn tool;
  VeltracInstall where = tool.install();
  where.config_file = tool.dir().file("missing.conf");
  const VeltracStatus st = veltrac_query_status(where, kTimeoutMs);
  EXPECT_FALSE(st.installed);
  EXPECT_TRUE(st.service_running) << "the service is reported even without the tool";
  EXPECT_EQ(veltrac_status_text(st), "veltrac: not installed");
  std::string error;
  EXPECT_FALSE(veltrac_set_shape(where, true, true, &error, kTimeoutMs));
  EXPECT_EQ(error, "Veltrac is not installed");
  EXPECT_EQ(veltrac_speed(where, kTimeoutMs), "");
  EXPECT_EQ(tool.calls(), "") << "the tool is never run";
}

TEST(VeltracTool, LocationTrustsOnlyARootOwnedConfiguration) {
  ASSERT_EQ(::geteuid(), 0u) << "the owner checks need root to hand the file to another user";
  VeltracStandIn tool;
  const VeltracInstall where = tool.install();
  const std::string conf = where.config_file;
  // Proves the untouched file is accepted, so a refusal below comes from what its row changes.
  ASSERT_TRUE(veltrac_locate(where));

  struct Case { const char* why; mode_t mode; uid_t owner; const char* text; bool found; };
  const std::string dir_line = "install_dir=" + tool.dir().path();
  const Case cases[] = {
      {"group-writable", 0664, 0, nullptr, false},
      {"world-writable", 0646, 0, nullptr, false},
      {"owned by another user", 0644, 65534, nullptr, false},
      {"trailing slash on the folder", 0644, 0, "/", true},
      {"empty folder", 0600, 0, "empty", false},
  };
  for (const Case& c : cases) {
    std::string text = dir_line + "\nversion=9\n";
    if (c.text && std::string(c.text) == "/") text = dir_line + "/\n";
    if (c.text && std::string(c.text) == "empty") text = "install_dir=\n";
    tool.write_config(text);
    // Mode and owner are set on every round, so the foreign owner of the third row does not carry
    // over into the next one. chmod also fixes the mode regardless of the umask.
    ASSERT_EQ(::chmod(conf.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(conf.c_str(), c.owner, 0), 0);
    const auto loc = veltrac_locate(where);
    EXPECT_EQ(loc.has_value(), c.found) << c.why;
    if (loc) EXPECT_EQ(loc->tool_path, tool.dir().file("vtc")) << c.why;
  }

  // The fixed install path needs no configuration and carries no version.
  VeltracInstall fixed = where;
  fixed.config_file = tool.dir().file("missing.conf");
  fixed.fallback_tool = tool.dir().file("vtc");
  const auto loc = veltrac_locate(fixed);
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->version, "");
  fixed.fallback_tool = tool.dir().path();
  EXPECT_FALSE(veltrac_locate(fixed)) << "a folder is no tool";
}

TEST(VeltracTool, RunnerFailuresBecomeTexts) {
  std::string out;
  std::string error;
  // The number in the text is the system's errno, here ENOENT for a missing program.
  EXPECT_FALSE(run_veltrac_tool("/nonexistent/vtc", {"gset", "shape"}, &out, &error, kTimeoutMs));
  EXPECT_EQ(error, "vtc could not be started (error 2)");
  EXPECT_FALSE(run_veltrac_tool("/bin/sleep", {"30"}, &out, &error, 200));
  EXPECT_EQ(error, "vtc timed out after 200 ms");
}

}  // namespace
}  // namespace lineest
