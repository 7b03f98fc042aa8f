// The burst-knee verdict: judges the scheduled passes of a radio knee run.
//
// Each pass sent a paced body (3 x C) with markers; the last Time-Exceeded answer
// trails the last body completion by the queue the body left behind, less the
// base delay: D_tail. Passes whose body kept its rate and cadence, whose base
// delay was idle, that lost markers (the queue overflowed) and whose last answer
// is a late one above the band are clean; with three clean passes timed finely
// enough the queue is Q = C x median D_tail. It does not separate the radio's own
// queue from the router's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lineest/burstq/burst_tail_verdict.h"

namespace lineest {

struct KneeBaseline {
  std::int32_t n = 0;
  double median_ms = 0;
  double mad_ms = 0;
  double band_ms = 0;
  double floor1_ms = 0;
  double floor2_ms = 0;
};
[[nodiscard]] KneeBaseline idle_baseline(const std::vector<double>& idle_delays, double rx_tau_ms);

struct KneePacket {
  bool is_marker = false;
  double wire_bytes = 0;
  double t_send = 0;
  double t_done = -1;
};

// One scheduled pass as the verdict reads it (made by BqkEngine::analyze_pass).
struct BqkPassSummary {
  std::int32_t klass = 4;  // 0 sent, 1 skip_busy, 2 skip_base, 3 no_flow, 4 other
  double rate = 0;         // bytes/s
  std::vector<double> base_sends;
  std::vector<double> base_arrivals;
  std::vector<KneePacket> packets;  // bodies and body markers only
  std::vector<double> body_arrivals;
  std::int32_t pre_sent = 0;
  bool pre_cadence = false;
  double bytes = 0;
};

struct KneePassAnalysis {
  std::int32_t code = 0;
  std::int32_t klass = 0;
  bool done = false;
  std::int32_t replies = 0;
  std::int32_t markers = 0;
  std::int32_t bodies = 0;
  double achieved = 0;
  double rate = 0;
  double max_gap_ms = 0;
  double body_ms = 0;
  double hold_limit_ms = 0;
  bool rate_ok = false;
  bool cadence_ok = false;
  bool base_ok = false;
  double base_ms = 0;
  bool tail_scanned = false;
  std::int32_t tail_count = 0;
  std::vector<double> tail_groups;
  std::int32_t trailing_markers = 0;
  bool has_tail = false;
  double d_tail_ms = 0;
  double marker_lag_ms = 0;
  double prefix_ms = 0;
  bool wide_end = false;
  bool end_gap_ok = false;
  double end_gap_ms = 0;
  bool tight_end = false;
  std::vector<double> marker_offsets;
  std::vector<double> marker_departures;
  std::vector<double> answers;
  std::vector<std::uint8_t> tail_flags;
  bool has_completions = false;
  double last_done = 0;
  bool has_markers = false;
  double last_marker_ms = 0;
};

struct KneeInput {
  std::vector<double> idle_delays;
  double rx_tau_ms = 0;
  double c_use = 0;  // bytes/s
  std::string c_use_src;
};

struct BurstKneeVerdict {
  bool ok = false;
  std::string why;
  std::string method;
  std::int32_t idle_n = 0;
  double idle_median_ms = 0;
  double idle_mad_ms = 0;
  double band_ms = 0;
  double floor1_ms = 0;
  double c_use = 0;
  std::string c_use_src;
  double group_spacing_ms = 0;
  std::int32_t spacing_n = 0;
  std::int32_t tight_ends = 0;
  std::int32_t group_gap_n = 0;
  double group_gap_ms = 0;
  bool by_gaps = false;
  std::int32_t passes_n = 0;
  std::int32_t flow_passes = 0;
  std::int32_t clean_n = 0;
  std::array<std::int32_t, 10> code_counts{};
  double d_tail_ms = 0;
  double prefix_ms = 0;
  double q_bytes = 0;
  double q_min_bytes = 0;
  double q_max_bytes = 0;
  std::vector<KneePassAnalysis> analyses;
};

enum KneeCode : std::int32_t {
  kKneeSkipped = 0,
  kKneeForeignReplies = 1,
  kKneeNoReplies = 2,
  kKneeStalled = 3,
  kKneeHeld = 4,
  kKneeSlowPath = 5,
  kKneeNoPlateau = 6,
  kKneeNoTail = 7,
  kKneeNoRise = 8,
  kKneeClean = 9,
};

[[nodiscard]] const char* knee_code_name(int code);
[[nodiscard]] KneePassAnalysis analyze_knee_pass(const KneeBaseline& baseline, const BqkPassSummary& summary);
[[nodiscard]] KneePassAnalysis finish_knee_pass(KneePassAnalysis analysis, const KneeBaseline& baseline);
struct GroupSpacing {
  double median_ms = 0;
  std::int32_t count = 0;
};
[[nodiscard]] GroupSpacing group_spacing(const std::vector<KneePassAnalysis>& analyses, const KneeBaseline& baseline);
[[nodiscard]] BurstKneeVerdict burst_knee_verdict(const KneeInput& input, const std::vector<BqkPassSummary>& passes);

}  // namespace lineest
