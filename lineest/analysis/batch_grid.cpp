/*
 * Turns the raw counter changes of an epoch into a grid and a line rate in two stages. First,
 * changes closer than half a trial period are merged into batches, and the period that leaves the
 * most one-step gaps becomes the grid. Then the batches are cut into flights, and the qualified
 * flights feed the size bins, the mode decision and one of two rate methods. Later steps need the
 * grid the flights were cut with, since thresholds are multiples of its period or quantum. State
 * passes through arguments and results alone, and a step that cannot decide returns a reason code
 * or verdict.
 */
#include "lineest/analysis/batch_grid.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>

#include "lineest/analysis/stats.h"
#include "lineest/base/units.h"

namespace lineest {
namespace {

// Grid measurement.
constexpr std::size_t kMinChanges = 3;
constexpr std::array<double, 4> kCandidatePcts = {10, 25, 50, 75};  // tried in this order
constexpr int kMaxRefineIterations = 8;
constexpr double kMaxBinIndex = 9223372036854775808.0;  // 2^63: an index that fits its integer type
constexpr double kRefineTolerance = 0.01;   // a candidate has converged within 1 %
constexpr double kUnitGapPeriods = 2.0;     // a gap of at most 2 periods is one grid step
constexpr double kMergeGapPeriods = 0.5;    // changes closer than half a period are one batch
constexpr std::int32_t kMinUnitGaps = 20;
constexpr double kGapLowPct = 10;
constexpr double kGapHighPct = 90;
constexpr double kBytesHighPct = 90;
constexpr double kBytesMaxPct = 100;
// Counts merged changes over all changes: 100 changes that collapse into 40 batches give 0.6 and
// fail.
constexpr double kMaxMergedFraction = 0.5;  // more merging than this: a sub-poll counter
constexpr int kLatticeMaxPeriods = 4;       // gaps near 1..4 periods are judged
// The window of 0.15 on both sides covers 0.30 of each period, so gaps spread evenly would match
// about 30 % of the time. The 0.45 demanded below lies clearly above that.
constexpr double kLatticeTolerance = 0.15;  // within 0.15 of a whole period
// The double just below 0.45: a fraction of exactly 0.45 is a lattice.
constexpr double kMinLatticeFraction = 0.44999999999999996;
constexpr double kMinPeriodOfPolls = 2.0;   // a period within two polls is the poll itself
constexpr double kRoundHalf = 0.5;

// Flights.
constexpr double kFlightBreakPeriods = 4.0;  // a longer gap ends a flight
// Flights are already cut at gaps above 4 periods, so this rejects the ones whose idle time lies
// between 4 and 8 periods.
constexpr double kMinIdlePeriods = 8.0;      // less idle before a flight: fused with the last
constexpr double kHolePeriods = 2.0;         // an inner gap this long: a missed batch

// Mode classification and rates.
constexpr std::size_t kMinModeSamples = 5;
constexpr double kHoldoffFirstFill = 0.75;    // full first batches: moderation starts with traffic
constexpr double kHoldoffSmallScore = 0.5;    // small flights rarely split: HOLDOFF
constexpr std::int64_t kMinBinFlights = 5;
// This and the next limit mean "exactly one batch in every flight", with room for rounding in the
// mean and variance.
constexpr double kSingleBatchMean = 1.000000000001;
constexpr double kSingleBatchVar = 1e-12;
constexpr double kMultiBatchMean = 1.8;
// Near a whole batch count the Bernoulli variance phi (1 - phi) goes to 0, and dividing by it
// would blow up the score.
constexpr double kPhaseLow = 0.15;            // fractional batch counts judged in [0.15, 0.85]
constexpr double kPhaseHigh = 0.85;
constexpr double kGridVarianceScore = 0.5;    // binomial-like batch counts: timer grid
constexpr double kHoldoffVarianceScore = 0.25;
constexpr double kHalf = 0.5;                 // half the flights split at S*
constexpr double kMinInnerPeriods = 0.5;      // P must lie within [0.5 T, 2 T]
constexpr double kMaxInnerPeriods = 2.0;
constexpr double kMaxFirstBatchOfMax = 0.9;   // full first batches: a byte cap, not a rate
constexpr std::int32_t kMinFlightsAboveQuantum = 5;
constexpr double kMinQualificationYield = 0.5;
constexpr int kEnoughQualifiedFlights = 5;    // enough samples already: no extra poll slice

// Two-sided 95 % Student t quantiles for 1..30 degrees of freedom.
constexpr std::array<double, 30> kStudentT95 = {12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306,
                                                2.262,  2.228, 2.201, 2.179, 2.160, 2.145, 2.131, 2.120,
                                                2.110,  2.101, 2.093, 2.086, 2.080, 2.074, 2.069, 2.064,
                                                2.060,  2.056, 2.052, 2.048, 2.045, 2.042};
constexpr double kNormal95 = 1.96;

double gap_us(std::int64_t later, std::int64_t earlier) { return static_cast<double>(later - earlier); }

// Batch gaps of the changes coalesced at period_us.
std::vector<double> batch_gaps(const std::vector<CounterBatch>& batches) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < batches.size(); ++i) gaps.push_back(gap_us(batches[i].t_us, batches[i - 1].t_us));
  return gaps;
}

