/*
 * Judges recorded bursts and derives the bottleneck's queue size from how long the queue took to
 * empty. baseline_stats turns the idle round trips into a noise band, analyze_burst gives each
 * burst one code and, for a clean burst, its tail time and fill slope, and burst_tail_verdict
 * combines the clean bursts into one reading. The rate C comes from the caller or, without one,
 * from the fill slopes, so bursts are analysed before C is settled and rechecked against it
 * afterwards. Answer times must be in ascending order, since the searches and the pairing with
 * markers rely on it.
 */
#include "lineest/burstq/burst_tail_verdict.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "lineest/analysis/stats.h"

namespace lineest {
namespace {

constexpr double kMinBandMs = 0.1;        // below this a band says nothing about timer noise
constexpr double kMinGroupingMs = 0.25;   // answers closer than this are one group
constexpr double kBandMads = 3.0;         // the noise band in MADs of the idle round trips
constexpr double kOverdriveFactor = 1.25; // a burst must leave at least this much above C
constexpr double kTightEndShare = 0.25;   // an end gap at most this share of T is tight
constexpr double kFullQueueWanderShare = 0.03;  // a full queue's delay wanders this much without a reset
constexpr int kMinIdle = 3;
constexpr int kMinClean = 3;
constexpr int kMinTight = 3;
constexpr int kMinGaps = 3;
constexpr int kMinRateFits = 2;
constexpr double kMsPerS = 1000.0;

// Undoes what analyze_burst fills in from the tail time onwards, for a clean burst that is later
// demoted. A new tail field set there has to be reset here too.
void clear_tail(BurstAnalysis& a) {
  a.has_tail = 0;
  a.tail_ms = a.marker_after_ms = a.last_delay_ms = 0;
  a.fit_n = 0;
  a.fit_ok = 0;
  a.fit_slope = a.fit_rate = 0;
  a.has_end_gap = 0;
  a.end_gap_ms = 0;
  a.tight_end = 0;
}

}  // namespace

// Has to run again whenever a code changes, because n_clean is taken from this tally.
void TailVerdict::count_codes() {
  code_counts.fill(0);
  for (const BurstAnalysis& a : analyses) {
    if (a.code >= 0 && a.code <= kBurstClean) ++code_counts[static_cast<std::size_t>(a.code)];
  }
  n_clean = code_counts[kBurstClean];
}

// The band is the largest of the fixed minimum, the caller's floor and three MADs. Samples 10.0,
// 10.1 and 10.4 have median 10.1 and MAD 0.1, so with a floor of 0.05 the band is 0.3 ms and the
// grouping distance floor2_ms is 0.25 ms.
IdleBaseline baseline_stats(const std::vector<double>& samples_ms, double floor_ms) {
  IdleBaseline b;
  b.n = static_cast<std::int32_t>(samples_ms.size());
  b.median_ms = median(samples_ms);
  std::vector<double> dev;
  dev.reserve(samples_ms.size());
  for (double s : samples_ms) dev.push_back(std::fabs(s - b.median_ms));
  b.mad_ms = median(dev);
  b.band_ms = std::max({kMinBandMs, floor_ms, kBandMads * b.mad_ms});
  b.floor2_ms = std::max({kMinBandMs, floor_ms, kMinGroupingMs});
  return b;
}

// The checks run in a fixed order and the first that matches sets the code, so a later code
// implies that the earlier checks passed. Fields filled before a return keep their values.
BurstAnalysis analyze_burst(const IdleBaseline& baseline, double line_rate, const BurstRun& run) {
  BurstAnalysis a;
  const double b = baseline.band_ms;
  const std::vector<double>& te = run.te_ms;
  const std::vector<MarkerPoint>& mk = run.markers;
  const int n_te = static_cast<int>(te.size());
  const int n_mk = static_cast<int>(mk.size());
  const double h = run.last_body_done_ms;
  a.te_count = n_te;
  a.marker_count = n_mk;
  a.egress_rate = run.egress_rate;
  if (!run.measured) return a;  // code 0
  if (n_te == 0) {
    a.code = kBurstNoAnswer;
    return a;
  }
  if (n_te > n_mk) {
    a.code = kBurstForeignAnswers;
    return a;
  }
  std::vector<double> d(static_cast<std::size_t>(n_te));
  // The i-th answer is paired with the i-th marker. That is exact up to the first lost marker;
  // past it, the delay also includes the time between the paired marker and the one really
  // answered.
  for (int i = 0; i < n_te; ++i) d[i] = te[i] - mk[i].done_ms;

  // With body timing, the tail starts at the first answer more than the band after the first
  // answer at or past h. For h = 50, a band of 0.3 and answers at 49, 52, 52.2 and 53, it starts
  // at index 3. Index 0 is therefore possible only when h is 0 or less.
  int tail_start = 0;
  if (h > 0) {
    int first = n_te;
    for (int i = 0; i < n_te; ++i) {
      if (te[i] >= h) {
        first = i;
        break;
      }
    }
    tail_start = n_te;
    for (int i = first; i < n_te; ++i) {
      if (te[i] > te[first] + b) {
        tail_start = i;
        break;
      }
    }
  }
  a.tail_start = tail_start;
  if (tail_start == n_te) {
    a.code = kBurstNoTail;
    return a;
  }
  double m = 0;
  // Only a burst without body timing gets here with index 0, and it can end no later than
  // kBurstNoBodyTiming. The others use the round trip probed just before the burst.
  if (tail_start == 0) {
    m = d[0];
    a.base_kind = 1;
  } else {
    m = run.rtt_before_ms;
    a.base_kind = 2;
    if (m <= 0) {
      a.base_ms = m;
      a.code = kBurstNoTail;
      return a;
    }
  }
  a.base_ms = m;
  int tail_markers = 0;
  if (h > 0) {
    for (const MarkerPoint& p : mk) tail_markers += p.done_ms >= h ? 1 : 0;
  } else {
    // Matches the three tail markers run_burst_schedule tries to send.
    tail_markers = 3;
  }
  a.tail_marker_count = tail_markers;
  // Leaves out as many answers as there are tail markers. This can fall at or below tail_start;
  // the loop then does nothing and the drop stays 0.
  const int last = n_te - tail_markers;
  double run_max = tail_start < n_te ? d[tail_start] : 0;
  double max_drop = 0;
  for (int j = tail_start; j < last; ++j) {
    run_max = std::max(run_max, d[j]);
    // Measures the largest fall below the highest delay so far: delays 5, 9, 7, 12 give a drop of
    // 2.
    max_drop = std::max(max_drop, run_max - d[j]);
  }
  a.max_drop_ms = max_drop;

  if (m > b + baseline.median_ms) {
    a.code = kBurstSlowBefore;
    return a;
  }
  // A full tail-drop queue admits a marker whenever a marker's room is free, a
  // body packet only when a packet's room is: a marker's wait in it varies by one
  // body packet's time at C. That much fall-back is the queue, not a reset.
  // And a queue whose delay wanders by a few per cent while it is full (a
  // shaper's timer, a busy forwarding path) has not been reset: only a fall by
  // more than that share of the queue delay reached says the queue emptied.
  const double packet_ms = line_rate > 0 ? kBqBodyWireBytes / line_rate * kMsPerS : 0;
  const double fill_ms = std::max(run_max - m, 0.0);
  // With a band of 0.3 ms, a line rate of 1514000 bytes/s (1 ms per packet) and a fill of 50 ms,
  // the limit is 0.3 + 1 + 1.5 = 2.8 ms.
  if (max_drop > b + packet_ms + kFullQueueWanderShare * fill_ms) {
    a.code = kBurstFellBack;
    return a;
  }
  // Skipped without a line rate; burst_tail_verdict repeats the test once it has a rate from the
  // slopes.
  if (line_rate > 0 && kOverdriveFactor * line_rate > run.egress_rate) {
    a.code = kBurstNoOverdrive;
    return a;
  }
  // All markers were answered, so the burst never overflowed the queue and its tail would not show
  // the full size.
  if (n_te == n_mk) {
    a.code = kBurstNoLoss;
    return a;
  }
  if (h <= 0) {
    a.code = kBurstNoBodyTiming;
    return a;
  }
  // T is the time the queue needed to empty after the body, with the base round trip taken off: a
  // last answer at 120, h = 50 and m = 10 give 60 ms.
  const double T = te[n_te - 1] - h - m;
  const double U = mk[n_mk - 1].done_ms - h;
  a.tail_ms = T;
  a.marker_after_ms = U;
  a.last_delay_ms = d[n_te - 1] - m;
  a.has_tail = 1;
  // If T does not exceed U by more than the band, the last marker's own sending time explains the
  // last answer and no queue is visible.
  if (!(T > std::max(U, 0.0) + b)) {
    a.code = kBurstTailInNoise;
    return a;
  }
  a.code = kBurstClean;

  // Fill slope: the delays of the markers sent while the queue filled.
  std::vector<double> xs, ys;
  for (int j = std::max(tail_start, 1); j < last; ++j) {
    // Delays within the band of the full-queue delay are left out, because the plateau would
    // flatten the slope.
    if (d[j] < T + m - b) {
      xs.push_back(mk[j].done_ms);
      ys.push_back(d[j]);
    }
  }
  a.fit_n = static_cast<std::int32_t>(xs.size());
  if (xs.size() >= 2) {
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      mx += xs[i];
      my += ys[i];
    }
    mx /= static_cast<double>(xs.size());
    my /= static_cast<double>(ys.size());
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      sxy += (xs[i] - mx) * (ys[i] - my);
      sxx += (xs[i] - mx) * (xs[i] - mx);
    }
    if (sxx > 0) {
      const double s = sxy / sxx;
      if (s > 0 && run.egress_rate > 0) {
        a.fit_ok = 1;
        a.fit_slope = s;
        // While the queue fills, delay grows by (egress - C) / C per unit of time, so C = egress /
        // (s + 1). An egress of 3000000 bytes/s with slope 2 gives 1000000.
        a.fit_rate = run.egress_rate / (s + 1);
      }
    }
  }
  double gap = 0;
  if (end_gap(te, tail_start, baseline.floor2_ms, gap)) {
    a.has_end_gap = 1;
    a.end_gap_ms = gap;
    a.tight_end = gap <= kTightEndShare * T ? 1 : 0;
  }
  return a;
}

