// Background calibration's due-stage policy and the path facts cache.
#include <gtest/gtest.h>

#include "lineest/sched/background_cal.h"
#include "lineest/sched/path_facts.h"

namespace lineest {
namespace {

constexpr double kDay = 86400;

// A measured or attempt time of 0 stands for never, so the defaults describe an eligible stage
// that nothing holds back.
BackgroundStage stage(const std::string& name, double measured, double attempt = 0, bool eligible = true,
                      int no_verdict = 0) {
  return {name, measured, attempt, eligible, no_verdict};
}

// Fixes the policy for the table below: 300 s between acquisitions, due after 30 days, and a base
// retry wait of 900 s.
std::string due(const std::vector<BackgroundStage>& s, double now, bool idle = true, double last = 0) {
  return next_background_stage(s, now, idle, last, 300, 30, 900);
}

TEST(BackgroundCal, DueStageByAgeRetryAndSpacing) {
  // Day 100 puts a zero time far beyond the 30 days, the retry wait and the spacing, so a row's
  // zeros never block by accident.
  const double now = 100 * kDay;
  struct Case {
    const char* why;
    std::vector<BackgroundStage> stages;
    bool idle;
    double last;
    std::string want;
  };
  // Rows come in pairs on either side of a limit. The retry wait doubles with each try that gave
  // no verdict: 900 s, then 900 x 2 = 1800 s, then 900 x 4 = 3600 s. At a count of 3 the stage is
  // not picked however old its last attempt is, here 40 days.
  const Case cases[] = {
      {"31 days old is due", {stage("tx_cbs", now - 31 * kDay)}, true, 0, "tx_cbs"},
      {"29 days old is not", {stage("tx_cbs", now - 29 * kDay)}, true, 0, ""},
      {"a future time counts as never", {stage("tx_cbs", now + 10)}, true, 0, "tx_cbs"},
      {"equal ages: the earlier row", {stage("tx_cbs", 0), stage("tx_timeline", 0)}, true, 0, "tx_cbs"},
      {"the older row wins", {stage("tx_cbs", now - 40 * kDay), stage("tx_timeline", 0)}, true, 0, "tx_timeline"},
      {"attempted 899 s ago", {stage("tx_cbs", 0, now - 899)}, true, 0, ""},
      {"attempted 900 s ago", {stage("tx_cbs", 0, now - 900)}, true, 0, "tx_cbs"},
      {"1 without a verdict, tried 1799 s ago", {stage("tx_cbs", 0, now - 1799, true, 1)}, true, 0, ""},
      {"1 without a verdict, tried 1800 s ago", {stage("tx_cbs", 0, now - 1800, true, 1)}, true, 0, "tx_cbs"},
      {"2 without, tried 3599 s ago", {stage("tx_cbs", 0, now - 3599, true, 2)}, true, 0, ""},
      {"2 without, tried 3600 s ago", {stage("tx_cbs", 0, now - 3600, true, 2)}, true, 0, "tx_cbs"},
      {"3 without: stopped", {stage("tx_cbs", 0, now - 40 * kDay, true, 3)}, true, 0, ""},
      {"a stopped stage leaves the other due", {stage("tx_cbs", 0, 0, true, 3), stage("tx_timeline", 0)}, true, 0,
       "tx_timeline"},
      {"not eligible", {stage("tx_cbs", 0, 0, false)}, true, 0, ""},
      {"busy line", {stage("tx_cbs", 0)}, false, 0, ""},
      {"within the spacing", {stage("tx_cbs", 0)}, true, now - 299, ""},
      {"after the spacing", {stage("tx_cbs", 0)}, true, now - 300, "tx_cbs"},
  };
  for (const Case& c : cases) EXPECT_EQ(due(c.stages, now, c.idle, c.last), c.want) << c.why;
}

TEST(BackgroundCal, StatusTextsAndPlan) {
  const double now = 100 * kDay;
  const std::vector<BackgroundStage> s = {stage("tx_cbs", now - 31 * kDay)};
  EXPECT_EQ(background_cal_status_text(s, now, false, 0, 300, 30, 900),
            "background cal: tx_cbs due (measured 31d ago), deferred (line busy)");
  // The last acquisition was 100 s ago, inside the 300 s spacing, so an idle line still defers and
  // the text gives both numbers.
  EXPECT_EQ(background_cal_status_text(s, now, true, now - 100, 300, 30, 900),
            "background cal: tx_cbs due (measured 31d ago), deferred (last acquisition 100s ago, spacing 300s)");
  EXPECT_EQ(background_cal_status_text({stage("tx_cbs", 0)}, now, true, 0, 300, 30, 900),
            "background cal: tx_cbs due (never measured) \u2014 acquiring");
  EXPECT_EQ(background_cal_status_text({}, now, true, 0, 300, 30, 900), "background cal: nothing due");
  // tx_cbs brings dprtt along and runs after it; a name without such a need, as on the next line,
  // is a plan of itself alone.
  EXPECT_EQ(background_stage_plan("tx_cbs"), (std::vector<std::string>{"dprtt", "tx_cbs"}));
  EXPECT_EQ(background_stage_plan("x"), std::vector<std::string>{"x"});
  LineRecord line;
  line.bg_verdict_t["tx_cbs"] = 5;
  EXPECT_DOUBLE_EQ(stage_verdict_time(line, "tx_cbs"), 5);
  // A stage missing from the map reads as 0, the same value that the policy takes as never
  // measured.
  EXPECT_DOUBLE_EQ(stage_verdict_time(line, "tx_timeline"), 0);
}

// What a try that ran leaves: a verdict clears the count and says nothing
// here (its dating has its own line); each try without one is counted, says
// when the next comes, and the third in a row says the stage stopped.
TEST(BackgroundCal, TriesWithoutAVerdictBackOffThenStop) {
  struct Case {
    const char* why;
    std::string status;
    int before;
    int after;
    const char* text;  // the whole line; empty: none
  };
  const Case cases[] = {
      {"a verdict", "ok", 2, 0, ""},
      {"the first without", "failed", 0, 1,
       "background cal: tx_cbs ended without a verdict (failed), 1 in a row - backing off: the next try after 30 min "
       "(stops after 3 in a row)"},
      {"the second", "skipped", 1, 2,
       "background cal: tx_cbs ended without a verdict (skipped), 2 in a row - backing off: the next try after 60 min "
       "(stops after 3 in a row)"},
      {"the third stops it", "", 2, 3,
       "background cal: tx_cbs ended without a verdict (no status), 3 in a row - stopped: no background tx_cbs on this "
       "network until Deep Calibration is clicked or the program starts again"},
  };
  for (const Case& c : cases) {
    // The wait follows the new count, not the one passed in: from 0 before, the count becomes 1
    // and the wait 900 x 2 = 1800 s, printed as 30 min.
    const BackgroundAfter a = background_after_try("tx_cbs", c.status, c.before, 900);
    EXPECT_EQ(a.no_verdict, c.after) << c.why;
    EXPECT_EQ(a.text, c.text) << c.why;
  }
}

// Everything but the hop, its ttl and the two times is constant, so two facts from here differ in
// key only by hop_ip and hop_ttl.
PathFact fact(const std::string& hop, int hop_ttl, double t, double route_t = 0) {
  PathFact f;
  f.nic = "n";
  f.gateway_ip = "g";
  f.direction = "d";
  f.hop_ip = hop;
  f.hop_ttl = hop_ttl;
  f.ttl = 2;
  f.t = t;
  f.route_t = route_t;
  return f;
}

TEST(PathFacts, KeysUpsertAndFreshness) {
  EXPECT_TRUE(same_path_key(fact("h", 2, 1, 10), fact("h", 2, 1, 20))) << "route time is not part of the key";
  // A fact without a hop address matches nothing, not even its own equal, which is why the upsert
  // of one below stores nothing.
  EXPECT_FALSE(same_path_key(fact("", 2, 1), fact("", 2, 1)));
  std::vector<PathFact> records;
  // The cache works on the caller's vector, so the test can read records directly after each
  // upsert.
  PathFactsCache cache(records);
  cache.upsert(fact("", 2, 1), 4);
  EXPECT_TRUE(records.empty());
  for (int i = 0; i < 4; ++i) cache.upsert(fact("h" + std::to_string(i), 2, 10 + i), 4);
  cache.upsert(fact("h2", 2, 50), 4);  // known route: replaced in place
  // h2 keeps index 2 and only its time moves from 12 to 50.
  EXPECT_EQ(records[2].t, 50);
  cache.upsert(fact("h9", 2, 60), 4);  // a fifth: the oldest (h0) leaves
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].hop_ip, "h1");
  EXPECT_EQ(cache.find(fact("h9", 2, 0))->t, 60);
  EXPECT_EQ(cache.newest()->hop_ip, "h9");
  // The limit is exclusive: an age of 1000 - 400 = 600 s is already stale and 599 s is fresh. A
  // time in the future, 1001, is not fresh either.
  EXPECT_FALSE(path_facts_fresh(1000, 400, true, 600));
  EXPECT_TRUE(path_facts_fresh(1000, 401, true, 600));
  EXPECT_FALSE(path_facts_fresh(1000, 1001, true, 600));
  // Hop 1 gave no address, so the key comes from hop 2, the nearest one that has one, although hop
  // 3 is listed first.
  const std::vector<HopRecord> hops = {{3, "c", "d", false, false}, {2, "b", "d", false, false}, {1, "", "d", false, false}};
  const PathFact key = path_key_from_hops(hops, "d", "n", "g", 7);
  EXPECT_EQ(key.hop_ip, "b");
  EXPECT_EQ(key.hop_ttl, 2);
  // The age comes from the separate times, 1000 - 500 = 500 s against a limit of 900, not from the
  // stored fact's own t of 0.
  EXPECT_EQ(path_facts_decision(fact("b", 2, 0), key, 1000, 500, 900),
            "path facts: reused (route b ttl=2 unchanged, measured 500s ago)");
  EXPECT_EQ(path_facts_decision(fact("c", 3, 0), key, 1000, 500, 900),
            "path facts: re-measuring (route changed: c ttl=3 -> b ttl=2)");
  // The age here is 1000 s, also past the limit, yet the missing fingerprint is the reason given.
  EXPECT_EQ(path_facts_decision(PathFact{}, key, 1000, 0, 900), "path facts: re-measuring (no route fingerprint stored)");
}

}  // namespace
}  // namespace lineest
