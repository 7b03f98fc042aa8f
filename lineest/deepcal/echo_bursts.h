// Pieces of the echo-burst stages (burstpass, uburst) that need no line: the
// rate of one micro-burst from its counter ticks, the link's own rate cap, the
// burst-pass history and its reference check.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineest/analysis/first_byte_fit.h"
#include "lineest/probes/nic_fingerprint.h"

namespace lineest {

struct MicroBurstRate {
  double rate_bps = 0;
  double span_us = 0;
  int incs = 0;
  bool ok = false;
};

// Bytes per second a link of link_mbit carries, counted in frames of frame_wire
// bytes (the 24 bytes of preamble and gap are not counted); 0 without a speed.
[[nodiscard]] double link_rate_cap(double link_mbit, double frame_wire);
// The ticks up to the one at which the octets reach target (all when target <= 0).
[[nodiscard]] std::vector<EchoCounterTick> ticks_until_bytes(const std::vector<EchoCounterTick>& ticks, double target);
// Bytes after the first increment over the time from the first to the last increment.
[[nodiscard]] MicroBurstRate burst_rate_from_ticks(const std::vector<EchoCounterTick>& ticks,
                                                   const std::string& counter, double frame_wire);
[[nodiscard]] std::vector<double> burst_pass_history(const BurstPass& bp);
[[nodiscard]] nlohmann::json burst_pass_json(const BurstPass& bp);
// On a "tolerant" class, the first reference (by name) at least as fast as the burst pass.
[[nodiscard]] std::optional<std::pair<std::string, double>> reference_clamp_check(
    const std::string& klass, double bps, std::vector<std::pair<std::string, double>> references);

}  // namespace lineest
