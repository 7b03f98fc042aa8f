// Batch grid and moderation rate: the grid measurement and its abstain texts,
// coalescing and flight boundaries at their exact limits, the qualification
// rules, the mode classification and both rate methods, and a simulated
// timer-moderated adapter measured end to end.
#include "lineest/analysis/batch_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace lineest {
namespace {

std::vector<CounterChange> evenly(int count, std::int64_t gap_us, std::int64_t bytes = 1500) {
  std::vector<CounterChange> v;
  for (int i = 0; i < count; ++i) v.push_back({i * gap_us, bytes, 1});
  return v;
}

BatchGrid ok_grid(double period_us = 1000, double quantum = 12500) {
  BatchGrid g;
  g.ok = true;
  g.period_us = period_us;
  g.quantum_bytes = quantum;
  g.gap_p10_us = 950;
  g.gap_p90_us = 1050;
  g.batch_bytes_max = 20000;
  g.verdict = kGridMeasured;
  return g;
}

OrganicFlight flight(std::int64_t bytes, int batches, double span_us, std::int64_t first, double inner_us = 1000) {
  OrganicFlight f;
  f.bytes = bytes;
  f.batches = batches;
  f.span_us = span_us;
  f.first_batch_bytes = first;
  f.idle_before_us = 50000;
  f.max_inner_gap_us = batches > 1 ? inner_us : 0;
  f.median_inner_gap_us = batches > 1 ? inner_us : 0;
  f.qualified = true;
  return f;
}

OrganicFlight rejected(FlightReject why) {
  OrganicFlight f = flight(5000, 1, 0, 5000);
  f.qualified = false;
  f.reject = static_cast<std::int32_t>(why);
  return f;
}

TEST(BatchGrid, TooFewChangesLeavesEveryNumberZero) {
  const BatchGrid g = measure_batch_grid(evenly(2, 1000), 250);
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.verdict, "too few counter changes to establish a grid");
  EXPECT_EQ(g.period_us, 0);
  EXPECT_EQ(g.batches, 0);
  EXPECT_EQ(g.unit_gaps, 0);
  EXPECT_EQ(g.quantum_bytes, 0);
}

TEST(BatchGrid, ChangeEveryPollIsPollLimitedUnlessThePollIsUnknown) {
  // 30 changes 1000 us apart: 29 unit gaps of exactly 1000 us.
  const BatchGrid polled = measure_batch_grid(evenly(30, 1000), 1000);
  EXPECT_FALSE(polled.ok);
  EXPECT_DOUBLE_EQ(polled.period_us, 1000);
  EXPECT_EQ(polled.unit_gaps, 29);
  EXPECT_EQ(polled.verdict, "batch period is within a poll of the poll period: poll-limited, no grid");

  const BatchGrid unknown = measure_batch_grid(evenly(30, 1000), 0);
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.verdict, "batch-moderated grid measured");
  EXPECT_DOUBLE_EQ(unknown.period_us, 1000);
  EXPECT_DOUBLE_EQ(unknown.quantum_bytes, 1500);
  EXPECT_DOUBLE_EQ(unknown.batch_bytes_max, 1500);
  EXPECT_DOUBLE_EQ(unknown.lattice_fraction, 1.0);
  EXPECT_DOUBLE_EQ(unknown.gap_cv, 0);
  EXPECT_EQ(unknown.merged_changes, 0);
}

