// Series segmentation: step-down rates after a bucket ran dry. Series are built
// from (gap, bytes) runs; rates in MB/s (1e6 bytes/s).
#include "lineest/decisions/series_segmentation.h"

#include "lineest/analysis/stats.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

constexpr double MB = 1e6;

// Appends count samples, each gap_us after the previous one and carrying bytes.
struct SeriesBuilder {
  std::vector<std::int64_t> t;
  std::vector<double> v;
  SeriesBuilder& run(int count, std::int64_t gap_us, double bytes) {
    for (int i = 0; i < count; ++i) {
      t.push_back(t.empty() ? 0 : t.back() + gap_us);
      v.push_back(bytes);
    }
    return *this;
  }
};

// A 1 ms timer-batched NIC: every sample is one batch of rate x 1 ms.
std::optional<double> batched_1ms(const SeriesBuilder& s, double burst_pass) {
  return rx_stepdown_segmentation(s.t, s.v, "timer_batched", 0, 1000, burst_pass);
}

TEST(SeriesSegmentation, RefusesWithoutLawOrReference) {
  SeriesBuilder s;
  s.run(5, 1000, 40000).run(20, 1000, 20000);  // a clear step 40 -> 20 MB/s
  ASSERT_TRUE(batched_1ms(s, 50 * MB).has_value());
  EXPECT_FALSE(batched_1ms(s, 0).has_value());
  EXPECT_FALSE(rx_stepdown_segmentation(s.t, s.v, "unknown", 1514, 1000, 50 * MB).has_value());
  EXPECT_FALSE(rx_stepdown_segmentation(s.t, s.v, "byte_quantized", 0, 1000, 50 * MB).has_value());
  EXPECT_FALSE(rx_stepdown_segmentation(s.t, s.v, "timer_batched", 0, 0, 50 * MB).has_value());
  EXPECT_FALSE(rx_stepdown_segmentation({}, {}, "per_packet", 0, 0, 50 * MB).has_value());
  std::vector<double> torn = s.v;
  torn.pop_back();
  EXPECT_FALSE(rx_stepdown_segmentation(s.t, torn, "timer_batched", 0, 1000, 50 * MB).has_value());
}

// burst_pass 50 MB/s: floor 37.5 MB/s. A 1 ms sample of 40 kB is 40 MB/s (not
// dropped), of 20 kB is 20 MB/s (dropped). The first sample of a segment forms
// no rate.
TEST(SeriesSegmentation, StepAndVolumeRules) {
  struct Row {
    const char* why;
    SeriesBuilder series;
    std::optional<double> want;
  };
  const auto make = [](auto fn) {
    SeriesBuilder s;
    fn(s);
    return s;
  };
  const Row rows[] = {
      // 20,000 + 3 x 40,000 + 8 x 20,000 = 300,000 bytes: examined; rates 40,40,40 then 8 x 20.
      {"exactly 300,000 bytes", make([](SeriesBuilder& s) { s.run(1, 0, 20000).run(3, 1000, 40000).run(8, 1000, 20000); }),
       20 * MB},
      {"299,999 bytes", make([](SeriesBuilder& s) { s.run(1, 0, 19999).run(3, 1000, 40000).run(8, 1000, 20000); }),
       std::nullopt},
      {"rates at the burst-pass rate throughout", make([](SeriesBuilder& s) { s.run(40, 1000, 50000); }),
       std::nullopt},
      {"two dropped rates then recovery",
       make([](SeriesBuilder& s) {
         s.run(5, 1000, 40000).run(2, 1000, 20000).run(10, 1000, 40000).run(2, 1000, 20000).run(5, 1000, 40000);
       }),
       std::nullopt},
      // 40,000 + 3 x 40,000 + 7 x 20,000 = 300,000 bytes; the tail holds 7 rates.
      {"only 7 rates after the step", make([](SeriesBuilder& s) { s.run(4, 1000, 40000).run(7, 1000, 20000); }),
       std::nullopt},
      {"8 rates after the step", make([](SeriesBuilder& s) { s.run(4, 1000, 40000).run(8, 1000, 20000); }), 20 * MB},
      // Segments split at the 10 ms gap: levels 20 and 30 MB/s; upper median of two is the higher.
      {"two segments 20 and 30 MB/s",
       make([](SeriesBuilder& s) {
         s.run(5, 1000, 40000).run(20, 1000, 20000).run(1, 10000, 40000).run(4, 1000, 40000).run(20, 1000, 30000);
       }),
       30 * MB},
      // The tail's upper median: 10 x 20 and 10 x 30 MB/s -> index 10 of 20 = 30 MB/s.
      {"upper median of the tail",
       make([](SeriesBuilder& s) { s.run(4, 1000, 40000).run(10, 1000, 20000).run(10, 1000, 30000); }), 30 * MB},
  };
  for (const Row& row : rows) {
    const std::optional<double> got = batched_1ms(row.series, 50 * MB);
    ASSERT_EQ(got.has_value(), row.want.has_value()) << row.why;
    if (row.want) {
      EXPECT_NEAR(*got, *row.want, 1e-6) << row.why;
    }
  }
}