// Gaps up to two periods count as one step. Longer ones are idle time or missed batches and would
// drag the median up.
std::vector<double> unit_gaps_of(const std::vector<CounterBatch>& batches, double period_us) {
  std::vector<double> out;
  for (double g : batch_gaps(batches))
    if (g <= kUnitGapPeriods * period_us) out.push_back(g);
  return out;
}

// A candidate period refined to the median unit gap it produces; false when it
// explains no gap.
bool refine_candidate(const std::vector<CounterChange>& changes, double c, double& refined) {
  // A fixed-point search: merge at c, take the median unit gap h, then repeat with c = h. With c =
  // 100 and h = 120 it runs again at 120; with h = 100.5 it stops, being within 1 %. If it still
  // moves after the last round, the latest h is used as it is.
  double h = 0;
  for (int iter = 0; iter < kMaxRefineIterations; ++iter) {
    const std::vector<double> unit = unit_gaps_of(coalesce_counter_changes(changes, c), c);
    if (unit.empty()) return false;
    h = median(unit);
    if (!(h > 0)) return false;
    if (std::fabs(h - c) <= kRefineTolerance * c) break;
    c = h;
  }
  refined = h;
  return true;
}

// Every other field returns to its default, so no number from an earlier attempt survives beside
// the reason.
ModerationRate cleared_rate(ModerationAbstain reason) {
  ModerationRate r;
  r.reason = static_cast<std::int32_t>(reason);
  return r;
}

}  // namespace

const char* to_string(FlightReject reject) {
  // No default label, so a compiler can warn when a new enumerator has no name. A value cast from
  // outside the list falls through to "?".
  switch (reject) {
    case FlightReject::none: return "none";
    case FlightReject::fused: return "fused";
    case FlightReject::holed: return "holed";
    case FlightReject::empty: return "empty";
    case FlightReject::truncated: return "truncated";
  }
  return "?";
}

const char* to_string(ModerationAbstain reason) {
  switch (reason) {
    case ModerationAbstain::none: return "none";
    case ModerationAbstain::no_grid: return "no-grid";
    case ModerationAbstain::too_few_flights: return "too-few-flights";
    case ModerationAbstain::low_qualification_yield: return "low-qualification-yield";
    case ModerationAbstain::below_resolution_floor: return "below-resolution-floor";
    case ModerationAbstain::unresolved_span: return "unresolved-span";
    case ModerationAbstain::size_distribution_too_narrow: return "size-distribution-too-narrow";
    case ModerationAbstain::cap_overflow_not_rate: return "cap-overflow-not-rate";
    case ModerationAbstain::mode_unknown: return "mode-unknown";
  }
  return "?";
}

const char* moderation_abstain_name(std::int32_t reason) {
  // The range is checked before the cast, because a stored code may be any integer. The check
  // relies on none and mode_unknown being the lowest and highest codes, so a reason added past
  // mode_unknown must move the upper bound.
  if (reason < static_cast<std::int32_t>(ModerationAbstain::none) ||
      reason > static_cast<std::int32_t>(ModerationAbstain::mode_unknown))
    return "?";
  return to_string(static_cast<ModerationAbstain>(reason));
}

const char* to_string(ModerationMode mode) {
  switch (mode) {
    case ModerationMode::undetermined: return "undetermined";
    case ModerationMode::grid: return "GRID";
    case ModerationMode::holdoff: return "HOLDOFF";
  }
  return "?";
}

double sample_variance(const std::vector<double>& values) {
  if (values.size() < 2) return 0.0;
  const double m = mean_of(values);
  double ss = 0;
  for (double v : values) ss += (v - m) * (v - m);
  return ss / static_cast<double>(values.size() - 1);
}