TEST(BatchGrid, AbstainTexts) {
  // Pairs 100 us apart, pairs 1000 us apart: the 100 us period explains more
  // gaps than the 1000 us one, so the pairs are not merged.
  std::vector<CounterChange> pairs;
  for (int i = 0; i < 30; ++i) {
    pairs.push_back({i * 1000, 700, 1});
    pairs.push_back({i * 1000 + 100, 800, 1});
  }
  const BatchGrid paired = measure_batch_grid(pairs, 0);
  EXPECT_DOUBLE_EQ(paired.period_us, 100);
  EXPECT_EQ(paired.merged_changes, 0);
  EXPECT_DOUBLE_EQ(paired.quantum_bytes, 800);
  // Clumps of three changes every 2000 us whose inner gaps scatter over 2 .. 180
  // us: no small period explains many gaps, the clump period wins and two thirds
  // of the changes merge.
  const std::int64_t inner[4][2] = {{2, 40}, {9, 180}, {40, 2}, {180, 9}};
  std::vector<CounterChange> clumps;
  for (int i = 0; i < 40; ++i) {
    const auto& g = inner[i % 4];
    clumps.push_back({i * 2000, 500, 1});
    clumps.push_back({i * 2000 + g[0], 500, 1});
    clumps.push_back({i * 2000 + g[0] + g[1], 500, 1});
  }
  const BatchGrid sub = measure_batch_grid(clumps, 0);
  EXPECT_EQ(sub.verdict, "most changes are sub-half-period: a sub-poll counter, not a batch grid");
  EXPECT_EQ(sub.merged_changes, 80);
  EXPECT_NEAR(sub.period_us, 2000, 200);
  // Only 15 unit gaps.
  const BatchGrid short_run = measure_batch_grid(evenly(16, 1000), 0);
  EXPECT_EQ(short_run.verdict, "too few unit inter-batch gaps to establish a grid");
  EXPECT_EQ(short_run.unit_gaps, 15);
  EXPECT_DOUBLE_EQ(short_run.period_us, 1000) << "the coalescing fields stay filled";
  // Zero-byte changes: a grid without loaded bytes.
  EXPECT_EQ(measure_batch_grid(evenly(30, 1000, 0), 0).verdict, "no loaded batch bytes observed");
}

// 27 gaps of one period (on the lattice), 20 of 1.3 periods and 13 of 3.5
// periods (counted, off the lattice): 27 / 60 = 0.45 exactly.
std::vector<CounterChange> lattice_mix(int on_lattice) {
  std::vector<std::int64_t> gaps;
  for (int i = 0; i < 20; ++i) gaps.push_back(1300);
  for (int i = 0; i < 13; ++i) gaps.push_back(3500);
  for (int i = 0; i < on_lattice; ++i) gaps.insert(gaps.begin() + 2 * i, 1000);
  std::vector<CounterChange> v{{0, 1500, 1}};
  for (std::int64_t g : gaps) v.push_back({v.back().t_us + g, 1500, 1});
  return v;
}

TEST(BatchGrid, LatticeFractionOfExactlyPointFourFivePasses) {
  const BatchGrid at = measure_batch_grid(lattice_mix(27), 0);
  EXPECT_DOUBLE_EQ(at.period_us, 1000);
  EXPECT_DOUBLE_EQ(at.lattice_fraction, 0.45);
  EXPECT_TRUE(at.ok) << at.verdict;
  const BatchGrid below = measure_batch_grid(lattice_mix(26), 0);
  EXPECT_LT(below.lattice_fraction, 0.45);
  EXPECT_EQ(below.verdict, "inter-batch gaps do not sit on a lattice (memoryless-like): no grid");
}

TEST(BatchGrid, CoalescingAtHalfAPeriod) {
  // Period 1000: a change exactly 500 us after the previous opens a new batch;
  // 499 us after, it merges (the gap is to the previous change, not the first).
  const auto apart = coalesce_counter_changes({{0, 10, 1}, {500, 20, 2}}, 1000);
  ASSERT_EQ(apart.size(), 2u);
  const auto chained = coalesce_counter_changes({{0, 10, 1}, {499, 20, 2}, {998, 30, 0}}, 1000);
  ASSERT_EQ(chained.size(), 1u);
  EXPECT_EQ(chained[0].t_us, 998);
  EXPECT_EQ(chained[0].bytes, 60);
  EXPECT_EQ(chained[0].packets, 3);
  EXPECT_EQ(chained[0].changes, 3);
  EXPECT_TRUE(coalesce_counter_changes({}, 1000).empty());
}

std::vector<CounterBatch> batches_at(const std::vector<std::int64_t>& times) {
  std::vector<CounterBatch> v;
  for (std::int64_t t : times) v.push_back({t, 1000, 1, 1});
  return v;
}

