// The stage functions of the deep calibration, one per row of the stage table.
// Each takes the run's context and returns its StageResult; see deepcal.h for
// how a stage reads its inputs and reports.
#pragma once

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

// Bytes of one first-byte echo ladder of the fingerprint stage.
double ladder_cost_bytes();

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
