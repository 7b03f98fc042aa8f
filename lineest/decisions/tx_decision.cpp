#include "lineest/decisions/tx_decision.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <cstdio>

#include "lineest/analysis/ack_clock_span.h"
#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/robust_stats.h"
#include "lineest/base/flood_host.h"
#include "lineest/decisions/sent_bound.h"
#include "lineest/decisions/transfer_bound.h"
#include "lineest/decisions/tx_reading.h"

namespace lineest {
namespace {

// Confidences of the commits: a saturated read, a ballpark-corroborated read, an
// onset cluster, a confident pick.
constexpr double kSaturatedConfidence = 0.85;
constexpr double kBallparkConfidence = 0.8;
constexpr double kOnsetCommitConfidence = 0.5;
constexpr double kConfidentConfidence = 0.45;
constexpr int kLineTier = 3;
// The pick agrees with the ballpark within 1.2; above 1.3 x the ballpark the
// ACK clock read more than the path can carry.
constexpr double kBallparkAgreement = 1.2;
constexpr double kBallparkExcess = 1.3;
constexpr double kFollowDrainAgree = 0.85;  // an upload's bytes against its queue's drain
// The RTT-rise split reads half the reference load as "loaded".
constexpr double kRiseLoadFraction = 0.5;
// Raise kinds asked of the raise-hold gate.
constexpr int kRaiseKindOnsetCommit = 5;
constexpr int kRaiseKindBallpark = 6;
constexpr int kRaiseKindConfident = 7;
// Onset-commit: five idle-gated onsets within 15 % of each other.
constexpr std::size_t kOnsetClusterMembers = 5;
constexpr double kOnsetClusterTolerance = 0.15;
// Top-up: one active measurement per minute; flood ramp parameters are the flood's.
constexpr double kTopUpSpacingS = 60.0;
constexpr std::int64_t kOneSecondUs = 1'000'000;
constexpr double kCrossCheckTolerance = 0.5;
constexpr std::size_t kCrossCheckTextBytes = 200;
constexpr std::size_t kAckGateTextBytes = 256;
constexpr std::size_t kStretchTextBytes = 320;
// Fewer resent segments than this show no drop at the line: a sender probes
// the tail of every burst it sends (a tail loss probe) whatever held it.
constexpr double kMinResentSegments = 16;
// A filled reading below this share of the high-water mark needs one more agreeing reading.
constexpr double kFollowBand = 0.85;
constexpr double kBucketOnsetExcess = 1.5;  // an ACK onset this far above the held rate: a boost bucket
constexpr double kBucketDrainExcess = 2.0;  // a queue's drain this far above its slowest stretch: the same
// The send rate of a sender the line held and the ACK clock's reading of the
// same upload agree within this; further apart, something else ran beside it.
constexpr double kSentAckAgreement = 1.1;

void say(const std::function<void(const std::string&)>& sink, const std::string& text) {
  if (sink) sink(text);
}

std::string lower_bound_text(double lb, const std::string& why) { return "tx: >= " + format_mbit(lb) + " " + why; }

bool went_through(CommitVerdict v) { return v != CommitVerdict::hold; }

// A slow uplink's rate reads "0 Mbit/s" at whole megabits.
std::string two_decimals_mbit(double Bps) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f Mbit/s", Bps * 8e-6);
  return buf;
}

std::string resent_text(double share) {
  if (share < 0) return "resent segments unknown";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %% resent", 100.0 * share);
  return buf;
}

struct Fused {
  double value = 0;
  double weight = 0;
  bool decided = false;
};

// The flood ramp's tally against what was offered: ok within tolerance x F.
bool cross_check_ok(double total, double organic, double offered) {
  if (offered <= 0) return true;
  return at_most_times(std::abs(total - organic - offered), offered, kCrossCheckTolerance);
}

// The active top-up. Writes its own sentences; true when its commit went through.
bool run_topup(const TxDecisionInput& in, const PollSeries& tx, double* last_active, TxDecisionState& state,
               const TxDecisionHooks& hooks, Fused& fused) {
  const TxTopUpHooks& h = hooks.topup;
  if (in.per_flow) {
    if (in.ifindex != 0) ++state.topup_suppressed;
    return false;
  }
  if (in.ifindex == 0) return false;
  const double now_mono = in.replayed ? in.t_mono_s : (h.mono_now_s ? h.mono_now_s() : 0.0);
  const double last = last_active ? *last_active : 0.0;
  if (!h.duty_gate || !h.duty_gate(now_mono, last)) return false;
  // Only with the slot in hand; only what was taken is released.
  if (!h.begin_slot || !h.begin_slot("topup")) return false;
  if (h.set_active_burst) h.set_active_burst(true);
  if (h.set_running) h.set_running(true);
  const std::string host = h.flood_host ? h.flood_host() : std::string();
  const bool may_flood = is_checked_flood_sink(host) && h.terms_accepted && h.terms_accepted();
  const double O = in.organic_ended ? 0.0 : peak_window_rate(tx.t_us, tx.octets, kOneSecondUs);
  const double F = in.ballpark_Bps > 0 ? in.ballpark_Bps - O : 0.0;
  std::string name;
  double value = 0;
  bool ok = false;
  if (in.speed_class == "slow" && F > 0) {
    name = "topup-saturate";
    const FloodTopUpResult r = (may_flood && h.flood) ? h.flood(F, host) : FloodTopUpResult{};
    if (r.found && r.has_value) {
      if (cross_check_ok(r.value, O, F)) {
        value = r.value;
        ok = true;
      } else {
        char buf[kCrossCheckTextBytes];
        std::snprintf(buf, sizeof buf,
                      "tx top-up: F cross-check failed (offered F=%s, observed total-O=%s) -> counter-regime "
                      "mismatch, abstaining",
                      format_mbit(F).c_str(), format_mbit(r.value - O).c_str());
        say(hooks.note, buf);
      }
    }
  } else {
    name = "burst-overflow";
    if (may_flood && h.band_search) std::tie(value, ok) = h.band_search(host);
  }
  if (last_active) *last_active = now_mono;
  bool result = false;
  const double ceiling = h.link_speed_ceiling ? h.link_speed_ceiling() : 0.0;
  const bool below_link = ceiling <= 0 || value < ceiling;
  if (ok && value > 0 && below_link && hooks.commit_measured) {
    const CommitVerdict v = hooks.commit_measured("tx.topup", value, in.now_s);
    result = went_through(v);
    say(hooks.note, "tx top-up MEASURED (" + name + "): " + format_mbit(value) + " " +
                        (hooks.verdict_text ? hooks.verdict_text(v) : std::string()));
    fused = {value, 1.0, true};
  } else {
    say(hooks.note, "tx top-up: " + name + " found no clean measurement");
  }
  if (h.set_active_burst) h.set_active_burst(false);
  if (h.set_running) h.set_running(false);
  if (h.end_slot) h.end_slot();
  return result;
}

// The committed tx line, and whether it is line-grade (measured).
CommittedLine committed_tx_line(const TxDecisionHooks& hooks, bool& line_grade) {
  CommittedLine line;
  line_grade = false;
  if (hooks.line.locked)
    hooks.line.locked([&](LockedTxLine& l) {
      line = l.line;
      line_grade = l.tier >= kLineTier;
    });
  return line;
}

// The follow-up run takes one upload reading of the line: two more than 8 %
// above the committed line, agreeing, from two captures, raise it (an uplink
// that met a boost bucket and the raise vetoes still hold it); until then the
// committed value shows as the lower bound it still is. joined: the reading
// joined the run.
// True when the line rose.
bool follow_tx_up(const TxDecisionInput& in, TxDecisionState& state, const TxDecisionHooks& hooks, double reading,
                  double now, bool& joined) {
  bool line_grade = false;
  const CommittedLine line = committed_tx_line(hooks, line_grade);
  const LineFollowVerdict up = line_follow_up_observe(state.follow, line, line_grade, reading, now);
  joined = up.agreeing > 0;
  if (!joined) return false;
  const std::string head = "tx follow-up: " + std::to_string(up.agreeing) + " of " + std::to_string(up.needed) +
                           " readings agree at " + follow_range_text(up) + " above " + format_mbit(line.value);
  if (!(up.target > 0)) {
    if (hooks.contest) hooks.contest(reading);
    say(hooks.note, head + " \xE2\x80\x94 " + format_mbit(line.value) +
                        " shown as a LOWER BOUND until it decides");
    return false;
  }
  // (No ballpark ceiling holds it: the ballpark was read on the line as it
  // was, and two uploads the line held above it read the line as it is.)
  std::string reason;
  if (state.follow.bucket_t > 0 && now >= state.follow.bucket_t &&
      now - state.follow.bucket_t <= LineFollowParams{}.prior_keep_s) {
    reason = "an upload met a boost bucket on this uplink: one after idle runs at the bucket's rate";
  } else if (hooks.raise_hold_reason) {
    reason = hooks.raise_hold_reason(kRaiseKindConfident, up.target);
  }
  if (!reason.empty()) {
    if (hooks.contest) hooks.contest(reading);
    say(hooks.note, head + " \xE2\x80\x94 the line rose to " + format_mbit(up.target) + "? [held; " + reason +
                        "] \xE2\x80\x94 " + format_mbit(line.value) + " shown as a LOWER BOUND");
    return false;
  }
  const CommitVerdict v = hooks.commit ? hooks.commit(up.target, kConfidentConfidence, CommitSource::passive, 1, now)
                                       : CommitVerdict::hold;
  say(hooks.note, head + " \xE2\x80\x94 the line rose: " + format_mbit(up.target) + " " +
                      (hooks.verdict_text ? hooks.verdict_text(v) : std::string()));
  const bool rose = went_through(v);
  if (hooks.contest) hooks.contest(rose && !up.restarted ? 0.0 : reading);
  return rose;
}

// The follow-down run takes one upload reading of the line; true when the line
// dropped, or rose (may_raise: the reading as read may also join the follow-up
// run, whose raise passes the gate as a line value). The down-run takes the
// reading as the reading gate lets it out for a follow: within what the
// upload sent and carried, and none where it contradicts its own upload.
bool follow_tx_down(const TxDecisionInput& in, TxDecisionState& state, const TxDecisionHooks& hooks, bool rose,
                    double read, double now, bool may_raise, bool show = true) {
  bool line_grade = false;
  const CommittedLine line = committed_tx_line(hooks, line_grade);
  const double reading = hooks.follow_reading ? hooks.follow_reading(read) : read;
  const int extra = (in.hwm_enabled && in.hwm_fresh_Bps > 0 && reading < kFollowBand * in.hwm_fresh_Bps ? 1 : 0) -
                    (rose ? 1 : 0);
  const LineFollowVerdict f =
      reading > 0 ? line_follow_observe(state.follow, line, line_grade, reading, now, extra) : LineFollowVerdict{};
  if (may_raise) {
    bool joined = false;
    const bool risen = follow_tx_up(in, state, hooks, read, now, joined);
    if (joined) return risen;
  }
  if (f.target > 0) {
    const bool done = hooks.follow_down && hooks.follow_down(f.target, f);
    if (done && hooks.forget_picks) hooks.forget_picks();
    if (hooks.contest) hooks.contest(done && f.restarted ? reading : 0.0);
    return done;
  }
  // While the run is open the old value is no measurement of the line: the
  // live value shows what this transfer proved until the run decides (a bound
  // a boost bucket's end left is no such proof: it only joins the run).
  if (hooks.contest && show) hooks.contest(f.agreeing > 0 ? reading : 0);
  if (f.agreeing > 0)
    say(hooks.note, "tx follow-down: " + std::to_string(f.agreeing) + " of " + std::to_string(f.needed) +
                        " filled readings agree at " + follow_range_text(f) +
                        " below " + format_mbit(line.value) +
                 (show ? " \xE2\x80\x94 shown as >= " + format_mbit(reading) + " LOWER BOUND until it decides"
                       : std::string(" \xE2\x80\x94 the value stands until it decides")));
  return false;
}

// An upload before any rx reference. A sender the line held (the uplink queue
// stood, nothing foreign, few segments resent) shows what the line carried at
// least without the pick's sanity: bound, 0 when it showed nothing. Otherwise
// the rule holds.
bool upload_without_rx_reference(double bound, const TxDecisionInput& in, const TxDecisionHooks& hooks) {
  bool result = false;
  const double b = bound > 0 && hooks.state_bound ? hooks.state_bound(bound) : bound;
  if (b > 0 && hooks.commit_lower_bound) {
    const CommitVerdict v = hooks.commit_lower_bound(b, in.now_s);
    result = went_through(v);
    say(hooks.note, lower_bound_text(b, "LOWER BOUND (rx not measured yet; rx-before-tx rule: what the upload "
                                        "carried while the uplink queue stood) ") +
                        (hooks.verdict_text ? hooks.verdict_text(v) : std::string()));
  } else {
    say(hooks.note, "tx: abstain (rx not measured yet; rx-before-tx rule)");
  }
  OnsetFunnel funnel;
  funnel.stage = kOnsetNoRxRef;
  if (hooks.onset.fill_context) hooks.onset.fill_context(funnel);
  say(hooks.log, onset_funnel_text(true, funnel));
  return result;
}

// The RTT's verdict on the upload with --sat-gate: rose (the upload filled the
// line's queue), contended (others share it), no rise, or undecided.
RttRiseState rtt_rise(const TxDecisionInput& in, const TxDecisionHooks& hooks) {
  if (!in.sat_gate || !in.gate_armed) return RttRiseState::undecided;
  double r = in.ballpark_Bps > 0 ? in.ballpark_Bps : 0.0;
  if (r <= 0 && in.hwm_enabled) r = in.hwm_fresh_Bps;
  std::vector<RttLoadSample> samples;
  samples.reserve(in.rtt_tx_pairs.size());
  for (const auto& [rtt, load] : in.rtt_tx_pairs) samples.push_back({rtt, load});
  const auto classify = [&](bool against_reference) {
    return static_cast<RttRiseState>(classify_rtt_rise(samples, in.gate_idle_ms, in.gate_idle_mad_ms,
                                                       in.idle_floor_known, in.idle_floor_ms,
                                                       against_reference && r > 0, r, in.sat_rtt_sigmas,
                                                       in.sat_rtt_min_infl_ms, kRiseLoadFraction)
                                         .state);
  };
  RttRiseState v = classify(true);
  // A rise under half the reference load reads as others sharing the queue.
  // Where the router counted nothing beside the upload's own bytes, the rise
  // was the upload's alone: the reference (taken before) is what moved.
  if (v == RttRiseState::contended && in.router_counted_own_only && classify(false) == RttRiseState::rose) {
    v = RttRiseState::rose;
    say(hooks.note, "tx: the RTT rose under this upload alone, under half of " + format_mbit(r) +
                        ", and the router counted only its bytes: the line carries less than it did");
  }
  return v;
}

// 6. An upload without a usable pick: the queue's drain as a lower bound, or abstain.
bool upload_without_pick(const TxDecisionInput& in, const TxReading& r, TxDecisionState& state,
                         const TxDecisionHooks& hooks) {
  bool result = false;
  const double held_bound = r.held_bound_Bps;
  const double b = held_bound > 0 && hooks.state_bound ? hooks.state_bound(held_bound) : held_bound;
  if (b > 0 && hooks.commit_lower_bound) {
    const CommitVerdict v = hooks.commit_lower_bound(b, in.now_s);
    if (went_through(v)) result = true;
    say(hooks.note, lower_bound_text(b, "LOWER BOUND (no usable tx candidates; the uplink queue stood "
                                        "(queue-slope " + in.tx_backlog + "): what the line carried "
                                        "while it drained, " + two_decimals_mbit(b) + ", " +
                                        resent_text(in.resent_share) + ") " +
                                        (hooks.verdict_text ? hooks.verdict_text(v) : std::string())));
    // What the line carried while its queue stood, well below a measured
    // line, shows the line no longer carries that value (a slow uplink's few
    // ACKs fill no clock window: its drain is the reading there). Only where
    // the upload's bytes carried about what the queue drained at: a capture
    // of an upload's last seconds counts its idle tail in the mean, and that
    // is no reading of the line.
    const bool carried_its_drain = r.drain_Bps > 0 && b >= kFollowDrainAgree * r.drain_Bps;
    if (!r.hold_broken && carried_its_drain && follow_tx_down(in, state, hooks, false, b, in.now_s, false)) {
      result = true;
    }
  } else {
    say(hooks.note, r.stats.sane ? "tx: abstain (no usable tx candidates)"
                                 : "tx: abstain (packet counter batched under tx load (octets healthy); octet-cadence "
                                   "ACK-clock also unavailable)");
  }
  const TxRankerStats& stats = r.stats;
  char buf[kAckGateTextBytes];
  std::snprintf(buf, sizeof buf,
                "tx_ackgate: rst=%d tst=%d qual_win=%d/%d g2pass=%d/%d tx_bpp=%.0f[%.0f-%.0f] rx_bpp=%.0f nack=%lld "
                "coherent=%d octet=%d",
                static_cast<int>(stats.rx_samples), static_cast<int>(stats.tx_samples), stats.accepted_bins,
                static_cast<int>(stats.bins), stats.data_bins, static_cast<int>(stats.bins),
                stats.tx_bytes_per_packet, stats.min_tx_bytes_per_packet, stats.max_tx_bytes_per_packet,
                stats.rx_bytes_per_packet, static_cast<long long>(stats.acks), stats.sane ? 1 : 0,
                stats.byte_path ? 1 : 0);
  say(hooks.note, buf);
  return result;
}

}  // namespace

