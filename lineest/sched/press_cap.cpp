/*
 * Computes the byte budget of an upload press and enforces it around another prober. Each counted
 * send passes through take() first; once one is refused, cancelled() turns true and later counted
 * sends are refused as well.
 */
#include "lineest/sched/press_cap.h"

#include <algorithm>

#include "lineest/probes/band_search.h"

namespace lineest {

double tx_press_cap_bytes(double known_Bps, double ceiling_bytes) {
  // The negated test also sends a NaN rate to the ceiling. With a ceiling of 500000, a rate of
  // 100000 B/s gives 100000 and 1250000 B/s gives 500000.
  if (!(known_Bps > 0)) return ceiling_bytes;
  return std::min(kTxPressCap_s * known_Bps, ceiling_bytes);
}

namespace {
// A datagram's UDP, IPv4 and Ethernet headers.
constexpr double kDatagramHeaderBytes = kFloodFrameWireBytes - 1472.0;
}  // namespace

bool CappedProber::take(double bytes) {
  // Reaching the cap exactly is allowed. With a cap of 1000 and 800 sent, 300 is refused and not
  // counted, and a later 100 is refused too although it would fit.
  if (capped_ || sent_bytes_ + bytes > cap_bytes_) {
    capped_ = true;
    return false;
  }
  sent_bytes_ += bytes;
  return true;
}

TtlTrainResult CappedProber::send_ttl_train(const std::string& d, int ttl, int count, int payload, double timeout_s,
                                            bool early_stop) {
  // Negative counts or sizes are raised to 0 so they can't lower the running total.
  if (!take(std::max(count, 0) * (std::max(payload, 0) + kDatagramHeaderBytes))) return {};
  return inner_.send_ttl_train(d, ttl, count, payload, timeout_s, early_stop);
}

OverflowProbeResult CappedProber::burst_overflow_probe(const std::string& marker, int ttl, int ifindex, int frames,
                                                       double base_rtt_ms, const std::string& flood, int port) {
  if (!take(std::max(frames, 0) * kFloodFrameWireBytes)) {
    OverflowProbeResult none;
    none.incomplete = true;
    return none;
  }
  return inner_.burst_overflow_probe(marker, ttl, ifindex, frames, base_rtt_ms, flood, port);
}

TtlSeriesResult CappedProber::ttl_probe_series(const std::string& d, const std::vector<int>& ttls, int count) {
  // Neither counted nor stopped by the cap.
  return inner_.ttl_probe_series(d, ttls, count);
}

MarkedBurst CappedProber::marked_burst(const std::string& marker, int ttl, int ifindex, const MarkedBurstPlan& plan,
                                       const std::string& flood, int port) {
  if (!take(std::max(plan.frames, 0) * kFloodFrameWireBytes)) return {};
  return inner_.marked_burst(marker, ttl, ifindex, plan, flood, port);
}

}  // namespace lineest