TEST(OrganicFlights, BoundariesAndQualification) {
  const BatchGrid g = ok_grid(1000);
  // Flights: [0] truncated; [10000, 14000] a gap of exactly 4 T stays inside
  // (and, at 2 T or more, is a hole);
  // [24000] idle of 10 T; [32000, 34000] idle exactly 8 T, inner gap 2 T = holed;
  // [41000] idle 7 T = fused; [100000] truncated (last).
  const auto flights =
      extract_organic_flights(batches_at({0, 10000, 14000, 24000, 32000, 34000, 41000, 100000}), g);
  ASSERT_EQ(flights.size(), 6u);
  struct Row {
    const char* why;
    int batches;
    FlightReject reject;
  };
  const Row rows[] = {{"first of the call", 1, FlightReject::truncated},
                      {"4 T gap inside, 10 T idle before", 2, FlightReject::holed},
                      {"10 T idle, single batch", 1, FlightReject::none},
                      {"8 T idle is not fused; a 2 T inner gap is a hole", 2, FlightReject::holed},
                      {"7 T idle", 1, FlightReject::fused},
                      {"last of the call", 1, FlightReject::truncated}};
  for (std::size_t i = 0; i < flights.size(); ++i) {
    EXPECT_EQ(flights[i].batches, rows[i].batches) << rows[i].why;
    EXPECT_EQ(flights[i].reject, static_cast<std::int32_t>(rows[i].reject)) << rows[i].why;
    EXPECT_EQ(flights[i].qualified, rows[i].reject == FlightReject::none) << rows[i].why;
  }
  EXPECT_DOUBLE_EQ(flights[1].span_us, 4000);
  EXPECT_DOUBLE_EQ(flights[1].idle_before_us, 10000);
  EXPECT_EQ(flights[1].bytes, 2000);
  EXPECT_DOUBLE_EQ(flights[0].idle_before_us, 0);

  // A gap of 4 T + 1 us splits; a lone flight is first and last: truncated.
  EXPECT_EQ(extract_organic_flights(batches_at({0, 4001}), g).size(), 2u);
  const auto lone = extract_organic_flights(batches_at({0, 1000, 2000}), g);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].reject, static_cast<std::int32_t>(FlightReject::truncated));
  EXPECT_TRUE(extract_organic_flights(batches_at({0, 1000}), BatchGrid{}).empty());
}

TEST(ModerationRate, LowQualificationYield) {
  // Ten flights: two truncated, three qualified, five fused: 3 / 8 < 0.5.
  std::vector<OrganicFlight> store{rejected(FlightReject::truncated), rejected(FlightReject::truncated)};
  for (int i = 0; i < 3; ++i) store.push_back(flight(20000, 2, 1600, 8000));
  for (int i = 0; i < 5; ++i) store.push_back(rejected(FlightReject::fused));
  const ModerationEstimate e = estimate_moderation_rate(store, ok_grid());
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.reason, static_cast<std::int32_t>(ModerationAbstain::low_qualification_yield));
  EXPECT_STREQ(moderation_abstain_name(e.reason), "low-qualification-yield");
  EXPECT_EQ(e.method, 0);
  EXPECT_EQ(e.mode, 0);
  EXPECT_EQ(e.flights_total, 10);
  EXPECT_EQ(e.qualified, 3);
  EXPECT_EQ(e.rejected_truncated, 2);
  EXPECT_EQ(e.rejected_fused, 5);
  EXPECT_EQ(e.explanation,
            "most candidate bursts were rejected (fused rounds or truncated bursts): the survivors are a filtered "
            "tail, not a sample. Abstaining.");
}

TEST(ModerationRate, NoGridCarriesTheGridVerdict) {
  BatchGrid g;
  g.verdict = kGridNoLattice;
  const ModerationEstimate e = estimate_moderation_rate({flight(20000, 2, 1600, 8000)}, g);
  EXPECT_EQ(e.reason, static_cast<std::int32_t>(ModerationAbstain::no_grid));
  EXPECT_EQ(e.explanation, kGridNoLattice);
  EXPECT_EQ(e.flights_total, 1);
  EXPECT_DOUBLE_EQ(moderation_floor(g), 0);
  EXPECT_DOUBLE_EQ(moderation_floor(ok_grid()), 12500);
}

