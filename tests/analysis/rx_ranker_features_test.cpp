// rx ranker features: window and flight histograms at their boundaries, the
// short-window choice from the counter period, peaks, candidate merging and the
// 17-value row of a hand-made rate series and of a steady download.
#include "lineest/analysis/rx_ranker_features.h"

#include "lineest/analysis/paced_poll.h"
#include "tests/support/poll_series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lineest {
namespace {

using testing_support::steady_polls;
using testing_support::append_polls;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double centre(int bin) { return (bin + 0.5) * 0.02 + 3.0; }
double f(double v) { return static_cast<double>(static_cast<float>(v)); }
double lg(double v) { return std::log10(std::max(1e-12, v)); }

RateHistogram flights(const PollSeries& s, std::int64_t window_us = 1000) {
  return flight_rate_histogram(s.t_us, s.octets, s.pkts, window_us, 1500);
}

TEST(RxWindowHistogram, CountsWindowsInTheirBins) {
  // A 2 ms window of 3000 bytes is 1.5e6 B/s: bin int((6.176 - 3) / 0.02) = 158.
  struct Row {
    const char* why;
    std::vector<std::int64_t> t, amounts;
    std::int64_t window_us;
    std::vector<std::pair<std::int32_t, std::int64_t>> bins;
  };
  const Row rows[] = {
      {"no samples", {}, {}, 2000, {}},
      {"2999 bytes: not counted", {0, 1000}, {1500, 1499}, 2000, {}},
      {"3000 bytes: counted", {0, 1000}, {1500, 1500}, 2000, {{158, 1}}},
      {"two windows", {0, 1999, 2000}, {1500, 1500, 3000}, 2000, {{158, 2}}},
      // 4.1e6 bytes in 2 ms is 2.05e9 B/s (past 2e9); 4e6 is 2e9 exactly, the last bin.
      {"above 2e9 B/s", {0}, {4100000}, 2000, {}},
      {"2e9 B/s: the last bin", {0}, {4000000}, 2000, {{314, 1}}},
      {"negative time is its own window", {-1, 0}, {3000, 3000}, 2000, {{158, 2}}},
      {"unsorted samples group alike", {1000, 3000, 0, 2500}, {1500, 1500, 1500, 1500}, 2000, {{158, 2}}},
      {"no window length", {0}, {3000}, 0, {}},
  };
  for (const auto& r : rows) {
    const RateHistogram h = window_rate_histogram(r.t, r.amounts, r.window_us, 3000);
    EXPECT_EQ(h.bins, r.bins) << r.why;
    std::int64_t sum = 0;
    for (const auto& b : r.bins) sum += b.second;
    EXPECT_EQ(h.windows, sum) << r.why;
  }
}

TEST(RxWindowHistogram, DenseAndModeLookups) {
  RateHistogram h;
  h.bins = {{-1, 5}, {3, 2}, {314, 1}, {315, 9}};
  const auto d = dense_histogram(h);
  ASSERT_EQ(d.size(), 315u);
  EXPECT_EQ(d[3], 2);
  EXPECT_EQ(d[314], 1);
  std::int64_t total = 0;
  for (auto c : d) total += c;
  EXPECT_EQ(total, 3) << "bins outside 0..314 dropped";

  WindowModeLists lists = {{"2", {{1e6, 1.0}}}};
  ASSERT_NE(find_window_modes(lists, "2"), nullptr);
  EXPECT_EQ(find_window_modes(lists, "2")->front().rate, 1e6);
  EXPECT_EQ(find_window_modes(lists, "1"), nullptr);
}

TEST(RxFlights, PacketCounterStall) {
  struct Row {
    const char* why;
    std::vector<std::int64_t> octets, pkts;
    bool stalled;
  };
  const Row rows[] = {
      {"1e6 octets without packets: trusted", {500000, 500000}, {0, 0}, false},
      {"1000001 octets: stalled", {500000, 500001}, {0, 0}, true},
      {"a packet restarts the run", {600000, 1, 600000}, {0, 1, 0}, false},
      {"the run sums its zero-packet samples", {999999, 1500, 999999, 2}, {0, 2, 0, 0}, true},
  };
  for (const auto& r : rows) EXPECT_EQ(packet_counter_stalled(r.octets, r.pkts), r.stalled) << r.why;
}

TEST(RxFlights, HeadOfEachFlight) {
  // A flight whose first three samples bring 150 packets: exactly those three
  // samples (3 x 75000 bytes in the first 1 ms window = 2.25e8 B/s) are kept;
  // the later samples (t >= 1000) never reach the histogram.
  PollSeries head = steady_polls(3, 100, 75000, 50);
  append_polls(head, steady_polls(20, 100, 1500, 1, 1000));
  const RateHistogram h = flights(head);
  EXPECT_EQ(h.windows, 1);
  ASSERT_EQ(h.bins.size(), 1u);
  EXPECT_EQ(h.bins[0].first, static_cast<int>((std::log10(2.25e8) - 3) / 0.02));

  EXPECT_EQ(flights(steady_polls(11, 100, 1500, 1)).windows, 0) << "11 packets: no flight";
  EXPECT_EQ(flights(steady_polls(12, 100, 1500, 1)).windows, 2) << "12 packets: windows [0,1ms) and [1ms,2ms)";
  EXPECT_EQ(flights(steady_polls(1, 100, 150000, 100)).windows, 0) << "one sample";

  // Segments: a pause of more than 200 ms starts a new flight. A first flight of
  // 130 one-packet samples keeps its head of 128; twenty samples after a pause
  // of exactly 200000 us belong to it (dropped), after 200001 us they are a
  // flight of their own (kept).
  auto with_pause = [](std::int64_t pause_us) {
    PollSeries s = steady_polls(130, 100, 1500, 1);
    append_polls(s, steady_polls(20, 100, 1500, 1, s.t_us.back() + pause_us));
    return s;
  };
  const PollSeries second_alone = steady_polls(20, 100, 1500, 1, 12900 + 200001);
  EXPECT_EQ(flights(with_pause(200001)).windows, flights(with_pause(200000)).windows + flights(second_alone).windows);
  EXPECT_GT(flights(second_alone).windows, 0);

  // Stalled packet counter: packets estimated from octets at the series' mean.
  // 700 samples of 1500 bytes without packets, then one sample counting 700
  // packets: mean 1500 B/packet, so the flight ends at its 128th estimated packet.
  PollSeries stalled = steady_polls(700, 100, 1500, 0);
  stalled.pkts.back() = 700;
  const RateHistogram hs = flights(stalled);
  EXPECT_EQ(hs.windows, 13) << "128 samples of 100 us: windows 0..12";
  EXPECT_EQ(flights(steady_polls(700, 100, 1500, 0)).windows, 0) << "stalled with no packet at all: nothing";
}

TEST(RxRateSeries, ShortWindowsFollowTheCounterPeriod) {
  auto keys = [](const RxRateSeries& s) {
    std::vector<std::string> k;
    for (const auto& [key, h] : s.short_) k.push_back(key);
    return k;
  };
  const PollSeries few = steady_polls(8, 100, 1500, 1);
  const PollSeries many = steady_polls(40, 200, 1500, 1);
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(rx_rate_series(few, 150)), (V{"250", "500", "1000"}));
  EXPECT_EQ(keys(rx_rate_series(few, 2000)), (V{"1000"}));
  EXPECT_EQ(keys(rx_rate_series(few, 250)), (V{"250", "500", "1000"})) << "a length equal to the period applies";
  for (double unknown : {0.0, -5.0, kNaN})
    EXPECT_EQ(keys(rx_rate_series(few, unknown)), (V{"25", "50", "100", "250", "500", "1000"})) << unknown;
  EXPECT_EQ(keys(rx_rate_series(many, 0)), (V{"250", "500", "1000"})) << "median gap 200 us";
  EXPECT_EQ(keys(rx_rate_series(steady_polls(40, 0, 1500, 1), 0)).size(), 6u) << "median gap 0: unknown";

