/*
 * Reads the rate limit of an uplink from the send and answer times of markers sent inside a flood.
 * analyze_flood_markers first checks the flood itself, then drops lost and clumped markers and
 * turns the rest into delay above a base against bytes sent. fit_flat_ramp_plateau cuts that
 * series into flat, ramp and plateau, and Theil-Sen fits over the ramp give the slope that the
 * drain rate comes from. Delay is judged before loss, so a stretched series never ends as a
 * policer. No state outlives a call, and a failed check returns through abstain with its reason.
 */
#include "lineest/deepcal/timeline_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lineest/analysis/robust_fit.h"
#include "lineest/analysis/stats.h"

namespace lineest {
namespace {

constexpr double kMaxR2Loss = 0.9995;          // the flood's octet counter must be a straight line
constexpr double kInjectedAgreeFrac = 0.1;     // counter and sender rates within 10 %
constexpr std::size_t kMinAnswered = 8;        // markers needed before and after the clump filter
constexpr double kMarkerShareOfBudget = 0.5;   // markers use half of the hop's answer budget
constexpr double kMsPerS = 1000.0;
constexpr double kClumpSpacingFrac = 0.25;     // answers closer than a quarter spacing came out together
constexpr std::int32_t kHingeMinSegment = 3;
constexpr double kPlateauSlopeFrac = 0.25;     // a plateau rises at most a quarter as fast as the ramp
constexpr double kStretchMads = 3.0;           // a stretch is three baseline dispersions
constexpr std::size_t kMinWindow = 4;
constexpr std::int32_t kKneeMinLeft = 4;
constexpr std::int32_t kKneeMinRight = 6;
constexpr double kFlatLeftFrac = 0.25;         // a left part this much flatter than the right is flat
constexpr double kMinRateDenomFrac = 0.15;     // 1/C must keep 15 % of the slope term: no near-infinite C
// Two-sided 95 % normal quantile, for the interval of the survival share.
constexpr double kZ975 = 1.959963984540054;

// Works on a copy of the analysis so far, so the counts and flags set before the failed check
// still reach the caller beside the reason.
TimelineAnalysis abstain(TimelineAnalysis a, const char* why) {
  a.verdict = TimelineVerdict::indeterminate;
  a.abstain = why;
  return a;
}

// Fits the half-open range [from, to); the caller must keep from <= to <= the size of both
// vectors, as nothing is checked here.
TheilSenFit theil_sen_range(const std::vector<double>& x, const std::vector<double>& y, std::size_t from,
                            std::size_t to) {
  const std::vector<double> xs(x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(to));
  const std::vector<double> ys(y.begin() + static_cast<std::ptrdiff_t>(from), y.begin() + static_cast<std::ptrdiff_t>(to));
  return theil_sen_fit(xs, ys);
}

// Evenly spaced indices 0 .. n-1 keeping the first and the last, at most m of them.
std::vector<std::size_t> thinned_indices(std::size_t n, std::size_t m) {
  std::vector<std::size_t> idx;
  // An m below 2 would divide by zero in m - 1 below, so such a call keeps all points too.
  if (n <= m || m < 2) {
    for (std::size_t i = 0; i < n; ++i) idx.push_back(i);
    return idx;
  }
  for (std::size_t i = 0; i < m; ++i) {
    // The step (n - 1) / (m - 1) is above 1 here, so rounding cannot yield an index twice: n = 5
    // and m = 3 give 0, 2, 4.
    idx.push_back(static_cast<std::size_t>(std::llround(static_cast<double>(i) * static_cast<double>(n - 1) /
                                                        static_cast<double>(m - 1))));
  }
  return idx;
}

}  // namespace

const char* timeline_verdict_name(TimelineVerdict verdict) {
  switch (verdict) {
    case TimelineVerdict::indeterminate: return "indeterminate";
    case TimelineVerdict::shaper_delay: return "shaper-delay";
    case TimelineVerdict::policer_loss: return "policer-loss";
  }
  return "indeterminate";
}

const char* timeline_verdict_name(std::int32_t verdict) {
  if (verdict == 1) return timeline_verdict_name(TimelineVerdict::shaper_delay);
  if (verdict == 2) return timeline_verdict_name(TimelineVerdict::policer_loss);
  return timeline_verdict_name(TimelineVerdict::indeterminate);
}

// Tries each ramp start j with each ramp end h. The slope is a least-squares fit through (x[j],
// 0), but the pairs compete on the L1 cost over the whole series, so single outliers weigh less in
// the choice. The flat part may be empty (j = 0). With fewer than 3a points, or no rising ramp, ok
// stays false and ramp_end stays n.
HingeFit fit_flat_ramp_plateau(const std::vector<double>& x, const std::vector<double>& y, std::int32_t a) {
  HingeFit best;
  const std::size_t n = x.size();
  best.ramp_end = static_cast<std::int32_t>(n);
  // a < 1 is tested before the cast, since a negative 3 * a would turn into a huge size.
  if (y.size() != n || a < 1 || n < static_cast<std::size_t>(3 * a)) return best;
  const auto ua = static_cast<std::size_t>(a);
  std::vector<std::size_t> ends;
  // The end without a plateau is scored first, and only a strictly lower cost replaces the best,
  // so a plateau has to earn its place.
  ends.push_back(n);
  for (std::size_t h = 2 * ua; h + ua <= n; ++h) ends.push_back(h);

  bool scored = false;
  for (std::size_t h : ends) {
    const bool plateau = h < n;
    double level = 0;
    if (plateau) level = median(std::vector<double>(y.begin() + static_cast<std::ptrdiff_t>(h), y.end()));
    for (std::size_t j = 0; j + ua <= h; ++j) {
      const double t = x[j];
      double num = 0;
      double den = 0;
      for (std::size_t k = j; k < h; ++k) {
        num += (x[k] - t) * y[k];
        den += (x[k] - t) * (x[k] - t);
      }
      if (!(den > 0)) continue;
      const double slope = num / den;
      if (!(slope > 0)) continue;
      double cost = 0;
      for (std::size_t k = 0; k < n; ++k) {
        // With slope 2, t = 10 and level 8 the model gives 0 at x = 5, 4 at x = 12 and 8 at x =
        // 20, where the bare ramp would give 20.
        double m = std::max(0.0, slope * (x[k] - t));
        if (plateau) m = std::min(m, level);
        cost += std::fabs(y[k] - m);
      }
      if (!scored || cost < best.cost) {
        scored = true;
        best.ok = true;
        best.ramp_start = static_cast<std::int32_t>(j);
        best.ramp_end = static_cast<std::int32_t>(h);
        best.slope = slope;
        best.has_plateau = plateau;
        best.plateau = plateau ? level : 0.0;
        best.cost = cost;
      }
    }
  }
  return best;
}

TimelineAnalysis analyze_flood_markers(const TimelineAnalysisInput& in) {
  TimelineAnalysis a;
  const double F = in.flood_bps;
  const std::vector<TimelineMarker>& mk = in.markers;
  const std::size_t N = mk.size();
  a.n_markers = static_cast<std::int32_t>(N);

  // 1. The flood must be steady and agree with what the sender counted.
  if (!(F > 0)) return abstain(a, "no measured flood rate");
  if (in.flood_r2 < kMaxR2Loss) return abstain(a, "flood not steady (octet counter not linear)");
  if (!(in.injected_bps > 0)) return abstain(a, "no injected-rate cross-check for the flood");
  if (std::fabs(in.injected_bps - F) > kInjectedAgreeFrac * F) {
    return abstain(a, "counter and injected flood rates disagree");
  }
  // The byte positions are the x axis of all fits below; equal ones would leave a fit without
  // spread.
  for (std::size_t i = 1; i < N; ++i) {
    if (!(mk[i].bytes_at_send > mk[i - 1].bytes_at_send)) {
      return abstain(a, "marker byte positions not strictly ascending");
    }
  }

  // 2. Answered markers.
  std::vector<std::size_t> answered;
  for (std::size_t i = 0; i < N; ++i) {
    if (mk[i].answered) answered.push_back(i);
  }
  a.n_answered = static_cast<std::int32_t>(answered.size());
  a.n_lost = a.n_markers - a.n_answered;
  a.loss_frac = N > 0 ? static_cast<double>(a.n_lost) / static_cast<double>(N) : 0.0;
  if (answered.size() < kMinAnswered) return abstain(a, "too few answered markers");

  // 3. Spacing, 4. whether a lost marker was lost in the queue.
  std::vector<double> gaps;
  for (std::size_t i = 1; i < N; ++i) gaps.push_back(mk[i].t_send_ms - mk[i - 1].t_send_ms);
  const double s = gaps.empty() ? 0.0 : median(gaps);
  if (!(s > 0)) return abstain(a, "marker spacing degenerate");
  // Markers sent faster than half the answer budget may go unanswered by the hop itself, which
  // says nothing of the queue. A budget of 100/s allows 50/s: a spacing of 20 ms passes, one of 10
  // ms does not.
  a.loss_attributable = in.te_budget_per_s > 0 && kMarkerShareOfBudget * in.te_budget_per_s >= kMsPerS / s;

  // 5., 6. Delays; answers released together carry no queue timing.
  std::vector<bool> flagged(answered.size(), false);
  // Both neighbours of a close pair are flagged, so a run of three loses all three. At a spacing
  // of 20 ms the limit is 5 ms; answers in reversed order give a negative gap and are flagged too.
  for (std::size_t i = 1; i < answered.size(); ++i) {
    if (mk[answered[i]].t_answer_ms - mk[answered[i - 1]].t_answer_ms < kClumpSpacingFrac * s) {
      flagged[i] = true;
      flagged[i - 1] = true;
    }
  }
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    if (flagged[i]) ++a.n_clumped;
    else kept.push_back(answered[i]);
  }
  if (kept.size() < kMinAnswered) return abstain(a, "too few markers after the TE clump filter");