TEST(ModerationRate, GridTouchedSpanOnAnExactLine) {
  // Spans of exactly bytes / 12.5 us: slope 0.08 us per byte = 100 Mbit/s with no
  // residual, so the interval closes on the rate. First batches at 48 % of Q: GRID.
  std::vector<OrganicFlight> store;
  for (int i = 0; i < 6; ++i) {
    const std::int64_t bytes = 20000 + 10000 * i;
    store.push_back(flight(bytes, 3, static_cast<double>(bytes) / 12.5, 6000));
  }
  const ModerationEstimate e = estimate_moderation_rate(store, ok_grid());
  EXPECT_EQ(e.mode, static_cast<std::int32_t>(ModerationMode::grid));
  EXPECT_NEAR(e.mode_score, 0.48, 1e-12);
  ASSERT_TRUE(e.ok) << e.explanation;
  EXPECT_EQ(e.method, static_cast<std::int32_t>(ModerationMethod::touched_span));
  EXPECT_NEAR(e.rate_mbps, 100, 1e-9);
  EXPECT_NEAR(e.rate_lo_mbps, 100, 1e-9);
  EXPECT_NEAR(e.rate_hi_mbps, 100, 1e-9);
  EXPECT_EQ(e.flights, 6);
  EXPECT_NEAR(e.time_base_us, 45000 * 0.08, 1e-9);
  EXPECT_NEAR(e.mean_flight_mbps, 100, 1e-9);
  EXPECT_EQ(e.qualified_above_quantum, 6);
  EXPECT_EQ(e.explanation, "GRID moderation: rate from touched-batch span over organic flights.");
}

// Two bins of width Q/2 = 6250 bracket the split: five single-batch flights of
// mean 10 500 bytes, five two-batch flights of mean 15 000 with full first
// batches (HOLDOFF) and a 1000 us inner period. S* = 10 500 + 4500 x 0.5.
std::vector<OrganicFlight> holdoff_store() {
  std::vector<OrganicFlight> store{rejected(FlightReject::truncated), rejected(FlightReject::truncated)};
  for (std::int64_t b : {9000, 9750, 10500, 11250, 12000}) store.push_back(flight(b, 1, 0, b));
  for (std::int64_t b : {13000, 14000, 15000, 16000, 17000}) store.push_back(flight(b, 2, 1000, 12500));
  return store;
}

TEST(ModerationRate, HoldoffSplitSize) {
  const ModerationEstimate e = estimate_moderation_rate(holdoff_store(), ok_grid());
  EXPECT_EQ(e.mode, static_cast<std::int32_t>(ModerationMode::holdoff));
  EXPECT_DOUBLE_EQ(e.mode_score, 1.0);
  ASSERT_TRUE(e.ok) << e.explanation;
  EXPECT_EQ(e.method, static_cast<std::int32_t>(ModerationMethod::split_size));
  EXPECT_DOUBLE_EQ(e.split_bytes, 12750);
  EXPECT_DOUBLE_EQ(e.rate_mbps, 12750 * 8 / 1000.0);
  EXPECT_DOUBLE_EQ(e.rate_lo_mbps, 10500 * 8 / 1050.0);
  EXPECT_DOUBLE_EQ(e.rate_hi_mbps, 15000 * 8 / 950.0);
  EXPECT_EQ(e.flights, 10);
  EXPECT_DOUBLE_EQ(e.time_base_us, 1000);
  EXPECT_EQ(e.explanation, "HOLDOFF moderation: rate read from the S* split size.");

  // First batches within 10 % of the largest batch: a byte cap, not a rate.
  BatchGrid capped = ok_grid();
  capped.batch_bytes_max = 13000;
  const ModerationEstimate c = estimate_moderation_rate(holdoff_store(), capped);
  EXPECT_EQ(c.reason, static_cast<std::int32_t>(ModerationAbstain::cap_overflow_not_rate));
  EXPECT_DOUBLE_EQ(c.split_bytes, 12750) << "set before the refusal";
  EXPECT_EQ(c.explanation, "HOLDOFF moderation: S* fallback did not resolve.");

  // Without the lower bin the split is not bracketed.
  auto upper_only = holdoff_store();
  upper_only.erase(upper_only.begin() + 2, upper_only.begin() + 7);
  const ModerationEstimate n = estimate_moderation_rate(upper_only, ok_grid());
  EXPECT_EQ(n.reason, static_cast<std::int32_t>(ModerationAbstain::size_distribution_too_narrow));
  EXPECT_EQ(n.explanation,
            "HOLDOFF moderation: touched-batch averaging is blind, and the organic flight sizes have not yet "
            "bracketed the S* split. Abstaining until they do.");
}