double student_t95(int df) {
  // Without a degree of freedom the widest tabulated quantile, 12.706, is used. The table is
  // indexed from df = 1, hence df - 1 below.
  if (df < 1) return kStudentT95.front();
  if (df > static_cast<int>(kStudentT95.size())) return kNormal95;
  return kStudentT95[static_cast<std::size_t>(df - 1)];
}

// Expects changes in ascending time. With a period of 100 us, changes at 0, 30, 70 and 200 us give
// gaps of 30, 40 and 130, so two batches come out: one at 70 us made of three changes, and one at
// 200 us.
std::vector<CounterBatch> coalesce_counter_changes(const std::vector<CounterChange>& changes, double period_us) {
  std::vector<CounterBatch> out;
  if (changes.empty()) return out;
  CounterBatch open{changes[0].t_us, changes[0].bytes, changes[0].packets, 1};
  for (std::size_t i = 1; i < changes.size(); ++i) {
    const CounterChange& c = changes[i];
    // The gap is taken from the previous change, not from the start of the batch, so a chain of
    // close changes can grow longer than half a period. A gap of exactly half a period starts a
    // new batch.
    if (gap_us(c.t_us, changes[i - 1].t_us) < period_us * kMergeGapPeriods) {
      open.t_us = c.t_us;
      open.bytes += c.bytes;
      open.packets += c.packets;
      ++open.changes;
    } else {
      out.push_back(open);
      open = {c.t_us, c.bytes, c.packets, 1};
    }
  }
  // The last batch is still open when the loop ends and would be lost without this.
  out.push_back(open);
  return out;
}

// Fields are filled as far as the measurement gets, so a grid with ok false can still carry a
// period and counts. Callers must test ok before using them.
BatchGrid measure_batch_grid(const std::vector<CounterChange>& changes, double poll_us) {
  BatchGrid g;
  if (changes.size() < kMinChanges) {
    g.verdict = kGridTooFewChanges;
    return g;
  }
  std::vector<double> raw;
  for (std::size_t i = 1; i < changes.size(); ++i) raw.push_back(gap_us(changes[i].t_us, changes[i - 1].t_us));

  // The candidate whose refined period leaves the most unit gaps wins; ties keep
  // the earlier (lower) percentile.
  bool found = false;
  double d = 0;
  std::size_t best_count = 0;
  // Several starting points are tried because the raw gaps mix splits inside a batch, true grid
  // steps and idle time. A low percentile may land on the splits, a high one on the idle time.
  for (double pct : kCandidatePcts) {
    const double c = percentile(raw, pct);
    // Changes with equal time stamps give zero gaps, which cannot serve as a period.
    if (!(c > 0)) continue;
    double h = 0;
    if (!refine_candidate(changes, c, h)) continue;
    // Counted again at the refined period, since the last refinement round may have merged at a
    // slightly different one. The winner is merged at this same period below, so its unit gaps are
    // the ones counted here.
    const std::size_t count = unit_gaps_of(coalesce_counter_changes(changes, h), h).size();
    if (!found || count > best_count) {
      found = true;
      best_count = count;
      d = h;
    }
  }
  if (!found) {
    g.verdict = kGridNoPeriod;
    return g;
  }

  const std::vector<CounterBatch> batches = coalesce_counter_changes(changes, d);
  std::vector<double> unit;
  std::vector<double> unit_bytes;
  for (std::size_t i = 1; i < batches.size(); ++i) {
    const double gap = gap_us(batches[i].t_us, batches[i - 1].t_us);
    // Skips the bytes along with the gap: a batch that follows idle time need not be a full one
    // and would distort the quantum.
    if (gap > kUnitGapPeriods * d) continue;
    unit.push_back(gap);
    unit_bytes.push_back(static_cast<double>(batches[i].bytes));
  }
  g.batches = static_cast<std::int32_t>(batches.size());
  g.unit_gaps = static_cast<std::int32_t>(unit.size());
  g.merged_changes = static_cast<std::int32_t>(changes.size() - batches.size());
  g.merged_fraction = static_cast<double>(g.merged_changes) / static_cast<double>(changes.size());
  // A provisional period, so that the early return below still reports what was found. The median
  // replaces it once there are enough unit gaps.
  g.period_us = d;
  if (g.unit_gaps < kMinUnitGaps) {
    g.verdict = kGridTooFewUnitGaps;
    return g;
  }

  const double T = median(unit);
  g.period_us = T;
  g.gap_p10_us = percentile(unit, kGapLowPct);
  g.gap_p90_us = percentile(unit, kGapHighPct);
  const double unit_mean = mean_of(unit);
  g.gap_cv = unit_mean > 0 ? std::sqrt(sample_variance(unit)) / unit_mean : 0.0;

  int counted = 0;
  int matched = 0;
  // The lattice test looks at all batch gaps, not just the unit gaps, since a true grid also shows
  // up in its multiples. With T = 100 us a gap of 210 gives u = 2.1 and k = 2, a match; 260 gives
  // k = 3, off by 0.4, a miss; 900 is beyond 4 periods and is not judged.
  if (T > 0) {
    for (double gap : batch_gaps(batches)) {
      const double u = gap / T;
      const double k = std::floor(u + kRoundHalf);
      if (k < 1 || k > kLatticeMaxPeriods) continue;
      ++counted;
      if (std::fabs(u - k) <= kLatticeTolerance) ++matched;
    }
  }
  g.lattice_fraction = counted > 0 ? static_cast<double>(matched) / counted : 0.0;

  g.quantum_bytes = median(unit_bytes);
  g.batch_bytes_p90 = percentile(unit_bytes, kBytesHighPct);
  g.batch_bytes_max = percentile(unit_bytes, kBytesMaxPct);

  // The first failing test names the verdict, so the order matters: heavy merging is reported
  // before a missing lattice. A T of 0 leaves the lattice fraction at 0 and fails there, so an ok
  // grid has a positive period as well as a positive quantum.
  if (g.merged_fraction > kMaxMergedFraction)
    g.verdict = kGridSubPoll;
  else if (g.lattice_fraction < kMinLatticeFraction)
    g.verdict = kGridNoLattice;
  else if (poll_us > 0 && T < kMinPeriodOfPolls * poll_us)
    g.verdict = kGridPollLimited;
  else if (g.quantum_bytes > 0) {
    g.ok = true;
    g.verdict = kGridMeasured;
  } else {
    g.verdict = kGridNoBytes;
  }
  return g;
}