  // 7. Points above the base delay.
  double b = std::numeric_limits<double>::infinity();
  for (std::size_t i : kept) b = std::min(b, mk[i].t_answer_ms - mk[i].t_send_ms);
  // A lower idle baseline wins over the smallest delay seen, so a queue that stood under every
  // marker still shows as delay. Either way no y falls below 0.
  if (in.base_ms > 0 && in.base_ms < b) b = in.base_ms;
  std::vector<double> x;
  std::vector<double> y;
  // Thinning comes after the minimum is taken, so the base delay rests on all kept markers.
  for (std::size_t i : thinned_indices(kept.size(), kTimelineMaxFitPoints)) {
    const TimelineMarker& m = mk[kept[i]];
    x.push_back(m.bytes_at_send);
    y.push_back(m.t_answer_ms - m.t_send_ms - b);
  }

  // 8.
  if (!(in.disp_ms > 0)) return abstain(a, "no measured baseline dispersion (cannot decide stretch)");
  // A dispersion of 0 would make the bar 0, which any series reaches; hence the check before it.
  const double bar = kStretchMads * in.disp_ms;

  // 9. Hinge and fit window.
  const HingeFit H = fit_flat_ramp_plateau(x, y, kHingeMinSegment);
  a.n_fit = H.ramp_end;
  // The fit window ends where the plateau begins. A failed hinge fit reports the full point count,
  // so the window is then the whole series.
  const auto wn = static_cast<std::size_t>(std::clamp<std::int32_t>(H.ramp_end, 0, static_cast<std::int32_t>(x.size())));
  const std::vector<double> V(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(wn));
  const std::vector<double> W(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(wn));

