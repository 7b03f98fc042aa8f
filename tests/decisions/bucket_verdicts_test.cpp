// Bucket and peak-class verdicts: from-idle windows, bracket verdicts, the knee
// of (window bytes, rate) pairs, the rx peak record and the tx bucket bracket.
#include "lineest/decisions/bucket_verdicts.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

constexpr double MB = 1e6;

// Run A: 10 polls 1 ms apart with 1,000 bytes each from t = 0; run B: 10 polls
// with 2,000 bytes from t = 700 ms. A window is the first 600 ms of a run: A's
// ends at B's first poll (t = 700 ms >= 600 ms).
TEST(FromIdleWindows, StartsCutsAndMinimumSamples) {
  std::vector<std::int64_t> t;
  std::vector<std::int64_t> b;
  for (int i = 0; i < 10; ++i) t.push_back(i * 1000), b.push_back(1000);
  for (int i = 0; i < 10; ++i) t.push_back(700000 + i * 1000), b.push_back(2000);
  const auto windows = [&](const std::vector<std::uint8_t>& mask) {
    return from_idle_windows(t, b, kIdleGapUs, kIdleWindowUs, kIdleWindowMinSamples, mask);
  };
  // The first poll's bytes belong to the gap before: A = 9 x 1,000, B = 9 x 2,000.
  std::vector<IdleWindow> w = windows({});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].bytes, 9000);
  EXPECT_EQ(w[0].duration_us, 9000);
  EXPECT_EQ(w[1].bytes, 18000);
  EXPECT_EQ(from_idle_window_bytes(t, b, kIdleGapUs, kIdleWindowUs, kIdleWindowMinSamples, {}),
            (std::vector<double>{9000, 18000}));

  // A mark at poll 5 cuts A at 5 (polls 1..4: 4,000 bytes) and starts a window of
  // its own (polls 6..9). A mark at poll 14 leaves B 4 polls (10..13): too few.
  std::vector<std::uint8_t> mask(t.size(), 0);
  mask[5] = 1;
  mask[14] = 1;
  w = windows(mask);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].bytes, 4000);
  EXPECT_EQ(w[0].duration_us, 4000);
  EXPECT_EQ(w[1].bytes, 4000);
  EXPECT_EQ(w[2].bytes, 10000);  // the window from mark 14: polls 15..19
  mask.pop_back();               // a mask of another length is ignored
  EXPECT_EQ(windows(mask).size(), 2u);

  // A window whose bytes after its first poll are all 0 is no window.
  std::vector<std::int64_t> zeros(t.size(), 0);
  zeros[0] = 5000;
  EXPECT_EQ(from_idle_windows(t, zeros, kIdleGapUs, kIdleWindowUs, kIdleWindowMinSamples, {}).size(), 0u);
  EXPECT_TRUE(from_idle_windows(t, {1, 2}, kIdleGapUs, kIdleWindowUs, kIdleWindowMinSamples, {}).empty());
  EXPECT_TRUE(from_idle_windows(t, b, kIdleGapUs, kIdleWindowUs, 0, {}).empty());
}

