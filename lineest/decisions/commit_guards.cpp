// Verdicts over the saturation guard and the fused picks, and the calibration
// readiness texts.
//   fused cluster: picks within log10(1 + tol) of a cluster centre join it; the
//   centre is the weight-averaged log rate; the highest qualifying cluster wins
//   guard: an rx raise without a queueing fingerprint (dp-RTT, micro/macro or
//   limit certificate) or from sub-bucket bursts would be held
#include "lineest/decisions/commit.h"

#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lineest {
namespace {

// Sizes of the report buffers. snprintf cuts text that does not fit, so a longer format needs a
// larger size here.
constexpr std::size_t kGateLineBytes = 420;
constexpr std::size_t kGateTailBytes = 96;
constexpr std::size_t kEpochLineBytes = 512;
constexpr int kOnsetEpochsNeeded = 3;
constexpr int kPercentPerOnset = 30;
constexpr int kPercentBase = 10;
constexpr int kPercentFull = 100;

}  // namespace

// Groups recent picks by log rate and returns the highest group that has enough members and at
// least one pick of min_weight. The trimming takes entries from the front, so picks must arrive
// oldest first for the newest to survive. A negative max_picks means no limit.
FusedCluster find_fused_cluster(const std::vector<FusedPick>& picks, double now, double window, int max_picks,
                                double tol, int min_members, double min_weight) {
  std::vector<FusedPick> kept;
  for (const auto& p : picks) {
    if (p.rate > 0 && now - p.t <= window) kept.push_back(p);
  }
  if (max_picks >= 0 && kept.size() > static_cast<std::size_t>(max_picks)) {
    kept.erase(kept.begin(), kept.end() - max_picks);
  }
  if (static_cast<int>(kept.size()) < min_members) return {};
  // Ascending order makes the greedy grouping below independent of arrival order, except among
  // picks of equal rate, where the stable sort keeps it.
  std::stable_sort(kept.begin(), kept.end(), [](const FusedPick& a, const FusedPick& b) { return a.rate < b.rate; });
  struct Cluster {
    double centre, weight, max_weight;
    int members;
  };
  std::vector<Cluster> clusters;
  for (const auto& p : kept) {
    const double x = std::log10(p.rate);
    const double w = p.weight;
    bool joined = false;
    for (auto& c : clusters) {
      // A pick joins the first cluster in reach, measured from the centre as it stands now, which
      // shifts with each weighted member. With tol 0.15 the reach is about 0.061 in log10: rates
      // 100 and 110 of equal weight join, and the centre becomes their geometric mean, about
      // 104.9.
      if (log_within(c.centre, x, 1.0 + tol)) {
        // When the weights sum to zero the centre stays put, which avoids a division by zero.
        if (c.weight + w > 0) c.centre = (c.centre * c.weight + x * w) / (c.weight + w);
        c.weight += w;
        c.max_weight = std::max(c.max_weight, w);
        ++c.members;
        joined = true;
        break;
      }
    }
    if (!joined) clusters.push_back({x, w, w, 1});
  }
  const Cluster* best = nullptr;
  for (const auto& c : clusters) {
    // Rate decides, not weight or member count: a qualifying cluster at 200 beats a heavier one at
    // 100.
    if (c.members >= min_members && c.max_weight >= min_weight && (best == nullptr || c.centre > best->centre)) {
      best = &c;
    }
  }
  if (best == nullptr) return {};
  return {true, std::pow(10.0, best->centre), best->members, best->max_weight};
}

// Only a raise over a set line needs support: a verified pick near the value, or a weak line with
// enough readings. Pick age is not tested here, so the caller chooses how far back picks reach.
// matched is reported even when the value is no raise.
FusedRaiseCheck fused_raise_allowed(const std::vector<FusedPick>& picks, double value, bool line_set,
                                    double committed_value, bool enough, bool weak_line, double tol) {
  FusedRaiseCheck out;
  if (value > 0) {
    for (const auto& p : picks) {
      if (p.rate > 0 && p.verified && log_within(std::log10(p.rate), std::log10(value), 1.0 + tol)) {
        out.matched = true;
      }
    }
  }
  const bool is_raise = line_set && value > committed_value;
  out.allowed = !is_raise || out.matched || (weak_line && enough);
  return out;
}