bool is_checked_flood_sink(const std::string& host) { return is_documentation_flood_host(host); }

std::string tx_onset_commit(double epoch_time_s, double sent_Bps, bool corroborate, double now_s,
                            const TxDecisionState& state, const TxDecisionHooks& hooks,
                            std::optional<double> own_onset_Bps) {
  if (!corroborate || !(sent_Bps > 0)) return {};
  const auto m = onset_cluster_median(state.onsets_gated, epoch_time_s, kOnsetClusterMembers, kOnsetClusterTolerance);
  if (!m) return {};
  // The cluster is this upload's reading only where its own onset is part of
  // it: after a rate change the cluster may still hold the old rate, and the
  // upload's newest reading stays its own.
  const bool own = own_onset_Bps && rates_agree(*own_onset_Bps, *m, 1.0 + kOnsetClusterTolerance);
  if (own && hooks.publish_candidate) hooks.publish_candidate(*m);
  // (The m4/m8 sent bound is this upload's own reading of what left the host,
  // with its annotation; the reading gate bounds the result again by what the
  // upload sent while busy, less what it resent.)
  std::string annotation;
  const double x = clamp_tx_pick(*m, sent_Bps, 0, &annotation);
  const std::string reason = hooks.raise_hold_reason ? hooks.raise_hold_reason(kRaiseKindOnsetCommit, x) : "";
  if (!reason.empty()) {
    say(hooks.log, "tx onset-commit " + format_mbit(x) + annotation + " [held; " + reason + "]");
    const auto& hold = !own && hooks.set_held_cluster ? hooks.set_held_cluster : hooks.set_held_candidate;
    if (x > 0 && hold) hold(x);
    return "hold";
  }
  if (!hooks.commit) return {};
  const CommitVerdict v = !own && hooks.commit_cluster
                              ? hooks.commit_cluster(x, kOnsetCommitConfidence, CommitSource::passive, now_s)
                              : hooks.commit(x, kOnsetCommitConfidence, CommitSource::passive, 1, now_s);
  say(hooks.log, "tx onset-commit " + format_mbit(x) + annotation + " " +
                     (hooks.verdict_text ? hooks.verdict_text(v) : std::string()));
  return to_string(v);
}

