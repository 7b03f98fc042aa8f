/*
 * Judges a knee run in two steps: each pass gets one code, then the clean passes together yield a
 * queue size or a reason for refusal. Once the inputs suffice, burst_knee_verdict runs
 * analyze_knee_pass on each pass, pools the tail spacings, and has finish_knee_pass settle the
 * passes still undecided. The functions share only constants: the analysis record carries the
 * intermediate numbers, so finish_knee_pass needs a record that analyze_knee_pass has filled.
 */
#include "lineest/burstq/knee_verdict.h"

#include <algorithm>
#include <cstddef>

#include "lineest/analysis/stats.h"

namespace lineest {
namespace {

constexpr double kMinFloorMs = 0.1;
constexpr double kRateSlack = 1.15;        // a body may leave this much slower than its pace
constexpr double kHoldShare = 0.15;        // a completion gap above this share of the body is a hold
constexpr double kTightShare = 0.25;       // an end gap at most this share of D_tail is tight
constexpr double kNoiseShare = 1.0 / 3.0;  // a band above this share of D_tail is too noisy
constexpr int kMinClean = 3;
constexpr int kMinGaps = 3;
constexpr double kMsPerS = 1000.0;

}  // namespace

// The table is indexed by KneeCode, so its order must follow the enum; a code outside 0 to 9 gives
// "?".
const char* knee_code_name(int code) {
  static const char* const kNames[] = {"skipped", "foreign_replies", "no_replies", "stalled", "held",
                                       "slow_path", "no_plateau", "no_tail", "no_rise", "clean"};
  return code >= 0 && code <= kKneeClean ? kNames[code] : "?";
}

KneeBaseline idle_baseline(const std::vector<double>& idle_delays, double rx_tau_ms) {
  const IdleBaseline b = baseline_stats(idle_delays, rx_tau_ms);
  KneeBaseline k;
  k.n = b.n;
  k.median_ms = b.median_ms;
  k.mad_ms = b.mad_ms;
  k.band_ms = b.band_ms;
  // The lower bound keeps grouping meaningful when rx_tau_ms is 0: with a floor of 0 each late
  // answer would form a group of its own.
  k.floor1_ms = std::max(rx_tau_ms, kMinFloorMs);
  k.floor2_ms = b.floor2_ms;
  return k;
}

// The checks run in a fixed order and the first that fails sets the code. A pass that survives
// them returns with done false and code still 0, which reads as skipped until finish_knee_pass
// replaces it.
KneePassAnalysis analyze_knee_pass(const KneeBaseline& baseline, const BqkPassSummary& s) {
  KneePassAnalysis a;
  a.klass = s.klass;
  a.rate = s.rate;
  if (s.klass != 0) {
    a.code = kKneeSkipped;
    a.done = true;
    return a;
  }
  // Offsets and departure bounds: a packet left no later than the earliest
  // completion among it and everything sent after it.
  const std::size_t n = s.packets.size();
  std::vector<double> bound(n);
  // Walking backwards keeps a running minimum: completions at 5, 9 and 7 ms give bounds 5, 7 and
  // 7. A negative t_done means no completion.
  double earliest = -1;
  for (std::size_t i = n; i-- > 0;) {
    const double d = s.packets[i].t_done;
    if (d >= 0 && (earliest < 0 || d < earliest)) earliest = d;
    // With no completion here or later, the send time is the only estimate left.
    bound[i] = earliest >= 0 ? earliest : s.packets[i].t_send;
  }
  double offset = 0;
  std::vector<double> done;
  int last_body = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const KneePacket& p = s.packets[i];
    if (p.is_marker) {
      // Taken before the marker's own bytes are added, so it counts the wire bytes sent ahead of
      // the marker.
      a.marker_offsets.push_back(offset);
      a.marker_departures.push_back(bound[i]);
      ++a.markers;
      a.has_markers = true;
      a.last_marker_ms = p.t_done >= 0 ? p.t_done : p.t_send;
    } else {
      ++a.bodies;
      last_body = static_cast<int>(i);
      if (p.t_done >= 0) done.push_back(p.t_done);
    }
    offset += p.wire_bytes;
  }
  // Without a body last_body stays -1 and the loop does not run.
  for (std::size_t i = static_cast<std::size_t>(last_body + 1); last_body >= 0 && i < n; ++i) {
    a.trailing_markers += s.packets[i].is_marker ? 1 : 0;
  }
  std::sort(done.begin(), done.end());
  for (std::size_t i = 1; i < done.size(); ++i) a.max_gap_ms = std::max(a.max_gap_ms, done[i] - done[i - 1]);
  // With fewer than two distinct completion times achieved stays 0, so a pass with a positive
  // planned rate ends as stalled.
  if (done.size() >= 2 && done.back() > done.front()) {
    a.achieved = a.bodies * kBqBodyWireBytes * kMsPerS / (done.back() - done.front());
  }
  a.body_ms = s.rate > 0 ? a.bodies * kBqBodyWireBytes * kMsPerS / s.rate : 0;
  // A body planned to last 100 ms may have no completion gap above 15 ms.
  a.hold_limit_ms = kHoldShare * a.body_ms;
  a.rate_ok = a.bodies >= 1 && a.achieved >= s.rate / kRateSlack;
  a.cadence_ok = a.bodies >= 1 && a.max_gap_ms <= a.hold_limit_ms;
  a.has_completions = !done.empty();
  a.last_done = done.empty() ? 0 : done.back();
  a.answers = s.body_arrivals;
  std::sort(a.answers.begin(), a.answers.end());
  a.replies = static_cast<std::int32_t>(a.answers.size());
  // Sends and arrivals are paired by index, so one missing base answer makes the base unusable and
  // the pass can end as slow_path.
  if (!s.base_sends.empty() && s.base_arrivals.size() == s.base_sends.size()) {
    std::vector<double> d;
    for (std::size_t i = 0; i < s.base_sends.size(); ++i) d.push_back(s.base_arrivals[i] - s.base_sends[i]);
    a.base_ok = true;
    a.base_ms = median(d);
  }
  // Answers are later matched to markers by rank, which needs no more answers than markers.
  if (a.markers < a.replies) {
    a.code = kKneeForeignReplies;
    a.done = true;
    return a;
  }
  if (a.replies == 0) {
    a.code = kKneeNoReplies;
    a.done = true;
    return a;
  }
  if (!a.rate_ok) {
    a.code = kKneeStalled;
    a.done = true;
    return a;
  }
  if (!a.cadence_ok) {
    a.code = kKneeHeld;
    a.done = true;
    return a;
  }
  // The first answer after the last body completion is the reference and is not flagged itself;
  // later ones are flagged once they exceed it by more than the band. With last_done 100, band 2
  // and answers 99, 101, 102 and 104, only 104 is flagged. As answers are sorted, the flags form
  // one run at the end.
  a.tail_flags.assign(a.answers.size(), 0);
  if (a.has_completions) {
    int first = -1;
    for (std::size_t i = 0; i < a.answers.size(); ++i) {
      if (a.answers[i] <= a.last_done) continue;
      if (first < 0) {
        first = static_cast<int>(i);
      } else if (a.answers[i] > a.answers[static_cast<std::size_t>(first)] + baseline.band_ms) {
        a.tail_flags[i] = 1;
      }
    }
    // Set before the two checks below, so slow_path and no_plateau passes still add to
    // group_spacing.
    a.tail_scanned = true;
    double prev = -1;
    for (std::size_t i = 0; i < a.answers.size(); ++i) {
      if (!a.tail_flags[i]) continue;
      ++a.tail_count;
      // Distance is measured from the previous flagged answer, not from the group's start, so a
      // chain of close answers stays one group however long it grows.
      if (prev < 0 || a.answers[i] - prev >= baseline.floor1_ms) a.tail_groups.push_back(a.answers[i]);
      prev = a.answers[i];
    }
  }
  if (!a.base_ok || a.base_ms > baseline.median_ms + baseline.band_ms) {
    a.code = kKneeSlowPath;
    a.done = true;
    return a;
  }
  // With every marker answered nothing was dropped, so the queue never showed its full depth.
  if (a.markers == a.replies) {
    a.code = kKneeNoPlateau;
    a.done = true;
    return a;
  }
  return a;  // undecided
}