// Expects the batches merged at the grid's own scale and in time order. Rejected flights are
// returned too, with their reason, so that the caller can judge the yield.
std::vector<OrganicFlight> extract_organic_flights(const std::vector<CounterBatch>& batches, const BatchGrid& grid) {
  std::vector<OrganicFlight> flights;
  if (!grid.ok || batches.empty()) return flights;
  const double T = grid.period_us;
  std::size_t f = 0;
  while (f < batches.size()) {
    std::size_t e = f;
    while (e + 1 < batches.size() && gap_us(batches[e + 1].t_us, batches[e].t_us) <= kFlightBreakPeriods * T) ++e;
    OrganicFlight fl;
    fl.batches = static_cast<std::int32_t>(e - f + 1);
    // Runs from the first to the last batch time, so a flight of one batch has span 0 however many
    // bytes it carries.
    fl.span_us = gap_us(batches[e].t_us, batches[f].t_us);
    fl.first_batch_bytes = batches[f].bytes;
    fl.idle_before_us = f > 0 ? gap_us(batches[f].t_us, batches[f - 1].t_us) : 0.0;
    std::vector<double> inner;
    for (std::size_t l = f; l <= e; ++l) {
      fl.bytes += batches[l].bytes;
      if (l > f) inner.push_back(gap_us(batches[l].t_us, batches[l - 1].t_us));
    }
    if (!inner.empty()) {
      fl.max_inner_gap_us = *std::max_element(inner.begin(), inner.end());
      fl.median_inner_gap_us = median(inner);
    }
    flights.push_back(fl);
    f = e + 1;
  }
  // A second pass, because only now is it known which flight is the last one.
  for (std::size_t i = 0; i < flights.size(); ++i) {
    OrganicFlight& fl = flights[i];
    FlightReject r = FlightReject::none;
    // The first match wins. The end flights come first because the capture may have cut them, so
    // their other figures mean little; with fewer than three flights none can qualify. With T =
    // 100 us, 600 us of idle before a flight makes it fused, and an inner gap of 250 us makes it
    // holed.
    if (i == 0 || i + 1 == flights.size())
      r = FlightReject::truncated;
    else if (fl.bytes <= 0)
      r = FlightReject::empty;
    else if (fl.idle_before_us < kMinIdlePeriods * T)
      r = FlightReject::fused;
    else if (fl.max_inner_gap_us >= kHolePeriods * T)
      r = FlightReject::holed;
    fl.reject = static_cast<std::int32_t>(r);
    fl.qualified = r == FlightReject::none;
  }
  return flights;
}