// Per-packet samples every 200 us of 4,000 bytes: 1 ms bins of 20,000 bytes,
// 20 MB/s, after a 50 MB/s head (10,000 bytes per sample) against burst_pass
// 50 MB/s. With every other millisecond empty the bins are 2 ms apart (above the
// 1,500 us limit) and form no rate at all.
TEST(SeriesSegmentation, PerPacketResamplesToMillisecondBins) {
  SeriesBuilder dense;
  dense.run(25, 200, 10000).run(100, 200, 4000);
  const std::optional<double> got = rx_stepdown_segmentation(dense.t, dense.v, "per_packet", 0, 0, 50 * MB);
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(*got, 20 * MB, 1e-6);
  // The same through a sub-millisecond timer-batched law.
  EXPECT_TRUE(rx_stepdown_segmentation(dense.t, dense.v, "timer_batched", 0, 250, 50 * MB).has_value());

  SeriesBuilder holes;
  for (int ms = 0; ms < 60; ms += 2) {  // 5 samples in every even millisecond
    for (int k = 0; k < 5; ++k) {
      holes.t.push_back(ms * 1000 + k * 200);
      holes.v.push_back(ms < 10 ? 10000 : 4000);
    }
  }
  EXPECT_FALSE(rx_stepdown_segmentation(holes.t, holes.v, "per_packet", 0, 0, 50 * MB).has_value());
}

// A 4 ms batch period: samples stay as they are (a 4,000 us gap is within the
// 6,000 us limit and no cut). Batches of 160 kB (40 MB/s) then 80 kB (20 MB/s).
// Resampled to 1 ms, the same series would form no rate.
TEST(SeriesSegmentation, TimerBatchedFourMillisecondsIsNotResampled) {
  SeriesBuilder s;
  s.run(5, 4000, 160000).run(12, 4000, 80000);
  const std::optional<double> got = rx_stepdown_segmentation(s.t, s.v, "timer_batched", 0, 4000, 50 * MB);
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(*got, 20 * MB, 1e-6);
  EXPECT_FALSE(rx_stepdown_segmentation(s.t, s.v, "timer_batched", 0, 900, 50 * MB).has_value());
}

// Samples 5 ms apart (5 ms batches, max_gap 7.5 ms): every gap is above the 4 ms
// first-pass cut, so only the second pass (cut at 3 x 5 ms = 15 ms) sees segments.
TEST(SeriesSegmentation, SecondPassForSparseSeries) {
  const auto run = [](const SeriesBuilder& s) {
    return rx_stepdown_segmentation(s.t, s.v, "timer_batched", 0, 5000, 50 * MB);
  };
  // Head 5 x 250 kB (50 MB/s), tail 20 x 100 kB (20 MB/s): sum 3.25 MB over 120 ms,
  // average 27 MB/s; 20 MB/s is within twice that.
  SeriesBuilder plain;
  plain.run(5, 5000, 250000).run(20, 5000, 100000);
  ASSERT_TRUE(run(plain).has_value());
  EXPECT_NEAR(*run(plain), 20 * MB, 1e-6);

  // A 16 ms gap (above the 15 ms cut) splits off a second segment: a 10 MB/s
  // tail (50 kB per 5 ms) and a 30 MB/s tail (150 kB per 5 ms).
  SeriesBuilder split;
  split.run(5, 5000, 250000).run(20, 5000, 50000).run(1, 16000, 250000).run(4, 5000, 250000).run(20, 5000, 150000);
  // Levels 10 and 30 MB/s: upper median 30.
  ASSERT_TRUE(run(split).has_value());
  EXPECT_NEAR(*run(split), 30 * MB, 1e-6);

  // Tail pairs: 100 kB after 5 ms (20 MB/s) and 20 bytes after 14 ms (no rate:
  // beyond 7.5 ms). Gaps: 24 x 5 ms and 20 x 14 ms, upper median 5 ms, cut 15 ms.
  // Sum 3,250,400 bytes over 0.4 s = 8.1 MB/s; 20 MB/s is above twice that.
  SeriesBuilder sparse;
  sparse.run(5, 5000, 250000);
  for (int i = 0; i < 20; ++i) sparse.run(1, 5000, 100000).run(1, 14000, 20);
  EXPECT_FALSE(run(sparse).has_value());
}

