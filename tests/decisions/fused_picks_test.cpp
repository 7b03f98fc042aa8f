/*
 * Checks how fused picks gather into a cluster and what becomes of it. Each test passes a pick
 * state and a fake set of services to commit_fused_pick, then reads back what the callbacks
 * recorded. The state carries over between calls, so an earlier pick decides how the next one is
 * treated. The last test calls the pruning function directly on a plain vector.
 */
#include "lineest/decisions/fused_picks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lineest {
namespace {

constexpr double Mbit = 125000;  // bytes/s

struct Fake {
  FusedLineView line;
  bool lan_ok = true;
  std::vector<std::string> notes, events;
  struct Commit {
    double value, confidence;
    int corroborated;
    bool clean;
  };
  std::vector<Commit> commits;
  double held = 0;
  std::vector<std::string> low_checks;
  // The callbacks capture this, so the Fake must outlive the returned services and stay in place.
  // They read lan_ok and line when called, so a test can change either between picks.
  FusedPickServices svc() {
    FusedPickServices s;
    s.lan_share_ok = [this](int) { return lan_ok; };
    s.line = [this](int) { return line; };
    s.raise_veto = [](int, int, double, double, double) { return RaiseVeto{}; };
    s.commit = [this](int, double v, double c, int corr, bool clean) {
      commits.push_back({v, c, corr, clean});
      return CommitVerdict::up;
    };
    s.verdict_text = [](int, CommitVerdict) { return std::string("[committed]"); };
    s.check_low_cluster = [this](int, double, const std::string& d) { low_checks.push_back(d); };
    s.notify = [this](const std::string& r, int, double) { events.push_back(r); };
    s.set_held = [this](int, double v) { held = v; };
    return s;
  }
  std::function<void(const std::string&)> note() {
    return [this](const std::string& t) { notes.push_back(t); };
  }
};

TEST(FusedPicks, ASecondAgreeingPickCommitsTheCluster) {
  FusedPickState st;
  Fake f;
  EXPECT_FALSE(commit_fused_pick(st, f.svc(), 0, 95 * Mbit, 0.6, 100, f.note(), false, -1, 0));
  EXPECT_EQ(f.events, std::vector<std::string>{"fuse:no-cluster"});
  EXPECT_TRUE(commit_fused_pick(st, f.svc(), 0, 100 * Mbit, 0.4, 110, f.note(), false, -1, 0));
  ASSERT_EQ(f.commits.size(), 1u);
  // Neither pick's own confidence (0.6 and 0.4) nor their mean of 0.5.
  EXPECT_EQ(f.commits[0].confidence, 0.55);
  EXPECT_EQ(f.commits[0].corroborated, 0);
  EXPECT_FALSE(f.commits[0].clean);
  ASSERT_FALSE(f.notes.empty());
  // With position 0, rfind can match only at the start, so this is a prefix check.
  EXPECT_EQ(f.notes.back().rfind("fused 2 epochs: ", 0), 0u);
  EXPECT_TRUE(f.notes.back().ends_with("[committed]"));
  EXPECT_EQ(f.low_checks, std::vector<std::string>{"fused picks"});
  EXPECT_FALSE(commit_fused_pick(st, f.svc(), 0, 0, 0.9, 120, f.note(), true, -1, 0)) << "no value";
}

TEST(FusedPicks, LanVetoedPicksStayOutAndAreNotedOnce) {
  FusedPickState st;
  Fake f;
  f.lan_ok = false;
  f.line = {true, 100 * Mbit, 3};
  for (double v : {40.0, 42.0}) EXPECT_FALSE(commit_fused_pick(st, f.svc(), 0, v * Mbit, 0.6, 100, f.note(), false, -1, 0));
  EXPECT_TRUE(st.picks[0].empty());
  EXPECT_EQ(st.lan_vetoed[0].size(), 2u);
  // Two vetoed picks, one note: the second veto adds none.
  ASSERT_EQ(f.notes.size(), 1u);
  EXPECT_EQ(f.low_checks, std::vector<std::string>{"lan-vetoed picks"});
  f.lan_ok = true;
  (void)commit_fused_pick(st, f.svc(), 0, 90 * Mbit, 0.6, 130, f.note(), false, -1, 0);
  EXPECT_EQ(f.notes.back(), "fused: lan-veto cleared \xE2\x80\x94 picks recorded again");
}

TEST(FusedPicks, AnUnverifiedClusterAboveATier3LineIsHeld) {
  FusedPickState st;
  Fake f;
  f.line = {true, 100 * Mbit, 3};
  (void)commit_fused_pick(st, f.svc(), 0, 130 * Mbit, 0.9, 100, f.note(), false, -1, 0);
  EXPECT_FALSE(commit_fused_pick(st, f.svc(), 0, 131 * Mbit, 0.9, 110, f.note(), false, -1, 0));
  EXPECT_TRUE(f.commits.empty());
  EXPECT_TRUE(f.notes.back().ends_with("[held (100 Mbit/s stands; unverifiable cluster, no ceiling support)]"))
      << f.notes.back();
  // The two picks are 130 and 131, so this bound leaves open how the cluster's value is formed
  // from them.
  EXPECT_GT(f.held, 129 * Mbit);
}

TEST(FusedPicks, PruningDropsOldPicksThenKeepsTheNewest) {
  std::vector<FusedPick> picks;
  for (int i = 0; i < 40; ++i) picks.push_back({static_cast<double>(i * 100), 1, 1, false, 0});
  prune_fused_picks(picks, 3900, 1800, 30);
  // Age alone decides here: 3900 - 1800 = 2100, and the pick at exactly 2100 stays. From 2100 to
  // 3900 in steps of 100 that makes 19, under the limit of 30.
  ASSERT_EQ(picks.size(), 19u);  // t >= 2100
  EXPECT_EQ(picks.front().t, 2100);
}

}  // namespace
}  // namespace lineest