// Tests whether picks near the value recur over time, not just in one burst. Members are measured
// from the value itself rather than from a moving centre. A failed test still returns the members,
// spread and median found so far, with ok false.
ReproCheck reproducible_cluster(const std::vector<FusedPick>& picks, double value, double now, double min_weight,
                                int min_members, double min_spread, double tol, double band, double window) {
  ReproCheck out;
  if (!(value > 0)) return out;
  std::vector<double> acked;
  double oldest = 0, newest = 0;
  for (const auto& p : picks) {
    if (!(p.rate > 0) || now - p.t > window) continue;
    if (!log_within(std::log10(p.rate), std::log10(value), 1.0 + tol) || !(p.weight >= min_weight)) continue;
    // The member count is still zero at the first match, so that pick seeds both ends of the time
    // range.
    if (out.members == 0 || p.t < oldest) oldest = p.t;
    if (out.members == 0 || p.t > newest) newest = p.t;
    ++out.members;
    if (p.acked_rate > 0) acked.push_back(p.acked_rate);
  }
  if (out.members < min_members) return out;
  out.spread = newest - oldest;
  if (out.spread < min_spread) return out;
  // Without any acknowledged rate this test is skipped and does not fail the cluster. Otherwise
  // the value may exceed their median only within the band: with band 0.15 and a median of 100,
  // 120 is refused.
  if (!acked.empty()) {
    out.median_acked = median(acked);
    if (above_times(value, out.median_acked, 1.0 + band)) return out;
  }
  out.ok = true;
  return out;
}

// The tests run in order of precedence: disabled, then out of scope, then evidence. Size class 2
// overrides every fingerprint, so such a raise is held even if the queue was seen standing.
GuardVerdict saturation_guard_verdict(const GuardInput& in) {
  GuardVerdict v;
  if (!in.enabled) {
    v.reason = "off";
  } else if (!in.in_scope) {
    v.reason = "n/a";
  } else if (in.size_class != 2 && (in.dprtt == 1 || in.micro == 1 || in.limit == 1 || in.queue == 1)) {
    v.reason = "certified";
  } else {
    v.reason = in.size_class == 2 ? "sub-bucket" : "no-fingerprint";
    v.would_hold = true;
    v.message = "rx held: no queueing fingerprint (sender-limited? see setup: saturation guard)";
    // would_hold and the message are set in a dry run too; only enforcement turns them into a
    // refusal.
    v.allow = !in.enforce;
  }
  return v;
}

// Books one verdict. The reason strings must match those set by saturation_guard_verdict, because
// the branches compare their text. Each call lands in exactly one of off, not_a_raise, certified
// or the two held counters, so these add up to evals.
void count_guard_verdict(GuardCounters& c, const GuardInput& in, const GuardVerdict& v, double value) {
  ++c.evals;
  if (v.reason == "off") {
    ++c.off;
    return;
  }
  if (v.reason == "n/a") {
    ++c.not_a_raise;
    return;
  }
  if (v.would_hold) {
    if (v.reason == "sub-bucket") ++c.held_sub_bucket; else ++c.held_no_fingerprint;
    c.max_held = std::max(c.max_held, value);
  } else {
    ++c.certified;
    c.max_certified = std::max(c.max_certified, value);
    // dprtt, micro and both exclude one another, while limit is counted beside them. A raise
    // certified by the queue alone raises none of the four, so they need not sum to certified.
    if (in.dprtt == 1) {
      if (in.micro == 1) ++c.both; else ++c.dprtt;
    } else if (in.micro == 1) {
      ++c.micro;
    }
    if (in.limit == 1) ++c.limit;
  }
  // Held raises are counted here as well: micro 1 with size class 2 adds to both held_sub_bucket
  // and g2_sub.
  if (in.micro == 1) {
    if (in.size_class == 1) ++c.g2_super;
    else if (in.size_class == 2) ++c.g2_sub;
    else ++c.g2_unknown;
  }
}

// Adds one epoch to one shape counter and one burst counter. Codes outside 1 to 3 fall into
// unresolved or unknown, so each group sums to epochs.
void count_epoch_shape(GuardCounters& c, int shape, int burst, bool micro_present) {
  ++c.epochs;
  if (!micro_present) ++c.macro_only;
  switch (shape) {
    case 1: ++c.line_shaped; break;
    case 2: ++c.case4; break;
    case 3: ++c.never_queued; break;
    default: ++c.unresolved; break;
  }
  switch (burst) {
    case 1: ++c.bursts_sub; break;
    case 2: ++c.bursts_super; break;
    case 3: ++c.bursts_in_bracket; break;
    default: ++c.bursts_unknown; break;
  }
}

