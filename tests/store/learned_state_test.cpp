// The learned-state rules: a failed query keeps what was known, a manifest-only
// UDP refresh keeps an earlier window's sums, and only a changed trace line
// counts as a change.
#include "lineest/store/learned_state.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lineest {
namespace {

OffloadFeature feature(const char* st, int en4) {
  OffloadFeature f;
  f.st = st;
  f.en4 = en4;
  return f;
}

TEST(LearnedState, FailedOffloadQueryKeepsKnownFeatures) {
  NicOffloads stored;
  stored.rsc = feature("ok", 1);
  stored.lso = feature("ok", 1);
  stored.udp_evt = {"yes", 5, 100};
  stored.glob.st = "ok";
  NicOffloads fresh;
  fresh.rsc = feature("unavail", -1);  // a failed query: keep "ok"
  fresh.lso = feature("no_row", -1);   // a real answer: replaces
  fresh.udp_evt = {"unknown", 0, 200};
  fresh.t = 300;
  NicOffloads m = merge_nic_offloads(stored, fresh);
  EXPECT_EQ(m.rsc.st, "ok");
  EXPECT_EQ(m.rsc.en4, 1);
  EXPECT_EQ(m.lso.st, "no_row");
  EXPECT_EQ(m.udp_evt.decl, "yes");
  EXPECT_EQ(m.udp_evt.t, 100);
  EXPECT_EQ(m.glob.st, "");  // glob, udp_cap and t always come from fresh
  EXPECT_EQ(m.t, 300);

  fresh.udp_evt = {"no", 0, 400};  // a conclusive "no" replaces "yes"
  EXPECT_EQ(merge_nic_offloads(stored, fresh).udp_evt.decl, "no");
  EXPECT_FALSE(offload_status_known(""));
  EXPECT_FALSE(offload_status_known("unavail"));
  EXPECT_TRUE(offload_status_known("no_row"));
}

TEST(LearnedState, ManifestOnlyUdpRefreshKeepsTheWindowSums) {
  UdpOffload stored;
  stored.rx = "available";
  stored.ran = true;
  stored.n1515 = 40;
  stored.t = 10;
  UdpOffload fresh;
  fresh.rx = "level";
  fresh.rx_lvl = 5;
  fresh.tx = "cannot";
  fresh.t = 20;
  const UdpOffload c = udp_offload_candidate(stored, fresh);
  EXPECT_EQ(c.rx, "level");
  EXPECT_EQ(c.rx_lvl, 5);
  EXPECT_EQ(c.tx, "cannot");
  EXPECT_TRUE(c.ran);
  EXPECT_EQ(c.n1515, 40);
  EXPECT_EQ(c.t, 10);
  fresh.ran = true;
  EXPECT_EQ(udp_offload_candidate(stored, fresh).n1515, 0);  // a new window replaces all
}

TEST(LearnedState, OnlyAChangedTraceLineCounts) {
  const std::function<std::string(const RscBasis&)> line_of = [](const RscBasis& b) {
    return "verdict=" + b.verdict;
  };
  RscBasis stored;
  stored.verdict = "merged";
  stored.t = 1;
  RscBasis fresh = stored;
  fresh.t = 2;  // differs only in what the line does not show
  std::string line;
  EXPECT_FALSE(store_learned(stored, fresh, line_of, &line));
  EXPECT_EQ(stored.t, 2);  // stored all the same
  fresh.verdict = "wire";
  EXPECT_TRUE(store_learned(stored, fresh, line_of, &line));
  EXPECT_EQ(line, "verdict=wire");
}

TEST(LearnedState, RxPeakReferenceAndChange) {
  SeatFacts f;
  EXPECT_EQ(rx_peak_reference(f), 0);
  f.burst_pass.peak_bps = 3;
  EXPECT_EQ(rx_peak_reference(f), 3);
  f.rx_peak.fit_peak_bps = 5;
  EXPECT_EQ(rx_peak_reference(f), 5);
  f.rx_peak.bps = 7;
  EXPECT_EQ(rx_peak_reference(f), 7);
  f.rx_peak = RxPeak{};
  f.burst_pass.peak_bps = std::nan("");
  EXPECT_EQ(rx_peak_reference(f), 0);

  RxPeak a;
  a.bps = 10;
  a.hist = {10};
  RxPeak b = a;
  EXPECT_FALSE(rx_peak_changed(a, b));
  b.hist.push_back(10);  // same median, longer history
  EXPECT_TRUE(rx_peak_changed(a, b));
  b = a;
  b.bps = std::nan("");
  EXPECT_TRUE(rx_peak_changed(a, b));
}

}  // namespace
}  // namespace lineest