KneePassAnalysis finish_knee_pass(KneePassAnalysis a, const KneeBaseline& baseline) {
  if (a.done) return a;
  a.done = true;
  // The flags end with the last answer, so an unflagged last answer means there is no tail at all.
  if (!a.has_completions || a.tail_flags.empty() || !a.tail_flags.back()) {
    a.code = kKneeNoTail;
    return a;
  }
  a.has_tail = true;
  const std::size_t last = a.answers.size() - 1;
  // A last answer at 152 ms, a last body completion at 100 and a base of 12 give a tail of 40 ms.
  a.d_tail_ms = a.answers[last] - a.last_done - a.base_ms;
  a.marker_lag_ms = a.last_marker_ms - a.last_done;
  // The last answer is matched to the marker of the same rank, treating the earliest markers as
  // the answered ones.
  const double departure = last < a.marker_departures.size() ? a.marker_departures[last] : a.last_done;
  a.prefix_ms = a.answers[last] - departure - a.base_ms;
  int group = 1;
  for (std::size_t i = last; i > 0 && a.answers[i] - a.answers[i - 1] < baseline.floor1_ms; --i) ++group;
  a.wide_end = a.trailing_markers < group;
  // A marker that left after the last body is answered later by that lag even without a queue, so
  // the tail must exceed the lag as well as the band: lag 3 and band 2 need more than 5 ms.
  if (a.d_tail_ms > std::max(a.marker_lag_ms, 0.0) + baseline.band_ms) {
    a.code = kKneeClean;
    int first_flag = 0;
    while (first_flag < static_cast<int>(a.tail_flags.size()) && !a.tail_flags[static_cast<std::size_t>(first_flag)]) {
      ++first_flag;
    }
    double gap = 0;
    if (end_gap(a.answers, first_flag, baseline.floor2_ms, gap)) {
      a.end_gap_ok = true;
      a.end_gap_ms = gap;
      a.tight_end = kTightShare * a.d_tail_ms >= gap;
    }
  } else {
    a.code = kKneeNoRise;
  }
  return a;
}