// Returns early with a reason when a condition fails, and ok is set only at the end.
// burst_tail_series calls this after each burst and reads n_clean, n_tight and n_rate_fits even
// when there is no reading.
TailVerdict burst_tail_verdict(const TailIdle& idle, const std::vector<BurstRun>& runs) {
  TailVerdict v;
  const IdleBaseline base = baseline_stats(idle.samples_ms, idle.floor_ms);
  v.idle_n = base.n;
  v.idle_median_ms = base.median_ms;
  v.idle_mad_ms = base.mad_ms;
  v.idle_band_ms = base.band_ms;
  v.n_bursts = static_cast<std::int32_t>(runs.size());
  if (v.idle_n < kMinIdle) {
    v.reason = "no_idle_control";
    return v;
  }
  // One analysis per run in the same order, because the gap search below uses the same index for
  // both.
  for (const BurstRun& r : runs) v.analyses.push_back(analyze_burst(base, idle.line_rate, r));
  std::vector<double> rates;
  for (const BurstAnalysis& a : v.analyses) {
    if (a.code == kBurstClean && a.fit_ok) rates.push_back(a.fit_rate);
  }
  v.n_rate_fits = static_cast<std::int32_t>(rates.size());
  const auto no_rate = [&v] {
    v.c_source.clear();
    v.count_codes();
    v.reason = "no_rate";
    return v;
  };
  double C = 0;
  if (idle.line_rate > 0) {
    C = idle.line_rate;
    v.c_source = "ref";
  } else if (static_cast<int>(rates.size()) >= kMinRateFits) {
    C = median(rates);
    v.c_source = "slope";
  } else {
    return no_rate();
  }
  if (!(C > 0)) return no_rate();
  v.c_rate = C;

  for (BurstAnalysis& a : v.analyses) {
    // Matters when C came from the slopes, since analyze_burst then had no rate to test against.
    // It must precede count_codes so that demoted bursts no longer count as clean.
    if (a.code == kBurstClean && kOverdriveFactor * C > a.egress_rate) {
      a.code = kBurstNoOverdrive;
      clear_tail(a);
    }
  }
  v.count_codes();
  bool any_answered = false, all_no_overdrive = true;
  for (const BurstAnalysis& a : v.analyses) {
    // Unanswered bursts say nothing about the local rate, so they neither cause nor prevent this
    // outcome.
    if (a.te_count > 0) {
      any_answered = true;
      all_no_overdrive = all_no_overdrive && a.code == kBurstNoOverdrive;
    }
  }
  if (any_answered && all_no_overdrive) {
    v.reason = "local_bottleneck";
    return v;
  }

  std::vector<double> D, gaps;
  for (std::size_t i = 0; i < v.analyses.size(); ++i) {
    const BurstAnalysis& a = v.analyses[i];
    if (a.code != kBurstClean) continue;
    D.push_back(a.tail_ms);
    v.n_tight += a.tight_end ? 1 : 0;
    group_gaps(runs[i].te_ms, a.tail_start, base.floor2_ms, gaps);
  }
  v.n_gaps = static_cast<std::int32_t>(gaps.size());
  v.median_gap_ms = v.n_gaps >= kMinGaps ? median(gaps) : 0;
  if (v.n_clean < kMinClean) {
    v.reason = "too_few_clean";
    return v;
  }
  const GroupingAccept g = grouping_accept(v.n_tight, median(D), v.n_gaps, v.median_gap_ms);
  if (!g.accept) {
    v.reason = "too_grouped";
    return v;
  }
  v.by_gaps = g.by_gaps ? 1 : 0;
  std::vector<double> Q, T;
  for (const BurstAnalysis& a : v.analyses) {
    // When accepted by gaps there are no tight ends and all clean bursts count; otherwise only the
    // tight ones do. Either way at least three remain, so the minimum and maximum below exist.
    if (a.code != kBurstClean || !(a.tight_end || v.by_gaps)) continue;
    // Bytes drained at C during the tail: 1000000 bytes/s for 60 ms is 60000 bytes.
    Q.push_back(C * a.tail_ms / kMsPerS);
    T.push_back(a.tail_ms);
  }
  v.ok = 1;
  v.method = "burst_tail";
  v.q_bytes = median(Q);
  v.q_min = *std::min_element(Q.begin(), Q.end());
  v.q_max = *std::max_element(Q.begin(), Q.end());
  v.d_tail_ms = median(T);
  return v;
}

