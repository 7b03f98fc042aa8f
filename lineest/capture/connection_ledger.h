// The connection ledger: the capture's records turned into flows.
//   TCP flow  = one connection from its connect (or the start-up listing of an
//               established one) to its close; its bytes in a window are the
//               advance of its sequence counters (RcvNxt received; SndMax, else
//               SndUna, else SeqNo sent) between the window's start and now
//   UDP flow  = (owning process, remote port, remote address), alive while
//               samples arrive; 30 s of capture time without one ends it (the
//               capture gives our own datagrams our pid, others none)
// Each flow carries its class (own process / loopback / gateway excluded, LAN,
// WAN) and its route answer, so a window's bytes split into LAN, WAN through
// the default gateway and other WAN. Once per window close_window sums the
// flows, checks the sums against the interface counters of the same window
// (every flow byte must fit inside the octets the card carried) and publishes
// the results as optional values: "not measured" is empty, never 0.
// The ledger does not time anything and reads no clock: times come with the
// records. Estimator thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "lineest/capture/capture_records.h"
#include "lineest/capture/flow_accounting.h"
#include "lineest/capture/tcb_byte_table.h"
#include "lineest/netenv/address_text.h"
#include "lineest/netenv/connection_census.h"
#include "lineest/netenv/lan_policy.h"
#include "lineest/netenv/route_answers.h"

namespace lineest {

// A new flow is made only while fewer flows than this are live.
inline constexpr std::size_t kLedgerFlowLimit = 8192;
// TCP state of an established connection as the records carry it.
inline constexpr std::uint32_t kRecordStateEstablished = 4;

struct UdpFlowKey {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;  // remote port
  std::string addr;        // remote address text
  friend bool operator<(const UdpFlowKey& a, const UdpFlowKey& b) {
    if (a.pid != b.pid) return a.pid < b.pid;
    if (a.port != b.port) return a.port < b.port;
    return a.addr < b.addr;
  }
};

struct FlowRecord {
  std::int32_t udp = 0;
  std::uint64_t tcb = 0;
  std::uint32_t pid = 0;
  EtwEndpoint local;
  EtwEndpoint remote;
  std::int64_t last_time = 0;
  FlowClass flow_class = FlowClass::excluded;
  bool route_unknown = false;
  RouteAnswer route_answer = RouteAnswer::unknown;
  bool foreign_local = false;
  std::optional<std::uint64_t> rx_bytes;
  std::optional<std::uint64_t> tx_bytes;
  std::optional<std::uint64_t> window_bytes;
  std::uint32_t rcv_nxt_first = 0, rcv_nxt_last = 0;
  bool rcv_nxt_valid = false;
  std::uint32_t snd_una_first = 0, snd_una_last = 0;
  bool snd_una_valid = false;
  std::uint32_t snd_max_first = 0, snd_max_last = 0;
  bool snd_max_valid = false;
  std::uint32_t seq_no_first = 0, seq_no_last = 0;
  bool seq_no_valid = false;
  bool seq_no_broken = false;
  bool udp_counted = false;
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t udp_tx_bytes = 0;
  std::uint32_t srtt_min = 0;
  std::int32_t srtt_samples = 0;
  std::uint64_t sender_limited_first = 0, sender_limited_last = 0;
  std::uint64_t receiver_limited_first = 0, receiver_limited_last = 0;
  std::uint64_t congestion_limited_first = 0, congestion_limited_last = 0;
  bool limited_valid = false;
  std::uint32_t rcv_wnd_samples = 0;
  std::uint32_t zero_window_samples = 0;
};

class ConnectionLedger {
 public:
  using RouteOf = std::function<RouteAnswer(const RemoteAddr&)>;
  using IsGateway = std::function<bool(const EtwEndpoint&)>;

  ConnectionLedger(std::uint32_t own_pid, RouteOf route_of, IsGateway is_gateway, std::int64_t qpc_hz);