// Bracket {64,000, 64,000} without rates: super threshold 64,000 x 1.15 / 0.15
// = 490,666.7 bytes.
TEST(BucketBracketVerdict, Classes) {
  const BucketBracket plain{64000, 64000, 0, 0};
  struct Row {
    const char* why;
    BucketBracket bracket;
    std::vector<double> windows;
    BucketClass klass;
    double value;
    int count;
    BucketVerdictText text;
  };
  const Row rows[] = {
      {"no bucket", {0, 64000, 0, 0}, {50000, 600000}, BucketClass::none, 0, 0, BucketVerdictText::no_bucket},
      {"inverted bracket", {64000, 32000, 0, 0}, {50000}, BucketClass::none, 0, 0, BucketVerdictText::no_bucket},
      {"only empty windows", plain, {0, 0}, BucketClass::none, 0, 0, BucketVerdictText::no_window},
      {"all sub", plain, {50000, 60000}, BucketClass::all_sub, 60000, 2, BucketVerdictText::all_sub},
      {"at lo counts as sub", plain, {64000}, BucketClass::all_sub, 64000, 1, BucketVerdictText::all_sub},
      {"all super", plain, {700000, 600000}, BucketClass::all_super, 600000, 2, BucketVerdictText::all_super},
      {"mixed", plain, {50000, 600000}, BucketClass::indeterminate, 0, 2, BucketVerdictText::mixed},
      {"in bracket", plain, {100000, 490666}, BucketClass::indeterminate, 0, 2, BucketVerdictText::in_bracket},
      {"just above the threshold", plain, {490667}, BucketClass::all_super, 490667, 1, BucketVerdictText::all_super},
      // peak 100, cir 90: f = 0.1, 0.1 x 7.667 < 3, so the threshold is 3 x 64,000 = 192,000.
      {"three buckets at least", {64000, 64000, 100, 90}, {192000}, BucketClass::all_super, 192000, 1,
       BucketVerdictText::all_super},
      {"below three buckets", {64000, 64000, 100, 90}, {191999}, BucketClass::indeterminate, 0, 1,
       BucketVerdictText::in_bracket},
  };
  for (const Row& row : rows) {
    const BucketBracketVerdict v = bucket_bracket_verdict(row.windows, row.bracket);
    EXPECT_EQ(v.klass, row.klass) << row.why;
    EXPECT_EQ(v.value, row.value) << row.why;
    EXPECT_EQ(v.count, row.count) << row.why;
    EXPECT_EQ(v.text, row.text) << row.why << ": " << to_string(v.text);
  }
  EXPECT_NEAR(super_bucket_threshold(plain), 64000 * 1.15 / 0.15, 1e-6);
  EXPECT_NEAR(super_bucket_threshold({64000, 64000, 100, 90}), 192000, 1e-6);
  // peak 100, cir 20: f = 0.8 -> 6.133 x 64,000.
  EXPECT_NEAR(super_bucket_threshold({64000, 64000, 100, 20}), 0.8 * 1.15 / 0.15 * 64000, 1e-6);
  EXPECT_NEAR(super_bucket_threshold_plain({64000, 64000, 100, 90}), 64000 * 1.15 / 0.15, 1e-6);
  EXPECT_EQ(super_bucket_threshold({0, 0, 0, 0}), 0);
  EXPECT_EQ(super_bucket_threshold_plain({64000, 1000, 0, 0}), 0);

  EXPECT_STREQ(bucket_class_name(BucketClass::all_sub), "sub-bucket");
  EXPECT_STREQ(bucket_class_name(BucketClass::indeterminate), "indeterminate");
  EXPECT_STREQ(bucket_class_name(BucketClass::none), "unknown");
  EXPECT_EQ(guard_bucket_class(BucketClass::all_sub), 2);
  EXPECT_EQ(guard_bucket_class(BucketClass::all_super), 1);
  EXPECT_EQ(guard_bucket_class(BucketClass::indeterminate), 0);
}

TEST(TailRateAfterHead, Cases) {
  struct Row {
    const char* why;
    double bytes, rate, head_bytes, head_rate, want;
  };
  const Row rows[] = {
      // 1 MB at 1 MB/s takes 1 s; the 200 kB head at 2 MB/s took 0.1 s: 800 kB / 0.9 s.
      {"head at its own rate", 1e6, 1 * MB, 200000, 2 * MB, 800000 / 0.9},
      {"head delivered instantly", 1e6, 1 * MB, 200000, 0, 800000},
      {"window faster than its head", 1e6, 3 * MB, 200000, 2 * MB, 0},
      {"no head", 1e6, 1 * MB, 0, 2 * MB, 0},
      {"window not beyond the head", 200000, 1 * MB, 200000, 2 * MB, 0},
      {"no rate", 1e6, 0, 200000, 2 * MB, 0},
  };
  for (const Row& row : rows) {
    EXPECT_NEAR(tail_rate_after_head(row.bytes, row.rate, row.head_bytes, row.head_rate), row.want, 1e-6) << row.why;
  }
}