std::vector<FlightSizeBin> bin_flight_sizes(const std::vector<OrganicFlight>& flights, const BatchGrid& grid) {
  std::vector<FlightSizeBin> out;
  const double Q = grid.quantum_bytes;
  if (!grid.ok || !(Q > 0)) return out;
  // With Q = 3000 bytes the bins are 1500 wide, and a flight of 4000 bytes has index 2, the bin
  // [3000, 4500).
  const double width = Q / 2;
  // Bins by index, kept sparse: a flight's size over the quantum comes from the
  // capture (or a replayed record) and may be any number.
  std::map<std::uint64_t, std::vector<const OrganicFlight*>> members;
  for (const OrganicFlight& fl : flights) {
    if (!fl.qualified) continue;
    const double idx_d = std::floor(static_cast<double>(fl.bytes) / width);
    // Qualified flights carry bytes; guards a foreign store and absurd sizes.
    if (!(idx_d >= 0) || !(idx_d < kMaxBinIndex)) continue;
    members[static_cast<std::uint64_t>(idx_d)].push_back(&fl);
  }
  // The map iterates by ascending index, so the bins come out sorted by size. split_size_rate
  // depends on that order when it looks for the crossing.
  for (const auto& [bin, m] : members) {
    const auto i = static_cast<double>(bin);
    FlightSizeBin b;
    b.lo_bytes = i * width;
    b.hi_bytes = (i + 1) * width;
    b.flights = static_cast<std::int64_t>(m.size());
    std::vector<double> bytes, batches, first, inner;
    int multi = 0;
    for (const OrganicFlight* fl : m) {
      bytes.push_back(static_cast<double>(fl->bytes));
      batches.push_back(fl->batches);
      first.push_back(static_cast<double>(fl->first_batch_bytes));
      if (fl->batches >= 2) ++multi;
      // Flights of one batch have no inner gap; their stored 0 would pull the median down.
      if (fl->batches > 1) inner.push_back(fl->median_inner_gap_us);
    }
    b.mean_bytes = mean_of(bytes);
    b.mean_batches = mean_of(batches);
    b.var_batches = sample_variance(batches);
    b.multi_fraction = static_cast<double>(multi) / static_cast<double>(m.size());
    b.median_first_batch_bytes = median(first);
    b.median_inner_gap_us = inner.empty() ? 0.0 : median(inner);
    out.push_back(b);
  }
  return out;
}

// Three tests in order of preference, each used only when the one before lacks samples. The
// returned score has no common scale: a high first-batch fill means holdoff, while a high split
// ratio or variance ratio means grid.
std::pair<ModerationMode, double> classify_moderation_mode(const std::vector<OrganicFlight>& flights,
                                                           const std::vector<FlightSizeBin>& bins,
                                                           const BatchGrid& grid) {
  const double Q = grid.quantum_bytes;
  if (grid.ok && Q > 0) {
    // A first batch that is (nearly) full says batching started with the traffic.
    std::vector<double> fill;
    // Only flights larger than the quantum can show a full first batch; a smaller one is
    // under-filled in either mode.
    for (const OrganicFlight& fl : flights)
      if (fl.qualified && static_cast<double>(fl.bytes) > Q) fill.push_back(static_cast<double>(fl.first_batch_bytes) / Q);
    if (fill.size() >= kMinModeSamples) {
      const double score = mean_of(fill);
      return {score >= kHoldoffFirstFill ? ModerationMode::holdoff : ModerationMode::grid, score};
    }
    // Flights smaller than a batch split in two only when a timer cuts them.
    std::vector<const OrganicFlight*> small;
    for (const OrganicFlight& fl : flights)
      if (fl.qualified && fl.bytes > 0 && static_cast<double>(fl.bytes) < Q) small.push_back(&fl);
    if (small.size() >= kMinModeSamples) {
      double sum = 0;
      int multi = 0;
      for (const OrganicFlight* fl : small) {
        sum += static_cast<double>(fl->bytes);
        if (fl->batches >= 2) ++multi;
      }
      const double n = static_cast<double>(small.size());
      // The mean size in quanta, which is also about the share of such flights that a timer with a
      // random phase would split. With a mean of 0.5 Q and 4 of 10 flights split, the score is 0.4
      // / 0.5 = 0.8, a grid; a split share of 0.1 gives 0.2, holdoff.
      const double m = sum / n / Q;
      if (m > 0) {
        const double score = (multi / n) / m;
        return {score < kHoldoffSmallScore ? ModerationMode::holdoff : ModerationMode::grid, score};
      }
    }
  }
  // Batch-count variance: a random grid phase makes the count of a fixed size
  // vary like a Bernoulli draw between two neighbouring counts.
  bool single = false;
  bool multi = false;
  std::vector<double> contributions;
  for (const FlightSizeBin& b : bins) {
    if (b.flights < kMinBinFlights || b.mean_batches < 1) continue;
    if (b.mean_batches <= kSingleBatchMean && b.var_batches <= kSingleBatchVar) single = true;
    if (b.mean_batches >= kMultiBatchMean) multi = true;
    const double shifted = b.mean_batches - 1;
    // The fractional part of the mean count. A mean of 1.4 batches gives phi = 0.4 and an expected
    // variance of 0.24, so a measured variance of 0.24 scores 1 and one of 0.03 scores 0.125.
    const double phi = shifted - std::floor(shifted);
    const double bern = phi * (1 - phi);
    if (phi >= kPhaseLow && phi <= kPhaseHigh && bern > 0) contributions.push_back(b.var_batches / bern);
  }
  // No bin had a usable fraction. Sizes that always take one batch beside sizes that take about
  // two or more still point to a sharp threshold, thus holdoff; the score of 0 then carries no
  // information.
  if (contributions.empty()) return {single && multi ? ModerationMode::holdoff : ModerationMode::undetermined, 0.0};
  const double score = median(contributions);
  if (score >= kGridVarianceScore) return {ModerationMode::grid, score};
  if (score <= kHoldoffVarianceScore) return {ModerationMode::holdoff, score};
  // Between 0.25 and 0.5 the variance fits neither mode well enough to decide.
  return {ModerationMode::undetermined, score};
}