  void on_flow_event(const EtwFlowEvent& event);
  void on_udp_sample(const EtwUdpSample& sample);
  void on_byte_entry(std::uint64_t tcb, const EtwByteEntry& entry, bool final);

  void classify(FlowRecord& record);
  void reclassify_all();
  void advance_clock();
  void expire_udp_flows(std::int64_t now);

  [[nodiscard]] const FlowRecord* find_tcp_flow(std::uint64_t tcb) const;
  [[nodiscard]] const FlowRecord* find_udp_flow(const UdpFlowKey& key) const;

  [[nodiscard]] int live_flow_count() const { return static_cast<int>(tcp_flows_.size() + udp_flows_.size()); }
  [[nodiscard]] int lan_routed_flow_count() const;
  [[nodiscard]] int unresolved_flow_count() const;
  [[nodiscard]] int wan_unrouted_flow_count() const;

  // The ledger's census for the epoch: every flow judged, then the window's byte results.
  void lan_share_census(LanShareCensus& census, const LanPolicy* policy) const;
  void reset_measurements();

  // Closes the window (see the file comment) and starts the next one.
  void close_window(const WindowCounters& counters, std::pair<FlowAccountingState, FlowAccountingState> states);

  // Window results of the last close.
  [[nodiscard]] std::optional<std::uint64_t> lan_rx() const { return lan_rx_; }
  [[nodiscard]] std::optional<std::uint64_t> lan_tx() const { return lan_tx_; }
  [[nodiscard]] std::optional<std::uint64_t> udp_rx() const { return udp_rx_; }
  [[nodiscard]] std::optional<std::uint64_t> udp_tx() const { return udp_tx_; }
  [[nodiscard]] std::optional<std::uint64_t> wan_gateway_rx() const { return wan_gateway_rx_; }
  [[nodiscard]] std::optional<std::uint64_t> wan_gateway_tx() const { return wan_gateway_tx_; }
  [[nodiscard]] std::optional<std::uint64_t> wan_other_rx() const { return wan_other_rx_; }
  [[nodiscard]] std::optional<std::uint64_t> wan_other_tx() const { return wan_other_tx_; }
  [[nodiscard]] std::optional<std::uint64_t> total_rx() const { return total_rx_; }
  [[nodiscard]] std::optional<std::uint64_t> total_tx() const { return total_tx_; }
  [[nodiscard]] std::optional<std::uint64_t> iface_rx_octets() const { return iface_rx_octets_; }
  [[nodiscard]] std::optional<std::uint64_t> iface_tx_octets() const { return iface_tx_octets_; }
  [[nodiscard]] std::optional<std::uint64_t> iface_rx_packets() const { return iface_rx_packets_; }
  [[nodiscard]] std::optional<std::uint64_t> iface_tx_packets() const { return iface_tx_packets_; }
  [[nodiscard]] std::optional<std::uint64_t> iface_total() const { return iface_total_; }
  [[nodiscard]] CounterCheckState counter_check() const { return counter_check_; }
  [[nodiscard]] FlowAccountingState direction_state(int direction) const {
    return direction == 0 ? direction_states_.first : direction_states_.second;
  }
  [[nodiscard]] int lan_udp_flow_count() const { return lan_udp_flow_count_; }
  [[nodiscard]] bool direction_covered(int direction) const { return direction == 0 ? rx_covered_ : tx_covered_; }