TEST(PairModes, PushKeepsPositivePairsAndTheLastThirty) {
  BytesRatePairs list;
  push_positive_pair(list, 1000, 0);
  push_positive_pair(list, 0, 5);
  EXPECT_TRUE(list.empty());
  for (int i = 1; i <= 31; ++i) push_positive_pair(list, i, 1);
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list.front().first, 2);  // the 31st dropped the oldest
  EXPECT_EQ(list.back().first, 31);
}

TEST(PairModes, Knee) {
  struct Row {
    const char* why;
    BytesRatePairs pairs;
    PairModesText text;
    double ratio;
    double x_lo, x_hi;
    int n_left;
  };
  const Row rows[] = {
      {"no pairs", {{0, 5}, {5, 0}}, PairModesText::no_pairs, 0, 0, 0, 0},
      {"five pairs", {{1, 2}, {2, 2}, {3, 2}, {4, 1}, {5, 1}}, PairModesText::too_few, 0, 0, 0, 0},
      {"six pairs, one size", {{9, 2}, {9, 2}, {9, 2}, {9, 1}, {9, 1}, {9, 1}}, PairModesText::unimodal, 0, 0, 0, 0},
      // Small windows at 200, large at 100 (unsorted input): split before 100 kB, ratio 2.
      {"small windows twice as fast",
       {{100000, 100}, {10000, 200}, {200000, 100}, {20000, 200}, {300000, 100}, {30000, 200}},
       PairModesText::ok, 2, 30000, 100000, 3},
      // 115 / 100 is exactly 1.15: not a knee.
      {"ratio exactly 1.15", {{1, 115}, {2, 115}, {3, 115}, {4, 100}, {5, 100}, {6, 100}}, PairModesText::unimodal,
       0, 0, 0, 0},
      // Four fast and four slow: the split at 4 has zero spread on both sides.
      {"best split wins",
       {{1, 200}, {2, 200}, {3, 200}, {4, 200}, {5, 100}, {6, 100}, {7, 100}, {8, 100}},
       PairModesText::ok, 2, 4, 5, 4},
      // Equal sizes cannot be split: the only split with x rising is at 4.
      {"equal sizes stay together",
       {{1, 200}, {1, 200}, {1, 200}, {1, 200}, {5, 100}, {5, 100}, {5, 100}},
       PairModesText::ok, 2, 1, 5, 4},
  };
  for (const Row& row : rows) {
    const PairModes m = find_pair_modes(row.pairs);
    EXPECT_EQ(m.text, row.text) << row.why << ": " << to_string(m.text);
    EXPECT_EQ(m.ok, row.text == PairModesText::ok) << row.why;
    EXPECT_DOUBLE_EQ(m.ratio, row.ratio) << row.why;
    EXPECT_EQ(m.x_lo, row.x_lo) << row.why;
    EXPECT_EQ(m.x_hi, row.x_hi) << row.why;
    EXPECT_EQ(m.n_left, row.n_left) << row.why;
    if (m.ok) {
      EXPECT_EQ(m.n_left + m.n_right, static_cast<int>(row.pairs.size())) << row.why;
    }
  }
}