GroupSpacing group_spacing(const std::vector<KneePassAnalysis>& analyses, const KneeBaseline& baseline) {
  std::vector<double> pool;
  for (const KneePassAnalysis& a : analyses) {
    if (!a.tail_scanned) continue;
    for (std::size_t i = 1; i < a.tail_groups.size(); ++i) pool.push_back(a.tail_groups[i] - a.tail_groups[i - 1]);
  }
  GroupSpacing g;
  g.count = static_cast<std::int32_t>(pool.size());
  // Below three spacings the band stands in for the median, while count still tells how many there
  // were.
  g.median_ms = pool.size() >= 3 ? median(pool) : baseline.band_ms;
  return g;
}

BurstKneeVerdict burst_knee_verdict(const KneeInput& input, const std::vector<BqkPassSummary>& passes) {
  BurstKneeVerdict v;
  const KneeBaseline base = idle_baseline(input.idle_delays, input.rx_tau_ms);
  v.idle_n = base.n;
  v.idle_median_ms = base.median_ms;
  v.idle_mad_ms = base.mad_ms;
  v.band_ms = base.band_ms;
  v.floor1_ms = base.floor1_ms;
  v.passes_n = static_cast<std::int32_t>(passes.size());
  for (const BqkPassSummary& p : passes) v.flow_passes += (p.klass == 0 || p.klass == 3) ? 1 : 0;
  if (v.idle_n <= 2) {
    v.why = "no_idle_control";
    return v;
  }
  if (input.c_use <= 0) {
    v.why = "no_c_use";
    return v;
  }
  v.c_use = input.c_use;
  v.c_use_src = input.c_use_src;
  std::vector<KneePassAnalysis> first;
  for (const BqkPassSummary& p : passes) first.push_back(analyze_knee_pass(base, p));
  const GroupSpacing g = group_spacing(first, base);
  v.group_spacing_ms = g.median_ms;
  v.spacing_n = g.count;
  // The records are moved out of first, so group_spacing has to run before this loop.
  for (KneePassAnalysis& a : first) v.analyses.push_back(finish_knee_pass(std::move(a), base));
  for (const KneePassAnalysis& a : v.analyses) ++v.code_counts[static_cast<std::size_t>(a.code)];
  v.clean_n = v.code_counts[kKneeClean];
  std::vector<double> d_all, gaps;
  for (const KneePassAnalysis& a : v.analyses) {
    if (a.code != kKneeClean) continue;
    v.tight_ends += a.tight_end ? 1 : 0;
    d_all.push_back(a.d_tail_ms);
    int first_flag = 0;
    while (first_flag < static_cast<int>(a.tail_flags.size()) && !a.tail_flags[static_cast<std::size_t>(first_flag)]) {
      ++first_flag;
    }
    group_gaps(a.answers, first_flag, base.floor2_ms, gaps);
  }
  v.group_gap_n = static_cast<std::int32_t>(gaps.size());
  v.group_gap_ms = gaps.size() >= kMinGaps ? median(gaps) : 0;
  if (v.clean_n < kMinClean) {
    v.why = "too_few_clean";
    return v;
  }
  const GroupingAccept acc = grouping_accept(v.tight_ends, median(d_all), v.group_gap_n, v.group_gap_ms);
  std::vector<double> D, prefix, Q;
  for (const KneePassAnalysis& a : v.analyses) {
    // When acceptance rests on tight ends rather than gaps, clean passes with a loose end are left
    // out. On refusal the clean passes all stay in, so the noise test below still has a median.
    if (a.code != kKneeClean || (acc.accept && !acc.by_gaps && !a.tight_end)) continue;
    D.push_back(a.d_tail_ms);
    prefix.push_back(a.prefix_ms);
    // Bytes per second times milliseconds: 1,250,000 B/s and a 40 ms tail give 50,000 bytes.
    Q.push_back(input.c_use * a.d_tail_ms / kMsPerS);
  }
  const double W = median(D);
  // Tested before grouping, so a run failing both reports too_noisy. With a median tail of 12 ms,
  // a band above 4 ms refuses.
  if (base.band_ms > W * kNoiseShare) {
    v.why = "too_noisy";
    return v;
  }
  if (!acc.accept) {
    v.why = "too_grouped";
    return v;
  }
  v.ok = true;
  v.method = "burst_knee";
  v.by_gaps = acc.by_gaps;
  v.d_tail_ms = W;
  v.prefix_ms = median(prefix);
  v.q_bytes = median(Q);
  v.q_min_bytes = *std::min_element(Q.begin(), Q.end());
  v.q_max_bytes = *std::max_element(Q.begin(), Q.end());
  return v;
}

}  // namespace lineest
