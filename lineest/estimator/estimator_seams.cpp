// The estimator's seams to the kernel-facing primitives (counters, echoes, UDP
// probes, link facts), the attachment and the seat record, and the choice of
// the measured interface and of the echo hop. Tests replace what they need
// through the estimator's deps; everything else goes to lineest/os.
#include <algorithm>

#include "lineest/base/cancel.h"
#include "lineest/base/units.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/netenv/nic_offloads.h"
#include "lineest/os/clock.h"
#include "lineest/os/icmp_probe.h"
#include "lineest/os/interfaces.h"
#include "lineest/os/proc_self.h"
#include "lineest/os/rtnl_tables.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {
namespace {

constexpr int kHopSearchMaxTtl = 8;
constexpr int kHopSearchTries = 2;


}  // namespace

// ---- per-flow capture ----

bool hwm_active(std::string_view etw_tier, bool hwm_setting, std::string_view flow_source) {
  if (etw_tier == "on" && flow_source == "etw_per_flow") return true;
  return hwm_setting;
}

// ---- seams to the probe primitives and the analysis library ----

IfCounters RealEstimator::read_counters(int ifindex) {
  if (deps_.read_counters) return deps_.read_counters(ifindex);
  if (ifindex <= 0) return {};
  return read_if_counters(static_cast<std::uint32_t>(ifindex));
}

std::optional<double> RealEstimator::echo(const std::string& addr, int ttl, int timeout_ms, int payload_bytes) {
  // An echo request and its reply: Ethernet, IPv4 and ICMP headers around the payload.
  const auto frame = static_cast<std::uint64_t>(14 + 20 + 8 + std::max(0, payload_bytes));
  own_probe_tx_octets_.fetch_add(frame);
  const std::optional<double> rtt = echo_once(addr, ttl, timeout_ms, payload_bytes);
  if (rtt) own_probe_rx_octets_.fetch_add(frame);
  return rtt;
}

std::optional<double> RealEstimator::echo_once(const std::string& addr, int ttl, int timeout_ms, int payload_bytes) {
  if (deps_.echo) return deps_.echo(addr, ttl, timeout_ms, payload_bytes);
  const std::uint32_t dest = ipv4_from_text(addr);
  if (dest == 0) return std::nullopt;
  // The socket's own kernel-stamped RTT: a LAN hop answers in well under 1 ms,
  // which a whole-millisecond figure would turn into "no answer".
  os::IcmpEchoRequest req;
  req.destination_be = dest;
  req.ttl = ttl;
  req.timeout_ms = timeout_ms;
  req.payload = echo_payload(payload_bytes);
  req.sequence = next_echo_sequence();
  req.before_send = [] { echo_requests_sent.fetch_add(1); };
  req.cancelled = [] { return cancel_requested(); };
  const os::IcmpAnswer answer = os::send_icmp_echo(req);
  if (answer.kind != os::IcmpAnswerKind::echo_reply || answer.rtt_ms <= 0) return std::nullopt;
  return answer.rtt_ms;
}

std::optional<double> RealEstimator::udp_probe(const std::string& addr, int ttl, int port, double timeout_s) {
  // Counted as it leaves: a probe that waits out its time-out lands in the
  // counters long before it returns.
  own_probe_tx_octets_.fetch_add(static_cast<std::uint64_t>(kUdpProbeFrameBytes));
  std::optional<double> rtt;
  if (deps_.udp_probe) {
    rtt = deps_.udp_probe(addr, ttl, port, timeout_s);
  } else if (const UdpTtlProbeResult r = udp_ttl_probe(addr, ttl, static_cast<std::uint16_t>(port), timeout_s); r.ok) {
    rtt = r.rtt_ms;
  }
  if (rtt) own_probe_rx_octets_.fetch_add(static_cast<std::uint64_t>(kUdpProbeAnswerFrameBytes));
  return rtt;
}

double RealEstimator::link_speed_Bps(int ifindex) {
  os::LinkInfo info;
  if (ifindex <= 0 || os::read_link(ifindex, info) != 0 || !info.speed_mbps) return 0.0;
  return static_cast<double>(*info.speed_mbps) * kBytesPerMbit;
}

bool RealEstimator::is_wireless(int ifindex) {
  os::LinkInfo info;
  return ifindex > 0 && os::read_link(ifindex, info) == 0 && info.wireless;
}

// ---- line store: the attachment ----

LineIdentity RealEstimator::identify_attachment(int ifindex) {
  if (deps_.identify) return deps_.identify(ifindex);
  return identify_line(static_cast<std::uint32_t>(std::max(ifindex, 0)), !config_.no_probes);
}

std::pair<bool, std::string> RealEstimator::link_state(int ifindex) {
  if (deps_.link_state) return deps_.link_state(ifindex);
  if (deps_.identify) return {true, {}};
  // The netlink facts alone: the path watch asks ten times a second.
  os::LinkInfo info;
  if (ifindex <= 0 || os::read_link_netlink(ifindex, info) != 0) return {false, {}};
  return {info.up && operstate_carries(info.operstate), info.name};
}

SeatRecord& RealEstimator::current_seat_record(LineStore& store) {
  return store.seat_record(seat_key(store.cur_nic, store.cur_line));
}

// ---- passive measurement ----

int RealEstimator::choose_interface() {
  if (deps_.choose_interface) return deps_.choose_interface();
  if (config_.iface != 0) return config_.iface;
  if (const LineIdentity id = identify_attachment(0); id.ifindex > 0) return static_cast<int>(id.ifindex);
  const auto measurable = list_measurable_interfaces();
  return measurable.empty() ? 0 : static_cast<int>(measurable.front().if_index);
}

bool RealEstimator::locate_target_hop(const std::string& target) {
  if (echo_hop_known_) return echo_hop_usable_;
  std::lock_guard probe(probe_mutex_);
  const FirstPublicHop hop = find_first_public_hop(target, kHopSearchMaxTtl, kHopSearchTries);
  echo_hop_known_ = true;
  echo_hop_ttl_ = hop.ttl;
  echo_hop_addr_ = hop.address;
  echo_hop_usable_ = hop.address != target && hop.ip != 0;
  return echo_hop_usable_;
}

// ---- measurement scheduling ----
// The start-up pass lives in estimator_startup.cpp, the deep calibration in
// estimator_deepcal.cpp.


}  // namespace lineest
