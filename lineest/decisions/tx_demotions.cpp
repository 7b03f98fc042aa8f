/*
 * Keeps two tx figures honest: a delivered-bytes mark that is raised when an upload's one-second
 * peak is backed by its segment count, and the committed line, which two demotions lower when
 * onsets stay under it. The mark links the halves, since both demotions need it and use it as the
 * floor for their evidence. A demotion gathers evidence under the line lock, releases it, then
 * asks the lower hook for a gated value and writes the line inside that hook's callback. Because
 * the lock is dropped in between, each callback checks the line again before it writes. Refusal
 * reasons and onset candidates live in the shared decision state.
 */
#include "lineest/decisions/tx_demotions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lineest/analysis/rate_compare.h"
#include "lineest/decisions/bucket_verdicts.h"
#include "lineest/decisions/commit_store.h"
#include "lineest/decisions/sent_bound.h"

namespace lineest {
namespace {

constexpr std::int64_t kOneSecondUs = 1'000'000;
constexpr double kDefaultMtu = 1500.0;
// Ethernet header, FCS, preamble: a TCP segment takes at most MTU + 22 bytes on the wire.
constexpr double kFrameOverheadBytes = 22.0;
constexpr double kMinFrameBytes = 1522.0;
constexpr double kBytesPerMB = 1e6;
constexpr double kBucketDilutionPct = 15.0;
constexpr std::size_t kSubBucketTextBytes = 192;
constexpr std::size_t kHeldTextBytes = 192;
// Self-heal: at least 3 onsets within 15 % of their top, 25 % below the line.
constexpr double kHealTolerance = 0.15;
constexpr int kHealMinOnsets = 3;
constexpr double kHealDropFraction = 0.25;
constexpr double kSecondsPerDay = 86400.0;
// Persistent-below: 6 readings over 30 min, a gap of an hour restarts the run.
constexpr int kBelowMinReadings = 6;
constexpr double kBelowMinSpanS = 1800.0;
constexpr double kBelowMaxGapS = 3600.0;
constexpr double kBelowConfidence = 0.85;
constexpr int kMeasuredTier = 3;

void say(const std::function<void(const std::string&)>& sink, const std::string& text) {
  if (sink) sink(text);
}

}  // namespace

// Takes the fastest one-second window as the claim and lets it through three tests: enough TCP
// segments to carry it, no veto, and a window large enough to dilute the uplink bucket. Does
// nothing with the mark disabled or without a tx series.
void tx_historic_floor(const TxFloorInput& in, const TxLineHooks& hooks) {
  if (!in.hwm_enabled || !in.tx) return;
  const PollSeries& tx = *in.tx;
  const double c = peak_window_rate(tx.t_us, tx.octets, kOneSecondUs);
  const auto bound = tx_sent_bound(tx);
  const double sent = bound ? bound->rate : 0.0;
  // Overstates the frame size on purpose of an upper limit: MTU 1500 gives 1522 bytes, 9000 gives
  // 9022, and 1400 gives 1422, which is lifted to 1522. At 1522 bytes, 1000 segments cover at most
  // 1.522 MB.
  const double frame = std::max((in.mtu > 0 ? in.mtu : kDefaultMtu) + kFrameOverheadBytes, kMinFrameBytes);
  const double segs = in.tcp_segments;
  const bool stored = in.mark.bps > 0;
  if (!claim_is_delivery_backed(c, segs, frame, kOneSecondUs)) {
    // A claim that would not beat the stored mark is dropped silently, so the note appears just
    // when a raise was really held back.
    if (stored && !(c > in.mark.bps)) return;
    if (segs < 0) {
      say(hooks.note, "tx historic floor: raise held [not delivery-backed: no TCP-egress witness this epoch]");
    } else {
      char buf[kHeldTextBytes];
      std::snprintf(buf, sizeof buf,
                    "tx historic floor: raise held [not delivery-backed: %.0f TCP seg(s) cover <= %.1f MB, claim "
                    "%.1f MB]",
                    segs, segs * frame / kBytesPerMB, c / kBytesPerMB);
      say(hooks.note, buf);
    }
    return;
  }
  // The claim is tested at the counter's peak c, but the mark is offered the lower h: a 12 MB/s
  // peak with a 10 MB/s sent bound offers 10 MB/s. A sent bound of 0 means none, and c stands.
  const double h = (sent > 0 && sent < c) ? sent : c;
  const BucketBracket bracket = tx_cbs_bracket(in.cbs);
  const double need = super_bucket_threshold_plain(bracket);
  const RaiseVeto veto = hooks.raise_veto ? hooks.raise_veto(c) : RaiseVeto{};
  // The window lasts one second, so c in bytes/s is also the bytes it carried and compares
  // directly with need. A need of 0 switches this test off.
  const bool sub_bucket = need > 0 && need > c;
  if (veto.clear && !sub_bucket) {
    const std::optional<double> mark = hooks.raise_mark ? hooks.raise_mark(h, in.now_s) : std::nullopt;
    if (mark) {
      std::string text = "tx historic floor raised: >= " + format_mbit(*mark);
      if (c > h) {
        text += "  [capped to this epoch's m4/m8 sent bound; the sustained-1s offered counter read " + format_mbit(c) +
                "]";
      }
      say(hooks.note, text);
    }
    return;
  }
  std::string reason = veto.clear ? std::string() : veto.reason;
  if (sub_bucket) {
    char buf[kSubBucketTextBytes];
    std::snprintf(buf, sizeof buf,
                  "sub-bucket window (carried %.0f B, needs %.0f B to dilute a %.0f B uplink bucket to within %.0f%%)",
                  c, need, bracket.hi, kBucketDilutionPct);
    reason = reason.empty() ? std::string(buf) : reason + "; " + buf;
  }
  if (!stored || in.mark.bps < h) say(hooks.note, "tx historic floor: raise held [" + reason + "]");
}

// Logs a reason once until its text changes. The texts contain formatted rates, so a new figure is
// logged again; a successful demotion clears the stored reason.
void tx_self_heal_refusal(TxDecisionState& state, const std::string& reason, const TxLineHooks& hooks) {
  if (reason == state.self_heal_reason) return;
  state.self_heal_reason = reason;
  say(hooks.log, "tx self-heal: no demotion - " + reason);
}

// Lowers the line to the median of the top cluster of recent idle-gated onsets. Returns true only
// when the line was rewritten; most refusals leave a reason in the state.
bool tx_self_heal(const TxDemotionInput& in, TxDecisionState& state, const TxLineHooks& hooks) {
  if (hooks.generation_current && !hooks.generation_current()) return false;
  bool line_set = false;
  if (hooks.locked) hooks.locked([&](LockedTxLine& l) { line_set = l.line.set; });
  if (!line_set) return false;
  if (!in.hwm_enabled || !(in.mark.bps > 0)) {
    tx_self_heal_refusal(state, std::string("no delivered-bytes floor on record") + (in.hwm_enabled ? "" : " (hwm off)"),
                         hooks);
    return false;
  }
  // The evidence must answer to the stronger of the stored mark and this epoch's trigger rate, so
  // a mark of 4 MB/s with a trigger of 5 MB/s gives a floor of 5 MB/s.
  const double floor = std::max(in.mark.bps, in.trigger_Bps);
  const TopCluster cl = recent_top_cluster_median(state.onsets_gated, in.now_s, kHealTolerance, kHealMinOnsets);
  if (!cl.enough || !cl.valid) {
    tx_self_heal_refusal(state, cl.valid ? "onset cluster not corroborated" : "no idle-gated onset", hooks);
    return false;
  }
  if (!(cl.value > 0)) return false;
  if (floor > cl.value) {
    // Truncation counts whole days: a mark 36 hours old shows as 1d.
    const long days = static_cast<long>(std::trunc((in.now_s - in.mark.t) / kSecondsPerDay));
    tx_self_heal_refusal(state,
                         "evidence " + format_mbit(cl.value) + " below the delivered-bytes floor " + format_mbit(floor) +
                             " (age " + std::to_string(days) + "d) - disproven, not counted",
                         hooks);
  }
  // The cluster decides the value; the line moves to it through the gate.
  CommittedLine healed;
  bool heals = false;
  // This works on a copy, so the committed line stays untouched until the gate has answered. The
  // hook needs no null test here, because line_set can only be true if it ran above.
  hooks.locked([&](LockedTxLine& l) {
    healed = l.line;
    heals = self_heal_cluster(healed, state.self_heal_candidates, cl.value, in.now_s, kHealMinOnsets,
                              kHealDropFraction, kHealTolerance, floor);
  });
  double value = 0;
  bool cap_lowered = false;
  const bool demoted = heals && hooks.lower && hooks.lower(healed.value, [&](double gated, LockedTxLine& l) {
    // The line may have been cleared or lowered since the copy was taken, and the gated value may
    // differ from the one asked for; writing unchecked could raise the line.
    if (!l.line.set || !(gated < l.line.value)) return false;
    l.line.value = gated;
    l.line.confidence = healed.confidence;
    l.line.t = in.now_s;
    value = gated;
    l.tier = kMeasuredTier;
    if (in.wan_tx) cap_lowered = lower_wan_cap_for_seat(*in.wan_tx, in.nic_key, value);
    return true;
  });
  if (!demoted) return false;
  if (hooks.mark_measured_commit) hooks.mark_measured_commit();
  state.self_heal_reason.clear();
  say(hooks.log, "tx SELF-HEAL: demoted committed line to " + format_mbit(value) +
                     " (corroborated idle-gated onset cluster << committed, at or above the delivered-bytes floor)");
  if (cap_lowered) {
    say(hooks.log, "tx WAN cap follows the self-heal: per-gateway cap lowered to " + format_mbit(value) +
                       " (this seat proved it)");
  }
  if (hooks.persist) hooks.persist();
  return true;
}

// Feeds one onset into the seat's run and demotes once demote_run_observe returns a target above
// 0. Returns true only for a demotion, not when the run merely advanced.
bool tx_persistent_below(const TxDemotionInput& in, double onset_Bps, TxDecisionState& state,
                         const TxLineHooks& hooks) {
  if (hooks.generation_current && !hooks.generation_current()) return false;
  if (!(onset_Bps > 0) || !hooks.locked) return false;
  const double e = in.mark.bps;
  double target = 0;
  bool changed = false, demoted = false, cap_lowered = false;
  hooks.locked([&](LockedTxLine& l) {
    if (!l.line.set || !in.hwm_enabled || !(e > 0) || !l.seat) return;
    DemoteRun& run = l.seat->tx_demote_run;
    // The copy lets the code detect progress in the run, which must be persisted even when no
    // demotion follows.
    const DemoteRun before = run;
    target = demote_run_observe(run, in.now_s, onset_Bps, l.line.value, kBelowMinReadings, kBelowMinSpanS,
                                kBelowMaxGapS, e);
    changed = run.n != before.n || run.max_bps != before.max_bps;
  });
  // The comparison is strict: with the mark at 5 MB/s a target of 5 MB/s is refused, while 5.1
  // MB/s goes to the gate.
  if (target > 0 && e < target && hooks.lower) {
    demoted = hooks.lower(target, [&](double gated, LockedTxLine& l) {
      if (!l.line.set || !(gated < l.line.value)) return false;
      target = gated;
      l.line.value = gated;
      l.line.confidence = kBelowConfidence;
      l.line.t = in.now_s;
      l.tier = kMeasuredTier;
      // The step-down history and the self-heal candidates were gathered against the old line, so
      // they are dropped with it.
      l.stepdown_history.clear();
      state.self_heal_candidates.clear();
      if (in.wan_tx) cap_lowered = lower_wan_cap_for_seat(*in.wan_tx, in.nic_key, gated);
      return true;
    });
  }
  if (demoted && hooks.mark_measured_commit) hooks.mark_measured_commit();
  if ((demoted || changed) && hooks.persist) hooks.persist();
  if (!(target > 0)) return false;
  if (!demoted) {
    // (A target the reading gate refused is said by the gate.)
    if (!(e < target))
      tx_self_heal_refusal(state,
                           "persistent-below target ties the delivered-bytes floor " + format_mbit(e) +
                               " - app-limited sender, not a slower line",
                           hooks);
    return false;
  }
  state.self_heal_reason.clear();
  say(hooks.note, "tx PERSISTENT-BELOW: demoted committed line to " + format_mbit(target) +
                      " (no idle-gated onset reached it across a full span)");
  if (cap_lowered) {
    say(hooks.note, "tx WAN cap follows the demotion: per-gateway cap lowered to " + format_mbit(target) +
                        " (this seat proved it)");
  }
  return true;
}

}  // namespace lineest
