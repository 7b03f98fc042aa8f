// The passive side's members of RealEstimator (estimator thread unless noted).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lineest/netenv/connection_census.h"
#include "lineest/passive/counter_history.h"
#include "lineest/passive/fine_ring.h"
#include "lineest/passive/lan_lines.h"
#include "lineest/passive/organic_obs.h"

namespace lineest {

inline constexpr std::int64_t kCounterHistorySpacing_us = 250000;

struct PassiveMembers {
  // Counter totals and their ring (microseconds of the monotonic clock).
  CounterTotalsFold counter_fold;
  CounterHistory counter_history{kCounterHistorySpacing_us};
  bool lane_baseline_stale = true;
  // Per-flow LAN byte samples of the capture history; empty on the counter tier.
  std::deque<LanCaptureSample> capture_history;

  // LAN policy and the epoch's census.
  int lan_policy_ifindex = 0;
  std::vector<std::string> lan_adapter_addresses;
  std::string logged_ignore_list;
  std::string logged_veto_list;
  LanShareCensus lan_census;
  std::pair<LanShare, LanShare> lan_share;
  std::pair<char, char> lan_source{'c', 'c'};
  LanFlowsLine lan_flows_line;
  RouteClassLine route_class_line;

  // LAN flows counted as the last capture began (-1: the census failed).
  int capture_lan_flows = 0;
  // The census a held epoch took as its capture closed (its transfer still
  // ran): its evaluation, once the transfer ended, reads that one.
  std::optional<LanShareCensus> held_census;

  // Foreign traffic and the press gate's line-busy inputs.
  int lan_idle_confirmations = 0;
  double last_foreign_traffic_s = 0;
  int busy_lan_flows = 0;
  double busy_census_s = 0;
  double busy_recheck_s = 0;
  // Written under the main mutex.
  bool press_line_shared = false;
  bool press_lan_busy = false;
  bool press_te_available = false;

  // LAN noise floor.
  double link_speed_Bps[2] = {0, 0};
  int lan_floor_kbit[2] = {0, 0};
  std::string lan_floor_key;
  bool lan_floor_warned[2] = {false, false};

  // Poll calibration.
  std::string poll_pace_line;

  // Fast onset sampling: the fine ring, the peak rates of the last call, whether
  // the pass's sampling step ran fine, and the largest sample buffer needed.
  FineRing fine_ring;
  double fine_peak_rx_Bps = 0;
  double fine_peak_tx_Bps = 0;
  bool fine_onset_on = false;
  std::size_t fine_buffer_max = FineRing::kMinCapacity;

  // Minimum RTT: the floor (lowered only), the last run's data-path RTTs, and
  // whether the idle baseline was last refused.
  double min_rtt_floor_ms = 0;
  // The per-flow tier's smoothed RTT: the last report (SRTT in us in the low
  // 32 bits, its sample count in the high 32) with its flow count, and the
  // lowest SRTT offered so far. A full-path figure, kept apart from the floor.
  std::uint64_t etw_srtt_report = 0;
  int etw_srtt_flows = 0;
  std::optional<double> etw_srtt_ms;
  std::vector<double> dp_series;
  bool dp_baseline_refused = false;

  // The user's own traffic, one tick per pass (read by the deep calibration).
  OrganicObs organic_obs;
};

}  // namespace lineest