ModerationRate split_size_rate(const std::vector<FlightSizeBin>& bins, const BatchGrid& grid) {
  ModerationRate r;
  r.method = static_cast<std::int32_t>(ModerationMethod::split_size);
  if (!grid.ok) {
    r.reason = static_cast<std::int32_t>(ModerationAbstain::no_grid);
    return r;
  }
  // Dropping thin bins first means that two neighbours in this list may be apart in size, which
  // widens the bracket but keeps a few odd flights from faking a crossing.
  std::vector<const FlightSizeBin*> kept;
  for (const FlightSizeBin& b : bins)
    if (b.flights >= kMinBinFlights) kept.push_back(&b);
  // Index 0 stands for "not found", as a crossing needs a bin below it and so starts at 1. The
  // loop stops at the first crossing, the one at the smallest size.
  std::size_t i = 0;
  for (std::size_t k = 1; k < kept.size() && i == 0; ++k)
    if (kept[k - 1]->multi_fraction < kHalf && kHalf <= kept[k]->multi_fraction) i = k;
  if (i == 0) {
    r.reason = static_cast<std::int32_t>(ModerationAbstain::size_distribution_too_narrow);
    return r;
  }
  const FlightSizeBin& below = *kept[i - 1];
  const FlightSizeBin& above = *kept[i];
  r.flights = static_cast<std::int32_t>(below.flights + above.flights);
  const double e = below.multi_fraction;
  const double g = above.multi_fraction;
  // Linear interpolation to the size where half the flights split. With fractions 0.2 and 0.8 at
  // mean sizes 2000 and 3500 bytes, w is 0.5 and S* is 2750 bytes.
  const double w = g > e ? (kHalf - e) / (g - e) : kHalf;
  r.split_bytes = below.mean_bytes + (above.mean_bytes - below.mean_bytes) * w;
  const double P = above.median_inner_gap_us;
  const double T = grid.period_us;
  // Also keeps the divisor below above zero, because T is positive for an ok grid and a missing
  // inner gap is stored as 0.
  const bool paced = P >= kMinInnerPeriods * T && P <= kMaxInnerPeriods * T;
  // A second batch that comes because the first hit its byte limit says nothing about time. S*
  // would then be a buffer size, and S* over P no line rate.
  if (!paced || above.median_first_batch_bytes > kMaxFirstBatchOfMax * grid.batch_bytes_max) {
    r.reason = static_cast<std::int32_t>(ModerationAbstain::cap_overflow_not_rate);
    return r;
  }
  r.ok = true;
  r.time_base_us = P;
  // Bytes times 8 over microseconds is Mbit/s directly: 2750 bytes in 100 us are 220 Mbit/s.
  r.rate_mbps = r.split_bytes * kBitsPerByte / P;
  // The bounds combine the extremes: the smaller size over the long gap for the low end, the
  // larger size over the short gap for the high end.
  r.rate_lo_mbps = below.mean_bytes * kBitsPerByte / (grid.gap_p90_us > 0 ? grid.gap_p90_us : P);
  r.rate_hi_mbps = above.mean_bytes * kBitsPerByte / (grid.gap_p10_us > 0 ? grid.gap_p10_us : P);
  return r;
}