TEST(RxPeakRecord, UpdatesAndClassText) {
  RxPeak fit_only;
  fit_only.fit_peak_bps = 12.5 * MB;
  fit_only.fit_pairs = 9;
  EXPECT_EQ(rx_peak_class_text(fit_only), "rx peak class: ~100 Mbit/s (passive-fit, n=9) \u2014 bucket depth unknown");
  fit_only.knee_b = {65536, 131072};
  EXPECT_EQ(rx_peak_class_text(fit_only),
            "rx peak class: ~100 Mbit/s (passive-fit, n=9) \u2014 bucket B in [64, 128] KB");
  EXPECT_EQ(rx_peak_class_text(RxPeak{}), "");

  // Three recent rates 10, 30, 20 MB/s: bps is their median, 20 MB/s = 160 Mbit/s.
  RxPeak peak;
  peak = append_recent_rate(peak, 10 * MB, 100, "");
  peak = append_recent_rate(peak, 30 * MB, 200, "");
  peak = append_recent_rate(peak, 20 * MB, 300, "");
  EXPECT_EQ(peak.bps, 20 * MB);
  EXPECT_EQ(peak.t, 300);
  EXPECT_EQ(rx_peak_class_text(peak), "rx peak class: ~160 Mbit/s (accumulated, n=3) \u2014 bucket depth unknown");
  const RxPeak same = append_recent_rate(peak, 0, 400, "burst");
  EXPECT_EQ(same.hist.size(), 3u);
  EXPECT_EQ(same.t, 300);
  peak = append_recent_rate(peak, 20 * MB, 400, "burst");
  EXPECT_EQ(rx_peak_class_text(peak), "rx peak class: ~160 Mbit/s (burst, n=4) \u2014 bucket depth unknown");
  for (int i = 0; i < 40; ++i) peak = append_recent_rate(peak, 50 * MB, 500, "burst");
  EXPECT_EQ(peak.hist.size(), 30u);
  EXPECT_EQ(peak.bps, 50 * MB);

  PairModes modes;
  EXPECT_EQ(with_bucket_bracket(peak, modes, 600).fit_t, 0);  // not ok: unchanged
  modes.ok = true;
  modes.left_median = 40 * MB;
  modes.right_median = 20 * MB;
  modes.x_lo = 30000;
  modes.x_hi = 100000;
  modes.n_left = 3;
  modes.n_right = 4;
  const RxPeak knee = with_bucket_bracket(peak, modes, 600);
  EXPECT_EQ(knee.fit_peak_bps, 40 * MB);
  EXPECT_EQ(knee.fit_cir_bps, 20 * MB);
  EXPECT_EQ(knee.knee_b.lo, 30000);
  EXPECT_EQ(knee.knee_b.hi, 100000);
  EXPECT_EQ(knee.fit_pairs, 7);
  EXPECT_EQ(knee.fit_t, 600);
  EXPECT_EQ(knee.bps, peak.bps);
}

TEST(TxCbsBracket, FromTheStoredEstimate) {
  const auto cbs = [](const char* method, double lo, double hi, double bytes) {
    TxCbs c;
    c.method = method;
    c.band = {lo, hi};
    c.cbs_bytes = bytes;
    return c;
  };
  struct Row {
    const char* why;
    TxCbs cbs;
    double lo, hi, point;
  };
  const Row rows[] = {
      {"no estimate", cbs("", 20000, 40000, 30000), 0, 0, 0},
      {"queue always", cbs("queue_always", 20000, 40000, 30000), 0, 0, 0},
      {"bound without band: cbs bytes, no point", cbs("bound", 0, 0, 30000), 30000, 30000, 0},
      {"bound with band: its low end", cbs("bound", 20000, 40000, 30000), 20000, 20000, 0},
      {"fitted band", cbs("knee", 20000, 40000, 30000), 20000, 40000, 40000},
      {"inverted band: cbs bytes", cbs("knee", 40000, 20000, 30000), 30000, 30000, 30000},
      {"inverted band, no bytes", cbs("knee", 40000, 20000, 0), 0, 0, 0},
  };
  for (const Row& row : rows) {
    const BucketBracket b = tx_cbs_bracket(row.cbs);
    EXPECT_EQ(b.lo, row.lo) << row.why;
    EXPECT_EQ(b.hi, row.hi) << row.why;
    EXPECT_EQ(b.peak_Bps, 0) << row.why;
    EXPECT_EQ(tx_cbs_point(row.cbs), row.point) << row.why;
  }
  TxCbs valued = cbs("knee", 20000, 40000, 0);
  valued.peak_bps = 40 * MB;
  valued.drain_bps = 20 * MB;
  EXPECT_EQ(tx_cbs_bracket(valued).peak_Bps, 0);  // peak not by value
  valued.peak_method = "value";
  EXPECT_EQ(tx_cbs_bracket(valued).peak_Bps, 40 * MB);
  EXPECT_EQ(tx_cbs_bracket(valued).cir_Bps, 20 * MB);
  valued.drain_bps = 0;
  EXPECT_EQ(tx_cbs_bracket(valued).peak_Bps, 0);
}

}  // namespace
}  // namespace lineest