bool uplink_queue_stood(const std::string& backlog, double excess_ms, double floor_ms, double tail_ms) {
  // Every word past "not_backlogged" had every RTT after the first above the
  // idle baseline; "inconclusive" is about the drain fit, not the queue. A
  // queue that starts a hair above idle and grows through the upload's second
  // half grows only while the sender offers more than the line drains.
  const double bar = std::max(kQueueStoodMinMs, floor_ms);
  return (backlog == "plateau" || backlog == "slope" || backlog == "inconclusive") &&
         (excess_ms > bar || tail_ms > bar);
}

double series_mean_rate(const PollSeries& series) {
  if (series.t_us.size() < 2) return 0.0;
  const double seconds = static_cast<double>(series.t_us.back() - series.t_us.front()) * 1e-6;
  if (seconds <= 0) return 0.0;
  // The first poll's delta was counted before the span began.
  double bytes = 0;
  for (std::size_t i = 1; i < series.octets.size() && i < series.t_us.size(); ++i)
    bytes += static_cast<double>(series.octets[i]);
  return bytes / seconds;
}

bool decide_tx(const TxDecisionInput& in, TxDecisionState& state, const TxDecisionHooks& hooks) {
  static const PollSeries kEmpty;
  const PollSeries& rx = in.rx ? *in.rx : kEmpty;
  const PollSeries& tx = in.tx ? *in.tx : kEmpty;
  const double X = in.now_s;
  bool result = false;

  // 2. The reference: rx before tx. Without one the pick's sanity has nothing
  // to lean on: nothing the ranker picks is measured, and only an upload that
  // reads itself (below) gives a lower bound.
  double reference = 0, conf_floor = 0;
  const bool no_reference = !in.c_rx.set && !(in.ballpark_Bps > 0);
  if (in.c_rx.set) {
    reference = in.c_rx.value;
    conf_floor = in.tx_conf;
  } else if (in.ballpark_Bps > 0) {
    reference = in.ballpark_Bps;
  }

  // 3. What the upload reads of the line (tx_reading.h), and the RTT's
  // verdict on it; both go to the reading gate as the transfer's evidence.
  const TxReading r = read_tx_transfer(in, hooks, reference);
  RankerPick pick = r.pick;
  const RttRiseState v = pick.ok ? rtt_rise(in, hooks) : RttRiseState::undecided;
  // Nothing shows the line held the upload: its sender set the pace.
  const bool paced = !r.queue_stood && !r.sent_read && v != RttRiseState::rose;
  if (hooks.transfer_read) hooks.transfer_read(r.transfer.sent_Bps, r.transfer.carried_Bps, paced);
  const TransferBound& transfer = r.transfer;
  const bool unclocked = r.unclocked;
  const std::string& disputed = r.disputed;
  const double held_bound = r.held_bound_Bps;

  if (no_reference) {
    const bool self_read = r.sent_read && !unclocked && disputed.empty();
    double bound = self_read ? std::min(r.ack_rate_Bps, pick.rate) : held_bound;
    // With stretch ACKs the ACK count is no second reading of a held sender:
    // the queue's drain while it stood is, and it must agree with the bytes
    // sent over long windows (a window still growing into the queue pads
    // those, never the drain).
    if (r.sent_read && unclocked && r.drain_net_Bps > 0 && r.sent_long_Bps && *r.sent_long_Bps > 0 &&
        at_most_times(std::max(r.drain_net_Bps, *r.sent_long_Bps), std::min(r.drain_net_Bps, *r.sent_long_Bps),
                      kSentAckAgreement))
      bound = std::min(r.drain_net_Bps, *r.sent_long_Bps) * (1.0 - std::max(0.0, in.resent_share));
    // An upload beside LAN flows or other devices' traffic (a copy to a NAS on
    // the home network) is no reading of the line, not even a bound.
    if (in.foreign_traffic || (in.lan_veto && in.lan_flows > 0)) bound = 0;
    return upload_without_rx_reference(bound, in, hooks);
  }

  // 4. ACK-clock mode: "batched" latches until the start-up sequence empties it.
  const TxRankerStats& stats = r.stats;
  if (hooks.ack_clock_mode) {
    hooks.ack_clock_mode([&](std::string& mode) {
      if (stats.byte_path) {
        mode = "batched";
      } else if (stats.sane && stats.bins > 0 && mode != "batched") {
        mode = "live";
      }
    });
  }

  // 5. Sent bound and the onset.
  const auto bound = tx_sent_bound(tx);
  const double sent = bound ? bound->rate : 0.0;
  OnsetFunnel funnel;
  TxOnsetInput oi;
  oi.rx = &rx;
  oi.tx_bytes = in.tx_bytes;
  oi.stats = stats;
  oi.floor_Bps = in.trigger_Bps;
  oi.mask = in.rx_mask;
  oi.now_s = hooks.epoch_time_s ? hooks.epoch_time_s() : X;
  oi.lan_contaminated = in.lan_veto && in.lan_flows > 0;
  oi.shared = in.foreign_traffic;
  oi.cbs = in.cbs;
  oi.link_tx_Bps = in.link_tx_Bps;
  oi.pre_idle_us = in.pre_idle_us;
  const TxOnset onset = tx_onset(oi, funnel, state.onsets_gated, state.onsets_diag, hooks.onset);
  say(hooks.log, onset_funnel_text(true, funnel));

  // 6. No pick: abstain, or the queue's drain as a lower bound.
  if (!pick.ok) return upload_without_pick(in, r, state, hooks) || result;

  // 7. Preparation.
  if (stats.byte_path) say(hooks.note, "tx ack-clock: octet cadence (packet counter batched under tx load; octets healthy)");
  // The ranker's confidence is in the ACK clock; a sent reading rests on the loss.
  const bool below = !r.sent_read && pick.probability < conf_floor;
  const double ceiling = in.ballpark_ceiling_Bps;
  CandidateHistory onsets = state.onsets_gated;
  onsets.insert(onsets.end(), state.onsets_diag.begin(), state.onsets_diag.end());
  std::stable_sort(onsets.begin(), onsets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const double recent = recent_onset_median(onsets, X).value_or(0.0);
  double lb = std::max({0.0, sent > 0 ? std::min(pick.rate, sent) : pick.rate, recent});
  if (sent > 0 && sent <= ceiling) lb = std::max(lb, sent);
  if (in.ballpark_Bps > 0) lb = std::min(lb, in.ballpark_Bps);
  // (The gate lets lb out within what this upload carried and sent.)
  if (hooks.publish_candidate && !r.stretched) hooks.publish_candidate(pick.rate);
  Fused fused;
  // The lower bound this upload's sentence stated (0: none).
  double stated = 0;
  const auto state_bound = [&](double x, const std::string& why) {
    const double b = hooks.state_bound ? hooks.state_bound(x) : x;
    if (!(b > 0)) return;
    say(hooks.note, lower_bound_text(b, why));
    stated = b;
  };

  const auto commit_and_note = [&](const char* label, double x, double confidence, CommitSource source,
                                   int corroborated) {
    const CommitVerdict verdict = hooks.commit ? hooks.commit(x, confidence, source, corroborated, X)
                                               : CommitVerdict::hold;
    if (went_through(verdict)) result = true;
    say(hooks.note, std::string(label) + format_mbit(x) + " " +
                        (hooks.verdict_text ? hooks.verdict_text(verdict) : std::string()));
    if (verdict == CommitVerdict::down && hooks.forget_picks) hooks.forget_picks();
    return verdict;
  };
  const auto hold_reason = [&](int kind, double x) {
    return hooks.raise_hold_reason ? hooks.raise_hold_reason(kind, x) : std::string();
  };
  const auto held = [&](const char* label, double x, const std::string& reason) {
    say(hooks.note, std::string(label) + format_mbit(x) + " [held; " + reason + "]");
    if (x > 0 && hooks.set_held_candidate) hooks.set_held_candidate(x);
  };
  // Step 12 then the fused pick, the common tail of the paths that did not commit.
  // The onsets are ACK counts too: with stretch ACKs they commit nothing.
  const auto onset_commit = [&] {
    if (unclocked || !disputed.empty()) return;
    const double x_now = hooks.epoch_time_s ? hooks.epoch_time_s() : X;
    const std::optional<double> own =
        onset.ok && funnel.stage == kOnsetGated ? std::optional<double>(onset.rate) : std::nullopt;
    const std::string c = tx_onset_commit(x_now, sent, in.corroborate_commit, X, state, hooks, own);
    if (c == "up" || c == "refresh" || c == "down") result = true;
  };
  bool to_fused = false;
  // What the upload offered the line (its pick, never above what it sent), and
  // whether that is the level the line had before it followed a drop down: a
  // ballpark that followed the line down does not cap its return.
  const double offered = (sent > 0 && sent < pick.rate) ? sent : pick.rate;
  const bool returning = line_follow_back(state.follow, offered, X);

  if (!disputed.empty() && held_bound > 0 && hooks.commit_lower_bound) {
    // Not measured: shown as what the line carried until a reading measures it.
    const double b = hooks.state_bound ? hooks.state_bound(held_bound) : held_bound;
    if (b > 0) {
      const CommitVerdict cv = hooks.commit_lower_bound(b, X);
      if (went_through(cv)) result = true;
      say(hooks.note, lower_bound_text(b, disputed + "; the uplink queue stood: what the line carried " +
                                              (hooks.verdict_text ? hooks.verdict_text(cv) : std::string())));
    }
  } else if (!disputed.empty()) {
    state_bound(lb, disputed);
  } else if (r.stretched) {
    // Nothing the ACK count reads is committed: not the pick, not the onsets.
    char buf[kStretchTextBytes];
    std::snprintf(buf, sizeof buf,
                  "LOWER BOUND (stretch ACKs: each covers %.0f segments; their count does not follow the bytes "
                  "delivered, pick %s is no reading; %s)",
                  r.segments_per_ack, format_mbit(pick.rate).c_str(), r.unread.c_str());
    state_bound(lb, buf);
  } else if (v == RttRiseState::rose) {
    // 8. SATURATED. The ballpark ceiling keeps a compressed ACK clock from
    // setting a seat's first value; above a measured line it was read on the
    // line as it was, and capping at it commits 1.25 x the old value as a
    // reading, upload after upload, while the line now carries more. There
    // the reading joins the follow-up run instead, as on the other paths.
    bool line_grade = false;
    const CommittedLine line = committed_tx_line(hooks, line_grade);
    if (ceiling > 0 && ceiling < offered && line.set && line_grade && !returning) {
      state_bound(lb, "LOWER BOUND (the line held the upload at " + format_mbit(offered) +
                          ", above the ballpark ceiling " + format_mbit(ceiling) +
                          " read on the line as it was: a reading for the follow-up run)");
    } else {
      const double x = clamp_tx_pick(pick.rate, sent, returning ? 0.0 : ceiling);
      commit_and_note("tx SATURATED: ", x, kSaturatedConfidence, CommitSource::saturated, 1);
      fused = {x, 1.0, true};
      to_fused = true;
    }
  } else if (v == RttRiseState::contended) {
    // 9. A shared or contended line reads a lower bound only.
    state_bound(lb, "LOWER BOUND (shared/contended line)");
  } else if (v == RttRiseState::no_rise) {
    // 10.
    bool committed = false;
    if (!in.corroborate_commit || in.ballpark_Bps <= 0) {
      state_bound(lb, "LOWER BOUND (saturation unconfirmed)");
    } else if (at_most_times(std::max(pick.rate, in.ballpark_Bps), std::min(pick.rate, in.ballpark_Bps),
                             kBallparkAgreement) &&
               pick.rate > 0) {
      const double x = clamp_tx_pick(pick.rate, sent, ceiling);
      const std::string reason = hold_reason(kRaiseKindBallpark, x);
      if (!reason.empty()) {
        held("tx ==ballpark: ", x, reason);
      } else {
        const CommitVerdict verdict =
            commit_and_note("tx ==ballpark: ", x, kBallparkConfidence, CommitSource::passive, 1);
        fused = {x, std::max(kBallparkConfidence, pick.probability), true};
        committed = went_through(verdict);
      }
    } else if (above_times(pick.rate, in.ballpark_Bps, kBallparkExcess)) {
      const double s = (sent > 0 && sent <= ceiling) ? sent : 0.0;
      double y = std::min(in.ballpark_Bps, std::max(s, recent));
      if (y <= 0) y = in.ballpark_Bps;
      state_bound(y, "LOWER BOUND [ACK-clock >> ballpark: compression excluded]");
    } else {
      state_bound(lb, "LOWER BOUND (saturation unconfirmed)");
    }
    if (!committed) {
      // 11-12.
      if (run_topup(in, tx, in.last_active, state, hooks, fused)) result = true;
      onset_commit();
    }
    to_fused = true;
  } else {
    // 14. Undecided.
    bool committed = false;
    if (below) {
      state_bound(lb, "LOWER BOUND (no saturation evidence)");
    } else if (in.foreign_traffic) {
      // Others used the line beside the upload (the router counted more than
      // our bytes, or LAN flows shared the window): the pick is our share, and
      // the gate shows at least what the router counted crossing the line.
      state_bound(lb, "LOWER BOUND (no saturation evidence, and others used the line beside the upload: our "
                      "share of it, or what the router counted crossing it)");
    } else if (r.hold_broken && !r.sent_read && in.resent_segments < kMinResentSegments) {
      // (Resent segments show a hold the queue need not: a shallow buffer empties after each loss.)
      state_bound(lb, "LOWER BOUND (no saturation evidence: the uplink queue emptied later "
                      "while the sender sent on, so the ACK clock read the app's offer, not "
                      "the line)");
    } else if (in.tx_backlog == "not_backlogged" && !r.sent_read) {
      // (Resent segments showed the line held a sent reading: a sampler that
      // saw no queue on a shallow buffer does not undo that.)
      state_bound(lb, "LOWER BOUND (no saturation evidence: queue-slope read not_backlogged "
                      "\xE2\x80\x94 the uplink queue never stood, so the ACK clock read the "
                      "app's offer, not the line)");
    } else if (ceiling > 0 && ceiling < offered && !returning) {
      state_bound(lb, "LOWER BOUND (ML pick clamped to the ballpark ceiling " + format_mbit(ceiling) +
                          " - a bound, not a reading)");
    } else {
      const double x = clamp_tx_pick(pick.rate, sent, returning ? 0.0 : ceiling);
      const std::string reason = hold_reason(kRaiseKindConfident, x);
      if (!reason.empty()) {
        held("tx confident: ", x, reason);
      } else {
        // The level the line had before it followed a drop down corroborates its return.
        const int back = line_follow_back(state.follow, x, X) ? 1 : -1;
        const CommitVerdict verdict =
            commit_and_note("tx confident: ", x, kConfidentConfidence, CommitSource::passive, back);
        fused = {x, pick.probability, false};
        committed = went_through(verdict);
      }
    }
    if (!committed) onset_commit();
    to_fused = true;
  }

  // An upload whose first round trips returned ACKs well above the rate the
  // line then held it to, or whose queue drained at a multiple of its slowest
  // stretch, met a boost bucket (the bucket ran dry under it).
  if (r.queue_stood && !in.foreign_traffic &&
      ((onset.ok && pick.ok && onset.rate > kBucketOnsetExcess * pick.rate) ||
       (r.drain_read && r.bucket_shape && r.drain_Bps > kBucketDrainExcess * r.slowest_Bps)))
    state.follow.bucket_t = X;

  // The line itself moved when uploads that filled it agree away from it: the
  // pick and the ACK onset agree, the uplink queue stood, nothing foreign; or,
  // without an onset, the ACK clock and the upload's own bytes read one rate
  // while the uplink queue stood (the line held the sender: the first upload
  // after a line dropped often starts inside the old queue's drain and shows no
  // onset of its own).
  const bool rise_ok = v != RttRiseState::no_rise && v != RttRiseState::contended;
  const bool agreed = !below && !unclocked && disputed.empty() && onset.ok && readings_agree({pick.rate, onset.rate}) &&
                      in.tx_backlog != "not_backlogged" && !r.hold_broken && !in.foreign_traffic;
  const bool filled = agreed && rise_ok;
  const bool clocked_held = r.sent_read && !unclocked && disputed.empty() && !r.hold_broken && rise_ok &&
                            !in.foreign_traffic && in.tx_backlog != "not_backlogged";
  // Where the ACK count was no clock, what the line carried while the uplink
  // queue stood (its drain, or the bytes sent over long windows, never above
  // the upload's mean or its slowest stretch) is no reading of the line, but
  // it is what the line carries at least: well below a measured line it shows
  // the line no longer carries that value, and well above it that the line
  // rose (a plan upgrade's first uploads often show stretch ACKs). A bound a
  // boost bucket's end left only joins the follow-down run.
  // The decision hands the runs the readings as read: the down-run takes what
  // the reading gate lets out of one for a follow, and what goes out of either
  // run (a follow-down target, a contest, a raise) passes the gate there.
  const bool disputed_held = !disputed.empty() && r.line_held && held_bound > 0;
  const double reading = pick.rate;
  if (filled || clocked_held) {
    if (follow_tx_down(in, state, hooks, v == RttRiseState::rose, reading, X, true)) result = true;
  } else if (disputed_held) {
    if (follow_tx_down(in, state, hooks, v == RttRiseState::rose, held_bound, X, !r.bucket_dispute,
                       !r.bucket_dispute))
      result = true;
  }
  // Where the ACK count is no clock (stretch ACKs) the onset cannot agree, but
  // a sender the line held, its bytes sent over long windows while the uplink
  // queue stood, shows the line carried at least that: a reading for the
  // follow-up run (never for the follow-down: a sender may send less).
  const bool held_sender = r.sent_read && !below && disputed.empty() && !r.hold_broken && !in.foreign_traffic &&
                           in.tx_backlog != "not_backlogged";
  // A rise the gate read as others sharing the queue, where the router counted
  // nothing beside the upload's own bytes: nobody at home shared it, and what
  // the upload carried, its pick and onset agreeing, the line carries at least
  // (the gate's reference may be the old line's).
  const bool carried_alone = agreed && v == RttRiseState::contended && in.router_counted_own_only;
  if (!filled && !clocked_held && (held_sender || carried_alone)) {
    bool joined = false;
    if (follow_tx_up(in, state, hooks, reading, X, joined)) result = true;
  }
  // An upload that carried at least the line's value, filled or not, shows
  // the line still (or again) carries it.
  if (!filled && !clocked_held && !disputed_held && lb > 0 && hooks.line.locked) {
    CommittedLine line;
    hooks.line.locked([&](LockedTxLine& l) { line = l.line; });
    // (An open follow-up run keeps its contest: the bound does not decide it.)
    // Whether it reached the line is judged on what this upload proved, its
    // bound within what it carried and sent (nothing goes out of it): a
    // recent onset of an earlier upload at the old rate does not end a run.
    const double proved = transfer.bound(lb);
    if (line_follow_reached(state.follow, line, proved) && state.follow.high.empty() && hooks.contest)
      hooks.contest(0);
  }

  // Beside others whom the router counted, what the upload showed is our
  // share and the line carried at least what the router counted: the row
  // shows the bound it stated as the line's, in parentheses (a measured line
  // stands above it).
  if (in.foreign_traffic && in.router_counted_Bps > 0 && stated > 0 && !result && hooks.commit_lower_bound) {
    const CommitVerdict verdict = hooks.commit_lower_bound(stated, X);
    if (went_through(verdict)) {
      result = true;
      say(hooks.note, "tx: beside others " + format_mbit(stated) + " shown as the line's LOWER BOUND " +
                          (hooks.verdict_text ? hooks.verdict_text(verdict) : std::string()));
    }
  }

  // 13. The fused pick.
  if (to_fused && fused.value > 0 && hooks.fused_pick) {
    if (hooks.fused_pick(fused.value, fused.weight, fused.decided, conf_floor, sent, X)) result = true;
  }

  // 15. Demotions: their outcome joins the result, never replaces it (the
  // gate refuses one from a transfer beside others).
  if (tx_self_heal(in.demotion, state, hooks.line)) result = true;
  if (onset.ok && disputed.empty() && funnel.stage == kOnsetGated &&
      tx_persistent_below(in.demotion, onset.rate, state, hooks.line)) {
    result = true;
  }
  return result;
}

}  // namespace lineest