  const RxRateSeries s = rx_rate_series(many, 0);
  ASSERT_EQ(s.fine.size(), 4u);
  EXPECT_EQ(s.fine[0].first, "1");
  EXPECT_EQ(s.fine[3].first, "10");
}

TEST(RxRateSeries, PeaksAndTotals) {
  // One sample every 100 ms for 5 s (50 samples of 1000 bytes, 2 packets), plus
  // one byte at t = 0 so sums land on halves: the best 1 s holds 10 samples (+1),
  // 2 s hold 20 (+1) -> 20001 / 2 = 10000.5 -> 10001 (half up), 3 s hold 30 (+1)
  // -> 30001 / 3 = 10000.33 -> 10000.
  PollSeries s = steady_polls(50, 100000, 1000, 2);
  s.octets[0] += 1;
  const RxRateSeries r = rx_rate_series(s, 0);
  EXPECT_EQ(r.peak_1s_bytes, 10001);
  EXPECT_EQ(r.peak_rate("2"), 10001);
  EXPECT_EQ(r.peak_rate("3"), 10000);
  EXPECT_EQ(r.peak_rate("4"), 0);
  EXPECT_EQ(r.total_octets, 50001);
  EXPECT_EQ(r.total_packets, 100);
  EXPECT_EQ(r.window_count("7"), 0);

  const RxRateSeries empty = rx_rate_series(PollSeries{}, 0);
  EXPECT_EQ(empty.peak_1s_bytes, 0);
  EXPECT_EQ(empty.peak_rate("2"), 0);
  EXPECT_EQ(empty.window_count("2"), 0);
}

TEST(RxCandidates, SameRateWithinFivePercent) {
  EXPECT_TRUE(same_candidate_rate(1e6, 1.04e6));
  EXPECT_TRUE(same_candidate_rate(1.04e6, 1e6));
  EXPECT_FALSE(same_candidate_rate(1e6, 1.06e6));
  EXPECT_FALSE(same_candidate_rate(0, 1e6)) << "a zero rate matches nothing";
}

