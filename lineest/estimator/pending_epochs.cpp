// RealEstimator's pending-epoch slot: an epoch is parked until what it waits
// for came, then evaluated exactly as at its close, with the live values the
// loop has since rewritten swapped back in for the evaluation.
//   per-flow tier: the byte lane caught up with its end (or 4 s passed)
//   transfer     : its transfer, still running at the capture's close, ended
//                  (its direction below its trigger for 2 s) or 30 s passed,
//                  so that a cut or a stall anywhere in it voids it
// At the evaluation the path watch says whether the transfer, from its start
// to that moment, was whole (timing.cut_by). The transfer a held epoch waits
// for is not captured again meanwhile (held_transfer_running). One slot: a
// newer epoch (the other direction's, a new transfer's) forces the waiting
// one's evaluation first, with what is known ("superseded"). Drops are traced
// and counted.
#include <time.h>

#include <algorithm>

#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/os/clock.h"

namespace lineest {
namespace {

// Traffic this much faster than the held epoch's capture is another transfer on
// top of the one it waits for (a download begun over chatter that kept a low
// trigger busy): one TCP transfer at the line's rate does not double, and its
// slow start is over within its first capture.
constexpr double kNewTransferRateFactor = 2.0;
constexpr const char* kNoteSeparator = "  \xE2\x80\x94  ";  // two blanks, an em dash, two blanks

std::string local_hms(std::int64_t unix_ms) {
  const time_t t = static_cast<time_t>(unix_ms / 1000);
  tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

}  // namespace

std::string defer_text(const DeferCounters& c) {
  return " defer=" + std::to_string(c.stashed) + "/" + std::to_string(c.released_caught_up) + "/" +
         std::to_string(c.released_timed_out) + "/" + std::to_string(c.superseded) + "/" +
         std::to_string(c.dropped);
}

int pending_wake_reason(std::int64_t lane_us, std::int64_t epoch_end_us, std::int64_t now_us, std::int64_t stash_us) {
  if (lane_us > 0 && lane_us >= epoch_end_us) return 1;
  if (stash_us <= 0 || now_us - stash_us >= kPendingTimeoutUs) return 2;
  return 0;
}

bool RealEstimator::pending_epoch_held() const { return epoch_state_ && epoch_state_->pending_held; }

bool RealEstimator::held_transfer_running(bool tx, double rate_Bps) const {
  if (!pending_epoch_held()) return false;
  const PendingEpoch& p = epoch_state_->pending;
  const int dir = tx ? 1 : 0;
  const bool same_run = p.hold.transfer && p.hold.dir == dir && transfer_runs_.running(dir) &&
                        transfer_runs_.run_start_us(dir) == p.run_start_us;
  return same_run && !(p.hold.rate_Bps > 0 && rate_Bps > kNewTransferRateFactor * p.hold.rate_Bps);
}

std::int64_t RealEstimator::transfer_start_us(int dir, std::int64_t capture_start_us) const {
  const std::optional<std::int64_t> start = transfer_runs_.run_start_us(dir);
  const std::optional<std::int64_t> above = transfer_runs_.last_above_us(dir);
  // The capture took the newest run when that run had not ended (2 s below its
  // trigger) by the capture's start: its trigger came from that run.
  const auto end_quiet_us = static_cast<std::int64_t>(kTransferEndQuiet_s * 1e6);
  if (start && above && *above + end_quiet_us >= capture_start_us) return std::min(*start, capture_start_us);
  return capture_start_us;
}

void RealEstimator::settle_disturbance(EpochTiming& timing, std::int64_t start_us, std::int64_t end_us) {
  if (!timing.cut_by.empty()) return;
  if (const std::optional<PathDisturbance> d = path_watch_.disturbance(start_us, end_us)) timing.cut_by = d->reason;
}

void RealEstimator::supersede_pending_epoch(double* last_active, double backoff_max_secs, int* backoff_level,
                                            double* backoff_until) {
  EpochEvaluationState& st = epoch_state();
  if (!st.pending_held) return;
  ++st.defer.superseded;
  const bool r = replay_pending_epoch(last_active);
  passive_capture_backoff(r, backoff_max_secs, backoff_level, backoff_until);
}

void RealEstimator::stash_pending_epoch(CapturedEpoch epoch, const MainLoopArgs& args, bool hwm,
                                        const EpochTiming& timing, double* last_active, double backoff_max_secs,
                                        int* backoff_level, double* backoff_until, const EpochHold& hold) {
  EpochEvaluationState& st = epoch_state();
  const std::string line_text = trace_.take_note() + " [burst at " + local_hms(clock_->unix_ms()) + "]";
  supersede_pending_epoch(last_active, backoff_max_secs, backoff_level, backoff_until);
  PendingEpoch p;
  p.epoch = std::move(epoch);
  p.stash_us = clock_->monotonic_us();
  p.timing = timing;
  p.timing.flag = true;
  p.pre_idle_gap_us = onset_gap_us_;
  p.pre_idle_dir = onset_dir_;
  p.pre_idle_unix_s = onset_unix_s_;
  p.sent_segments = burst_tcp_out_segs_;
  p.resent_segments = burst_tcp_resent_segs_;
  p.preroll_count = fine_preroll_n_;
  p.args = args;
  p.hwm = hwm;
  p.line_text = line_text;
  p.hold = hold;
  if (hold.transfer) {
    p.run_start_us = transfer_runs_.run_start_us(hold.dir);
    // The connections as the capture began and as it closes: they are gone once
    // the transfer ended, and the next capture counts its own.
    p.capture_lan_flows = passive_.capture_lan_flows;
    passive_.capture_lan_flows = 0;
    p.census = capture_close_census();
  }
  st.pending = std::move(p);
  st.pending_held = true;
  if (hold.lane) ++st.defer.stashed;
  if (hold.transfer) ++st.defer.transfer_held;
}

bool RealEstimator::replay_pending_epoch(double* last_active) {
  EpochEvaluationState& st = epoch_state();
  if (!st.pending_held) return false;
  // Whether its transfer still runs (the hold's cap passed, or a newer epoch superseded it).
  const bool still_running = st.pending.hold.transfer && held_transfer_running(st.pending.hold.dir == 1, 0.0);
  PendingEpoch p = std::move(st.pending);
  st.pending = PendingEpoch{};
  st.pending_held = false;
  // Text from another source is its own line; the replayed epoch's line starts afresh.
  flush_note();
  trace_.set_note(p.line_text);
  // Swap the capture's live values in, evaluate, and put the loop's values back.
  const double gap = onset_gap_us_;
  const int dir = onset_dir_;
  const double stamp = onset_unix_s_;
  const double segs = burst_tcp_out_segs_;
  const double resent = burst_tcp_resent_segs_;
  const std::int64_t preroll = fine_preroll_n_;
  const int lan_flows = passive_.capture_lan_flows;
  if (p.hold.transfer) passive_.capture_lan_flows = p.capture_lan_flows;
  passive_.held_census = std::move(p.census);
  onset_gap_us_ = p.pre_idle_gap_us;
  onset_dir_ = p.pre_idle_dir;
  onset_unix_s_ = p.pre_idle_unix_s;
  burst_tcp_out_segs_ = p.sent_segments;
  burst_tcp_resent_segs_ = p.resent_segments;
  fine_preroll_n_ = p.preroll_count;
  // Whether its transfer was whole, from its start until now. A loop held up
  // (a sweep, a busy machine) may not have looked at the path since before a
  // silence: the look comes first, so a stall still going on, or answered
  // since, is seen.
  watch_path_when_due();
  settle_disturbance(p.timing, p.hold.transfer_start_us > 0 ? p.hold.transfer_start_us : p.timing.start_qpc,
                     clock_->monotonic_us());
  held_evaluation_ = {p.hold.transfer, still_running};
  const bool r = evaluate_epoch(p.epoch, p.args, p.hwm, last_active, p.timing);
  held_evaluation_ = {};
  onset_gap_us_ = gap;
  onset_dir_ = dir;
  onset_unix_s_ = stamp;
  burst_tcp_out_segs_ = segs;
  burst_tcp_resent_segs_ = resent;
  fine_preroll_n_ = preroll;
  if (p.hold.transfer) passive_.capture_lan_flows = lan_flows;
  passive_.held_census.reset();  // unused when the evaluation ended before its LAN step
  return r;
}

std::optional<bool> RealEstimator::release_pending_epoch(std::int64_t lane_us, std::int64_t now_us,
                                                         double* last_active) {
  EpochEvaluationState& st = epoch_state();
  if (!st.pending_held) return std::nullopt;
  const PendingEpoch& p = st.pending;
  const int lane_why = p.hold.lane ? pending_wake_reason(lane_us, p.timing.end_qpc, now_us, p.stash_us) : 0;
  if (p.hold.lane && lane_why == 0) return std::nullopt;
  // Its transfer ended (or a new run of that direction began after it), or it waited long enough.
  const bool ended = !transfer_runs_.running(p.hold.dir) || transfer_runs_.run_start_us(p.hold.dir) != p.run_start_us;
  const bool capped = p.stash_us <= 0 || now_us - p.stash_us >= kTransferHoldCapUs;
  if (p.hold.transfer && !ended && !capped) return std::nullopt;
  if (lane_why == 1) ++st.defer.released_caught_up;
  if (lane_why == 2) ++st.defer.released_timed_out;
  if (p.hold.transfer) ++(ended ? st.defer.released_transfer_ended : st.defer.released_hold_cap);
  return replay_pending_epoch(last_active);
}

void RealEstimator::drop_pending_epoch(std::string_view reason) {
  if (!pending_epoch_held()) return;
  EpochEvaluationState& st = *epoch_state_;
  ++st.defer.dropped;
  log(st.pending.line_text + kNoteSeparator + "deferred epoch dropped (" + std::string(reason) + ")");
  st.pending = PendingEpoch{};
  st.pending_held = false;
}

}  // namespace lineest