ModerationRate touched_span_rate(const std::vector<OrganicFlight>& flights, const BatchGrid& grid) {
  ModerationRate r;
  r.method = static_cast<std::int32_t>(ModerationMethod::touched_span);
  if (!grid.ok) {
    r.reason = static_cast<std::int32_t>(ModerationAbstain::no_grid);
    return r;
  }
  const double Q = grid.quantum_bytes;
  std::vector<double> xs, ys;
  int above = 0;
  double touched_bytes = 0;
  double touched_span = 0;
  for (const OrganicFlight& fl : flights) {
    if (!fl.qualified || fl.bytes <= 0) continue;
    const double x = static_cast<double>(fl.bytes);
    // Flights with span 0 stay in the fit. Leaving them out would shrink sxx but not sxy, so the
    // slope would rise and the rate come out too low.
    xs.push_back(x);
    ys.push_back(fl.span_us);
    if (x > Q) ++above;
    if (fl.span_us > 0) {
      // The first batch's bytes had arrived when the span began, so only the later bytes belong to
      // it. This gives touched_mbps, a figure reported beside the fitted rate and not used for it.
      touched_bytes += static_cast<double>(fl.bytes - fl.first_batch_bytes);
      touched_span += fl.span_us;
    }
  }
  const std::size_t n = xs.size();
  r.flights = static_cast<std::int32_t>(n);
  if (n < kMinModeSamples) {
    r.reason = static_cast<std::int32_t>(ModerationAbstain::too_few_flights);
    return r;
  }
  // If nearly all flights fit into one quantum, their spans are mostly a matter of where the timer
  // fell.
  if (above < kMinFlightsAboveQuantum) {
    r.reason = static_cast<std::int32_t>(ModerationAbstain::below_resolution_floor);
    return r;
  }
  // Span against bytes, a line through the origin: the first batch is cut at a
  // random grid phase, so its bytes take no time on average.
  double sxy = 0, sxx = 0;
  for (std::size_t k = 0; k < n; ++k) {
    sxy += xs[k] * ys[k];
    sxx += xs[k] * xs[k];
  }
  // The slope is in microseconds per byte, so 0.08 means 100 Mbit/s. sxx is positive, since every
  // flight kept here has bytes.
  const double b = sxy / sxx;
  double rss = 0;
  for (std::size_t k = 0; k < n; ++k) rss += (ys[k] - b * xs[k]) * (ys[k] - b * xs[k]);
  // One parameter is fitted, the slope without an intercept, so a single degree of freedom is
  // lost.
  const int df = static_cast<int>(n) - 1;
  const double se = std::sqrt(rss / df / sxx);
  const double t = student_t95(df);

  r.time_base_us = mean_of(xs) * b;
  std::vector<double> per_flight;
  for (std::size_t k = 0; k < n; ++k)
    if (ys[k] > 0) per_flight.push_back(xs[k] * kBitsPerByte / ys[k]);
  r.mean_flight_mbps = mean_of(per_flight);
  r.touched_mbps = touched_span > 0 ? touched_bytes * kBitsPerByte / touched_span : 0.0;

  // If the slope's interval reaches 0, the upper rate bound would be infinite or negative. The
  // negated test also catches a NaN.
  if (!(b - t * se > 0)) {
    r.reason = static_cast<std::int32_t>(ModerationAbstain::unresolved_span);
    return r;
  }
  r.ok = true;
  r.rate_mbps = kBitsPerByte / b;
  // Rate is the inverse of slope, so the bounds swap: the steeper slope gives the lower rate. A
  // slope of 0.08 with a margin of 0.02 gives 80 to 133 Mbit/s around 100.
  r.rate_lo_mbps = kBitsPerByte / (b + t * se);
  r.rate_hi_mbps = kBitsPerByte / (b - t * se);
  return r;
}

