/*
 * Checks how surveyed hops are printed, how they are filtered and ordered for probing, and how the
 * list of path probe targets is put together. The target tests set an environment variable, each
 * in a block of its own so that one setting ends before the next begins.
 */
#include "lineest/probes/hop_survey.h"

#include <gtest/gtest.h>

#include "lineest/probes/path_probe_targets.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;

HopRecord hop(int ttl, const char* ip, bool echo, bool frag) {
  return HopRecord{ttl, ip, "198.51.100.1", echo, frag};
}

// An empty survey still prints both labels. A hop with neither echo nor frag is shown as te-only.
TEST(HopSurveyText, ListsHopsAndDirections) {
  HopSurvey s;
  EXPECT_EQ(hop_survey_text(s), "hops=[] dirs=");
  s.hops = {hop(2, "203.0.113.1", true, true), hop(3, "203.0.113.9", false, false),
            hop(4, "203.0.113.5", true, false)};
  s.directions_tried = {"198.51.100.1", "198.51.100.2"};
  EXPECT_EQ(hop_survey_text(s),
            "hops=[2:203.0.113.1 echo+frag 3:203.0.113.9 te-only 4:203.0.113.5 echo] "
            "dirs=198.51.100.1,198.51.100.2");
}

// The hops are given out of order to show the sorting by ttl. The hop at ttl 6 lies beyond the
// limit of 5, and with echo_frag_first hop 3 comes before hop 2 because frag outranks the lower
// ttl.
TEST(SelectHops, FiltersByTtlAndEchoAndPutsFragUsableFirst) {
  HopSurvey s;
  s.hops = {hop(3, "203.0.113.3", true, true), hop(2, "203.0.113.2", true, false),
            hop(1, "203.0.113.1", false, false), hop(6, "203.0.113.6", true, true)};
  auto ips = [](const std::vector<HopRecord>& v) {
    std::vector<std::string> out;
    for (const auto& h : v) out.push_back(h.ip);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ips(select_hops(s, HopSelection::all, 5)), (V{"203.0.113.1", "203.0.113.2", "203.0.113.3"}));
  EXPECT_EQ(ips(select_hops(s, HopSelection::echo_usable, 5)), (V{"203.0.113.2", "203.0.113.3"}));
  EXPECT_EQ(ips(select_hops(s, HopSelection::echo_frag_first, 5)), (V{"203.0.113.3", "203.0.113.2"}));
  EXPECT_TRUE(select_hops(s, HopSelection::all, 0).empty());
}

TEST(PathProbeTargets, ProbeHostFirstAndResolversOnce) {
  {
    ScopedEnv env(kPathProbeTargetsEnv, nullptr);
    const auto t = path_probe_targets(std::string(kPathProbeResolvers[1]));
    ASSERT_EQ(t.size(), 3u);  // the probe host equal to a resolver is listed once
    EXPECT_EQ(t[0], kPathProbeResolvers[1]);
  }
  {
    // A list in the variable replaces the built-in resolvers: blanks are trimmed, entries that are
    // no address are dropped, and the probe host moves to the front without being repeated.
    ScopedEnv env(kPathProbeTargetsEnv, " 198.19.1.2, junk,198.19.0.1,,198.19.1.2 ");
    EXPECT_EQ(path_probe_targets("198.19.0.1"),
              (std::vector<std::string>{"198.19.0.1", "198.19.1.2"}));
  }
  {
    ScopedEnv env(kPathProbeTargetsEnv, "");
    EXPECT_EQ(path_probe_targets("198.19.1.2"), (std::vector<std::string>{"198.19.1.2"}));
  }
}

}  // namespace
}  // namespace lineest
