// The rx and tx picks: features joined to the scorer, with small hand-made
// models whose scores are derived in the comments. The built-in models are
// tested on recorded epochs (tests/estimator/builtin_ranker_test.cpp).
#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/rx_ranker_features.h"
#include "lineest/analysis/tree_model.h"
#include "lineest/analysis/tx_ranker_features.h"
#include "tests/support/poll_series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace lineest {
namespace {

using testing_support::steady_polls;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A steady download: 1000 bytes (1 packet) every 200 us = 5e6 B/s for 0.2 s,
// exactly 100 windows of 2 ms of 10000 bytes each.
PollSeries download(std::size_t samples = 1000) { return steady_polls(samples, 200, 1000, 1); }

TreeModel leaf_model(double leaf) {
  TreeModel m;
  m.trees = {{{}, {}, {}, {}, {}, {leaf}}};
  return m;
}

TEST(RxPick, HandModels) {
  const CalibrationCurve identity;
  const PollSeries rx = download();
  const RankerRows rows = rx_ranker_features(rx_rate_series(rx, 0));
  ASSERT_GT(rows.rates.size(), 1u) << "short windows add candidates of their own";

  // Leaf 0: every row sums to 0, the first wins, p = 1 / (1 + e^0) = 0.5.
  const RankerPick at = rank_rx_candidates(rx, 0, 0.5, leaf_model(0), identity);
  EXPECT_TRUE(at.ok) << "p equal to the minimum is enough";
  EXPECT_EQ(at.rate, rows.rates[0]);
  EXPECT_DOUBLE_EQ(at.probability, 0.5);
  EXPECT_EQ(at.outcome, RankerOutcome::picked);
  const RankerPick below = rank_rx_candidates(rx, 0, 0.51, leaf_model(0), identity);
  EXPECT_FALSE(below.ok);
  EXPECT_EQ(below.outcome, RankerOutcome::below_min_probability);
  EXPECT_EQ(rank_rx_candidates(rx, 0, 0.5, leaf_model(kNaN), identity).outcome, RankerOutcome::no_row_chosen);

  // A model that prefers the row with the fewest fine supports (feature 7 <= 0.5:
  // +2, else -2): a short-window candidate, p = 1 / (1 + e^-2).
  TreeModel shorts;
  shorts.num_features = 17;
  shorts.trees = {{{7}, {0.5}, {~0}, {~1}, {0}, {2.0, -2.0}}};
  const RankerPick s = rank_rx_candidates(rx, 0, 0.6, shorts, identity);
  ASSERT_TRUE(s.ok);
  std::size_t first_short = 0;
  while (rows.rows[first_short * kRxFeatureCount + 7] != 0) ++first_short;
  EXPECT_EQ(s.rate, rows.rates[first_short]);
  EXPECT_DOUBLE_EQ(s.probability, 1.0 / (1.0 + std::exp(-2.0)));

  TreeModel wide = leaf_model(1);
  wide.num_features = 18;
  EXPECT_EQ(rank_rx_candidates(rx, 0, 0.5, wide, identity).outcome, RankerOutcome::no_row_chosen)
      << "a model wider than 17 features is never walked";

  EXPECT_EQ(rank_rx_candidates(download(990), 0, 0.5, leaf_model(0), identity).outcome,
            RankerOutcome::too_few_windows);
  EXPECT_EQ(rx_ranker_pick(download(990), 0, 0.0).outcome, RankerOutcome::too_few_windows);
}

// A steady 1 s upload (1500 B every 1 ms out, a 66 B ACK every 2 ms back): one
// tx candidate near 1.5e6 B/s.
TEST(TxPick, HandModels) {
  const CalibrationCurve identity;
  const PollSeries rx = steady_polls(500, 2000, 66, 1);
  const PollSeries tx = steady_polls(1000, 1000, 1500, 1);
  const RankerRows rows = tx_ranker_features(rx, tx, 20000, 2e6, nullptr);
  ASSERT_TRUE(rows.valid);

  // No minimum probability for tx: a leaf of -5 still picks, p = 1 / (1 + e^5).
  TxRankerStats st;
  const RankerPick low = rank_tx_candidates(rx, tx, 20, 2e6, leaf_model(-5), identity, &st);
  ASSERT_TRUE(low.ok);
  EXPECT_EQ(low.rate, rows.rates[0]);
  EXPECT_DOUBLE_EQ(low.probability, 1.0 / (1.0 + std::exp(5.0)));
  EXPECT_EQ(st.acks, 500) << "the pick fills the stats";

  // Feature 6 is log10 of the RTT floor in microseconds: split between 20 ms
  // (4.3010) and 21 ms (4.3222); unknown floors (0, negative, NaN) read -1 and go
  // left too. Left +1, right -1.
  TreeModel rtt;
  rtt.num_features = 11;
  rtt.trees = {{{6}, {4.31}, {~0}, {~1}, {0}, {1.0, -1.0}}};
  const double left = 1.0 / (1.0 + std::exp(-1.0));
  const double right = 1.0 / (1.0 + std::exp(1.0));
  struct Row {
    double rtt_ms, p;
  };
  for (const Row r : {Row{20, left}, Row{21, right}, Row{0, left}, Row{-3, left}, Row{kNaN, left}})
    EXPECT_DOUBLE_EQ(rank_tx_candidates(rx, tx, r.rtt_ms, kNaN, rtt, identity, nullptr).probability, r.p) << r.rtt_ms;

  TreeModel wide = leaf_model(1);
  wide.num_features = 12;
  EXPECT_EQ(rank_tx_candidates(rx, tx, 20, 0, wide, identity, nullptr).outcome, RankerOutcome::no_row_chosen);
  EXPECT_EQ(rank_tx_candidates(steady_polls(9, 2000, 66, 1), tx, 20, 0, leaf_model(0), identity, nullptr).outcome,
            RankerOutcome::no_rows);
}

TEST(TxPick, TheBuiltinPickFillsTheStats) {
  const PollSeries rx = steady_polls(500, 2000, 66, 1);
  const PollSeries tx = steady_polls(1000, 1000, 1500, 1);
  TxRankerStats st;
  const RankerPick p = tx_ranker_pick(rx, tx, 20, 2e6, &st);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.rate, tx_ranker_features(rx, tx, 20000, 2e6, nullptr).rates[0]) << "the only candidate";
  EXPECT_EQ(st.tx_samples, 1000u);
  EXPECT_EQ(st.acks, 500);
  EXPECT_EQ(st.sane, 1);
}

