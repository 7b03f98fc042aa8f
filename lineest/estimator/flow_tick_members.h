// The per-flow tick's members of RealEstimator (estimator thread only): the
// connection ledger of the running session, the byte lane
// and the "etw flow:" line's bookkeeping.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lineest/decisions/contention_step.h"
#include "lineest/capture/connection_ledger.h"
#include "lineest/capture/flow_capture.h"
#include "lineest/netenv/connection_census.h"
#include "lineest/os/ethtool_monitor.h"
#include "lineest/os/nic_features.h"
#include "lineest/passive/byte_lane.h"
#include "lineest/passive/capture_level.h"

namespace lineest {

struct FlowTickMembers {
  // The capture object is the estimator's (etw_capture_); the tick keeps its session.
  std::unique_ptr<ConnectionLedger> ledger;  // exactly while a session runs
  std::string ledger_if;                     // the interface of the session the ledger belongs to
  bool running = false;
  bool enabled = true;  // no operation clears it
  bool failed = false;  // a start failed since the tier last came on
  EtwCaptureStatus status;
  std::int32_t event1626 = -1;
  // The epoch's copies of the tier and the flow source.
  std::string epoch_tier = "off";
  std::string epoch_source = "counters";
  // The "etw flow:" line: held back during an epoch, written on a change of its row.
  bool defer_line = false;
  bool line_pending = false;
  std::string pending_line;
  std::string pending_key;
  std::string last_key;
  ByteLane lane;
  // The limiter of the download's flows in the latest byte window (the rx
  // saturation guard reads it): valid only when that window closed with flows
  // that advertised a receive window.
  struct WindowLimiter {
    bool valid = false;
    int limiter = 0;       // 0 undec, 1 sender, 2 receiver, 3 line
    int window_limit = 0;  // 1 rcvwnd, 2 split
  } window_limiter;
  int coverage_windows_seen = 0;
  int history_windows_seen = 0;
  LanShareCensus ledger_census;
  bool srtt_noted = false;
  // The link's offload features: read at the first tick and again on each change notification.
  std::unique_ptr<os::EthtoolMonitor> ethtool;
  bool ethtool_tried = false;
  bool features_due = true;
  std::optional<os::NicFeatureMap> features;
  std::uint64_t feature_reads = 0;
  std::uint64_t change_notes = 0;
  // The contention witness (its base is forgotten at a byte-lane reset).
  WitnessState witness;
  // The capture level and the run's one offload-evidence window.
  CaptureLevelSteering capture_level;
};

}  // namespace lineest