// A byte-quantized NIC (quantum 1514 bytes): head samples every 40 us (37.85
// MB/s, burst_pass 30 MB/s, floor 22.5 MB/s), then a tail of 660 full quanta
// (999,240 bytes) with 15 gaps of 100 us and one of 2,500 us per 16 samples.
// chunk = min(0.125 x 999,240 = 124,905, 16 x 1514 = 24,224) = 24,224 bytes, so
// every chunk is 16 samples over 4,000 us: 24,224 / 0.004 = 6,056,000 B/s. With
// 125 kB chunks (83 samples) the chunk rates would vary around 6.3 MB/s.
TEST(SeriesSegmentation, ByteQuantizedTailIsChunkedBySixteenQuanta) {
  constexpr double q = 1514;
  SeriesBuilder s;
  s.run(20, 40, q);
  for (int i = 0; i < 660; ++i) s.run(1, i % 16 == 15 ? 2500 : 100, q);
  const std::optional<double> got = rx_stepdown_segmentation(s.t, s.v, "byte_quantized", q, 0, 30 * MB);
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(*got, 6056000.0, 1e-3);

  // A partial quantum (below 0.85 x 1514 = 1286.9 bytes) breaks rate forming on
  // both of its sides: a head of alternating full and partial samples forms none.
  SeriesBuilder partial;
  for (int i = 0; i < 400; ++i) partial.run(1, 100, i % 2 ? 1286 : q);
  EXPECT_FALSE(rx_stepdown_segmentation(partial.t, partial.v, "byte_quantized", q, 0, 30 * MB).has_value());
}

TEST(SeriesSegmentation, ChunkRates) {
  struct Row {
    const char* why;
    std::vector<double> bytes, gaps;
    double chunk;
    std::vector<double> want;
  };
  const Row rows[] = {
      {"two full chunks", {100, 100, 100, 100}, {1000, 1000, 1000, 1000}, 200, {100000, 100000}},
      // Remainder 50 bytes / 1000 us joins the last chunk: 250 / 0.003 s.
      {"remainder joins the last chunk", {100, 100, 50}, {1000, 1000, 1000}, 200, {250 / 0.003}},
      {"remainder alone is one chunk", {50, 50}, {1000, 1000}, 200, {50000}},
      {"nothing", {}, {}, 200, {}},
  };
  for (const Row& row : rows) {
    const std::vector<double> got = chunk_rates(row.bytes, row.gaps, row.chunk);
    ASSERT_EQ(got.size(), row.want.size()) << row.why;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], row.want[i], 1e-6) << row.why;
  }
}

TEST(SeriesSegmentation, UpperMedianAndGrid) {
  std::vector<double> even{4, 1, 3, 2};
  EXPECT_EQ(upper_median(even), 3);  // index 2 of {1, 2, 3, 4}
  EXPECT_EQ(even, (std::vector<double>{1, 2, 3, 4}));
  std::vector<double> odd{5, 1, 3};
  EXPECT_EQ(upper_median(odd), 3);

  // Bins of 1000 us from t0 = 100: bin 0 holds 100 and 600 (30 bytes), bin 1 only
  // a zero sample (not emitted), bin 2 holds 2500 (5 bytes). Emitted at bin ends.
  const TimedBytes g = resample_to_grid({100, 600, 1500, 2500}, {10, 20, 0, 5}, 1000);
  EXPECT_EQ(g.t_us, (std::vector<std::int64_t>{1100, 3100}));
  EXPECT_EQ(g.bytes, (std::vector<double>{30, 5}));
  EXPECT_TRUE(resample_to_grid({}, {}, 1000).t_us.empty());
}

}  // namespace
}  // namespace lineest