  // 10., 11. Plateau and stretch.
  bool plateau_confirmed = false;
  if (H.has_plateau) {
    const TheilSenFit p = theil_sen_range(x, y, wn, x.size());
    // The points behind the ramp end must have nearly stopped climbing; otherwise the level is
    // only the median of a slower rise and is not used as a plateau.
    plateau_confirmed = p.ok && p.slope < kPlateauSlopeFrac * H.slope;
  }
  const double top = plateau_confirmed ? H.plateau : (W.empty() ? 0.0 : *std::max_element(W.begin(), W.end()));
  a.stretched = top >= bar;

  // 12., 13. Knee check and the rise.
  KneeFit R;
  TheilSenFit rise;
  std::size_t rise_from = 0;
  // A shorter window leaves the rise at its defaults, and rise_ok below is then false.
  if (wn >= kMinWindow) {
    R = robust_line_fit(V, W);
    const TheilSenFit T = theil_sen_fit(V, W);
    // Flat means that the slope's interval holds zero, or that the slope is under a quarter of the
    // right one.
    const bool left_flat = R.left.ok && ((R.left.slope_lo <= 0 && 0 <= R.left.slope_hi) ||
                                         R.left.slope < kFlatLeftFrac * R.right.slope);
    a.knee_accepted = R.ok && R.left.ok && R.right.ok && left_flat && R.right.slope_lo > 0 &&
                      R.split >= kKneeMinLeft && static_cast<std::int32_t>(wn) - R.split >= kKneeMinRight;
    std::size_t r = static_cast<std::size_t>(std::max<std::int32_t>(H.ramp_start, 0));
    const bool left_rises = R.left.ok && R.left.slope > 0 && R.left.slope_lo > 0;
    // When the part before the knee climbs as well, it belongs to a faster drain; the lasting rate
    // is read only from the points after the split.
    if (a.knee_accepted && left_rises && static_cast<std::size_t>(R.split) > r) r = static_cast<std::size_t>(R.split);
    rise_from = std::min(r, wn);
    if (wn - rise_from >= kMinWindow) rise = theil_sen_range(V, W, rise_from, wn);
    else rise = T;
    // A tail that does not rise gives way to the fit over the whole window.
    if (!rise.ok || !(rise.slope > 0)) {
      rise = T;
      rise_from = 0;
    }
    a.n_rise = static_cast<std::int32_t>(wn - rise_from);
  }
  const double k = rise.slope;
  const double k_lo = rise.slope_lo;
  const double k_hi = rise.slope_hi;
  const double c = rise.intercept;
  const bool rise_ok = H.ok && wn >= kMinWindow && rise.ok && k > 0 && k_lo > 0;

