// The estimator's use of the gateway WAN meter: the meter behind WanMeterView,
// its life (built while the upnp setting is on, for the current gateway and
// measured interface) and the LAN-local epoch test:
//   LAN-local  <=>  WAN rx + tx bytes over the epoch (widened by one poll
//                   interval each side) < 0.25 x the NIC's bytes of the epoch
// i.e. the router saw less than a quarter of what the NIC moved, so most of
// the burst stayed on the LAN and says nothing about the line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lineest/estimator/estimator_services.h"
#include "lineest/gateway/gateway_wan_meter.h"

namespace lineest {

// Share of the NIC's bytes below which an epoch counts as LAN-local.
inline constexpr double kLanLocalWanShare = 0.25;

// The production configuration for a gateway and interface.
[[nodiscard]] GatewayWanMeterConfig wan_meter_config(const std::string& gateway, int ifindex);

// A GatewayWanMeter seen through WanMeterView; started by the caller.
class GatewayWanMeterView final : public WanMeterView {
 public:
  explicit GatewayWanMeterView(GatewayWanMeterConfig config, GatewayWanMeterIo io = {});
  std::optional<std::pair<double, double>> rates_Bps() override;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> window_bytes(std::int64_t t0_ms,
                                                                     std::int64_t t1_ms) override;
  double poll_interval_s() override;
  std::optional<WanReadSpan> read_span(std::int64_t max_span_ms) override;
  std::optional<WanReadSpan> window_span(std::int64_t t0_ms, std::int64_t t1_ms) override;
  std::vector<WanRead> reads_within(std::int64_t t0_ms, std::int64_t t1_ms) override;
  std::vector<std::string> take_log_lines() override;
  void stop() override;
  GatewayWanMeter& meter() { return meter_; }

 private:
  GatewayWanMeter meter_;
};

// Builds and starts the real meter.
[[nodiscard]] std::unique_ptr<WanMeterView> start_gateway_wan_meter(const std::string& gateway, int ifindex);

// The percentage of the NIC's bytes the router counted when the epoch
// [start_ms, end_ms] was LAN-local; nullopt when it was not, or when the meter
// cannot tell (no counters, window not covered, no NIC bytes).
[[nodiscard]] std::optional<double> wan_lan_local_percent(WanMeterView& meter, std::int64_t start_ms,
                                                          std::int64_t end_ms, std::int64_t nic_bytes);

}  // namespace lineest
