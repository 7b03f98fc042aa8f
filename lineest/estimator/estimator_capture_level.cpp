// Adapters of the capture level and the offload-evidence window: the capture,
// the interface counters and the NIC record as the steering reads them, and the
// persist points that store its records and trace their lines when they change.
#include "lineest/estimator/flow_tick_members.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/netenv/link_facts.h"
#include "lineest/netenv/offload_evidence.h"
#include "lineest/os/if_counters.h"
#include "lineest/passive/capture_level.h"
#include "lineest/store/learned_state.h"

namespace lineest {
namespace {

// Tag that the three persist points below hand to persist(), with zeros for direction, value and
// tier and kLearnedStateTag as the source.
constexpr const char* kPersistFp = "persist_fp";

}  // namespace

// Each callback captures this and reads the estimator when it is called, not when the table is
// built, so a copy of the table must not outlive the estimator. The three wrappers below build a
// new one for every call.
CaptureLevelOps RealEstimator::capture_level_ops() {
  CaptureLevelOps ops;
  ops.session_running = [this] { return flow_tick_ && flow_tick_->running; };
  ops.session_seeded = [this] { return flow_tick_ && flow_tick_->status.is_seeded(); };
  ops.set_rsc_level = [this](bool on) {
    // The MTU is read from the interface and handed over before the level goes up; switching off
    // leaves it alone.
    if (on) EtwFlowCapture::set_link_mtu(etw_capture_, static_cast<std::uint32_t>(interface_mtu(ifindex_)));
    return EtwFlowCapture::set_rsc_level(etw_capture_, on);
  };
  ops.take_offload_evidence = [this] { return EtwFlowCapture::take_offload_evidence(etw_capture_); };
  ops.events_lost = [this] { return EtwFlowCapture::status(etw_capture_).events_lost; };
  ops.read_evidence_counters = [this](std::uint64_t& p, std::uint64_t& o) { return read_evidence_counters(p, o); };
  // Without a selected NIC a default record is returned, so nic_record() is not asked for an empty
  // key.
  ops.stored_basis = [this] {
    return store_.cur_nic.empty() ? RscBasis{} : store_.nic_record(store_.cur_nic).coalescing.rsc_basis;
  };
  ops.stored_nbl = [this] {
    return store_.cur_nic.empty() ? RscNbl{} : store_.nic_record(store_.cur_nic).coalescing.rsc_nbl;
  };
  ops.persist_rsc_basis = [this](const RscBasis& r) { persist_rsc_basis(r); };
  ops.persist_rsc_nbl = [this](const RscNbl& r) { persist_rsc_nbl(r); };
  ops.persist_udp_offload = [this](const UdpOffload& r) { persist_udp_offload(r); };
  ops.unix_s = [this] { return clock_->unix_s(); };
  return ops;
}

void RealEstimator::manage_capture_level(double now_s) { flow_tick().capture_level.manage(now_s, capture_level_ops()); }

void RealEstimator::close_offload_window() { flow_tick().capture_level.close_window(capture_level_ops()); }

void RealEstimator::refresh_udp_offload() { flow_tick().capture_level.refresh_udp_offload(capture_level_ops()); }

// On false both outputs are left untouched. With 1000 packets received, 40 of them multicast,
// packets becomes 960; a multicast count above the total gives 0, because the unsigned subtraction
// would wrap.
bool RealEstimator::read_evidence_counters(std::uint64_t& packets, std::uint64_t& octets) {
  if (ifindex_ <= 0) return false;
  os::LinkCounters c;
  if (os::read_link_counters(ifindex_, c) != 0) return false;
  // The kernel counts broadcast with unicast; multicast apart.
  packets = c.rx_packets >= c.rx_multicast ? c.rx_packets - c.rx_multicast : 0;
  octets = c.rx_bytes;
  return true;
}

// The fresh record replaces the stored one even when their lines read alike; log and save happen
// only when the line differs, so repeated equal evidence causes no writes.
void RealEstimator::persist_rsc_basis(const RscBasis& fresh) {
  if (fresh.verdict.empty() || store_.cur_nic.empty()) return;
  RscBasis& stored = store_.nic_record(store_.cur_nic).coalescing.rsc_basis;
  // The old line has to be taken before the assignment, since stored refers to the record inside
  // the store.
  const std::string before = rsc_basis_line(stored);
  stored = fresh;
  const std::string after = rsc_basis_line(stored);
  if (after == before) return;
  log(after);
  persist(kPersistFp, 0, 0, 0, kLearnedStateTag);
}

void RealEstimator::persist_rsc_nbl(const RscNbl& fresh) {
  if (fresh.verdict.empty() || store_.cur_nic.empty()) return;
  RscNbl& stored = store_.nic_record(store_.cur_nic).coalescing.rsc_nbl;
  const std::string before = rsc_nbl_line(stored);
  stored = fresh;
  const std::string after = rsc_nbl_line(stored);
  if (after == before) return;
  log(after);
  persist(kPersistFp, 0, 0, 0, kLearnedStateTag);
}

// Unlike the two above, the fresh record does not simply replace the stored one:
// udp_offload_candidate() gets both and its result is kept.
void RealEstimator::persist_udp_offload(const UdpOffload& fresh) {
  if (!UdpOffload::present(fresh) || store_.cur_nic.empty()) return;
  UdpOffload& stored = store_.nic_record(store_.cur_nic).coalescing.udp_offload;
  const std::string before = udp_offload_line(stored);
  stored = udp_offload_candidate(stored, fresh);
  const std::string after = udp_offload_line(stored);
  if (after == before) return;
  log(after);
  persist(kPersistFp, 0, 0, 0, kLearnedStateTag);
}

}  // namespace lineest