TEST(ModerationRate, GridFallsBackToTheSplitAndUndeterminedAbstains) {
  // Ten flights below Q, half of them cut in two by the timer: GRID by the small-
  // flight test (0.5 / 0.52 >= 0.5), none above Q for the touched span.
  std::vector<OrganicFlight> store;
  for (std::int64_t b : {3000, 3500, 4000, 4500, 5000}) store.push_back(flight(b, b == 5000 ? 2 : 1, 0, b / 2));
  for (std::int64_t b : {8000, 8500, 9000, 9500, 10000}) store.push_back(flight(b, b == 8000 ? 1 : 2, 1000, b / 2));
  const ModerationEstimate e = estimate_moderation_rate(store, ok_grid());
  EXPECT_EQ(e.mode, static_cast<std::int32_t>(ModerationMode::grid));
  ASSERT_TRUE(e.ok) << e.explanation;
  EXPECT_EQ(e.method, static_cast<std::int32_t>(ModerationMethod::split_size));
  EXPECT_EQ(e.explanation,
            "GRID moderation: touched-batch abstained (below-resolution-floor); rate from the S* split size.");
  // S* between the bins: multi fractions 0.2 and 0.8, weight 0.5.
  EXPECT_DOUBLE_EQ(e.split_bytes, 4000 + (9000 - 4000) * 0.5);

  // Four flights on each side of Q and no bin of five: nothing decides.
  std::vector<OrganicFlight> thin;
  for (std::int64_t b : {3000, 9000, 20000, 30000}) thin.push_back(flight(b, 1, 0, b));
  for (std::int64_t b : {4000, 10000, 40000, 50000}) thin.push_back(flight(b, 2, 1000, b / 2));
  const ModerationEstimate u = estimate_moderation_rate(thin, ok_grid());
  EXPECT_EQ(u.mode, static_cast<std::int32_t>(ModerationMode::undetermined));
  EXPECT_EQ(u.reason, static_cast<std::int32_t>(ModerationAbstain::mode_unknown));
  EXPECT_EQ(u.method, 0);
  EXPECT_EQ(u.explanation, "moderation mode undetermined and the S* split is not bracketed: abstaining.");
}

TEST(ModerationRate, StudentQuantileAndSmallHelpers) {
  struct Row {
    int df;
    double t;
  };
  const Row rows[] = {{1, 12.706}, {2, 4.303}, {3, 3.182}, {30, 2.042}, {31, 1.96}, {100, 1.96}};
  for (const auto& r : rows) EXPECT_DOUBLE_EQ(student_t95(r.df), r.t) << r.df;
  EXPECT_DOUBLE_EQ(sample_variance({1, 2, 3, 4}), 5.0 / 3.0);
  EXPECT_DOUBLE_EQ(sample_variance({7}), 0);
  EXPECT_TRUE(warm_flight_wants_slice(false, 4));
  EXPECT_FALSE(warm_flight_wants_slice(false, 5));
  EXPECT_FALSE(warm_flight_wants_slice(true, 0));
  EXPECT_STREQ(moderation_abstain_name(9), "?");
  EXPECT_STREQ(moderation_abstain_name(-1), "?");
  EXPECT_STREQ(moderation_abstain_name(5), "unresolved-span");
}

TEST(ModerationRate, ThirtyOneFlightsUseTheTQuantileThirtyTwoTheNormal) {
  // Spans scattered +-10 % around bytes / 12.5 us; the interval's half-width in
  // slope units is t x se, so hi/lo widens by exactly 2.042 / 1.96 at one more
  // flight only when se is unchanged: check the ratio through the rates.
  auto store_of = [](int n) {
    std::vector<OrganicFlight> s;
    for (int i = 0; i < n; ++i) {
      const std::int64_t bytes = 20000 + 1000 * i;
      const double wobble = (i % 2 == 0) ? 1.1 : 0.9;
      s.push_back(flight(bytes, 3, static_cast<double>(bytes) / 12.5 * wobble, 6000));
    }
    return s;
  };
  for (int n : {31, 32}) {
    const ModerationRate r = touched_span_rate(store_of(n), ok_grid());
    ASSERT_TRUE(r.ok) << n;
    const double b = 8.0 / r.rate_mbps;
    const double half_width = 8.0 / r.rate_lo_mbps - b;  // t x se
    const double half_width_hi = b - 8.0 / r.rate_hi_mbps;
    EXPECT_NEAR(half_width, half_width_hi, 1e-12);
    // Recompute se from the flights to isolate t.
    double sxx = 0, rss = 0;
    for (const auto& f : store_of(n)) sxx += static_cast<double>(f.bytes) * static_cast<double>(f.bytes);
    for (const auto& f : store_of(n)) {
      const double res = f.span_us - b * static_cast<double>(f.bytes);
      rss += res * res;
    }
    const double se = std::sqrt(rss / (n - 1) / sxx);
    EXPECT_NEAR(half_width / se, n == 31 ? 2.042 : 1.96, 1e-9) << n;
  }
}

