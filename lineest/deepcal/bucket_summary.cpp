/*
 * Condenses three calibration records into one JSON object. The download, upload and FIFO sections
 * run first and note which drain times exist; the ratios and the architecture word then rest on
 * those flags, so they must stay last. The positive checks both decide which keys appear and
 * protect the divisions.
 */
#include "lineest/deepcal/bucket_summary.h"

namespace lineest {
namespace {
constexpr double kMsPerS = 1000.0;
}  // namespace

nlohmann::json deepcal_summary_json(const BurstPass& bp, const TxCbs& tx, const RouterFifo& fifo) {
  nlohmann::json out = nlohmann::json::object();
  bool rx = false;
  bool have_tx = false;
  bool have_fifo = false;
  double rx_knee_ms = 0;
  double tx_knee_ms = 0;
  if (bp.knee_b > 0) {
    out["rx_knee_b"] = bp.knee_b;
    if (bp.cir_bps > 0) {
      // Holds for a rate in bytes per second: 1,000,000 / 12,500,000 x 1000 = 80 ms.
      rx_knee_ms = bp.knee_b / bp.cir_bps * kMsPerS;
      out["rx_knee_ms"] = rx_knee_ms;
      out["rx_cir_bps"] = bp.cir_bps;
      rx = true;
    }
  }
  if (bp.peak_bps > 0) out["rx_peak_bps"] = bp.peak_bps;

  if (!tx.method.empty() && tx.cbs_bytes > 0) {
    out["tx_knee_b"] = tx.cbs_bytes;
    out["tx_knee_method"] = tx.method;
    if (tx.drain_bps > 0) {
      tx_knee_ms = tx.cbs_bytes / tx.drain_bps * kMsPerS;
      out["tx_knee_ms"] = tx_knee_ms;
      out["tx_cir_bps"] = tx.drain_bps;
      have_tx = true;
    }
  }
  if (tx.peak_bps > 0) {
    out["tx_peak_bps"] = tx.peak_bps;
    out["tx_peak_method"] = tx.peak_method;
  }
  if (!tx.regime.empty()) out["tx_regime"] = tx.regime;

  double fifo_ms = 0;
  if (fifo.q_bytes > 0 && !fifo.method.empty()) {
    out["fifo_b"] = fifo.q_bytes;
    bool found = false;
    // The drain rate takes precedence; the recorded delay is the fallback without one.
    if (tx.drain_bps > 0) {
      fifo_ms = fifo.q_bytes / tx.drain_bps * kMsPerS;
      found = true;
    } else if (fifo.q_delay_ms > 0) {
      fifo_ms = fifo.q_delay_ms;
      found = true;
    }
    if (found) {
      out["fifo_ms"] = fifo_ms;
      have_fifo = true;
    }
  }
  if (rx && have_tx) {
    out["ms_ratio"] = tx_knee_ms > 0 ? rx_knee_ms / tx_knee_ms : 0.0;
    out["byte_ratio"] = tx.cbs_bytes > 0 ? bp.knee_b / tx.cbs_bytes : 0.0;
  }
  std::string arch = "unknown";
  // Even the policer answer needs both times. Under shaper-delay, a FIFO of 120 ms against a
  // bucket of 80 ms is a shaper, while 60 ms stays unknown.
  if (have_tx && have_fifo) {
    if (tx.regime == "shaper-delay" && fifo_ms > tx_knee_ms) arch = "shaper";
    else if (tx.regime == "policer-loss") arch = "policer";
  }
  out["tx_architecture"] = arch;
  out["have"] = {{"rx", rx}, {"tx", have_tx}, {"fifo", have_fifo}};
  return out;
}

}  // namespace lineest
