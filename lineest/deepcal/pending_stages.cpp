// Stages whose measurements are not built yet. Each answers "not available"
// and measures nothing; a stage moves out of this file into its own when it
// is built.
#include "lineest/deepcal/stages.h"

namespace lineest {
namespace {
constexpr const char* kNotAvailable = "not available";
}  // namespace

StageResult stage_burstpass(DeepCalContext&) { return stage_skipped(kNotAvailable); }
StageResult stage_tx_cbs(DeepCalContext&) { return stage_skipped(kNotAvailable); }
StageResult stage_tx_ramp(DeepCalContext&) { return stage_skipped(kNotAvailable); }
StageResult stage_tx_timeline(DeepCalContext&) { return stage_skipped(kNotAvailable); }
StageResult stage_uburst(DeepCalContext&) { return stage_skipped(kNotAvailable); }
StageResult stage_arming(DeepCalContext&) { return stage_skipped(kNotAvailable); }

// Without the tx knee stage there is no summary: every key present, null.
nlohmann::json deepcal_summary_json(const BurstPass&, const TxCbs&, const RouterFifo&) {
  nlohmann::json j = nlohmann::json::object();
  for (const char* k : {"rx_cir_bps", "rx_knee_b", "rx_knee_ms", "rx_peak_bps", "tx_cir_bps", "tx_knee_b",
                        "tx_knee_method", "tx_knee_ms", "tx_peak_bps", "tx_peak_method", "tx_regime",
                        "tx_architecture", "fifo_b", "fifo_ms", "byte_ratio"}) {
    j[k] = nullptr;
  }
  return j;
}

}  // namespace lineest