  // Counters read directly by the estimator's flow line.
  std::uint32_t own_pid = 0;
  std::int64_t qpc_hz = 0;
  std::int64_t latest_time = 0;
  std::int32_t flows_refused = 0;
  std::int32_t zero_byte_samples = 0;
  std::int32_t unattributed_samples = 0;
  std::uint64_t zero_byte_samples_total = 0;
  std::uint64_t unattributed_samples_total = 0;
  std::int32_t lan_udp_flows = 0;
  std::uint64_t closed_lan_udp_rx = 0;
  std::uint64_t closed_lan_udp_tx = 0;
  bool window_has_entries = false;
  std::int32_t tx_unmeasurable = 0;
  std::uint64_t entries_unmatched = 0;
  std::uint64_t regressions = 0;
  std::uint64_t seq_no_breaks = 0;
  std::uint64_t entry_seq_backwards = 0;
  std::uint64_t final_entries_unmatched = 0;
  std::int32_t counter_refusals = 0;
  std::uint64_t lan_udp_rx_sum = 0;
  std::uint64_t lan_udp_tx_sum = 0;
  std::int32_t window_lan_udp_flows = 0;
  std::uint32_t srtt_min = 0;
  std::int32_t srtt_samples = 0;
  std::int32_t srtt_flows = 0;
  std::uint64_t sender_limited = 0;
  std::uint64_t receiver_limited = 0;
  std::uint64_t congestion_limited = 0;
  std::int32_t limited_flows = 0;
  std::uint64_t rcv_wnd_samples = 0;
  std::uint64_t zero_windows = 0;
  std::int32_t window_flows = 0;

  [[nodiscard]] const std::unordered_map<std::uint64_t, FlowRecord>& tcp_flows() const { return tcp_flows_; }
  [[nodiscard]] const std::map<UdpFlowKey, FlowRecord>& udp_flows() const { return udp_flows_; }

 private:
  // Sums of TCP flows closed during the window.
  struct Retired {
    std::uint64_t rx = 0, tx = 0, lan_rx = 0, lan_tx = 0, gateway_rx = 0, gateway_tx = 0, other_rx = 0,
                  other_tx = 0;
    std::uint32_t srtt_min = 0;
    std::int32_t srtt_samples = 0, srtt_flows = 0;
    std::uint64_t sender_limited = 0, receiver_limited = 0, congestion_limited = 0;
    std::int32_t limited_flows = 0;
    std::uint64_t rcv_wnd_samples = 0, zero_windows = 0;
    std::int32_t window_flows = 0;
  };

  [[nodiscard]] bool room_for_flow() const { return tcp_flows_.size() + udp_flows_.size() < kLedgerFlowLimit; }
  void make_or_update_tcp(const EtwFlowEvent& event);
  void retire_tcp(const FlowRecord& flow);
  void retire_udp(const FlowRecord& flow);
  void store_seq_no(FlowRecord& flow, std::uint32_t value);
  void recompute_window_bytes(FlowRecord& flow) const;
  void clear_results();

  RouteOf route_of_;
  IsGateway is_gateway_;
  std::unordered_map<std::uint64_t, FlowRecord> tcp_flows_;
  std::map<UdpFlowKey, FlowRecord> udp_flows_;
  Retired retired_;
  bool rx_covered_ = false;
  bool tx_covered_ = false;

  std::optional<std::uint64_t> lan_rx_, lan_tx_, udp_rx_, udp_tx_, wan_gateway_rx_, wan_gateway_tx_, wan_other_rx_,
      wan_other_tx_, total_rx_, total_tx_, iface_rx_octets_, iface_tx_octets_, iface_rx_packets_, iface_tx_packets_,
      iface_total_;
  CounterCheckState counter_check_ = CounterCheckState::absent;
  std::pair<FlowAccountingState, FlowAccountingState> direction_states_{FlowAccountingState::none,
                                                                        FlowAccountingState::none};
  std::int32_t lan_udp_flow_count_ = 0;
};

// A ledger classifying through the given route-answer cache (which must outlive it).
[[nodiscard]] std::unique_ptr<ConnectionLedger> make_connection_ledger(std::uint32_t own_pid,
                                                                       RouteAnswerCache* route_cache,
                                                                       std::int64_t qpc_hz);

// The TCP send measure of a flow: SndMax's advance, else SndUna's, else an
// unbroken SeqNo's; empty when the flow has no usable send counter.
[[nodiscard]] std::optional<std::uint64_t> flow_send_measure(const FlowRecord& flow);

}  // namespace lineest