// Appends the distances between group starts to out. A group reaches x from its first answer, not
// from the previous one: with x = 0.25, times 0, 0.1, 5, 5.1 and 10 add 5 and 5, while 0, 0.2 and
// 0.4 split at 0.4.
void group_gaps(const std::vector<double>& times, int start, double x, std::vector<double>& out) {
  bool open = false;
  double group_start = 0;
  for (std::size_t i = static_cast<std::size_t>(std::max(start, 0)); i < times.size(); ++i) {
    if (!open) {
      open = true;
      group_start = times[i];
    } else if (times[i] > group_start + x) {
      out.push_back(times[i] - group_start);
      group_start = times[i];
    }
  }
}

// Walks back from the last answer to the nearest one more than x earlier. For 0, 5 and 5.1 with x
// = 0.25 the gap is 5.1. It fails if that answer lies before min_index, as the gap would reach out
// of the tail.
bool end_gap(const std::vector<double>& times, int min_index, double x, double& gap) {
  if (times.size() < 2) return false;
  const double last = times.back();
  for (int i = static_cast<int>(times.size()) - 2; i >= 0; --i) {
    if (last - times[static_cast<std::size_t>(i)] > x) {
      if (i < min_index) return false;
      gap = last - times[static_cast<std::size_t>(i)];
      return true;
    }
  }
  return false;
}

// One or two tight ends satisfy neither rule; tail_enough keeps the series going in that case
// until seven bursts are clean.
GroupingAccept grouping_accept(int n_tight, double median_delay_ms, int n_gaps, double median_gap_ms) {
  if (n_tight >= kMinTight) return {true, false};
  if (n_tight == 0 && n_gaps >= kMinGaps && median_gap_ms <= kTightEndShare * median_delay_ms) return {true, true};
  return {};
}

}  // namespace lineest
