// Sent bound, windowed send rates, onset rates and onset histories. Rates in
// MB/s (1e6 bytes/s). Mode rates are bin centroids of 0.02-decade bins, so they
// are checked within 5 % of the rate that built the series.
#include "lineest/decisions/sent_bound.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

constexpr double MB = 1e6;

// Appends count polls, each gap_us after the previous, carrying bytes each; the
// first of them flagged late when flag_first.
void append(PollSeries& s, int count, std::int64_t gap_us, std::int64_t bytes, bool flag_first = false) {
  for (int i = 0; i < count; ++i) {
    s.t_us.push_back(s.t_us.empty() ? 0 : s.t_us.back() + gap_us);
    s.octets.push_back(bytes);
    s.pkts.push_back(1);
    s.late.push_back(flag_first && i == 0 ? 1 : 0);
  }
}

PollSeries steady(int count, std::int64_t gap_us, std::int64_t bytes) {
  PollSeries s;
  append(s, count, gap_us, bytes);
  return s;
}

std::vector<double> as_values(const PollSeries& s) { return {s.octets.begin(), s.octets.end()}; }

TEST(SentBound, NeedsFourHundredPolls) {
  // 10 kB per 1 ms poll: every window reads 10 MB/s.
  EXPECT_FALSE(tx_sent_bound(steady(399, 1000, 10000)).has_value());
  const std::optional<RateMode> bound = tx_sent_bound(steady(400, 1000, 10000));
  ASSERT_TRUE(bound.has_value());
  EXPECT_NEAR(bound->rate, 10 * MB, 0.05 * 10 * MB);
  EXPECT_GT(bound->mass, 0.9);
}

// 4-sample windows over N polls: N - 4 windows, each spanning 4 gaps. A break
// removes the 4 windows that would cross it.
TEST(SentBound, WindowCountsAndBreaks) {
  struct Row {
    const char* why;
    int polls;
    std::int64_t middle_gap_us;  // the gap before poll 27
    int flag_at;                 // -1: none
    bool short_flags;            // flag vector one short (ignored)
    bool want_modes;
  };
  const Row rows[] = {
      {"50 windows", 54, 1000, -1, false, true},
      {"49 windows", 53, 1000, -1, false, false},
      {"a 20,000 us gap is no break", 54, 20000, -1, false, true},
      {"a 20,001 us gap breaks: 46 windows", 54, 20001, -1, false, false},
      {"a flagged poll breaks", 54, 1000, 27, false, false},
      {"a flag vector one short is ignored", 54, 1000, 27, true, true},
  };
  for (const Row& row : rows) {
    PollSeries s;
    append(s, 27, 1000, 10000);
    append(s, row.polls - 27, 1000, 10000);
    s.t_us[27] = s.t_us[26] + row.middle_gap_us;
    for (std::size_t i = 28; i < s.t_us.size(); ++i) s.t_us[i] = s.t_us[i - 1] + 1000;
    std::vector<std::uint8_t> flags(s.size(), 0);
    if (row.flag_at >= 0) flags[static_cast<std::size_t>(row.flag_at)] = 1;
    if (row.short_flags) flags.pop_back();
    EXPECT_EQ(!windowed_rate_modes(s, s.octets, 4, flags).empty(), row.want_modes) << row.why;
  }
  // Rates outside 1 kB/s .. 2 GB/s are dropped: 100 bytes per 1 ms is 100 kB/s
  // (kept), 0.5 byte per ms cannot be formed, 3 MB per 1 ms is 3 GB/s (dropped).
  EXPECT_FALSE(windowed_rate_modes(steady(100, 1000, 100), steady(100, 1000, 100).octets, 4, {}).empty());
  EXPECT_TRUE(windowed_rate_modes(steady(100, 1000, 3000000), steady(100, 1000, 3000000).octets, 4, {}).empty());
  // A byte vector of another length gives nothing.
  EXPECT_TRUE(windowed_rate_modes(steady(100, 1000, 10000), {1, 2, 3}, 4, {}).empty());
}

