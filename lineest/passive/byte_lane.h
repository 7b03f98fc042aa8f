// The byte lane: the per-flow capture's byte sums cut into windows that line up
// with the interface counters, so each window can be judged.
//   coverage  = flow bytes / interface octets            (do the flows explain the card?)
//   payload   = (octets - 54 x packets) / octets          (54 B: Ethernet + IPv4 + TCP headers)
//   expected  = flow bytes x g / (g - 54), g = octets / packets
//   unattributed = octets - expected; the window is contaminated when
//                  unattributed + LAN bytes >= 3/23 of the octets (15 % of the rest)
// A window closes at a lane step once the capture's newest event lies at or
// after the window's start (the lane caught up); otherwise it is held open.
// The lane estimates nothing about the line: it only says how far the per-flow
// bytes of a window can stand in for the interface counters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lineest/capture/connection_ledger.h"
#include "lineest/capture/flow_accounting.h"

namespace lineest {

// Per-packet overhead the lane takes off the interface octets (Ethernet 14, IPv4 20, TCP 20).
inline constexpr double kLanePacketOverhead_bytes = 54;

enum class ContaminationClass : std::int32_t { clean = 0, contaminated = 1, unknown = 2 };
[[nodiscard]] const char* contamination_class_name(int cls);

// Why a window could not be judged (0 = judged).
enum class ContaminationReason : std::int32_t {
  judged = 0,
  missing = 1,
  no_traffic = 2,
  tiny_packets = 3,
  flows_exceed = 4,
  flows_refused = 5,
  table_refused = 6,
  entries_unmatched = 7,
  routes_unresolved = 8,
};

struct ContaminationVerdict {
  ContaminationClass contamination_class = ContaminationClass::unknown;
  ContaminationReason reason = ContaminationReason::judged;
  std::uint64_t unattributed = 0;
  std::uint64_t iface_octets = 0;
  std::optional<std::uint64_t> lan_bytes;
  std::uint64_t lan_udp_closed = 0;
};

struct ByteLaneTotals {
  bool valid = false;
  std::uint64_t flow_bytes = 0;
  std::uint64_t iface_octets = 0;
  std::uint64_t iface_packets = 0;
  std::int64_t payload_estimate = 0;
};

// The four drain sums of one byte drain, in order RcvNxt, SndMax, SndUna, SeqNo.
using DrainSums = std::array<std::uint64_t, 4>;
// Interface totals in order rx octets, tx octets, rx packets, tx packets.
using CounterQuad = std::array<std::uint64_t, 4>;

// What a lane step needs besides the ledger.
struct LaneStepInputs {
  std::int64_t t = 0;                // the window end (capture ticks)
  std::int64_t last_event_time = 0;  // the capture's newest event
  std::int64_t ticks_hz = 0;
  CounterQuad counter_totals{};
  bool last_counters_valid = false;
  std::uint64_t events_lost = 0;
  std::uint64_t drops = 0;            // flow-event plus UDP-sample drops
  std::uint64_t keyword_switches = 0;
  std::uint64_t table_refusals = 0;
  OffloadCode rx_code = OffloadCode::undetermined;
  OffloadCode tx_code = OffloadCode::undetermined;
};

struct CoverageRange {
  std::uint64_t count = 0;
  std::int32_t lowest = -1;
  std::int32_t highest = -1;
};

struct WindowClassStats {
  std::int32_t cls = -1;
  std::int32_t reason = 0;
  std::int32_t mask = 0;
  std::array<std::uint64_t, 3> per_class{};
  std::array<std::uint64_t, 8> per_reason{};
  std::uint64_t classified = 0;
};

struct WindowLimits {
  std::uint64_t sender_limited = 0, receiver_limited = 0, congestion_limited = 0;
  std::int32_t limited_flows = 0;
  std::uint64_t rcv_wnd_samples = 0, zero_windows = 0;
  std::int32_t window_flows = 0;
  bool fresh = false;
};

class ByteLane {
 public:
  // Adds one drain's sums (the adapter drains the capture into the ledger).
  void add_drain(const DrainSums& sums, std::uint64_t entries);
  // Closes the window when the lane caught up (true), else holds it open.
  bool step(const LaneStepInputs& in, ConnectionLedger* ledger);
  void reset(const ConnectionLedger* ledger, std::uint64_t table_refusals);
  // The counter poll failed: the next window has no interface baseline.
  void mark_baseline_stale() { baseline_stale_ = true; }

