// The WAN floor: a lower bound the line demonstrably carried.
//   floor rate = gateway-routed WAN bytes of the byte lane's last window x 1000
//                / (window span + carried lag) ms
// On the per-flow tier, for each direction whose committed line lies below its
// floor, the floor is committed as a ballpark (tier 2) value unless a raise
// guard holds it; a direction whose packets averaged under 108 bytes (mostly
// acknowledgements) is reported silent, since its rate says nothing about the
// line. The floor never lowers a line and is assessed once per byte window.
#pragma once

#include <cstdint>
#include <optional>

namespace lineest {

struct WanFloor {
  bool ok = false;
  std::uint64_t bytes = 0;
  std::int64_t unplaced = 0;  // bytes of the other WAN flows
  int window_span_ms = 0;
  int carried_span_ms = 0;
  int span_ms = 0;
  double rate_Bps = 0;
  int payload_percent = -1;
  bool exercised = false;
};

// The byte lane's interface octets and packets of a direction.
struct LaneTotals {
  bool ok = false;
  std::uint64_t flow_bytes = 0;
  double octets = 0;
  double packets = 0;
  double payload = 0;  // octets - 54 x packets
};

// The per-flow capture's connection ledger and byte lane as the WAN floor reads
// them (direction 0 rx, 1 tx). The defaults answer "no ledger": no floor.
class WanFloorSource {
 public:
  virtual ~WanFloorSource() = default;
  virtual bool ledger_present() { return false; }
  // Bytes of the last window of the WAN flows routed via the default gateway.
  virtual std::optional<std::uint64_t> wan_gateway_bytes(int /*direction*/) { return std::nullopt; }
  // Bytes of the last window of the other WAN flows.
  virtual std::optional<std::uint64_t> wan_other_bytes(int /*direction*/) { return std::nullopt; }
  // Closed byte windows so far.
  virtual int byte_windows() { return 0; }
  // The latest window's span, and the lane's lag when the window before it closed (-1 unknown).
  virtual int window_span_ms() { return 0; }
  virtual int carried_span_ms() { return -1; }
  // Payload share of the interface octets in percent, -1 when the lane is too small.
  virtual int lane_payload_percent(int /*direction*/) { return -1; }
  virtual LaneTotals etw_lane_totals(int /*direction*/) { return {}; }
};

}  // namespace lineest
