// The tx onset read from the ACK clock: how fast an upload burst left the line
// in its first 600 ms after idle, read on the rx side, whose ACKs clock it.
//   acks      = rx packets (packet mode), or rx octets / mean ACK size (octet
//               mode: the tx ranker found the packet counter batched)
//   share[j]  = W x acks[j] / acks            (W = the epoch's tx octets)
//   onset     = onset_rate(rx times, share)   (4- and 8-sample windows agree)
// An onset that stays inside the uplink token bucket reads the bucket's peak,
// not the line: all-sub from-idle windows give no candidate, windows in the
// bucket's bracket are read again with the bucket's head taken out. A reading
// after an idle gap of three batch periods (and with no LAN flow on the ACK
// clock) is idle-gated: it may feed the onset-commit and the demotions; any
// other reading is diagnostic only. It does not say whether the sender or the
// line limited the onset.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/tx_ranker_features.h"
#include "lineest/decisions/commit.h"
#include "lineest/decisions/onset_funnel.h"
#include "lineest/store/store_records.h"

namespace lineest {

struct TxOnsetInput {
  const PollSeries* rx = nullptr;
  std::int64_t tx_bytes = 0;  // W
  TxRankerStats stats;        // byte path, rx bytes per packet
  double floor_Bps = 0;       // the trigger rate
  std::vector<std::uint8_t> mask;
  double now_s = 0;  // X, Unix seconds
  bool lan_contaminated = false;
  // Others used the line beside the upload: its onset is our share of it.
  bool shared = false;
  TxCbs cbs;               // the line's uplink bucket estimate
  double link_tx_Bps = 0;  // P, 0 when unknown
  double pre_idle_us = 0;  // idle time before the burst
};

struct TxOnsetHooks {
  std::function<void(const std::string&)> note;
  // The onset idle gate's batch period (us); asked only when a reading reaches the gate.
  std::function<double()> idle_gate_period_us;
  // Fills the funnel's idle context.
  std::function<void(OnsetFunnel&)> fill_context;
};

struct TxOnset {
  double rate = 0;  // bytes/s
  bool ok = false;
};

// Reads the onset, fills the funnel and files the reading in gated or diag
// (X, rate). The histories are the decision's (time, rate) lists.
TxOnset tx_onset(const TxOnsetInput& in, OnsetFunnel& funnel, CandidateHistory& gated, CandidateHistory& diag,
                 const TxOnsetHooks& hooks);

}  // namespace lineest