  [[nodiscard]] ByteLaneTotals totals(const ConnectionLedger* ledger, int direction) const;
  [[nodiscard]] int byte_coverage(const ConnectionLedger* ledger, int direction) const;
  [[nodiscard]] int payload_percent(const ConnectionLedger* ledger, int direction) const;
  [[nodiscard]] int aggregate_percent(const ConnectionLedger* ledger, int direction) const;
  [[nodiscard]] ContaminationVerdict verdict(const ConnectionLedger* ledger, int direction) const;
  void note_coverage(int direction, int value);
  void classify_contamination(const ConnectionLedger* ledger);

  [[nodiscard]] std::int64_t window_start() const { return window_start_; }
  [[nodiscard]] std::pair<std::int64_t, std::int64_t> last_window() const { return last_window_; }
  [[nodiscard]] int windows_closed() const { return windows_closed_; }
  [[nodiscard]] int windows_held() const { return windows_held_; }
  [[nodiscard]] std::uint64_t entries_forwarded() const { return entries_forwarded_; }
  [[nodiscard]] int lane_lag_ms() const { return lane_lag_ms_; }
  [[nodiscard]] int previous_lag_ms() const { return previous_lag_ms_; }
  [[nodiscard]] int window_ms() const { return window_ms_; }
  [[nodiscard]] bool baseline_stale() const { return baseline_stale_; }
  [[nodiscard]] bool aggregate_valid() const { return aggregate_valid_; }
  [[nodiscard]] const CoverageRange& coverage(int direction) const { return coverage_[direction == 0 ? 0 : 1]; }
  [[nodiscard]] const WindowClassStats& window_class(int direction) const { return class_[direction == 0 ? 0 : 1]; }
  [[nodiscard]] const WindowLimits& limits() const { return limits_; }
  [[nodiscard]] std::pair<bool, bool> lan_udp_flags() const { return lan_udp_flags_; }
  [[nodiscard]] std::string window_class_text(int direction) const;
  [[nodiscard]] std::string reason_counts_text(int direction) const;

 private:
  std::int64_t window_start_ = 0;
  DrainSums sums_{};
  std::array<std::uint64_t, 2> aggregate_{};
  bool aggregate_valid_ = false;
  int windows_closed_ = 0;
  int windows_held_ = 0;
  std::uint64_t entries_forwarded_ = 0;
  CounterQuad baseline_{};
  bool baseline_stale_ = true;
  struct Inputs {
    bool has_previous = false;
    bool consistent = false;
    std::uint64_t lost = 0, drops = 0, switches = 0;
  } inputs_;
  std::pair<bool, bool> lan_udp_flags_{false, false};
  int lane_lag_ms_ = -1;
  int previous_lag_ms_ = -1;
  int window_ms_ = -1;
  std::array<std::uint64_t, 4> deltas_{};
  std::array<std::uint64_t, 4> delta_base_{};
  WindowLimits limits_;
  std::array<CoverageRange, 2> coverage_{};
  std::array<WindowClassStats, 2> class_{};
  std::pair<std::int64_t, std::int64_t> last_window_{0, 0};
};

// Milliseconds from a to t on a clock of hz ticks a second: -1 when a is not
// positive, 0 when hz or t - a is not positive, else rounded.
[[nodiscard]] int lane_ms(std::int64_t a, std::int64_t t, std::int64_t hz);

// Texts of the flow line.
[[nodiscard]] std::string count_pair_text(int value, int lo, int hi);
[[nodiscard]] std::string slash_pair_text(int a, int b);
[[nodiscard]] std::string class_flags_text(int mask);
[[nodiscard]] std::string covered_directions_text(const ConnectionLedger* ledger);
[[nodiscard]] const char* counter_check_name(int state);

// The LAN bytes of a direction's share completed from the window's verdict:
// traffic the flows cannot explain is charged to the LAN side. Returns the
// source letter ('c', 'r', 'f', 'o', 'b'); epoch_total is the direction's epoch bytes.
char complete_lan_bytes(std::optional<std::uint64_t>& lan_bytes, const ContaminationVerdict& v,
                        std::optional<std::uint64_t> epoch_total);

}  // namespace lineest
