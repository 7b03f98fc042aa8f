// The gateway subsystem as the estimator reads it: the shared-line monitor and
// the gateway WAN meter behind small interfaces. Each default answers the "not
// available" outcome (no shared-line verdict, no WAN rates).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lineest/gateway/wan_byte_span.h"
#include "lineest/gateway/wan_meter_floor.h"

namespace lineest {

// The shared-line monitor as the loop and publication read it.
class SharedLineView {
 public:
  virtual ~SharedLineView() = default;
  virtual std::string status_text() { return {}; }
  virtual std::optional<double> idle_baseline_ms() { return std::nullopt; }
  // The idle baseline's median absolute deviation (0 while no baseline exists).
  virtual double baseline_mad_ms() { return 0; }
  virtual bool line_shared() { return false; }
  virtual bool lan_shared() { return false; }
  virtual bool housemate_shared() { return false; }
  // A raised path RTT seen once, not yet confirmed as a verdict.
  virtual bool rtt_suspected() { return false; }
  // The gateway WAN meter's verdict: other devices use the line now.
  virtual bool wan_shared() const { return false; }
  // The LAN flows the last census counted, for the monitor's LAN-traffic verdict.
  virtual void set_lan_flows(int /*count*/) {}
  // Whether the measured Wi-Fi link is disturbed now (its own RTT rises then).
  virtual void set_wifi_hold(bool /*hold*/) {}
  virtual void stop() {}
};

// The gateway WAN meter as the loop reads it (lineest/gateway/gateway_wan_meter.h).
class WanMeterView {
 public:
  virtual ~WanMeterView() = default;
  virtual std::optional<std::pair<double, double>> rates_Bps() { return std::nullopt; }  // rx, tx
  // WAN bytes (rx, tx) the router counted over [t0_ms, t1_ms] (Unix ms); nullopt when unknown.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> window_bytes(std::int64_t /*t0_ms*/,
                                                                             std::int64_t /*t1_ms*/) {
    return std::nullopt;
  }
  virtual double poll_interval_s() { return 1.0; }
  // Two of the meter's reads at most max_span_ms apart (the newest ones whose
  // values are fresh) and the bytes counted between them; nullopt when unknown.
  virtual std::optional<WanReadSpan> read_span(std::int64_t /*max_span_ms*/) { return std::nullopt; }
  // The meter's two reads that enclose [t0_ms, t1_ms] and the bytes counted
  // between them; nullopt when unknown.
  virtual std::optional<WanReadSpan> window_span(std::int64_t /*t0_ms*/, std::int64_t /*t1_ms*/) {
    return std::nullopt;
  }
  // The meter's reads asked for and answered inside [t0_ms, t1_ms], oldest first.
  virtual std::vector<WanRead> reads_within(std::int64_t /*t0_ms*/, std::int64_t /*t1_ms*/) { return {}; }
  virtual std::vector<std::string> take_log_lines() { return {}; }
  virtual void stop() {}
};

}  // namespace lineest
