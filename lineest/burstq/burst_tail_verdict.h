// Reading the router's uplink queue from a series of bursts.
//
// Markers slipped into a burst wait in the router's queue behind the body. The
// last Time-Exceeded answer trails the last body packet by one queue-full of
// delay; less the hop's base round trip m that is the tail delay T, and the queue
// is Q = C x T. While the queue fills the markers wait longer and longer: sending
// at the egress rate E into a queue drained at C, the delay grows by (E - C) / C
// per unit of time, so a fill slope s gives C = E / (1 + s).
//
// One burst gets a code (0..10, 10 = clean); the verdict over the series takes C
// from the given line rate or the median of the clean bursts' fill-slope rates,
// requires three clean bursts whose last answers are timed finely enough (tight
// end gaps, or coarse answer groups that are small against the tail), and reports
// the median Q. It does not tell the queue's drop policy or a shaper's burst size.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lineest/burstq/burst_schedule.h"

namespace lineest {

struct IdleBaseline {
  std::int32_t n = 0;
  double median_ms = 0;
  double mad_ms = 0;
  double band_ms = 0;    // the noise band: max(0.1, floor, 3 x MAD)
  double floor2_ms = 0;  // the grouping resolution: max(0.1, floor, 0.25)
};

struct BurstAnalysis {
  std::int32_t code = 0;
  std::int32_t te_count = 0;
  std::int32_t marker_count = 0;
  double egress_rate = 0;
  std::int32_t tail_start = 0;
  std::int32_t tail_marker_count = 0;
  std::int32_t base_kind = 0;  // 1 the first marker's delay, 2 the pre-burst round trip
  double base_ms = 0;
  double max_drop_ms = 0;
  std::uint8_t has_tail = 0;
  double tail_ms = 0;
  double marker_after_ms = 0;
  double last_delay_ms = 0;
  std::int32_t fit_n = 0;
  std::uint8_t fit_ok = 0;
  double fit_slope = 0;
  double fit_rate = 0;
  std::uint8_t has_end_gap = 0;
  double end_gap_ms = 0;
  std::uint8_t tight_end = 0;
};

// Analysis codes; the first that applies wins.
enum BurstCode : std::int32_t {
  kBurstNoRun = 0,
  kBurstNoAnswer = 1,
  kBurstForeignAnswers = 2,
  kBurstNoTail = 3,
  kBurstSlowBefore = 4,
  kBurstFellBack = 5,
  kBurstNoOverdrive = 6,
  kBurstNoLoss = 7,
  kBurstNoBodyTiming = 8,
  kBurstTailInNoise = 9,
  kBurstClean = 10,
};

struct TailVerdict {
  std::uint8_t ok = 0;
  std::string reason;  // "no_idle_control", "no_rate", "local_bottleneck", "too_few_clean", "too_grouped"
  std::string method;  // "burst_tail" when ok
  std::int32_t idle_n = 0;
  double idle_median_ms = 0;
  double idle_mad_ms = 0;
  double idle_band_ms = 0;
  double c_rate = 0;
  std::string c_source;  // "ref", "slope" or empty
  std::int32_t n_rate_fits = 0;
  std::int32_t n_bursts = 0;
  std::int32_t n_clean = 0;
  std::array<std::int32_t, 11> code_counts{};
  std::int32_t n_tight = 0;
  std::int32_t n_gaps = 0;
  double median_gap_ms = 0;
  std::uint8_t by_gaps = 0;
  double q_bytes = 0;
  double q_min = 0;
  double q_max = 0;
  double d_tail_ms = 0;
  std::vector<BurstAnalysis> analyses;

  void count_codes();
};

// Idle hop round trips and what the verdict needs besides the bursts.
struct TailIdle {
  std::vector<double> samples_ms;
  double floor_ms = 0;
  double line_rate = 0;  // bytes/s; 0 = none given
};

[[nodiscard]] IdleBaseline baseline_stats(const std::vector<double>& samples_ms, double floor_ms);
[[nodiscard]] BurstAnalysis analyze_burst(const IdleBaseline& baseline, double line_rate, const BurstRun& run);
[[nodiscard]] TailVerdict burst_tail_verdict(const TailIdle& idle, const std::vector<BurstRun>& runs);

// Shared with the burst-knee verdict.
void group_gaps(const std::vector<double>& times, int start, double x, std::vector<double>& out);
bool end_gap(const std::vector<double>& times, int min_index, double x, double& gap);
struct GroupingAccept {
  bool accept = false;
  bool by_gaps = false;
};
[[nodiscard]] GroupingAccept grouping_accept(int n_tight, double median_delay_ms, int n_gaps, double median_gap_ms);

}  // namespace lineest