// A timer-moderated adapter: every 1000 us the counter advances by the bytes
// that arrived since the last tick. Flights of 3 000 .. 80 000 bytes at
// 12.5 bytes/us (100 Mbit/s) start at a random phase after 20 .. 25 ms of idle.
std::vector<CounterChange> simulate_grid_adapter(int flights) {
  constexpr double kPeriodUs = 1000;
  constexpr double kBytesPerUs = 12.5;
  std::uint64_t state = 12345;
  auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  std::vector<CounterChange> changes;
  double t = 0;
  for (int f = 0; f < flights; ++f) {
    t += 20000 + 5000 * uniform() + kPeriodUs * uniform();
    const double size = 3000 + 77000 * uniform();
    const double end = t + size / kBytesPerUs;
    double delivered = 0;
    for (double tick = std::ceil(t / kPeriodUs) * kPeriodUs; tick < end + kPeriodUs; tick += kPeriodUs) {
      const double upto = std::min(tick, end);
      const double total = std::floor((upto - t) * kBytesPerUs);
      const auto bytes = static_cast<std::int64_t>(total - delivered);
      delivered = total;
      if (bytes > 0) changes.push_back({static_cast<std::int64_t>(tick), bytes, 1});
    }
    t = end;
  }
  return changes;
}

TEST(ModerationRate, SimulatedTimerAdapterReadsTheLineRate) {
  const auto changes = simulate_grid_adapter(80);
  const BatchGrid g = measure_batch_grid(changes, 250);
  ASSERT_TRUE(g.ok) << g.verdict;
  EXPECT_DOUBLE_EQ(g.period_us, 1000);
  EXPECT_DOUBLE_EQ(g.quantum_bytes, 12500);
  const auto flights = extract_organic_flights(coalesce_counter_changes(changes, g.period_us), g);
  EXPECT_EQ(flights.size(), 80u);
  const ModerationEstimate e = estimate_moderation_rate(flights, g);
  EXPECT_EQ(e.mode, static_cast<std::int32_t>(ModerationMode::grid));
  ASSERT_TRUE(e.ok) << e.explanation;
  EXPECT_EQ(e.method, static_cast<std::int32_t>(ModerationMethod::touched_span));
  EXPECT_NEAR(e.rate_mbps, 100, 10);
  EXPECT_LT(e.rate_lo_mbps, e.rate_mbps);
  EXPECT_GT(e.rate_hi_mbps, e.rate_mbps);
  EXPECT_EQ(e.qualified, 78);
  EXPECT_EQ(e.rejected_truncated, 2);
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

TEST(FlightSizeBins, HugeFlightOverATinyQuantumCostsOneBin) {
  // A replayed record can carry any octet counts: one flight of 10^18 bytes over a
  // 1-byte quantum asked for a 2*10^18-entry table before.
  BatchGrid grid;
  grid.ok = true;
  grid.quantum_bytes = 1;
  std::vector<OrganicFlight> flights(2);
  flights[0].bytes = 3;
  flights[0].qualified = true;
  flights[1].bytes = 1'000'000'000'000'000'000;
  flights[1].qualified = true;
  const std::vector<FlightSizeBin> bins = bin_flight_sizes(flights, grid);
  ASSERT_EQ(bins.size(), 2u);
  EXPECT_EQ(bins[0].lo_bytes, 3.0);
  EXPECT_EQ(bins[0].flights, 1);
  EXPECT_EQ(bins[1].lo_bytes, 1e18);
  EXPECT_EQ(bins[1].flights, 1);
}

}  // namespace
}  // namespace lineest
