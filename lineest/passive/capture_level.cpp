/*
 * Raises the capture level for one evidence window per run and turns what was counted into stored
 * offload records. Repeated calls of manage() drive it: idle_step probes the events, asks for a
 * plan and opens the window, the open state reads the end counters and lowers the level, and
 * finish_window writes the verdicts after the drain. The counters, times and lost-event baseline
 * stay in members between those calls. close_window cuts a window short at either stage.
 */
#include "lineest/passive/capture_level.h"

namespace lineest {
namespace {

// These are the answers of rsc_evidence_plan, so the numbers must stay equal to what that function
// returns.
constexpr int kWait = 0, kRecordCannot = 1, kRunWindow = 2, kSettled = 3;
constexpr int kAboveEvidenceLevel = kEvidenceLevel + 1;  // an NBL event only this high is of no use

bool running(const CaptureLevelOps& ops) { return ops.session_running && ops.session_running(); }

// A counter that went backwards yields 0 instead of a huge unsigned difference: start 500 and end
// 200 give 0.
std::uint64_t delta(std::uint64_t end, std::uint64_t start) { return end >= start ? end - start : 0; }

}  // namespace

// Without a running session there is no level to lower, so the restore counts as done. A failed
// switch leaves the pending flag set, and manage() tries again before it looks at the state, even
// once the state is done.
void CaptureLevelSteering::restore_level(const CaptureLevelOps& ops) {
  ++level_switches_;
  const bool restored = running(ops) ? ops.set_rsc_level(false) : true;
  level_restore_pending_ = !restored;
}

void CaptureLevelSteering::refresh_udp_offload(const CaptureLevelOps& ops) const {
  ops.persist_udp_offload(udp_offload_evidence(manifest_capability(uro_available_, uro_level_, kEvidenceLevel),
                                               uro_level_,
                                               manifest_capability(uso_available_, uso_level_, kEvidenceLevel),
                                               uso_level_, false, OffloadEvidenceSums{}, 0, 0, 0, 0, ops.unix_s()));
}

void CaptureLevelSteering::manage(double now_s, const CaptureLevelOps& ops) {
  if (level_restore_pending_) restore_level(ops);
  switch (state_) {
    case OffloadWindowState::done: return;
    case OffloadWindowState::idle: idle_step(now_s, ops); return;
    case OffloadWindowState::open: {
      // The state is passed as its number, so the enum values are part of the contract with
      // evidence_window_due.
      if (evidence_window_due(static_cast<int>(state_), window_start_s_, window_end_s_, now_s) == 0) return;
      std::uint64_t packets = 0, octets = 0;
      // The counters are read before the level drops, so units that arrive during the switch do
      // not enter the totals while missing from the evidence.
      const bool read = ops.read_evidence_counters(packets, octets);
      restore_level(ops);
      if (read) {
        end_packets_ = packets;
        end_octets_ = octets;
        window_end_s_ = now_s;
        state_ = OffloadWindowState::draining;
        return;
      }
      // Without end counters no verdict is possible; the sums are taken only to discard them.
      if (running(ops)) ops.take_offload_evidence();
      state_ = OffloadWindowState::done;
      return;
    }
    case OffloadWindowState::draining:
      if (evidence_window_due(static_cast<int>(state_), window_start_s_, window_end_s_, now_s) == 0) return;
      finish_window(ops);
      return;
  }
}

void CaptureLevelSteering::idle_step(double now_s, const CaptureLevelOps& ops) {
  if (!running(ops)) return;
  const bool possible = ops.session_seeded && ops.session_seeded();
  // The value -1 means not yet answered. Any other answer is kept for the later steps, so a
  // waiting plan does not repeat the probes.
  if (basis_available_ == -1) basis_available_ = ops.probe_rsc_basis_events();
  if (nbl_available_ == -1) {
    int level = 0;
    nbl_available_ = ops.probe_rsc_nbl_event(&level);
    if (nbl_available_ == 1 && level >= kAboveEvidenceLevel) {
      // An event above the evidence level would not show up in the window, so it is treated as
      // absent. The flag keeps the cause for the stored reason.
      nbl_available_ = 0;
      nbl_level_too_high_ = true;
    }
  }
  if (uro_available_ == -1) uro_available_ = ops.probe_uro_event(&uro_level_);
  if (uso_available_ == -1) uso_available_ = ops.probe_uso_event(&uso_level_);

  auto plan_now = [&] {
    // The stored records are fetched anew on each call, so a second call sees the "cannot" records
    // written in between.
    return rsc_evidence_plan(basis_available_, nbl_available_, ops.stored_basis(), ops.stored_nbl(), possible,
                             run_started_);
  };
  int plan = plan_now();
  if (plan == kRecordCannot) {
    // A verdict that already says "cannot" is not written again, which keeps its original time.
    if (basis_available_ == 0 && ops.stored_basis().verdict != "cannot") {
      RscBasisEvidence cannot;
      cannot.verdict = "cannot";
      cannot.t = ops.unix_s();
      ops.persist_rsc_basis(cannot);
    }
    if (nbl_available_ == 0 && ops.stored_nbl().verdict != "cannot") {
      RscNblEvidence cannot;
      cannot.verdict = "cannot";
      if (nbl_level_too_high_) cannot.reason = "level";
      cannot.t = ops.unix_s();
      ops.persist_rsc_nbl(cannot);
    }
    plan = plan_now();
    // If the plan still asks for the same records after they were written, the run ends here;
    // otherwise every later step would repeat the attempt.
    if (plan == kRecordCannot) {
      refresh_udp_offload(ops);
      state_ = OffloadWindowState::done;
      return;
    }
  }
  if (plan == kWait) return;
  if (plan == kSettled) {
    refresh_udp_offload(ops);
    state_ = OffloadWindowState::done;
    return;
  }
  if (plan != kRunWindow) return;
  // Set before the level switch, so a window that fails to open also counts as started.
  run_started_ = true;
  if (running(ops) && !ops.set_rsc_level(true)) {
    refresh_udp_offload(ops);
    state_ = OffloadWindowState::done;
    return;
  }
  std::uint64_t packets = 0, octets = 0;
  if (!ops.read_evidence_counters(packets, octets)) {
    restore_level(ops);
    refresh_udp_offload(ops);
    state_ = OffloadWindowState::done;
    return;
  }
  start_packets_ = packets;
  start_octets_ = octets;
  // The loss counter is cumulative; this baseline limits the verdicts to losses since the window
  // opened.
  lost_at_start_ = running(ops) ? ops.events_lost() : 0;
  window_start_s_ = now_s;
  state_ = OffloadWindowState::open;
}

void CaptureLevelSteering::finish_window(const CaptureLevelOps& ops) {
  const bool session = running(ops);
  const OffloadEvidenceSums sums = session ? ops.take_offload_evidence() : OffloadEvidenceSums{};
  const std::uint32_t lost = (session ? ops.events_lost() : 0) - lost_at_start_;
  const auto dpkts = static_cast<double>(delta(end_packets_, start_packets_));
  const auto doct = static_cast<double>(delta(end_octets_, start_octets_));
  // The span ends where the end counters were read, not after the drain: opened at 100 s, read at
  // 120 s and finished at 124 s gives 20 s.
  const double span_s = window_end_s_ - window_start_s_;
  const double t = ops.unix_s();
  // Only an event that is available gets a verdict; for an absent one the window's sums prove
  // nothing.
  if (basis_available_ == 1) ops.persist_rsc_basis(rsc_basis_verdict(sums, dpkts, doct, lost, span_s, t));
  if (nbl_available_ == 1) ops.persist_rsc_nbl(rsc_nbl_verdict(sums, dpkts, doct, lost, span_s, t));
  ops.persist_udp_offload(udp_offload_evidence(manifest_capability(uro_available_, uro_level_, kEvidenceLevel),
                                               uro_level_,
                                               manifest_capability(uso_available_, uso_level_, kEvidenceLevel),
                                               uso_level_, true, sums, dpkts, doct, lost, span_s, t));
  state_ = OffloadWindowState::done;
}

void CaptureLevelSteering::close_window(const CaptureLevelOps& ops) {
  if (state_ != OffloadWindowState::open && state_ != OffloadWindowState::draining) return;
  restore_level(ops);
  if (running(ops)) ops.take_offload_evidence();
  state_ = OffloadWindowState::done;
}

}  // namespace lineest