// m4 and m8 disagree when short flagged runs carry a rate of their own: runs of
// 5 polls between flags give one 4-sample window each and no 8-sample window.
// 2,000 such polls give 400 windows at r1 (the strongest m4 mode); 300 steady
// polls at 10 MB/s give m8 alone. r1 = 11 MB/s agrees (1.1x); 13 MB/s does not.
TEST(SentBound, FourAndEightSampleWindowsMustAgree) {
  const auto series = [](std::int64_t r1_bytes) {
    PollSeries s;
    for (int run = 0; run < 400; ++run) append(s, 5, 1000, r1_bytes, true);
    append(s, 300, 1000, 10000, true);
    return s;
  };
  const std::optional<RateMode> near = tx_sent_bound(series(11000));
  ASSERT_TRUE(near.has_value());
  EXPECT_GT(near->rate, 10 * MB * 0.95);
  EXPECT_LT(near->rate, 11 * MB * 1.05);
  EXPECT_FALSE(tx_sent_bound(series(13000)).has_value());
}

TEST(SentBound, ClampTxPick) {
  struct Row {
    const char* why;
    double v, sent, ceiling;
    double want;
    const char* note;
  };
  const Row rows[] = {
      {"above the sent bound: compression", 15 * MB, 12.5 * MB, 0, 12.5 * MB,
       "  [clamped to m4/m8 sent-bound 100 Mbit/s; ACK-clock 120 Mbit/s > sent => compression]"},
      // 12.5 > 1.15 x 10 = 11.5
      {"sent well above: acked line", 10 * MB, 12.5 * MB, 0, 10 * MB, "  [acked line; raw~100 Mbit/s, gap = loss]"},
      // 12.5 <= 1.15 x 11.25 = 12.9375
      {"sent within 1.15", 11.25 * MB, 12.5 * MB, 0, 11.25 * MB, ""},
      {"sent exactly 1.15 x v", 10 * MB, 11.5 * MB, 0, 10 * MB, ""},
      {"ceiling only", 15 * MB, 0, 10 * MB, 10 * MB,
       "  [clamped to ballpark ceiling 80 Mbit/s; host-side 120 Mbit/s > path bound => burst/compression]"},
      {"sent bound, then ceiling", 15 * MB, 12.5 * MB, 10 * MB, 10 * MB,
       "  [clamped to m4/m8 sent-bound 100 Mbit/s; ACK-clock 120 Mbit/s > sent => compression]"
       "  [clamped to ballpark ceiling 80 Mbit/s; host-side 100 Mbit/s > path bound => burst/compression]"},
      {"nothing to clamp against", 15 * MB, 0, 0, 15 * MB, ""},
  };
  for (const Row& row : rows) {
    std::string note = "stale";
    EXPECT_DOUBLE_EQ(clamp_tx_pick(row.v, row.sent, row.ceiling, &note), row.want) << row.why;
    EXPECT_EQ(note, row.note) << row.why;
  }
  EXPECT_DOUBLE_EQ(clamp_tx_pick(15 * MB, 12.5 * MB, 0), 12.5 * MB);
}

TEST(SentBound, RunStarts) {
  const std::vector<std::int64_t> t{0, 100, 200, 50200, 100201};
  EXPECT_EQ(run_starts(t, 50000, {}), (std::vector<std::size_t>{0, 4}));  // 50,000 is no gap; 50,001 is
  EXPECT_EQ(run_starts(t, 49999, {}), (std::vector<std::size_t>{0, 3, 4}));
  EXPECT_EQ(run_starts(t, 50000, {0, 1, 0, 0, 0}), (std::vector<std::size_t>{0, 1, 4}));
  EXPECT_EQ(run_starts(t, 50000, {0, 1, 0, 0}), (std::vector<std::size_t>{0, 4}));  // short: ignored
  EXPECT_TRUE(run_starts({}, 50000, {}).empty());
}

