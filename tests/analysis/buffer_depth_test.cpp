// Buffer depth: the active reading, the passive drain scan on synthetic counter
// series (a fill then a drain, a drain with no fill, refusals), folding and
// merging readings, the trace text, the re-scan rule and the shared statistics.
#include "lineest/analysis/buffer_depth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lineest {
namespace {

constexpr std::int64_t kMsNs = 1'000'000;

// A saturated line at R = 12.5 MB/s seen by a 1 ms counter tick: 12 500 bytes a
// tick, alternately 500 below and above. The median excess is then one of the
// two values, so the MAD is 1000 bytes and the noise 1.4826 x 1000 bytes.
std::vector<CounterTick> line_ticks(int count, bool noise = true) {
  std::vector<CounterTick> v;
  for (int i = 0; i < count; ++i) {
    const std::int64_t wobble = noise ? (i % 2 == 0 ? -500 : 500) : 0;
    v.push_back({i * kMsNs, 12'500 + wobble});
  }
  return v;
}

// A buffer fills for 100 ms (half rate: 625 000 bytes held back) and then drains
// for 50 ms at twice the rate; the 200 ms bin holding both keeps the line rate.
std::vector<CounterTick> fill_then_drain(bool with_fill, bool noise = true) {
  auto v = line_ticks(10'000, noise);
  for (int i = 5000; i < 5100; ++i)
    if (with_fill) v[static_cast<std::size_t>(i)].bytes = 6'250;
  for (int i = 5100; i < 5150; ++i) v[static_cast<std::size_t>(i)].bytes = 25'000;
  return v;
}

TEST(BufferDepthActive, ReadingAndText) {
  // 20 ms of inflation on 100 Mbit/s: 0.02 s x 12.5e6 B/s = 250 000 bytes; the
  // 200 Mbit/s high end gives 500 000.
  const BufferDepth d = active_rtt_buffer_depth(20, 200e6, 100e6, 1700.0);
  EXPECT_EQ(d.method, "active_rtt");
  EXPECT_DOUBLE_EQ(d.bytes, 250000);
  EXPECT_DOUBLE_EQ(d.band.lo, 250000);
  EXPECT_DOUBLE_EQ(d.band.hi, 500000);
  EXPECT_DOUBLE_EQ(d.ref_bps, 12500000);
  EXPECT_DOUBLE_EQ(d.ms_at_line, 20);
  EXPECT_EQ(d.n_episodes, 1);
  EXPECT_EQ(d.n_scans, 1);
  EXPECT_DOUBLE_EQ(d.t, 1700.0);
  EXPECT_EQ(buffer_depth_text(d),
            "buffer_depth: >=244.1 KB = 20 ms at line (active_rtt, band 244.1-488.3 KB, ref 100.0 Mbit/s, "
            "1 drain(s)/1 scan(s), worst excursion 0 ms)");
}

TEST(BufferDepthActive, UnusableInputsGiveNoReading) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* why;
    double inflation_ms, high_bps, line_bps;
  };
  const Row rows[] = {{"high equals line", 20, 100e6, 100e6}, {"high below line", 20, 50e6, 100e6},
                      {"no inflation", 0, 200e6, 100e6},      {"infinite high", 20, inf, 100e6},
                      {"NaN line", 20, 200e6, nan},           {"NaN inflation", nan, 200e6, 100e6}};
  for (const auto& r : rows) {
    const BufferDepth d = active_rtt_buffer_depth(r.inflation_ms, r.high_bps, r.line_bps, 1);
    EXPECT_TRUE(d.method.empty()) << r.why;
    EXPECT_EQ(buffer_depth_text(d), "") << r.why;
  }
}

TEST(PassiveDrain, FillThenDrainIsADrain) {
  const DrainScan s = analyze_passive_drain(fill_then_drain(true), 0);
  ASSERT_TRUE(s.ok) << s.text;
  EXPECT_TRUE(s.resolvable);
  EXPECT_EQ(s.text, "");
  EXPECT_FALSE(s.batched);
  EXPECT_EQ(s.ticks, 10000);
  EXPECT_DOUBLE_EQ(s.tick_ms, 1.0);
  EXPECT_NEAR(s.ref_Bps, 12.5e6, 0.01e6);
  EXPECT_NEAR(s.sigma_bytes, 1.4826 * 1000, 1e-6);
  ASSERT_EQ(s.drains, 1) << "episodes: " << s.episodes.size();
  const DrainEpisode* drain = nullptr;
  for (const auto& ep : s.episodes)
    if (ep.verdict == static_cast<std::int32_t>(DrainVerdict::drain)) drain = &ep;
  ASSERT_NE(drain, nullptr);
  // The episode starts at the deepest point of the fill (the last half-rate tick)
  // and the excess is the 625 000 bytes released, within the noise.
  EXPECT_EQ(drain->start, 5099);
  EXPECT_NEAR(drain->excess_bytes, 625000, 2000);
  EXPECT_NEAR(drain->fill_bytes, 625000, 2000);
  EXPECT_NEAR(drain->drain_fill_ratio, 1.0, 0.01);
  EXPECT_NEAR(drain->ms_at_line, 50, 0.5);
  EXPECT_GT(drain->rate_vs_ref, 1.15);
  EXPECT_TRUE(drain->exceeds_span);
  EXPECT_DOUBLE_EQ(s.depth_bytes, drain->excess_bytes);
  EXPECT_DOUBLE_EQ(s.band_lo, s.depth_bytes);
  EXPECT_DOUBLE_EQ(s.band_hi, std::max(s.depth_bytes, drain->fill_bytes));
  EXPECT_DOUBLE_EQ(s.worst_excursion_ms, drain->duration_ms);
}

TEST(PassiveDrain, EpisodeVerdictsInOrder) {
  // A burst with no fill before it on a noise-free line: the cumulative excess
  // never stood above its start, so the ratio is infinite and it is unfilled,
  // unless the ceiling (first rule) says it is faster than the seat can be.
  {
    const DrainScan s = analyze_passive_drain(fill_then_drain(false, false), 0);
    ASSERT_TRUE(s.ok) << s.text;
    ASSERT_EQ(s.episodes.size(), 1u);
    EXPECT_EQ(s.episodes[0].verdict, static_cast<std::int32_t>(DrainVerdict::unfilled));
    EXPECT_TRUE(std::isinf(s.episodes[0].drain_fill_ratio));
    EXPECT_DOUBLE_EQ(s.episodes[0].fill_bytes, 0);
    EXPECT_EQ(s.unfilled, 1);
    EXPECT_EQ(s.drains, 0);
    EXPECT_DOUBLE_EQ(s.depth_bytes, 0);
    EXPECT_DOUBLE_EQ(s.unfilled_max_bytes, s.episodes[0].excess_bytes);
    EXPECT_DOUBLE_EQ(s.worst_excursion_ms, s.episodes[0].duration_ms);
  }
  {
    DrainParams p;
    p.ceiling_Bps = 20e6;  // the drain runs at ~23 MB/s
    const DrainScan s = analyze_passive_drain(fill_then_drain(true), 0, p);
    ASSERT_EQ(s.episodes.size(), 1u);
    EXPECT_EQ(s.episodes[0].verdict, static_cast<std::int32_t>(DrainVerdict::above_ceiling));
    EXPECT_EQ(s.above_ceiling, 1);
    EXPECT_EQ(s.drains, 0);
  }
}

TEST(PassiveDrain, PollLimitedScanIsOkButNotResolvable) {
  // Every 1 ms poll sees a tick: drain timing cannot be resolved.
  const DrainScan s = analyze_passive_drain(fill_then_drain(true), 1e6);
  EXPECT_TRUE(s.ok);
  EXPECT_TRUE(s.poll_limited);
  EXPECT_FALSE(s.resolvable);
  EXPECT_EQ(s.text,
            "poll-limited counter regime: drain timing unresolved (ABSTAIN, not 'shallow') \xE2\x80\x94 the active "
            "gateway-RTT path must measure this seat");
  ASSERT_FALSE(s.episodes.empty());
  EXPECT_EQ(s.episodes[0].verdict, static_cast<std::int32_t>(DrainVerdict::poll_limited));

  BufferDepth reading = active_rtt_buffer_depth(20, 200e6, 100e6, 1);
  const BufferDepth before = reading;
  add_passive_scan(reading, s, 99);
  EXPECT_EQ(reading.n_scans, before.n_scans);
  EXPECT_DOUBLE_EQ(reading.t, before.t);
}

TEST(PassiveDrain, Refusals) {
  // 40 ticks 10 ms apart with a 1 ms poll are batched; one tick 1 ms after its
  // neighbour merges away and leaves 39.
  std::vector<CounterTick> merged;
  for (int i = 0; i < 40; ++i) merged.push_back({i * 10 * kMsNs, 1000});
  merged[20].t_ns = merged[19].t_ns + kMsNs;
  const DrainScan after_merge = analyze_passive_drain(merged, 1e6);
  EXPECT_TRUE(after_merge.batched);
  EXPECT_EQ(after_merge.merged_ticks, 1);
  EXPECT_EQ(after_merge.ticks, 39);

  struct Row {
    const char* why;
    std::vector<CounterTick> ticks;
    double poll_ns;
    const char* text;
  };
  const Row rows[] = {
      {"39 ticks", line_ticks(39), 0, "too few counter ticks"},
      {"39 after the flush merge", merged, 1e6, "too few counter ticks after flush merge"},
      {"0.999 s loaded", line_ticks(1000), 0, "no sustained transfer (loaded time below floor)"},
      {"zero-byte ticks", [] {
         auto v = line_ticks(2000);
         for (auto& t : v) t.bytes = 0;
         return v;
       }(),
       0, "no line reference"},
  };
  for (const auto& r : rows) {
    const DrainScan s = analyze_passive_drain(r.ticks, r.poll_ns);
    EXPECT_FALSE(s.ok) << r.why;
    EXPECT_EQ(s.text, r.text) << r.why;
  }
  // Exactly 1.0 s of loaded time passes the sustained-transfer floor.
  const DrainScan one_second = analyze_passive_drain(line_ticks(1001), 0);
  EXPECT_DOUBLE_EQ(one_second.loaded_s, 1.0);
  EXPECT_TRUE(one_second.ok) << one_second.text;
}

TEST(PassiveDrain, LoadThresholdNeedsEightBins) {
  // Two 200 ms bins carry almost nothing. With 7 bins every tick is loaded (and
  // the weak bins then break coherence); with 14 bins they are unloaded.
  auto starve = [](int count) {
    auto v = line_ticks(count);
    for (int i = 400; i < 800; ++i) v[static_cast<std::size_t>(i)].bytes = 10;
    return v;
  };
  const DrainScan few = analyze_passive_drain(starve(1500), 0);
  EXPECT_NEAR(few.loaded_s, few.span_s, 1e-9);
  EXPECT_EQ(few.text, "loaded region not coherent (no saturating transfer)");
  const DrainScan many = analyze_passive_drain(starve(3000), 0);
  EXPECT_LT(many.loaded_s, many.span_s - 0.35);
  EXPECT_TRUE(many.ok) << many.text;
}

TEST(BufferDepthReading, FoldingScans) {
  DrainScan drained;
  drained.ok = drained.resolvable = true;
  drained.drains = 2;
  drained.depth_bytes = 300000;
  drained.depth_ms = 24;
  drained.ref_Bps = 12.5e6;
  drained.band_lo = 300000;
  drained.band_hi = 400000;
  drained.worst_excursion_ms = 60;
  DrainScan quiet;
  quiet.ok = quiet.resolvable = true;
  quiet.ref_Bps = 11e6;
  quiet.worst_excursion_ms = 5;

  // A scan without drains on an active reading adds a scan and keeps the method.
  BufferDepth active = active_rtt_buffer_depth(20, 200e6, 100e6, 1);
  add_passive_scan(active, quiet, 50);
  EXPECT_EQ(active.method, "active_rtt");
  EXPECT_EQ(active.n_scans, 2);
  EXPECT_DOUBLE_EQ(active.t, 50);
  EXPECT_DOUBLE_EQ(active.bytes, 250000);
  // ... and a deeper drain takes the depth but not the method (active ranks higher).
  add_passive_scan(active, drained, 60);
  EXPECT_EQ(active.method, "active_rtt");
  EXPECT_DOUBLE_EQ(active.bytes, 300000);
  EXPECT_DOUBLE_EQ(active.band.hi, 400000);
  EXPECT_EQ(active.n_episodes, 3);
  EXPECT_DOUBLE_EQ(active.worst_excursion_ms, 60);

  // On a seat without a reading a quiet scan yields "passive_none" with its reference.
  BufferDepth none;
  add_passive_scan(none, quiet, 70);
  EXPECT_EQ(none.method, "passive_none");
  EXPECT_DOUBLE_EQ(none.ref_bps, 11e6);
  EXPECT_EQ(none.n_scans, 1);
  EXPECT_EQ(buffer_depth_text(none),
            "buffer_depth: none observed (passive_none, 1 scan(s), ref 88.0 Mbit/s, worst excursion 5 ms)");
  add_passive_scan(none, drained, 80);
  EXPECT_EQ(none.method, "passive_drain");
  EXPECT_DOUBLE_EQ(none.bytes, 300000);
  EXPECT_DOUBLE_EQ(none.ref_bps, 12.5e6);

  // An unresolvable or refused scan changes nothing.
  DrainScan refused = drained;
  refused.ok = false;
  BufferDepth untouched = none;
  add_passive_scan(untouched, refused, 90);
  EXPECT_EQ(untouched.n_scans, none.n_scans);
  EXPECT_DOUBLE_EQ(untouched.t, none.t);
}

TEST(BufferDepthReading, Merging) {
  BufferDepth passive;
  passive.method = "passive_drain";
  passive.bytes = 250000;
  passive.ms_at_line = 30;
  passive.band = {250000, 260000};
  passive.ref_bps = 9e6;
  passive.t = 100;
  passive.n_episodes = 4;
  passive.n_scans = 7;
  passive.worst_excursion_ms = 80;
  const BufferDepth active = active_rtt_buffer_depth(20, 200e6, 100e6, 50);  // also 250 000 bytes

  // Equal bytes keep the own depth, band and reference; counts and time take the
  // larger; the higher-ranked method wins.
  BufferDepth m = passive;
  merge(m, active);
  EXPECT_EQ(m.method, "active_rtt");
  EXPECT_DOUBLE_EQ(m.ms_at_line, 30);
  EXPECT_DOUBLE_EQ(m.band.hi, 260000);
  EXPECT_DOUBLE_EQ(m.ref_bps, 9e6);
  EXPECT_EQ(m.n_episodes, 4);
  EXPECT_EQ(m.n_scans, 7);
  EXPECT_DOUBLE_EQ(m.t, 100);
  EXPECT_DOUBLE_EQ(m.worst_excursion_ms, 80);

  // A reading without method changes nothing; an empty reading becomes a copy.
  BufferDepth same = passive;
  merge(same, BufferDepth{});
  EXPECT_EQ(same.method, "passive_drain");
  BufferDepth empty;
  merge(empty, active);
  EXPECT_EQ(empty.method, "active_rtt");
  EXPECT_DOUBLE_EQ(empty.band.hi, 500000);

  // A zero reference takes the other's even when its bytes are not larger.
  BufferDepth no_ref = passive;
  no_ref.ref_bps = 0;
  BufferDepth shallower = passive;
  shallower.bytes = 1000;
  shallower.ref_bps = 7e6;
  merge(no_ref, shallower);
  EXPECT_DOUBLE_EQ(no_ref.ref_bps, 7e6);
  EXPECT_DOUBLE_EQ(no_ref.bytes, 250000);
}

TEST(BufferDepthReading, RanksAndRescanRule) {
  EXPECT_EQ(buffer_depth_source_rank("active_rtt"), 3);
  EXPECT_EQ(buffer_depth_source_rank("passive_drain"), 2);
  EXPECT_EQ(buffer_depth_source_rank("passive_none"), 1);
  EXPECT_EQ(buffer_depth_source_rank(""), 0);
  EXPECT_EQ(buffer_depth_source_rank("wireless"), 0);
  struct Row {
    bool ranked;
    double age_s;
    bool ok, poll_limited, due;
  };
  const Row rows[] = {{false, 0, true, true, true},          {true, 2592000, true, true, false},
                      {true, 2592000.5, true, true, true},   {true, 10, true, true, false},
                      {false, 0, true, false, false},        {false, 0, false, true, false}};
  for (const auto& r : rows)
    EXPECT_EQ(buffer_depth_due(r.ranked, r.age_s, r.ok, r.poll_limited), r.due)
        << r.ranked << " " << r.age_s << " " << r.ok << " " << r.poll_limited;
}

TEST(BufferDepthStats, PercentileRobustSigmaAndSplit) {
  EXPECT_DOUBLE_EQ(percentile({4, 1, 3, 2}, 50), 2.5);
  EXPECT_DOUBLE_EQ(percentile({4, 1, 3, 2}, 100), 4);
  EXPECT_DOUBLE_EQ(percentile({4, 1, 3, 2}, 0), 1);
  EXPECT_DOUBLE_EQ(percentile({4, 1, 3, 2}, 25), 1.75);
  EXPECT_DOUBLE_EQ(percentile({}, 50), 0);
  EXPECT_DOUBLE_EQ(percentile({7}, 90), 7);

  EXPECT_DOUBLE_EQ(robust_sigma({5, 5, 5, 9}), 0.7413) << "MAD 0: the interquartile range 6 - 5";
  EXPECT_DOUBLE_EQ(robust_sigma({1, 2, 3, 4, 5}), 1.4826) << "MAD 1";
  EXPECT_DOUBLE_EQ(robust_sigma({}), 0);

  // Eight low values at 1 and eight high at 10: the split falls between them.
  std::vector<double> two;
  for (int i = 0; i < 8; ++i) {
    two.push_back(1);
    two.push_back(10);
  }
  two.push_back(0);  // not positive: ignored
  const TwoClassSplit s = two_class_split(two);
  ASSERT_TRUE(s.ok);
  EXPECT_DOUBLE_EQ(s.low_mean, 1);
  EXPECT_DOUBLE_EQ(s.high_mean, 10);
  EXPECT_GE(s.threshold, 1);
  EXPECT_LT(s.threshold, 10);
  EXPECT_DOUBLE_EQ(s.ratio, 10);
  EXPECT_NEAR(s.separation, 9 / 4.5, 1e-6);
  EXPECT_FALSE(two_class_split({1, 2, 3, 4, 5, 6, 7}).ok) << "seven values";
  const TwoClassSplit flat = two_class_split(std::vector<double>(10, 3.0));
  EXPECT_FALSE(flat.ok);
  EXPECT_DOUBLE_EQ(flat.ratio, 1.0);
}

}  // namespace
}  // namespace lineest
