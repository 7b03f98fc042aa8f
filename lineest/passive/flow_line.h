// The per-flow tier's health in words: one "etw flow:" line per epoch, and the
// diagnostic row that decides whether the line is worth writing (the row holds
// only slow-moving facts and flags, so a line appears when the capture's state
// changes, not every time its counters grow). Pure text; no state.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lineest/etw/connection_ledger.h"
#include "lineest/etw/etw_records.h"
#include "lineest/netenv/connection_census.h"
#include "lineest/passive/byte_lane.h"

namespace lineest {

struct FlowLimiterNames {
  std::string rx_limiter = "undec", rx_basis = "-";
  std::string tx_limiter = "undec", tx_basis = "-";
};

struct FlowLineInputs {
  const EtwCaptureStatus* status = nullptr;
  const ConnectionLedger* ledger = nullptr;  // null without a ledger
  const ByteLane* lane = nullptr;
  const LanShareCensus* ledger_census = nullptr;
  const LanShareCensus* poll_census = nullptr;
  std::uint64_t retransmits = 0;                  // TCP segments retransmitted since start
  std::int64_t tx_topups_suppressed = 0;
  std::int64_t tx_remeasures = 0;
  std::array<std::int64_t, 5> defer{};            // stored, caught up, timed out, superseded, dropped
  std::array<std::int64_t, 2> span_vetoes{};      // raise vetoes by the span LAN share, rx/tx
  std::array<std::int64_t, 2> occupancy_vetoes{};
  std::string occupancy = "-";                    // the " phi=" text
  bool keywords_switched_on = false;
  std::int32_t keyword_switch_ons = 0;
  bool srtt_noted = false;
  std::int32_t event1626 = -1;                    // -1 not probed, 0 missing, 1 present
  int route_gateways = 0;
  int route_failures = 0;
  std::string flow_source = "counters";
  std::string duplex = "-";
  bool occupancy_estimated = false;
  // The limiter verdicts of the byte lane's last window, by name (the line
  // decisions give them).
  FlowLimiterNames limiters;
};

[[nodiscard]] std::string etw_flow_line(const FlowLineInputs& in);
[[nodiscard]] std::string epoch_diag_row(const FlowLineInputs& in);

// The byte lane's window line (traced with TEQO_TRACE_LAN_WINDOWS=1 when a
// window closed): age_ms is the time since the latest close, -1 before any.
[[nodiscard]] std::string lan_window_line(const ByteLane& lane, int age_ms, const std::string& lan_veto);

}  // namespace lineest