// Runs after 100 ms idle: 1 ms polls of 20 kB (20 MB/s) for the first 600 ms,
// then 5 kB (5 MB/s) for 1 s, which would dominate a whole-run read. Only the
// first 600 ms of a run count.
TEST(SentBound, OnsetRateReadsTheFirstSixHundredMilliseconds) {
  PollSeries s;
  for (int run = 0; run < 3; ++run) {
    append(s, 1, 100000, 20000);
    append(s, 600, 1000, 20000);
    append(s, 1000, 1000, 5000);
  }
  const std::optional<double> onset = onset_rate(s, as_values(s), kOnsetGapUs, kOnsetSpanUs, {});
  ASSERT_TRUE(onset.has_value());
  EXPECT_NEAR(*onset, 20 * MB, 0.05 * 20 * MB);

  // A run of 30 polls gives 26 four-sample windows: below the 30 an onset needs.
  EXPECT_FALSE(onset_rate(steady(30, 1000, 20000), as_values(steady(30, 1000, 20000)), 50000, 600000, {}));
  // A flag ends the window of its run: flags at every 4th poll leave only windows
  // of 4 polls, none long enough for k = 4 (needs 5).
  std::vector<std::uint8_t> flags(s.size(), 0);
  for (std::size_t i = 0; i < flags.size(); i += 4) flags[i] = 1;
  EXPECT_TRUE(onset_window_rates(s, as_values(s), 4, 50000, 600000, flags).empty());
  EXPECT_FALSE(onset_window_rates(s, as_values(s), 4, 50000, 600000, {}).empty());
}

TEST(SentBound, OnsetHistories) {
  constexpr double now = 100000;
  // 31 fresh entries with rates 1..31 MB/s: the last 30 are 2..31, median 16.5.
  CandidateHistory h31;
  for (int i = 1; i <= 31; ++i) h31.emplace_back(now - 10, i * MB);
  ASSERT_TRUE(recent_onset_median(h31, now).has_value());
  EXPECT_DOUBLE_EQ(*recent_onset_median(h31, now), 16.5 * MB);
  EXPECT_DOUBLE_EQ(*onset_cluster_median(h31, now, 5, 100.0), 16.5 * MB);

  // Age: exactly 1800 s old counts, 1800.5 s does not.
  const CandidateHistory aged{{now - 1800.5, 50 * MB}, {now - 1800, 10 * MB}};
  EXPECT_DOUBLE_EQ(*recent_onset_median(aged, now), 10 * MB);
  EXPECT_FALSE(recent_onset_median({{now - 1801, 10 * MB}}, now).has_value());

  struct Row {
    const char* why;
    std::vector<double> rates;
    std::optional<double> want;
  };
  const Row rows[] = {
      {"four onsets are too few", {10, 10, 10, 10}, std::nullopt},
      // top 20 stands alone; top 11.4: 11.4 / 10 = 1.14 -> five members, median 11.
      {"highest cluster of five", {10, 10.5, 11, 11.2, 11.4, 20}, 11},
      {"exactly 1.15 apart is one cluster", {10, 10.5, 11, 11.2, 11.5}, 11},
      {"just over 1.15 apart is not", {10, 10.5, 11, 11.2, 11.51}, std::nullopt},
      {"zero rates do not count", {0, 10, 10, 10, 10}, std::nullopt},
  };
  for (const Row& row : rows) {
    CandidateHistory h;
    for (double r : row.rates) h.emplace_back(now, r * MB);
    const std::optional<double> got = onset_cluster_median(h, now, 5, 0.15);
    ASSERT_EQ(got.has_value(), row.want.has_value()) << row.why;
    if (row.want) {
      EXPECT_NEAR(*got, *row.want * MB, 1e-6) << row.why;
    }
  }
}

}  // namespace
}  // namespace lineest
