// Sample-ring queries: recent byte sums with glitch rejection, the series around
// the first change, and the silence before it.
#include "lineest/analysis/sample_ring.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

// Checks three queries over a ring of poll samples built by hand. Each sample is a time in
// microseconds followed by columns 1 and 2 for rx and 3 and 4 for tx. The values are increases per
// poll and not running counters, so a zero means that nothing changed since the previous sample.
// The later tests pick a direction by passing its column number.
SampleRing ring_of(std::initializer_list<PollSample> s) { return SampleRing(s); }

TEST(RecentByteSums, RateOverThirtyMilliseconds) {
  // 3 000 000 rx bytes within 30 ms = 1e8 B/s > 5e7: busy, rx-dominant. The 8e8
  // sample is a glitch and ignored; the sample at -40 ms is outside the window.
  const SampleRing r = ring_of({{60'000, 9'000'000, 0, 0, 0},
                                {80'000, 1'000'000, 0, 10, 0},
                                {90'000, 800'000'000, 0, 0, 0},
                                {100'000, 2'000'000, 0, 20, 0}});
  const RecentByteSums s = recent_byte_sums(r, 100'000, 5e7);
  EXPECT_TRUE(s.busy);
  EXPECT_FALSE(s.tx_dominant);
  EXPECT_EQ(s.rx_bytes, 3'000'000);
  EXPECT_EQ(s.tx_bytes, 30);

  const RecentByteSums quiet = recent_byte_sums(r, 100'000, 1e9);
  EXPECT_FALSE(quiet.busy);
  EXPECT_FALSE(quiet.tx_dominant);
  EXPECT_EQ(quiet.rx_bytes, 3'000'000) << "sums are returned also when not busy";

  // Over 30 ms, 2'000'000 tx bytes are about 6.7e7 B/s, above the 5e7 threshold, while rx has only
  // 10 bytes.
  const SampleRing up = ring_of({{100'000, 10, 0, 2'000'000, 0}});
  EXPECT_TRUE(recent_byte_sums(up, 100'000, 5e7).tx_dominant);
}

TEST(ExtractSampleSeries, TwoSamplesOfContextBeforeTheFirstChange) {
  const SampleRing r = ring_of({{10, 0, 0, 0, 0},
                                {20, 0, 0, 0, 0},
                                {30, 0, 0, 0, 0},
                                {40, 0, 0, 0, 0},
                                {50, 1500, 1, 0, 0},
                                {60, 3000, 2, 0, 0}});
  // The window reaches back from 60 to 15, so the sample at 20 lies inside it. It is still left
  // out, because the first change is at 50 and only 30 and 40 serve as context.
  const SampleSeries s = extract_sample_series(r, 60, 45, 1, 2);
  EXPECT_EQ(s.t_us, (std::vector<std::int64_t>{30, 40, 50, 60}));
  EXPECT_EQ(s.value, (std::vector<std::int64_t>{0, 0, 1500, 3000}));
  EXPECT_EQ(s.aux, (std::vector<std::int64_t>{0, 0, 1, 2}));
  const SampleSeries narrow = extract_sample_series(r, 60, 12, 1, 2);
  EXPECT_EQ(narrow.t_us, (std::vector<std::int64_t>{50, 60})) << "context never reaches outside the window";
  EXPECT_TRUE(extract_sample_series(r, 60, 100, 3, 4).t_us.empty()) << "no tx change at all";
}

// A result of 0.0 means a change with no silence before it, while nullopt means no change to
// measure from. In the third row the change at 40 looks back past the window start at 35 to the
// change at 10, giving 30.
TEST(FirstTickGap, Cases) {
  struct Row {
    const char* why;
    SampleRing ring;
    std::int64_t now, window;
    std::optional<double> want;
  };
  const Row rows[] = {
      {"first change is the ring's first sample", ring_of({{10, 5, 0, 0, 0}, {20, 5, 0, 0, 0}}), 20, 100, 0.0},
      {"change right before the first tick in window", ring_of({{10, 5, 0, 0, 0}, {20, 5, 0, 0, 0}}), 20, 5, 0.0},
      {"gap back to the previous change (outside the window)",
       ring_of({{10, 5, 0, 0, 0}, {20, 0, 0, 0, 0}, {30, 0, 0, 0, 0}, {40, 7, 0, 0, 0}}), 40, 5, 30.0},
      {"no earlier change: back to the oldest sample",
       ring_of({{10, 0, 0, 0, 0}, {20, 0, 0, 0, 0}, {40, 7, 0, 0, 0}}), 40, 100, 30.0},
      {"no change in the window", ring_of({{10, 5, 0, 0, 0}, {40, 0, 0, 0, 0}}), 40, 5, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(first_tick_gap(r.ring, r.now, r.window, 1), r.want) << r.why;
}

}  // namespace
}  // namespace lineest
