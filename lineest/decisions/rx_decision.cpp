#include "lineest/decisions/rx_decision.h"

#include <algorithm>
#include <cstdio>

#include "lineest/analysis/capture_pace.h"
#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/robust_stats.h"
#include "lineest/base/units.h"
#include "lineest/decisions/raise_gate.h"
#include "lineest/decisions/sent_bound.h"
#include "lineest/decisions/series_segmentation.h"
#include "lineest/decisions/shaping_verdict.h"
#include "lineest/decisions/transfer_bound.h"

namespace lineest {
namespace {

constexpr std::size_t kClusterMembers = 3;
constexpr double kClusterTol = 0.15;
constexpr double kRxBucketOnsetExcess = 1.5;  // an onset this far above the held rate: a boost bucket
constexpr double kAgreeFactor = 1.15;
constexpr double kConfidentAgree = 0.8;
constexpr double kSaturatedConfidence = 0.85;
constexpr double kPlainConfidence = 0.5;
constexpr std::int64_t kSustainedWindowUs = 1'000'000;
constexpr int kSustainedParts = 4;
constexpr double kSustainedShare = 0.5;
constexpr double kWeakBand = 2.27;
constexpr double kRiseLoadFraction = 0.5;
constexpr std::size_t kReconcileBytes = 220;
constexpr std::size_t kWarmTextBytes = 160;
constexpr std::int32_t kRiseRose = 0;
constexpr std::int32_t kRiseContended = 1;
constexpr std::int32_t kRiseNoRise = 2;
constexpr double kFollowBand = 0.85;
// A single transfer's lower bound: its rate held over 2 s in 250 ms parts.
constexpr std::int64_t kHeldWindowUs = 2'000'000;
constexpr int kHeldParts = 8;
// A pick below the idle-gated onsets by more than 5 % (the accuracy a measured
// value must keep in nine cases of ten), read while the capture ran late, is
// no measurement; onsets within 5 % of this epoch's count as agreeing with it.
constexpr double kPickOnsetBand = 1.05;
constexpr double kOnsetAgeS = 1800.0;
constexpr std::size_t kDistrustTextBytes = 320;
// The pick is one mode of short windows and can sit a few per cent below what
// the transfer held for whole seconds. When the 1 s windows read above it by 2
// to 6 % and an idle-gated onset agrees with them (within 4 %: its bins read a
// little low), the windows' rate is the reading: they never read above what was
// delivered. A wider gap is no mode's error (a boost bucket, another device).
constexpr double kRaiseFromFactor = 1.02;
constexpr double kRaiseUpToFactor = 1.06;
constexpr double kRaiseOnsetBand = 1.04;
constexpr std::size_t kRaiseTextBytes = 200;
// How a transfer came to the rate it read, in quarter seconds: a sender still
// opening its window (TCP doubles its rate once a round trip, so on a
// satellite line, 600 ms, a page fetch rises for seconds and ends before it
// fills the line) climbs to a rate, passes it or holds it only briefly; a
// transfer the line held reaches its rate at once and stays there.
constexpr std::int64_t kClimbBinUs = 250'000;
constexpr double kClimbBinS = static_cast<double>(kClimbBinUs) / 1e6;
constexpr double kClimbReach = 0.9;
constexpr double kClimbLongS = 1.0;
constexpr std::size_t kBinsPerSecond = 4;
constexpr double kPassedFactor = 1.15;
constexpr double kFlatHoldS = 0.5;
constexpr int kHoldRoundTrips = 3;
constexpr double kFlatShare = 0.75;
constexpr double kSecondSpan = 0.9;  // a second's polls must span most of it
// A boost bucket: the line lets a few megabytes out above its rate, then holds
// it. A download shows one when, busy all along, it held one rate flat (every
// quarter within 15 %: a line's own wobble) for 2 s after a start above it: a
// page's app-limited fetches are busy for a second or two and never hold flat
// that long, and a sender that stopped goes idle rather than holding a rate.
constexpr double kBucketHeldS = 2.0;
constexpr double kBucketFlatBand = 1.15;
constexpr std::int64_t kMaxSpreadUs = 500'000;  // a late poll's bytes spread over no more of its gap
// An onset above the held rate by more than the cluster's agreement read the
// bucket, not the line.
constexpr double kBucketOnsetExcess = 1.0 + kClusterTol;

void say(const RxDecisionServices& svc, const std::string& text) {
  if (svc.note) svc.note(text);
}

void publish(const RxDecisionServices& svc, double v) {
  if (svc.publish_candidate) svc.publish_candidate(v);
}

std::string hold_reason(const RxDecisionServices& svc, bool saturated, int kind, double v) {
  if (saturated || !svc.raise_hold_reason) return {};
  return svc.raise_hold_reason(kind, v);
}

CommitVerdict commit(const RxDecisionServices& svc, double v, double conf, CommitSource src, bool corroborated) {
  return svc.commit ? svc.commit(v, conf, src, corroborated) : CommitVerdict::hold;
}

std::string verdict_text(const RxDecisionServices& svc, CommitVerdict v) {
  return svc.verdict_text ? svc.verdict_text(v) : std::string(to_string(v));
}

void held(const RxDecisionServices& svc, double v) {
  if (v > 0 && svc.set_held) svc.set_held(v);
}

std::vector<double> as_doubles(const std::vector<std::int64_t>& v) { return {v.begin(), v.end()}; }

// The follow-down run takes one filled reading; true when the line dropped.
bool follow_down(LineFollowState& st, const RxDecisionInput& in, const RxDecisionServices& svc,
                 bool rose, double reading) {
  const CommittedLine line = svc.committed ? svc.committed() : CommittedLine{};
  // A bound or ballpark the line no longer reaches is followed down as well
  // (it stays what it was: the value moves, its tier does not).
  const int extra = (in.hwm_fresh_Bps > 0 && reading < kFollowBand * in.hwm_fresh_Bps ? 1 : 0) - (rose ? 1 : 0);
  const LineFollowVerdict f = line_follow_observe(st, line, line.set, reading, in.now, extra);
  if (f.target > 0) {
    const bool done = svc.follow_down && svc.follow_down(f.target, f);
    if (done && svc.forget_picks) svc.forget_picks();
    if (svc.contest) svc.contest(done && f.restarted ? reading : 0.0);
    return done;
  }
  // While the run is open the old value is no measurement of the line: the
  // live value shows what this transfer proved until the run decides.
  if (svc.contest) svc.contest(f.agreeing > 0 ? reading : 0);
  if (f.agreeing > 0)
    say(svc, "rx follow-down: " + std::to_string(f.agreeing) + " of " + std::to_string(f.needed) +
                 " filled readings agree at " + follow_range_text(f) + " below " +
                 format_mbit(line.value) +
                 " \xE2\x80\x94 shown as >= " + format_mbit(reading) + " LOWER BOUND until it decides");
  return false;
}

// Why the ranker's pick must not go out as measured, or empty when it may: the
// capture ran late (the busy machine held it up) and this epoch's idle-gated
// onset, with the recent ones that agree with it, reads clearly more than the
// pick. The onsets count bytes over 600 ms and hold under such lumps; the pick
// reads the timing of single polls and does not.
std::string pick_distrust(const RxDecisionState& st, const RxDecisionInput& in, double onset_Bps) {
  const CapturePace pace = capture_pace(*in.rx);
  if (!pace.untrusted) return {};
  std::vector<double> agreeing;
  for (const auto& [t, v] : st.onsets_gated) {
    if (in.now - t <= kOnsetAgeS && rates_agree(v, onset_Bps, kPickOnsetBand)) agreeing.push_back(v);
  }
  if (agreeing.empty()) agreeing.push_back(onset_Bps);
  const double reference = median_mad(agreeing).median;
  if (at_most_times(reference, in.pick.rate, kPickOnsetBand)) return {};
  char buf[kDistrustTextBytes];
  std::snprintf(buf, sizeof buf,
                "rx pick %s NOT MEASURED: %zu idle-gated onset%s agree%s at %s, %.0f %% above it, while the capture "
                "ran late for %.0f %% of the transfer (%d of %d polls late: a busy machine) \xE2\x80\x94 its "
                "poll timing is untrusted",
                format_mbit(in.pick.rate).c_str(), agreeing.size(), agreeing.size() == 1 ? "" : "s",
                agreeing.size() == 1 ? "s" : "", format_mbit(reference).c_str(),
                (reference / in.pick.rate - 1.0) * 100.0, pace.late_share * 100.0, pace.late_polls, pace.polls);
  return buf;
}

// A pick no transfer of the epoch held for a second, well under what a
// transfer from idle carried shortly before, or one the epoch did not run flat
// at: the pace of its senders (pages fetched a few objects at a time, or from
// a far server), not the line's. Empty when it may stand.
std::string pick_unheld(double pick_Bps, double sustained_Bps, const TopCluster& anchor, const PollSeries& rx,
                        double trigger_Bps) {
  if (sustained_Bps > 0) return {};
  char buf[kDistrustTextBytes];
  if (!anchor.valid || !above_times(anchor.value, pick_Bps, kAgreeFactor)) {
    // Nothing held a second, nothing from idle above it: a short transfer the
    // line held runs flat at the pick from its start; a far server's fetch
    // climbs (its window doubles once a round trip) and ends. Three transfers
    // from idle that agree with the pick vouch for it too.
    const RateClimb c = rate_climb(rx, pick_Bps, trigger_Bps);
    // (The first and last busy quarters may be partly idle: they do not count.)
    const double inner_s = std::max(c.busy_s - 2 * kClimbBinS, 0.0);
    if (c.hold_s >= kFlatHoldS && c.hold_s >= kFlatShare * inner_s) return {};
    if (anchor.enough && rates_agree(anchor.value, pick_Bps, kAgreeFactor)) return {};
    std::snprintf(buf, sizeof buf,
                  "rx pick %s NOT MEASURED: no transfer of the epoch held a rate for 1 s, and the epoch ran at it "
                  "for %.2f of its %.2f busy seconds \xE2\x80\x94 a fetch climbing at its sender's pace (a far "
                  "server opens its window over many round trips)",
                  format_mbit(pick_Bps).c_str(), c.hold_s, c.busy_s);
    return buf;
  }
  std::snprintf(buf, sizeof buf,
                "rx pick %s NOT MEASURED: no transfer of the epoch held a rate for 1 s, and a transfer from idle "
                "carried %s \xE2\x80\x94 the pick is its senders' pace, not the line's",
                format_mbit(pick_Bps).c_str(), format_mbit(anchor.value).c_str());
  return buf;
}

// A rate a transfer ran at for fewer round trips of the path than a sender
// takes to show it is not opening its window any more: on a satellite line
// (600 ms) page fetches hold their senders' pace for a second and more.
bool held_too_briefly(const RateClimb& c, double path_rtt_ms) {
  return path_rtt_ms > 0 && c.hold_s < kHoldRoundTrips * path_rtt_ms / 1e3;
}

// A pick held for fewer round trips of the path than a sender needs to show
// its pace, one its own transfer passed (most of its busy time and a whole
// second well above it), or one it climbed to for longer than it held it (the
// sender's ramp): not the line's rate. The rate looked at is the pick, or the
// held 1 s rate below it (a pick above what any quarter second carried is the
// reconcile's to bound). Empty when it may stand.
std::string pick_off_the_line(double pick_Bps, double sustained_Bps, const PollSeries& rx, double trigger_Bps,
                              double path_rtt_ms) {
  const double rate = sustained_Bps > 0 ? std::min(pick_Bps, sustained_Bps) : pick_Bps;
  const RateClimb c = rate_climb(rx, rate, trigger_Bps);
  char buf[kDistrustTextBytes];
  if (held_too_briefly(c, path_rtt_ms)) {
    std::snprintf(buf, sizeof buf,
                  "rx pick %s NOT MEASURED: the transfer ran at %s for %.2f s, under %d round trips of this path "
                  "(%.0f ms) \xE2\x80\x94 a sender still opening its window holds a rate that long too",
                  format_mbit(pick_Bps).c_str(), format_mbit(rate).c_str(), c.hold_s, kHoldRoundTrips, path_rtt_ms);
    return buf;
  }
  if (c.passed_Bps > 0) {
    std::snprintf(buf, sizeof buf,
                  "rx pick %s NOT MEASURED: after the transfer ran at %s it carried %s for a whole second "
                  "\xE2\x80\x94 the line carried more than the pick",
                  format_mbit(pick_Bps).c_str(), format_mbit(rate).c_str(), format_mbit(c.passed_Bps).c_str());
    return buf;
  }
  if (!c.reached || c.climb_s < kClimbLongS || c.hold_s >= c.climb_s) return {};
  std::snprintf(buf, sizeof buf,
                "rx pick %s NOT MEASURED: the transfer climbed for %.2f s before it carried it and held it for %.2f s "
                "\xE2\x80\x94 its sender still opening its window (a long round trip), not the line",
                format_mbit(pick_Bps).c_str(), c.climb_s, c.hold_s);
  return buf;
}

// An onset cluster under what this epoch's transfer carried for a second, or
// one this epoch held for fewer round trips of the path than a sender needs to
// show its pace, read the first round trips of paced senders, not the line.
// Empty when it may stand.
std::string onsets_off_the_line(double cluster_Bps, double sustained_Bps, const RateClimb& climb,
                                double path_rtt_ms) {
  const double carried = std::max(sustained_Bps, climb.passed_Bps);
  if (carried > 0 && above_times(carried, cluster_Bps, 1.0 + kClusterTol)) {
    return "rx onset-commit " + format_mbit(cluster_Bps) + " NOT MEASURED: this epoch's transfer held " +
           format_mbit(carried) + " for 1 s, more than its onsets read \xE2\x80\x94 they read paced senders' " +
           "first round trips";
  }
  if (!held_too_briefly(climb, path_rtt_ms)) return {};
  char buf[kDistrustTextBytes];
  std::snprintf(buf, sizeof buf,
                "rx onset-commit %s NOT MEASURED: this epoch ran at it for %.2f s, under %d round trips of this "
                "path (%.0f ms) \xE2\x80\x94 paced senders hold their pace that long too",
                format_mbit(cluster_Bps).c_str(), climb.hold_s, kHoldRoundTrips, path_rtt_ms);
  return buf;
}

// The rate to read in place of the pick when the transfer's own 1 s windows
// and its onsets agree that the line held more; the pick itself otherwise.
double pick_held_rate(const RxDecisionInput& in, double sustained, double onset_ref, const RxDecisionServices& svc) {
  const double pick = in.pick.rate;
  if (in.foreign_traffic || !in.rx || !(onset_ref > pick)) return pick;
  if (!above_times(sustained, pick, kRaiseFromFactor) || above_times(sustained, pick, kRaiseUpToFactor)) return pick;
  if (!rates_agree(onset_ref, sustained, kRaiseOnsetBand)) return pick;
  if (capture_pace(*in.rx).untrusted) return pick;
  char buf[kRaiseTextBytes];
  std::snprintf(buf, sizeof buf, "rx pick %s -> %s (the transfer held it over 1 s windows; the onsets agree at %s)",
                format_mbit(pick).c_str(), format_mbit(sustained).c_str(), format_mbit(onset_ref).c_str());
  say(svc, buf);
  return sustained;
}

}  // namespace

RateClimb rate_climb(const PollSeries& rx, double rate_Bps, double trigger_Bps) {
  RateClimb out;
  const std::size_t n = std::min(rx.t_us.size(), rx.octets.size());
  if (n == 0 || !(rate_Bps > 0)) return out;
  const std::int64_t t0 = rx.t_us.front();
  std::vector<double> bins(static_cast<std::size_t>((rx.t_us[n - 1] - t0) / kClimbBinUs) + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) bins[static_cast<std::size_t>((rx.t_us[i] - t0) / kClimbBinUs)] += rx.octets[i];
  const double bin_s = kClimbBinS;
  const double busy = std::max(trigger_Bps, 1.0) * bin_s;
  const double reach = kClimbReach * rate_Bps * bin_s;
  std::size_t first = 0;
  while (first < bins.size() && bins[first] < busy) ++first;
  std::size_t reached = first;
  while (reached < bins.size() && bins[reached] < reach) ++reached;
  out.reached = reached < bins.size();
  for (std::size_t b = first; b < bins.size(); ++b) {
    if (bins[b] >= busy) out.busy_s += bin_s;
  }
  out.climb_s = static_cast<double>(reached - first) * bin_s;
  for (std::size_t b = reached; b < bins.size(); ++b) {
    if (bins[b] >= reach) out.hold_s += bin_s;
  }
  // The transfer passed the rate when most of its busy quarters after the
  // first ran more than 15 % above it, and a whole second did. A boost
  // bucket's peak is a short start; the transfer then runs at the line.
  std::vector<double> busy_after;
  for (std::size_t b = first + 1; b < bins.size(); ++b) {
    if (bins[b] >= busy) busy_after.push_back(bins[b]);
  }
  if (busy_after.empty()) return out;
  std::nth_element(busy_after.begin(), busy_after.begin() + static_cast<std::ptrdiff_t>(busy_after.size() / 2),
                   busy_after.end());
  if (!(busy_after[busy_after.size() / 2] > kPassedFactor * rate_Bps * bin_s)) return out;
  // A second's rate counts its polls' bytes over the time from the poll before
  // them to its last one: bytes a late poll brought in lumps stay spread over
  // the whole time they took to arrive.
  std::size_t first_poll = 0;
  for (std::size_t b = first; b + kBinsPerSecond <= bins.size(); ++b) {
    const std::int64_t open = t0 + static_cast<std::int64_t>(b) * kClimbBinUs;
    while (first_poll < n && rx.t_us[first_poll] < open) ++first_poll;
    if (first_poll == 0) continue;
    double bytes = 0;
    std::size_t last = first_poll;
    for (std::size_t i = first_poll; i < n && rx.t_us[i] < open + static_cast<std::int64_t>(kBinsPerSecond) * kClimbBinUs; ++i) {
      bytes += static_cast<double>(rx.octets[i]);
      last = i;
    }
    const double span_s = static_cast<double>(rx.t_us[last] - rx.t_us[first_poll - 1]) / 1e6;
    if (span_s >= static_cast<double>(kBinsPerSecond) * bin_s * kSecondSpan)
      out.passed_Bps = std::max(out.passed_Bps, bytes / span_s);
  }
  if (!(out.passed_Bps > kPassedFactor * rate_Bps)) out.passed_Bps = 0;
  return out;
}

namespace {

// The series' bytes in quarter seconds from its first poll. A late poll (the
// host held the poller up) brings what arrived over its whole gap: its bytes
// are spread over that gap (up to half a second), so that a busy machine's
// lumps do not make a steady rate look uneven.
std::vector<double> spread_quarters(const PollSeries& rx) {
  const std::size_t n = std::min(rx.t_us.size(), rx.octets.size());
  if (n == 0) return {};
  const std::int64_t t0 = rx.t_us.front();
  std::vector<double> bins(static_cast<std::size_t>((rx.t_us[n - 1] - t0) / kClimbBinUs) + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t t = rx.t_us[i] - t0;
    const double bytes = static_cast<double>(rx.octets[i]);
    const bool late = i > 0 && i < rx.late.size() && rx.late[i] != 0;
    const std::int64_t from = late ? std::max(rx.t_us[i - 1] - t0, t - kMaxSpreadUs) : t;
    if (from >= t) {
      bins[static_cast<std::size_t>(t / kClimbBinUs)] += bytes;
      continue;
    }
    for (std::int64_t a = from; a < t;) {
      const std::int64_t b = std::min(t, (a / kClimbBinUs + 1) * kClimbBinUs);
      bins[static_cast<std::size_t>(a / kClimbBinUs)] += bytes * static_cast<double>(b - a) / static_cast<double>(t - from);
      a = b;
    }
  }
  return bins;
}

}  // namespace

BucketDrain read_bucket_drain(const PollSeries& rx, double trigger_Bps) {
  BucketDrain out;
  const std::vector<double> bins = spread_quarters(rx);
  if (bins.empty()) return out;
  const double busy = std::max(trigger_Bps, 1.0) * kClimbBinS;
  std::size_t first = 0;
  while (first < bins.size() && bins[first] < busy) ++first;
  // The last quarter may be partly idle: it does not count.
  if (bins.size() < first + 2) return out;
  const std::size_t end = bins.size() - 1;
  // The longest run of busy quarters within the flat band of each other
  // (within 15 % of a centre), after the first quarter; its mean is the rate.
  std::size_t best_a = 0, best_b = 0;
  double best_mean = 0;
  for (std::size_t a = first + 1; a < end; ++a) {
    if (bins[a] < busy) continue;
    double sum = 0;
    double lo = bins[a], hi = bins[a];
    std::size_t b = a;
    while (b < end && bins[b] >= busy) {
      const double l = std::min(lo, bins[b]), h = std::max(hi, bins[b]);
      if (h > kBucketFlatBand * kBucketFlatBand * l) break;
      lo = l;
      hi = h;
      sum += bins[b];
      ++b;
    }
    if (b - a > best_b - best_a) {
      best_a = a;
      best_b = b;
      best_mean = sum / static_cast<double>(b - a);
    }
  }
  const double held_s = static_cast<double>(best_b - best_a) * kClimbBinS;
  if (held_s < kBucketHeldS) return out;
  // The run's first quarters may still carry the bucket's tail (63 then 48s on
  // a 48 line): the rate is the mean from the first within the band of the
  // run's median.
  {
    std::vector<double> run(bins.begin() + static_cast<std::ptrdiff_t>(best_a),
                            bins.begin() + static_cast<std::ptrdiff_t>(best_b));
    std::nth_element(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(run.size() / 2), run.end());
    const double median = run[run.size() / 2];
    std::size_t from = best_a;
    while (from + 1 < best_b && bins[from] > kBucketFlatBand * median) ++from;
    double sum = 0;
    for (std::size_t b = from; b < best_b; ++b) sum += bins[b];
    best_mean = sum / static_cast<double>(best_b - from);
  }
  // Busy all along before it, and a whole quarter of it above the held rate
  // (the first may be partly idle: it reads low, never high).
  double start = 0;
  for (std::size_t b = first; b < best_a; ++b) {
    if (bins[b] < busy) return out;
    start = std::max(start, bins[b]);
  }
  if (!(start > kBucketFlatBand * best_mean)) return out;
  out.valid = true;
  out.start_s = static_cast<double>(best_a - first) * kClimbBinS;
  out.start_Bps = start / kClimbBinS;
  out.held_Bps = best_mean / kClimbBinS;
  out.held_s = held_s;
  return out;
}

double single_transfer_bound(const PollSeries& rx, double onset_Bps, double trigger_Bps) {
  if (!(onset_Bps > 0)) return 0.0;
  const double held = sustained_share_rate(rx.t_us, rx.octets, kHeldWindowUs, kHeldParts, kSustainedShare, trigger_Bps);
  if (!(held > 0) || !readings_agree({onset_Bps, held}, kClusterTol)) return 0.0;
  return std::min(onset_Bps, held);
}

std::optional<double> read_rx_onset(RxDecisionState& st, const RxDecisionInput& in, const RxDecisionServices& svc,
                                    OnsetFunnel& funnel, bool* idle_gated, const BucketDrain* bucket) {
  std::optional<double> reading;
  if (in.rx) reading = onset_rate(*in.rx, as_doubles(in.rx->octets), kOnsetGapUs, kOnsetSpanUs, in.rx_mask);
  funnel.floor_bps = in.trigger_Bps;
  if (!reading) {
    funnel.stage = kOnsetNoReading;
  } else {
    funnel.read_bps = *reading;
    if (*reading < in.trigger_Bps) {
      reading.reset();
      funnel.stage = kOnsetBelowFloor;
    }
  }
  bool gated = false;
  reading = rx_onset(reading, in.onset, in.now, &gated, &funnel, svc.note);
  // An onset read while others (or LAN bytes) shared the window is their rate
  // as much as the line's: it is kept as a diagnostic, never as an anchor.
  const bool shared = gated && in.foreign_traffic;
  if (shared) gated = false;
  // An onset above what the transfer then held flat for seconds read a bucket
  // the line lets out first: the line is the rate it held.
  const bool of_bucket = reading && bucket != nullptr && bucket->valid &&
                         above_times(*reading, bucket->held_Bps, kBucketOnsetExcess);
  if (of_bucket) gated = false;
  if (idle_gated) *idle_gated = gated;
  if (reading) {
    (gated ? st.onsets_gated : st.onsets_diag).emplace_back(in.now, *reading);
    if (of_bucket) {
      char buf[kDistrustTextBytes];
      std::snprintf(buf, sizeof buf,
                    " (a boost bucket: the transfer ran above %s for %.2f s, then held it for %.2f s -> diagnostic)",
                    format_mbit(bucket->held_Bps).c_str(), bucket->start_s, bucket->held_s);
      say(svc, "rx onset: " + format_mbit(*reading) + buf);
      publish(svc, bucket->held_Bps);
      funnel.stage = kOnsetDiag;
      return reading;
    }
    say(svc, "rx onset: " + format_mbit(*reading) +
                 (gated ? "" : (shared ? " (others shared the window -> diagnostic)" : " (not idle-gated -> diagnostic)")));
    // A diagnostic onset is no reading of the line, and neither is one whose
    // downlink queue was judged and never stood (a page's fetches on a fast
    // line: 117 on a 500 line): neither goes out as the transfer's latest.
    const bool line_unheld = in.downlink_queue_judged && !in.downlink_queue_stood && !in.queue_rose;
    if (gated && !line_unheld) publish(svc, *reading);
    funnel.stage = gated ? kOnsetGated : kOnsetDiag;
  }
  return reading;
}

bool decide_rx(RxDecisionState& st, const RxDecisionInput& in, const RxDecisionServices& svc) {
  bool result = false;
  const double now = in.now;
  // What the download itself proves, handed to the reading gate before
  // anything goes out: what it received while receiving (its mean while busy)
  // and, where the line's downlink queue stood (the line held it), the second
  // it held. The gate bounds every value with them; nothing here caps a reading.
  const double sustained = in.rx ? sustained_share_rate(in.rx->t_us, in.rx->octets, kSustainedWindowUs,
                                                        kSustainedParts, kSustainedShare, in.trigger_Bps)
                                 : 0.0;
  const double received = in.rx ? busy_rate(*in.rx, in.trigger_Bps).value_or(0.0) : 0.0;
  // A download that started above what it then held flat for seconds, while
  // nothing showed its line did not hold it, met a boost bucket: its best
  // second and its mean hold the bucket's drain, the held run is the line.
  BucketDrain bucket = in.rx && !in.foreign_traffic ? read_bucket_drain(*in.rx, in.trigger_Bps) : BucketDrain{};
  if (!(in.downlink_queue_stood || in.queue_rose || !in.downlink_queue_judged)) bucket.valid = false;
  double carried = in.downlink_queue_stood && !in.foreign_traffic ? std::min(sustained, received) : 0.0;
  if (bucket.valid && carried > 0) carried = std::min(carried, bucket.held_Bps);
  if (svc.transfer_read) svc.transfer_read(received, carried, false);
  // 1. Historic floor.
  if (in.hwm_enabled && svc.historic_floor) svc.historic_floor();
  // 3. Onset reading.
  OnsetFunnel funnel;
  bool idle_gated = false;
  const std::optional<double> onset = read_rx_onset(st, in, svc, funnel, &idle_gated, &bucket);
  if (svc.log) svc.log(onset_funnel_text(false, funnel));
  // 2. Ranker pick, unless the epoch's own evidence contradicts it: then the
  // epoch goes on as one without a pick (onset-commit, lower bound or nothing).
  bool pick_ok = in.pick.ok;
  if (pick_ok && onset && idle_gated && in.rx) {
    const std::string why = pick_distrust(st, in, *onset);
    if (!why.empty()) {
      say(svc, why);
      pick_ok = false;
    }
  }
  // 4. Onset cluster.
  std::optional<double> onset_cluster;
  if (in.corroborate_commit) onset_cluster = onset_cluster_median(st.onsets_gated, now, kClusterMembers, kClusterTol);
  // 5. Step-down segmentation.
  const CommittedLine line = svc.committed ? svc.committed() : CommittedLine{};
  if (!in.no_stepdown && in.nic_law_valid && in.burst_pass_Bps > 0 && in.rx) {
    const double line_ref = line.set ? line.value : in.seat_rx_committed_Bps;
    if (std::string(shaping_verdict_name(in.burst_pass_Bps, line_ref)) != "shaped") {
      const std::optional<double> s = rx_stepdown_segmentation(in.rx->t_us, as_doubles(in.rx->octets), in.law_klass,
                                                               in.law_quantum_b, in.law_period_us, in.burst_pass_Bps);
      if (s && *s >= in.trigger_Bps) {
        st.stepdown_history.emplace_back(now, *s);
        say(svc, "rx stepdown: " + format_mbit(*s));
      }
    }
  }
  // 6. Step-down cluster.
  std::optional<double> stepdown;
  if (in.corroborate_commit) stepdown = onset_cluster_median(st.stepdown_history, now, kClusterMembers, kClusterTol);
  // 7. dp-RTT rise.
  bool saturated = false;
  bool queue_never_stood = false;
  if (in.sat_gate && !in.rtt_pairs.empty() && in.gate_armed) {
    const double ref = std::max(pick_ok ? in.pick.rate : 0.0, line.set ? line.value : 0.0);
    std::vector<RttLoadSample> samples;
    samples.reserve(in.rtt_pairs.size());
    for (const auto& [rtt, load] : in.rtt_pairs) samples.push_back({rtt, load});
    const auto classify = [&](bool against_reference) {
      return classify_rtt_rise(samples, in.gate_idle_ms, in.gate_idle_mad_ms, in.idle_floor_known, in.idle_floor_ms,
                               against_reference && ref > 0, ref, in.sat_rtt_sigmas, in.sat_rtt_min_infl_ms,
                               kRiseLoadFraction);
    };
    RttRiseVerdict v = classify(true);
    // A rise under half the line's value reads as others sharing the queue.
    // Where the router counted nothing beside the download's own bytes, the
    // rise was the download's alone: the line's value (read before) moved.
    if (v.state == kRiseContended && in.router_counted_own_only) {
      if (const RttRiseVerdict own = classify(false); own.state == kRiseRose) {
        v = own;
        say(svc, "rx: the RTT rose under this download alone, under half of " + format_mbit(ref) +
                     ", and the router counted only its bytes: the line carries less than it did");
      }
    }
    saturated = v.state == kRiseRose;
    queue_never_stood = v.state == kRiseNoRise;
    // The RTT never rose under the download: nothing shows the line held it.
    if (queue_never_stood && svc.transfer_read) svc.transfer_read(received, carried, true);
    if (v.state == kRiseContended) {
      // Our share (the gate bounds it by what this download received while receiving).
      double lb = pick_ok ? in.pick.rate : (onset_cluster ? *onset_cluster : (onset ? *onset : 0.0));
      if (lb > 0 && svc.state_bound) lb = svc.state_bound(lb);
      if (lb > 0) say(svc, "rx: >= " + format_mbit(lb) + " LOWER BOUND (shared/contended line)");
      // Our share alone carried the line's value: the line still carries it.
      if (line_follow_reached(st.follow, line, lb) && svc.contest) svc.contest(0);
      return false;
    }
  }
  const CommitSource source = saturated ? CommitSource::saturated : CommitSource::passive;
  const double sat_conf = saturated ? kSaturatedConfidence : kPlainConfidence;
  // The epoch's held 1 s rate and the top cluster of recent onsets from idle.
  const TopCluster a = recent_top_cluster_median(st.onsets_gated, now, kClusterTol, kClusterMembers);
  if (pick_ok && !saturated && in.rx) {
    std::string why = pick_unheld(in.pick.rate, sustained, a, *in.rx, in.trigger_Bps);
    if (why.empty()) why = pick_off_the_line(in.pick.rate, sustained, *in.rx, in.trigger_Bps, in.path_rtt_ms);
    if (!why.empty()) {
      say(svc, why);
      pick_ok = false;
    }
  }
  if (pick_ok) {
    // 8. Confident commit of the pick.
    publish(svc, in.pick.rate);
    double confidence = ranker_accept_threshold(in.pick.probability, in.rx_conf);
    if (onset && rates_agree(*onset, in.pick.rate, kAgreeFactor)) confidence = std::max(confidence, kConfidentAgree);
    if (saturated) confidence = std::max(confidence, kSaturatedConfidence);
    const double link = in.link_rx_Bps;
    const double anchor = a.valid ? a.value : 0.0;
    const TopCluster dg = recent_top_cluster_median(st.onsets_diag, now, kClusterTol, kClusterMembers);
    const double diag = dg.valid ? dg.value : 0.0;
    double cap = in.wan_rx_Bps > 0 ? in.wan_rx_Bps : 0.0;
    if (in.wired_ethernet && link > 0 && link > in.pick.rate) cap = 0;
    bool corroborated = true;
    std::string note_text;
    const double onset_ref = anchor > 0 ? anchor : (onset && idle_gated ? *onset : 0.0);
    ReconcileRxInput r;
    r.candidate = pick_held_rate(in, sustained, onset_ref, svc);
    // A pick near the rate a boost bucket's download then held flat is a mode
    // of short windows, some of them still on the bucket's tail: the held run
    // is the line's reading.
    const bool pick_near_held = bucket.valid && !above_times(in.pick.rate, bucket.held_Bps, kBucketOnsetExcess) &&
                                !above_times(bucket.held_Bps, in.pick.rate, kBucketOnsetExcess);
    if (pick_near_held) {
      char buf[kDistrustTextBytes];
      std::snprintf(buf, sizeof buf,
                    "rx pick %s -> %s (a boost bucket: the transfer ran above %s for %.2f s, then held it flat for "
                    "%.2f s: the held run is the line)",
                    format_mbit(in.pick.rate).c_str(), format_mbit(bucket.held_Bps).c_str(),
                    format_mbit(bucket.held_Bps).c_str(), bucket.start_s, bucket.held_s);
      say(svc, buf);
      r.candidate = bucket.held_Bps;
    }
    r.anchor = anchor;
    r.anchor_corroborated = a.enough;
    r.sustained = sustained;
    r.wan_cap = cap;
    r.link = link;
    r.committed = line.set;
    r.fresh_ceiling = diag;
    r.fresh_ceiling_valid = dg.enough;
    r.tol = kClusterTol;
    r.weak_band = kWeakBand;
    r.committed_value = line.set ? line.value : 0.0;
    r.committed_measured = svc.committed_measured ? svc.committed_measured() : false;
    r.line_unheld = !saturated && !in.queue_rose && !in.downlink_queue_stood &&
                    (in.downlink_queue_judged || queue_never_stood);
    const double rec = reconcile_rx(r, note_text, corroborated);
    char buf[kReconcileBytes];
    std::snprintf(buf, sizeof buf, "  rx reconcile: cand=%s anchor=%s(%s) sustained=%s cap=%s -> %s",
                  format_mbit(in.pick.rate).c_str(), format_mbit(anchor).c_str(), a.enough ? "corrob" : "weak",
                  format_mbit(sustained).c_str(), format_mbit(link).c_str(),
                  rec == 0 ? "HOLD" : (in.pick.rate > rec ? "clamp/cap" : "pass"));
    say(svc, buf);
    if (in.wireless && line.set && !a.enough && anchor > 0 &&
        above_times(in.pick.rate, std::max({sustained, 0.0, anchor}), kAgreeFactor) && svc.set_pending_drain_sign)
      svc.set_pending_drain_sign();
    const std::string reason = hold_reason(svc, saturated, kRaiseKindRxConfident, rec);
    char p[16];
    std::snprintf(p, sizeof p, "%.2f", in.pick.probability);
    const std::string head = "rx confident: " + format_mbit(rec) + " (p=" + p + ")" + note_text;
    bool raised = false;
    // A download that started far above what it then held and never settled
    // on one rate (its best second well above the pick) met a boost bucket
    // running dry: the pick is a mode of a falling rate, no reading of the line.
    // So did one whose pick sits above the rate it held flat after its start,
    // and one whose onset read the bucket where nothing else anchors the pick.
    const bool pick_of_bucket = bucket.valid && above_times(in.pick.rate, bucket.held_Bps, kBucketOnsetExcess);
    const bool onset_of_bucket = bucket.valid && onset && above_times(*onset, bucket.held_Bps, kBucketOnsetExcess);
    const bool bucket_ran_dry = (onset && sustained > 0 && rec > 0 &&
                                 *onset > kRxBucketOnsetExcess * std::max(in.pick.rate, sustained) &&
                                 !readings_agree({in.pick.rate, sustained}, kClusterTol)) ||
                                (pick_of_bucket && rec > 0) || (onset_of_bucket && rec == 0);
    if (bucket_ran_dry) {
      double bound = in.pick.rate;
      for (const double v : {rec, sustained, bucket.valid ? bucket.held_Bps : 0.0})
        if (v > 0) bound = std::min(bound, v);
      const double held_rate = bucket.valid ? bucket.held_Bps : sustained;
      const CommitVerdict v = svc.commit_lower_bound ? svc.commit_lower_bound(bound) : CommitVerdict::hold;
      result = result || v != CommitVerdict::hold;
      say(svc, "rx: >= " + format_mbit(bound) + " LOWER BOUND (the download started at " +
                   format_mbit(onset ? *onset : bucket.start_Bps) + " and held " + format_mbit(held_rate) +
                   (bucket.valid ? " flat" : " for a second") + ": a boost bucket ran dry under it, the pick " +
                   format_mbit(in.pick.rate) + " is no reading of the line) " + verdict_text(svc, v));
    } else if (!reason.empty()) {
      say(svc, head + " [held; " + reason + "]");
      held(svc, rec);
    } else {
      const CommitVerdict v = commit(svc, rec, confidence, source, corroborated);
      raised = v == CommitVerdict::up;
      result = result || v != CommitVerdict::hold;
      if (v == CommitVerdict::hold) held(svc, in.pick.rate);
      say(svc, head + " " + verdict_text(svc, v));
      if (v == CommitVerdict::down && svc.forget_picks) svc.forget_picks();
    }
    // Nothing anchors the pick (the transfer was captured mid-way, with no
    // onset from idle: a download a moment after an upload): when it held the
    // pick's rate for 2 s it shows what the line carried at least, as one that
    // started from idle does without a pick.
    if (rec == 0 && anchor <= 0 && onset && in.rx && !in.foreign_traffic && svc.commit_lower_bound &&
        !(svc.committed_measured && svc.committed_measured())) {
      const double bound = std::min(single_transfer_bound(*in.rx, *onset, in.trigger_Bps), in.pick.rate);
      if (bound > 0 && readings_agree({bound, in.pick.rate}, kClusterTol)) {
        const CommitVerdict v = svc.commit_lower_bound(bound);
        result = result || v != CommitVerdict::hold;
        say(svc, "rx: >= " + format_mbit(bound) + " LOWER BOUND (the transfer held the pick's rate for 2 s; no onset " +
                     "from idle anchors it) " + verdict_text(svc, v));
      }
    }
    // The line itself dropped when transfers that filled it agree below it. A
    // transfer that filled the line held the rate it started at: a page's
    // parallel fetches start at the line's rate and then leave gaps, so the
    // second they held sits well under their onset (55 then 48 on a 55 line).
    const bool filled = onset && idle_gated && readings_agree({in.pick.rate, *onset, sustained}, kClusterTol) &&
                        sustained >= kLineFollowBand * *onset && !in.foreign_traffic && !queue_never_stood;
    // The pick is a mode of short windows and may sit a few per cent above the
    // line; what a filled transfer proved is the rate it held.
    double held_reading = sustained > 0 ? std::min(in.pick.rate, sustained) : in.pick.rate;
    if (pick_near_held) held_reading = std::min(held_reading, bucket.held_Bps);
    if (filled && follow_down(st.follow, in, svc, saturated || in.queue_rose, held_reading)) result = true;
    // A download that held well above the measured line for a second while
    // the raise waits for a second reading (a plan upgrade's first download)
    // shows the line carries more: until a raise the old value is shown as
    // what the line carries at least, never as its measure.
    const bool measured_line = line.set && svc.committed_measured && svc.committed_measured();
    if (svc.contest && measured_line && !in.foreign_traffic) {
      if (raised) {
        svc.contest(0);
      } else if (held_reading > kLineFollowUpBand * line.value &&
                 sustained > kLineFollowUpBand * line.value) {
        svc.contest(held_reading);
        say(svc, "rx: the download held " + format_mbit(held_reading) + " for a second, above the line's " +
                     format_mbit(line.value) + ": shown as a LOWER BOUND until a second reading raises it");
      }
    }
    if (svc.fused_pick && svc.fused_pick(rec, in.pick.probability, corroborated)) result = true;
    // A demotion changes the committed line as much as a commit does.
    // A reading taken while others used the line is our share of it, never
    // evidence that the line itself is slower.
    if (!in.foreign_traffic && svc.self_heal && svc.self_heal(std::max(sustained, anchor))) result = true;
  } else if (in.corroborate_commit && onset_cluster) {
    // 9. Onset-commit. The cluster is this transfer's reading only where its
    // own onset is part of it: after a rate change the cluster may still hold
    // the old rate, and the transfer's newest reading stays its onset.
    const double c = *onset_cluster;
    const bool own = onset && idle_gated && rates_agree(*onset, c, 1.0 + kClusterTol);
    // Onsets above what this transfer held flat after its start read a bucket
    // the line lets out first (it refills while the line idles): no line
    // value from them, whatever certifies the queue.
    std::string under;
    if (bucket.valid && above_times(c, bucket.held_Bps, kBucketOnsetExcess)) {
      char buf[kDistrustTextBytes];
      std::snprintf(buf, sizeof buf,
                    "rx onset-commit %s NOT MEASURED: this transfer ran above %s for %.2f s, then held it for "
                    "%.2f s \xE2\x80\x94 the onsets read a boost bucket the line lets out first",
                    format_mbit(c).c_str(), format_mbit(bucket.held_Bps).c_str(), bucket.start_s, bucket.held_s);
      under = buf;
    } else if (!saturated && in.rx) {
      under = onsets_off_the_line(c, sustained, rate_climb(*in.rx, c, in.trigger_Bps), in.path_rtt_ms);
    }
    if (own && under.empty()) publish(svc, c);
    const std::string reason = hold_reason(svc, saturated, kRaiseKindRxOnset, c);
    if (!under.empty()) {
      say(svc, under);
    } else if (!reason.empty()) {
      say(svc, "rx onset-commit " + format_mbit(c) + " [held; " + reason + "]");
      held(svc, c);
    } else {
      const double confidence = saturated ? kSaturatedConfidence : kPlainConfidence;
      const CommitVerdict v = !own && svc.commit_cluster ? svc.commit_cluster(c, confidence, source)
                                                         : commit(svc, c, confidence, source, true);
      result = result || v != CommitVerdict::hold;
      say(svc, "rx onset-commit " + format_mbit(c) + " " + verdict_text(svc, v));
    }
  } else if (in.corroborate_commit && !(svc.committed_measured && svc.committed_measured())) {
    // No pick and no cluster: say what the readings still lack, so that a line
    // used only lightly shows why it has no measured value yet.
    const OnsetClusterShortfall gated = onset_cluster_shortfall(st.onsets_gated, now, kClusterTol);
    const std::size_t diag = onset_cluster_shortfall(st.onsets_diag, now, kClusterTol).readings;
    say(svc, onset_shortfall_text("rx", gated, diag, kClusterMembers, kClusterTol));
    // One transfer that started from idle and held its onset rate for 2 s
    // shows what the line carried at least; without a queue seen to stand it
    // may still have been held back by its sender, so it is no more than a
    // lower bound until the onsets agree or the ranker picks.
    const double bound = onset && idle_gated && in.rx && !in.foreign_traffic
                             ? single_transfer_bound(*in.rx, *onset, in.trigger_Bps)
                             : 0.0;
    if (bound > 0 && svc.commit_lower_bound) {
      publish(svc, bound);
      const CommitVerdict v = svc.commit_lower_bound(bound);
      result = result || v != CommitVerdict::hold;
      say(svc, "rx: >= " + format_mbit(bound) + " LOWER BOUND (one transfer held its onset rate for 2 s) " +
                   verdict_text(svc, v));
    }
  }
  // Without a pick, a download that held its onset rate from idle while the
  // line's downlink queue stood read the line all the same: the line, not its
  // sender, held it. Such a reading well off a measured line contests it and
  // joins the run that follows the line.
  if (!pick_ok && onset && idle_gated && in.downlink_queue_stood && !in.foreign_traffic && in.rx) {
    const double held = single_transfer_bound(*in.rx, *onset, in.trigger_Bps);
    if (held > 0 && readings_agree({held, *onset, sustained > 0 ? sustained : held}, kClusterTol)) {
      const double reading = sustained > 0 ? std::min(held, sustained) : held;
      say(svc, "rx: the transfer held " + format_mbit(reading) + " from idle while the downlink queue stood");
      if (follow_down(st.follow, in, svc, saturated || in.queue_rose, reading)) result = true;
    }
  }
  // 10. Step-down commit: never a raise.
  if (in.corroborate_commit && stepdown) {
    const double s = *stepdown;
    publish(svc, s);
    const CommittedLine now_line = svc.committed ? svc.committed() : CommittedLine{};
    if (!now_line.set || s > now_line.value) {
      say(svc, "rx stepdown " + format_mbit(s) + " \xE2\x80\x94 burst-local, never raises: diagnostic only");
    } else {
      const CommitVerdict v = commit(svc, s, sat_conf, source, false);
      result = result || v != CommitVerdict::hold;
      say(svc, "rx stepdown-commit " + format_mbit(s) + " " + verdict_text(svc, v));
    }
  }
  // 11. Warm flight.
  if (in.warm_flight && in.warm_flight->ok && in.warm_flight->rate_mbps > 0) {
    const double w = in.warm_flight->rate_mbps * kBytesPerMbit;
    char text[kWarmTextBytes];
    std::snprintf(text, sizeof text, "%s (CI [%s, %s], %d flights)", format_mbit(w).c_str(),
                  format_mbit(in.warm_flight->rate_lo_mbps * kBytesPerMbit).c_str(),
                  format_mbit(in.warm_flight->rate_hi_mbps * kBytesPerMbit).c_str(), in.warm_flight->flights);
    if (in.trigger_Bps > w) {
      say(svc, std::string("rx warm-flight: ") + text + " (below trigger floor -> diagnostic)");
    } else {
      publish(svc, w);
      const std::string reason = hold_reason(svc, saturated, kRaiseKindRxOnset, w);
      if (!reason.empty()) {
        say(svc, std::string("rx warm-flight: ") + text + " [held; " + reason + "]");
        held(svc, w);
      } else {
        const CommitVerdict v = commit(svc, w, sat_conf, source, true);
        result = result || v != CommitVerdict::hold;
        say(svc, std::string("rx warm-flight: ") + text + " " + verdict_text(svc, v));
      }
    }
  }
  // 12. Persistent-below.
  if (onset && idle_gated && !in.foreign_traffic && svc.persistent_below && svc.persistent_below(*onset)) result = true;
  return result;
}

}  // namespace lineest
