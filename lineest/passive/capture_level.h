// The capture level and the one offload-evidence window of a program run.
//
// The capture normally records flows only (level 4). Once per run, when the
// stored verdicts of the NIC leave the question open, it is raised to level 5
// for 20 s: every TCP and UDP unit the stack handles is then also counted as
// offload evidence (its length against the MTU), while the interface's
// received unicast packets and octets are read at the start and the end. After
// 4 s more (the drain) the sums become the RSC basis, RSC NBL and UDP offload
// records of the NIC:
//   idle --plan 2, counters read--> open --20 s--> draining --4 s--> done
// A plan that finds nothing to learn, a failed level switch or unreadable
// counters end it at once (done is final for the run). A failed switch back to
// level 4 is retried at every later step.
//
// The steps take the steady-clock time; the capture, the counters, the stored
// records and the persist points come in through CaptureLevelOps.
#pragma once

#include <cstdint>
#include <functional>

#include "lineest/netenv/offload_evidence.h"
#include "lineest/store/store_records.h"

namespace lineest {

enum class OffloadWindowState : std::int32_t { idle = 0, open = 1, draining = 2, done = 3 };

struct CaptureLevelOps {
  std::function<bool()> session_running;  // a capture session runs
  std::function<bool()> session_seeded;   // ... and its status is seeded
  std::function<bool(bool on)> set_rsc_level;
  std::function<OffloadEvidenceSums()> take_offload_evidence;
  std::function<std::uint32_t()> events_lost;
  // Received unicast packets and octets of the interface; false when unreadable.
  std::function<bool(std::uint64_t& packets, std::uint64_t& octets)> read_evidence_counters;
  std::function<int()> probe_rsc_basis_events = [] { return lineest::probe_rsc_basis_events(); };
  std::function<int(int*)> probe_rsc_nbl_event = [](int* l) { return lineest::probe_rsc_nbl_event(l); };
  std::function<int(int*)> probe_uro_event = [](int* l) { return lineest::probe_uro_event(l); };
  std::function<int(int*)> probe_uso_event = [](int* l) { return lineest::probe_uso_event(l); };
  // The stored records of the current NIC (defaults when there is none).
  std::function<RscBasis()> stored_basis;
  std::function<RscNbl()> stored_nbl;
  std::function<void(const RscBasisEvidence&)> persist_rsc_basis;
  std::function<void(const RscNblEvidence&)> persist_rsc_nbl;
  std::function<void(const UdpOffloadEvidence&)> persist_udp_offload;
  std::function<double()> unix_s;
};

class CaptureLevelSteering {
 public:
  // One step of the state machine (estimator thread, steady-clock seconds).
  void manage(double now_s, const CaptureLevelOps& ops);
  // Ends an open or draining window without verdicts (the session stops or the
  // byte lanes are reset): level 4 again, the sums discarded, done.
  void close_window(const CaptureLevelOps& ops);
  // The UDP offload record from the manifest answers alone (no window).
  void refresh_udp_offload(const CaptureLevelOps& ops) const;

  OffloadWindowState state() const { return state_; }
  bool run_started() const { return run_started_; }
  bool level_restore_pending() const { return level_restore_pending_; }
  std::int32_t level_switches() const { return level_switches_; }

 private:
  void restore_level(const CaptureLevelOps& ops);
  void idle_step(double now_s, const CaptureLevelOps& ops);
  void finish_window(const CaptureLevelOps& ops);

  OffloadWindowState state_ = OffloadWindowState::idle;
  bool run_started_ = false;
  int basis_available_ = -1;
  int nbl_available_ = -1;
  bool nbl_level_too_high_ = false;
  int uro_available_ = -1;
  int uro_level_ = 0;
  int uso_available_ = -1;
  int uso_level_ = 0;
  double window_start_s_ = 0;
  double window_end_s_ = 0;
  std::uint64_t start_packets_ = 0;
  std::uint64_t start_octets_ = 0;
  std::uint64_t end_packets_ = 0;
  std::uint64_t end_octets_ = 0;
  std::uint32_t lost_at_start_ = 0;
  bool level_restore_pending_ = false;
  std::int32_t level_switches_ = 0;
};

}  // namespace lineest
