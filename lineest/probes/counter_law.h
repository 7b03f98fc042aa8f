// Counter-law classification of the receive counters from watched echo bursts.
//
// Model: each burst (one large echo reply) becomes a series of counter steps.
// The quantum of a series is its smallest step size that recurs within 5 %;
// steps at or above 0.85 x the quantum are full steps, smaller ones partial.
//   per_packet      steps carry fewer than 4 packets (median over modal steps)
//   byte_quantized  octet counter only: equal full steps (cv <= 0.15) carrying
//                   >= 60 % of the full-step octets, and a trailing partial
//                   step at least 2 x the full-step period after the last one
//                   (a buffer flushed by a timer)
//   timer_batched   anything else with a recurring step
// Fewer than `min_bursts` series with a recurring step fall back to a test of
// single-frame steps and then of timer batches without a recurring size; too
// little data is "unknown", never a guess.
//
// Also: the marks of timer-aligned partial flushes that the epoch evaluation
// cuts from a passive capture once a USB flush excision is armed.
#pragma once

#include <cstdint>
#include <vector>

#include "lineest/analysis/nic_law.h"
#include "lineest/probes/nic_fingerprint.h"

namespace lineest {

struct CounterStep {
  std::int64_t size = 0;   // counter difference (octets or packets)
  std::int64_t pkts = 0;   // packets since the previous step of the series, this one included
  double gap_us = 0;       // since the previous step; 0 on the first
  bool has_gap = false;
};
using StepSeries = std::vector<CounterStep>;

[[nodiscard]] StepSeries byte_step_series(const TickBurst& burst);
[[nodiscard]] StepSeries packet_step_series(const TickBurst& burst);

// Smallest recurring size within 5 %: modal = median_of its cluster.
bool find_modal_step(const std::vector<std::int64_t>& sizes, double& modal, std::vector<std::int64_t>& cluster);
// |a - c b| / b for the nearest whole c >= 1; 0 when b <= 0.
[[nodiscard]] double relative_residual(double a, double b);
[[nodiscard]] double timer_law_confidence(double n, const std::vector<double>& gaps);

inline constexpr int kMinLawBursts = 4;

[[nodiscard]] NicLaw classify_counter_law(const std::vector<StepSeries>& series_list, bool is_byte, double frame_wire,
                                          int min_bursts);
[[nodiscard]] NicLaw classify_counter_law_fallback(const std::vector<StepSeries>& series_list, bool is_byte,
                                                   double frame_wire);
[[nodiscard]] NicLaw classify_timer_batches(const std::vector<StepSeries>& series_list, double frame_wire);

// The fingerprint of a probe's classification bursts.
[[nodiscard]] NicFp build_nic_fp(const std::vector<TickBurst>& bursts, double frame_wire, double payload,
                                 double frag_unit_b, double t_s);

// One flag per poll: a partial flush one flush period after a quick pair of polls.
// lo_us / hi_us below 0 (or NaN) default to 0.7 / 1.4 x period_us.
[[nodiscard]] std::vector<std::uint8_t> mark_timer_aligned_ticks(const std::vector<std::int64_t>& times_us,
                                                                 const std::vector<std::int64_t>& octets,
                                                                 double quantum_b, double period_us, double lo_us,
                                                                 double hi_us);

}  // namespace lineest