  // 14. Decision.
  const double med = median(y);
  if (a.stretched && rise_ok) {
    // A byte takes 1/F seconds to send and adds k/1000 seconds of delay; the sum is its drain time
    // 1/C. With F = 1,250,000 B/s and k = 0.0002 ms per byte that is 0.8 + 0.2 = 1 microsecond, so
    // C = 1,000,000 B/s.
    const double denom = k / kMsPerS + 1 / F;
    if (!(denom > 0 && denom >= kMinRateDenomFrac * k / kMsPerS)) return abstain(a, "no resolvable delay ramp");
    a.verdict = TimelineVerdict::shaper_delay;
    a.has_cir = true;
    a.cir_bps = 1 / denom;
    a.cir_method = "delay_slope";
    // The bounds cross over: the steeper slope gives the lower rate.
    const double d_lo = k_hi / kMsPerS + 1 / F;
    const double d_hi = k_lo / kMsPerS + 1 / F;
    if (d_lo > 0) a.cir_lo_bps = 1 / d_lo;
    if (d_hi > 0) a.cir_hi_bps = 1 / d_hi;
    if (a.cir_lo_bps > 0 && a.cir_hi_bps > 0) a.cir_ci_frac = (a.cir_hi_bps - a.cir_lo_bps) / a.cir_bps;

    // The bucket is the intercept's delay in bytes at C, not the offered bytes where the ramp
    // starts. In the example above c = -50 ms gives 50,000 bytes, while the ramp starts at 250,000
    // offered, of which 200,000 have drained by then.
    const double B = -c / kMsPerS * a.cir_bps;
    if (B > 0) {
      a.has_knee = true;
      a.knee_method = "intercept";
      a.knee_b = B;
      a.knee_ms = -c;
      double ends[2] = {0, 0};
      const double slopes[2] = {k_lo, k_hi};
      for (int e = 0; e < 2; ++e) {
        std::vector<double> off;
        // Each slope bound gets its own intercept, the median offset of the rise points; the rate
        // stays at its point estimate.
        for (std::size_t i = rise_from; i < wn; ++i) off.push_back(W[i] - slopes[e] * V[i]);
        ends[e] = -median(off) / kMsPerS * a.cir_bps;
      }
      a.knee_lo_b = std::min(ends[0], ends[1]);
      a.knee_hi_b = std::max(ends[0], ends[1]);
    }
    bool peak_set = false;
    if (a.knee_accepted && R.left.ok && R.left.slope > 0 && R.left.slope_lo > 0) {
      const double kL = R.left.slope;
      const double dp = kL / kMsPerS + 1 / F;
      if (dp > 0 && dp >= kMinRateDenomFrac * kL / kMsPerS) {
        a.has_peak = true;
        a.peak_bps = 1 / dp;
        a.peak_method = "value";
        peak_set = true;
      }
    }
    if (!peak_set) {
      // Without a rising first segment no peak rate is measured; has_peak stays false and the
      // flood rate is stored as a bound.
      a.peak_bound_bps = F;
      a.peak_method = "bound";
    }
    if (plateau_confirmed && H.plateau > bar) {
      a.has_fifo = true;
      a.fifo_ms = H.plateau;
      // A full queue's delay times the drain rate is its size: 200 ms at 1,000,000 B/s is 200,000
      // bytes.
      a.fifo_bytes = a.fifo_ms / kMsPerS * a.cir_bps;
    }
    return a;
  }
  if (a.stretched) {
    if (H.ok) {
      return abstain(a, bar >= med ? "no resolvable delay ramp"
                                   : "markers sit above the baseline but show no ramp (post-saturation window)");
    }
    return abstain(a, "no flat-then-rise structure (fit window undetermined)");
  }
  // At least three markers are lost here, so the search below finds one and the tail is never
  // empty.
  if (bar >= med && a.n_lost >= 3 && a.loss_attributable) {
    a.verdict = TimelineVerdict::policer_loss;
    std::size_t first_lost = 0;
    while (first_lost < N && mk[first_lost].answered) ++first_lost;
    std::size_t alive = 0;
    for (std::size_t i = first_lost; i < N; ++i) alive += mk[i].answered ? 1 : 0;
    const double tail = static_cast<double>(N - first_lost);
    // Markers before the first loss passed on the bucket and would inflate the share. If 32 of the
    // 80 markers from the first loss on are answered, p = 0.4, and F = 1,250,000 B/s gives 500,000
    // B/s.
    const double p = static_cast<double>(alive) / tail;
    a.has_cir = true;
    a.cir_bps = p * F;
    a.cir_method = "survival";
    const double h = kZ975 * std::sqrt(p * (1 - p) / tail);
    a.cir_lo_bps = std::max(0.0, p - h) * F;
    a.cir_hi_bps = std::min(1.0, p + h) * F;
    if (a.cir_bps > 0) a.cir_ci_frac = (a.cir_hi_bps - a.cir_lo_bps) / a.cir_bps;
    // If the very first marker is lost, nothing brackets the onset from below and no knee is
    // reported.
    if (first_lost >= 1) {
      a.has_knee = true;
      a.knee_method = "loss_onset";
      a.knee_lo_b = mk[first_lost - 1].bytes_at_send;
      a.knee_hi_b = mk[first_lost].bytes_at_send;
      a.knee_b = (a.knee_lo_b + a.knee_hi_b) / 2;
      if (a.cir_bps > 0) a.knee_ms = a.knee_b / a.cir_bps * kMsPerS;
    }
    a.peak_bound_bps = F;
    a.peak_method = "bound";
    return a;
  }
  if (a.n_lost >= 3 && !a.loss_attributable) {
    return abstain(a, "marker loss not attributable (TE budget unknown or exhausted)");
  }
  if (in.ref_bps > 0 && in.ref_bps > F) return abstain(a, "flood rate below the tx ballpark (cannot load the uplink)");
  if (wn < kMinWindow) return abstain(a, "fittable window too short");
  return abstain(a,
                 "full-rate flood, no marker stretch, no attributable marker loss -- FQ/AQM or a "
                 "priority-classified marker; NEVER \"no bucket\"");
}

}  // namespace lineest