// A hand-made rate series with all counts of a cluster in one bin, so each
// mode's rate is 10^centre(bin):
//   "2": 300 windows in bin 100, 100 in bin 200 -> modes r100 (0.75), r200 (0.25)
//   "1": 100 windows in bin 200                   -> mode r200 (1.0)
//   "250" (short): 50 in bin 250                  -> mode r250 (1.0)
// Candidates in creation order: r100 (2 ms, rank 0), r200 (2 ms rank 1, 1 ms),
// r250 (short only).
RxRateSeries hand_series() {
  RxRateSeries s;
  s.fine = {{"1", {{{200, 100}}, 100}}, {"2", {{{100, 300}, {200, 100}}, 400}}, {"5", {}}, {"10", {}}};
  s.short_ = {{"250", {{{250, 50}}, 50}}, {"500", {}}, {"1000", {}}};
  s.peak_1s_bytes = 1000000;
  s.peak_rates = {{"2", 200000}, {"3", 100000}};
  s.total_octets = 10000000;
  s.total_packets = 10000;
  return s;
}

TEST(RxFeatures, RowsOfAHandMadeSeries) {
  const RankerRows rows = rx_ranker_features(hand_series());
  ASSERT_TRUE(rows.valid);
  const double r100 = std::pow(10.0, centre(100));
  const double r200 = std::pow(10.0, centre(200));
  const double r250 = std::pow(10.0, centre(250));
  ASSERT_EQ(rows.rates.size(), 3u);
  EXPECT_NEAR(rows.rates[0], r100, r100 * 1e-12);
  EXPECT_NEAR(rows.rates[1], r200, r200 * 1e-12);
  EXPECT_NEAR(rows.rates[2], r250, r250 * 1e-12);
  ASSERT_EQ(rows.rows.size(), 3 * kRxFeatureCount);

  auto tail = [](double r) {  // features 10..14 of the shared peaks and totals
    return std::vector<double>{6.0, 7.0, 3.0, lg(r / 200000), lg(r / 100000)};
  };
  const std::vector<std::vector<double>> expect = {
      {0, 0.75, 0, 0, lg(r100), 0, lg(r100 / 1e6), 1, 0, 0},
      {1.0, 0.25, 0, 0, lg(r200), lg(r200 / r100), lg(r200 / 1e6), 2, 1, 1.0},
      {0, 0, 0, 0, lg(r250), lg(r250 / r100), lg(r250 / 1e6), 0, 9, 0},
  };
  const std::vector<std::vector<double>> shorts = {{0, 0}, {0, 0}, {1, 1.0}};
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<double> want = expect[i];
    for (double v : tail(rows.rates[i])) want.push_back(v);
    for (double v : shorts[i]) want.push_back(v);
    for (std::size_t k = 0; k < kRxFeatureCount; ++k)
      EXPECT_NEAR(rows.rows[i * kRxFeatureCount + k], f(want[k]), 1e-6) << "row " << i << " feature " << k;
  }
  for (double v : rows.rows) EXPECT_EQ(v, f(v)) << "single precision";
}

TEST(RxFeatures, Refusals) {
  RxRateSeries few = hand_series();
  few.fine[1].second.bins = {{100, 99}};
  few.fine[1].second.windows = 99;
  EXPECT_FALSE(rx_ranker_features(few).valid) << "99 windows of 2 ms";
  few.fine[1].second.bins = {{100, 100}};
  few.fine[1].second.windows = 100;
  EXPECT_TRUE(rx_ranker_features(few).valid) << "100 are enough";

  RxRateSeries edge = hand_series();
  edge.fine[1].second.bins = {{0, 400}};  // all at the first bin: no local maximum
  EXPECT_FALSE(rx_ranker_features(edge).valid) << "no 2 ms mode";

  EXPECT_FALSE(rx_ranker_features(RxRateSeries{}).valid);
}

// A steady download: 1000 bytes (1 packet) every 200 us = 5e6 B/s for 0.2 s,
// exactly 100 windows of 2 ms of 10000 bytes each.
PollSeries download(std::size_t samples = 1000) { return steady_polls(samples, 200, 1000, 1); }

TEST(RxFeatures, SteadyDownloadLeadsWithItsRate) {
  const RxRateSeries s = rx_rate_series(download(), 0);
  EXPECT_EQ(s.window_count("2"), 100);
  EXPECT_EQ(rx_rate_series(download(990), 0).window_count("2"), 99);
  const RankerRows rows = rx_ranker_features(s);
  ASSERT_TRUE(rows.valid);
  // The first candidate is the 2 ms mode; every fine window length agrees on it.
  EXPECT_NEAR(std::log10(rows.rates[0]), std::log10(5e6), 0.02);
  EXPECT_EQ(rows.rows[7], 4) << "four fine supports";
  EXPECT_EQ(rows.rows[8], 0) << "rank 0 in the 2 ms list";
  EXPECT_EQ(rows.rows[5], 0) << "it is top2";
  EXPECT_EQ(rows.rows[12], f(std::log10(1000.0))) << "1000 bytes per packet";
}

}  // namespace
}  // namespace lineest