// A tool's row observer sees the rows each built-in pick scores, with its inputs.
TEST(RankerPicks, RowObserverSeesTheScoredRows) {
  static std::vector<RankerRowsSeen> seen;
  static std::vector<std::vector<double>> rates;
  seen.clear();
  rates.clear();
  set_ranker_row_observer([](const RankerRowsSeen& s) {
    seen.push_back(s);
    rates.push_back(s.rows->rates);
  });
  const PollSeries rx_up = steady_polls(500, 2000, 66, 1);
  const PollSeries tx_up = steady_polls(1000, 1000, 1500, 1);
  (void)rx_ranker_pick(download(), 150, 0.6);
  (void)rx_ranker_pick(download(990), 150, 0.6);  // too few windows: no rows to see
  (void)tx_ranker_pick(rx_up, tx_up, 20, 2e6, nullptr);
  set_ranker_row_observer(nullptr);
  (void)rx_ranker_pick(download(), 150, 0.6);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].tx);
  EXPECT_EQ(seen[0].period_us, 150);
  EXPECT_EQ(rates[0], rx_ranker_features(rx_rate_series(download(), 150)).rates);
  EXPECT_TRUE(seen[1].tx);
  EXPECT_EQ(seen[1].rtt_floor_ms, 20);
  EXPECT_EQ(seen[1].rx_reference, 2e6);
  EXPECT_EQ(rates[1], tx_ranker_features(rx_up, tx_up, 20000, 2e6, nullptr).rates);
}

// Series as a damaged record could hold them: unsorted and repeated times,
// negative or zero counts, sides of different lengths. Every pick either refuses
// or names a finite positive rate.
TEST(RankerPicks, DamagedSeriesNeverCrash) {
  std::mt19937 rng(2024);
  auto series = [&rng](std::size_t n) {
    PollSeries s;
    std::int64_t t = 0;
    for (std::size_t i = 0; i < n; ++i) {
      t += static_cast<std::int64_t>(rng() % 3000) - 300;  // mostly forward, sometimes back
      s.t_us.push_back(t);
      s.octets.push_back(static_cast<std::int64_t>(rng() % 20000) - 100);
      s.pkts.push_back(static_cast<std::int64_t>(rng() % 20) - 2);
    }
    // Cut one column short now and then.
    if (rng() % 4 == 0 && n > 0) s.pkts.resize(rng() % n);
    if (rng() % 4 == 0 && n > 0) s.octets.resize(rng() % n);
    return s;
  };
  const CalibrationCurve identity;
  for (int iter = 0; iter < 300; ++iter) {
    const PollSeries rx = series(rng() % 3000);
    const PollSeries tx = series(rng() % 3000);
    TxRankerStats st;
    for (const RankerPick& p : {rank_rx_candidates(rx, static_cast<double>(rng() % 400), 0.0, leaf_model(0), identity),
                                rank_tx_candidates(rx, tx, 10, 1e6, leaf_model(0), identity, &st)}) {
      if (!p.ok) continue;
      EXPECT_TRUE(std::isfinite(p.rate) && p.rate > 0) << p.rate;
    }
  }
}

}  // namespace
}  // namespace lineest
