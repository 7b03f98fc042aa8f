// The cold burst-pass rate of a line, from the classification bursts of a NIC
// fingerprint probe.
//
// Model: a large echo reply arrives as a back-to-back train of fragments at the
// rate the line passes a short burst on an idle line. Between two consecutive
// full counter steps of the quantum q the counter saw q octets in gap_us:
//   rate = size / gap
// For a quantized or batched octet counter the first full-step pair of every
// burst is dropped (its gap includes the train's start); a per-packet counter
// uses the inner steps of bursts of three or more. The line keeps the last 5
// rates and stores their median (median_of, the upper middle).
// A line whose bursts pass at >= 1.5 x its committed rate is "tolerant" of
// bursts, one at <= 1.2 x is "shaped".
#pragma once

#include <string>
#include <vector>

#include "lineest/analysis/first_byte_fit.h"
#include "lineest/analysis/nic_law.h"
#include "lineest/probes/nic_fingerprint.h"

namespace lineest {

// probe_bytes <= 0: the median octet total of the bursts.
[[nodiscard]] BurstPass burst_pass_from_bursts(const std::vector<TickBurst>& bursts, const NicLaw& byte_law,
                                               double probe_bytes, double t_s);
[[nodiscard]] BurstPass merge_burst_pass(const BurstPass& old, const BurstPass& fresh);
// Empty when bp.bps is not above 0; line_Bps 0 when the line has no committed rate.
[[nodiscard]] std::string burst_pass_text(const BurstPass& bp, double line_Bps);

}  // namespace lineest