ModerationEstimate estimate_moderation_rate(const std::vector<OrganicFlight>& flights, const BatchGrid& grid) {
  ModerationEstimate est;
  est.grid = grid;
  est.flights_total = static_cast<std::int32_t>(flights.size());
  // Assigns just the ModerationRate base of the estimate. The grid, the flight counts, the mode
  // and the explanation stay as they are.
  auto set_rate = [&est](const ModerationRate& r) { static_cast<ModerationRate&>(est) = r; };
  if (!grid.ok) {
    est.reason = static_cast<std::int32_t>(ModerationAbstain::no_grid);
    est.explanation = grid.verdict;
    return est;
  }
  const double Q = grid.quantum_bytes;
  est.quantum_bytes = Q;
  for (const OrganicFlight& fl : flights) {
    if (fl.qualified) {
      ++est.qualified;
      if (static_cast<double>(fl.bytes) > Q) ++est.qualified_above_quantum;
      continue;
    }
    // Empty flights have no counter of their own, but they still lower the yield through
    // flights_total.
    switch (static_cast<FlightReject>(fl.reject)) {
      case FlightReject::truncated: ++est.rejected_truncated; break;
      case FlightReject::fused: ++est.rejected_fused; break;
      case FlightReject::holed: ++est.rejected_holed; break;
      case FlightReject::none:
      case FlightReject::empty: break;
    }
  }
  // Truncated flights are left out of the yield, since being at an end says nothing about the
  // traffic. With 12 flights, 2 truncated and 4 qualified, the yield is 4 / 10, below one half,
  // and the estimate abstains.
  const int candidates = est.flights_total - est.rejected_truncated;
  if (candidates > 0 && static_cast<double>(est.qualified) / candidates < kMinQualificationYield) {
    set_rate(cleared_rate(ModerationAbstain::low_qualification_yield));
    est.explanation =
        "most candidate bursts were rejected (fused rounds or truncated bursts): the survivors are a filtered "
        "tail, not a sample. Abstaining.";
    return est;
  }

  const std::vector<FlightSizeBin> bins = bin_flight_sizes(flights, grid);
  const auto [mode, score] = classify_moderation_mode(flights, bins, grid);
  est.mode = static_cast<std::int32_t>(mode);
  est.mode_score = score;
  switch (mode) {
    case ModerationMode::holdoff: {
      set_rate(split_size_rate(bins, grid));
      if (est.ok)
        est.explanation = "HOLDOFF moderation: rate read from the S* split size.";
      else if (est.reason == static_cast<std::int32_t>(ModerationAbstain::size_distribution_too_narrow))
        est.explanation =
            "HOLDOFF moderation: touched-batch averaging is blind, and the organic flight sizes have not yet "
            "bracketed the S* split. Abstaining until they do.";
      else
        est.explanation = "HOLDOFF moderation: S* fallback did not resolve.";
      break;
    }
    case ModerationMode::grid: {
      const ModerationRate touched = touched_span_rate(flights, grid);
      // Stored before the fallback is tried, so that if the split method fails as well, the result
      // keeps the touched-span reason and its side figures.
      set_rate(touched);
      if (touched.ok) {
        est.explanation = "GRID moderation: rate from touched-batch span over organic flights.";
        break;
      }
      const std::string why = moderation_abstain_name(touched.reason);
      const ModerationRate split = split_size_rate(bins, grid);
      if (split.ok) {
        set_rate(split);
        est.explanation = "GRID moderation: touched-batch abstained (" + why + "); rate from the S* split size.";
      } else {
        est.explanation = "GRID moderation: no resolved estimate (" + why + ").";
      }
      break;
    }
    case ModerationMode::undetermined: {
      const ModerationRate split = split_size_rate(bins, grid);
      if (split.ok) {
        set_rate(split);
        est.explanation = "moderation mode undetermined: rate from the mode-independent S* split.";
      } else {
        // Replaces the split method's own reason: with the mode unknown, that is the cause
        // reported.
        set_rate(cleared_rate(ModerationAbstain::mode_unknown));
        est.explanation = "moderation mode undetermined and the S* split is not bracketed: abstaining.";
      }
      break;
    }
  }
  return est;
}

// Asks for more polling just while both are missing, a grid and five qualified flights.
bool warm_flight_wants_slice(bool grid_ok, int qualified_flights) {
  return !grid_ok && qualified_flights < kEnoughQualifiedFlights;
}

double moderation_floor(const BatchGrid& grid) { return grid.ok ? grid.quantum_bytes : 0.0; }

}  // namespace lineest
