// The stage functions of the deep calibration, one per row of the stage table.
// Each takes the run's context and returns its StageResult; see deepcal.h for
// how a stage reads its inputs and reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lineest/deepcal/deepcal.h"

namespace lineest {

StageResult stage_preflight(DeepCalContext& context);
StageResult stage_env(DeepCalContext& context);
StageResult stage_tau(DeepCalContext& context);
StageResult stage_dprtt(DeepCalContext& context);
StageResult stage_nicfp(DeepCalContext& context);
StageResult stage_burstpass(DeepCalContext& context);
StageResult stage_tx_cbs(DeepCalContext& context);
StageResult stage_tx_ramp(DeepCalContext& context);
StageResult stage_rx_cbs(DeepCalContext& context);
StageResult stage_tx_ball(DeepCalContext& context);
StageResult stage_tx_timeline(DeepCalContext& context);
StageResult stage_uburst(DeepCalContext& context);
StageResult stage_echoslope(DeepCalContext& context);
StageResult stage_organic(DeepCalContext& context);
StageResult stage_arming(DeepCalContext& context);

// Whether the platform packet monitor tool is installed (never, here).
bool pktmon_present();
// Mean microseconds of one ICMP statistics read over n reads; -1 for n <= 0.
double icmp_stats_call_cost_us(int n);

// Bytes of one first-byte echo ladder of the fingerprint stage.
double ladder_cost_bytes();
// The fingerprint stage's echo payload ladder, largest first.
const std::vector<std::int32_t>& payload_ladder();
// In + out octets since the running stage started; 0 when a read fails.
double stage_bytes_spent(DeepCalContext& context);
// Waits until one poll_s interval moves fewer than quiet_bytes; false at the
// time limit, on cancel or without an interface.
bool wait_counters_quiet(DeepCalContext& context, double max_wait_s, double poll_s, double quiet_bytes);
// "%dB:s%d/a%d/d%d/k%d/ok|no" per trial, or "none".
std::string rung_text(const std::vector<FingerprintTrial>& trials);
nlohmann::json nic_fp_to_json(const NicFp& fp);

// The report's "bucket_symmetry" summary of the line's burst pass, tx CBS and
// router FIFO (written by the stage that measures the tx CBS knee).
nlohmann::json deepcal_summary_json(const BurstPass& burst_pass, const TxCbs& tx_cbs, const RouterFifo& fifo);
// Expected bytes of the tx CBS stage for a FIFO of q bytes (0 without one).
double tx_cbs_cost_bytes(double q);
// Milliseconds the paced offer needs to fill three quarters of the FIFO.
double tx_ramp_duration_ms(double q, double offer, double ref);
// Expected bytes of the tx marker timeline stage.
double tx_timeline_cost_bytes(double ref, double k, double dp_ms, double qd_ms, double e);

}  // namespace lineest