// Builds up to two report lines, and none while nothing was counted. The casts match %lld, since
// int64_t is plain long on some platforms.
std::vector<std::string> saturation_guard_lines(const GuardCounters& c, bool enforcing) {
  std::vector<std::string> lines;
  if (c.evals > 0) {
    char tail[kGateTailBytes] = "";
    if (c.max_held > 0 || c.max_certified > 0) {
      std::snprintf(tail, sizeof tail, " max held=%s certified=%s", format_mbit(c.max_held).c_str(),
                    format_mbit(c.max_certified).c_str());
    }
    char buf[kGateLineBytes + 1];
    std::snprintf(buf, sizeof buf,
                  "[wave-g] gate (%s): evals=%lld certified=%lld (dprtt=%lld micro=%lld both=%lld limit=%lld) "
                  "would-hold=%lld (no-fingerprint=%lld sub-bucket=%lld) out-of-scope=%lld (off=%lld "
                  "not-a-raise=%lld)%s",
                  enforcing ? "ENFORCING" : "dry-run", static_cast<long long>(c.evals),
                  static_cast<long long>(c.certified), static_cast<long long>(c.dprtt),
                  static_cast<long long>(c.micro), static_cast<long long>(c.both), static_cast<long long>(c.limit),
                  static_cast<long long>(c.held_no_fingerprint + c.held_sub_bucket),
                  static_cast<long long>(c.held_no_fingerprint), static_cast<long long>(c.held_sub_bucket),
                  static_cast<long long>(c.off + c.not_a_raise), static_cast<long long>(c.off),
                  static_cast<long long>(c.not_a_raise), tail);
    lines.emplace_back(buf);
  }
  // Guard evaluations alone also print this line, because its last three counters are filled by
  // them and not by the epochs.
  if (c.epochs > 0 || c.evals > 0) {
    char buf[kEpochLineBytes];
    std::snprintf(buf, sizeof buf,
                  "[wave-g] epochs=%lld micro/macro: line-shaped=%lld case4=%lld never-queued=%lld unresolved=%lld "
                  "(macro-only=%lld) | bursts: sub=%lld super=%lld in-bracket=%lld unknown=%lld | G2-PRESENT vs "
                  "size arm: super=%lld unknown=%lld sub=%lld",
                  static_cast<long long>(c.epochs), static_cast<long long>(c.line_shaped),
                  static_cast<long long>(c.case4), static_cast<long long>(c.never_queued),
                  static_cast<long long>(c.unresolved), static_cast<long long>(c.macro_only),
                  static_cast<long long>(c.bursts_sub), static_cast<long long>(c.bursts_super),
                  static_cast<long long>(c.bursts_in_bracket), static_cast<long long>(c.bursts_unknown),
                  static_cast<long long>(c.g2_super), static_cast<long long>(c.g2_unknown),
                  static_cast<long long>(c.g2_sub));
    lines.emplace_back(buf);
  }
  return lines;
}

// The order sets precedence: a measured rx line or a trusted ladder gives 100 percent even with
// source 0, whereas source 0 without them gives 0 however many onsets there are.
CalibrationReadiness calibration_confidence(int source, int onsets, bool measured_rx, bool trusted_ladder) {
  if (measured_rx) return {kPercentFull, 5, kOnsetEpochsNeeded};
  if (trusted_ladder) return {kPercentFull, 6, kOnsetEpochsNeeded};
  if (source == 0) return {0, 0, 0};
  const int m = std::max(onsets, 0);
  if (m >= kOnsetEpochsNeeded) return {kPercentFull, 4, kOnsetEpochsNeeded};
  // One onset epoch gives 40 percent and two give 70; three or more already returned 100 above.
  if (m >= 1) return {kPercentPerOnset * m + kPercentBase, 3, m};
  return {kPercentBase, source == 1 ? 1 : 2, 0};
}

std::string infrastructure_readiness_text(const CalibrationReadiness& r) {
  switch (r.kind) {
    case 1: return "infrastructure ready (active fingerprint)";
    case 2: return "infrastructure ready (passive cadence)";
    // The literal 3 here and in the next case has to follow kOnsetEpochsNeeded. Kind 4 carries
    // that constant as n, so five onsets still read 3/3.
    case 3: return std::to_string(r.n) + "/" + "3" + " onset epochs";
    case 4: return std::to_string(r.n) + "/" + "3" + " onset epochs corroborated";
    case 5: return "measured rx line committed";
    case 6: return "trusted ladder line measurement";
    default: return "no onset clock yet";
  }
}

}  // namespace lineest
