// Sent bound and windowed send rates: robust rates read out of one paced counter
// capture by sliding windows of k samples.
//   window rate = (bytes of the k deltas after sample i) / (t[i+k] - t[i])
//   windows never span a break (a gap > 20 ms or a flagged sample); rates
//   outside 1 kB/s .. 2 GB/s are dropped; the value is the strongest mode of
//   the log10 window rates (the rate-mode finder)
// - tx sent bound: what the host put on the wire in an upload epoch: the
//   strongest mode of 4-sample windows, valid only when 8-sample windows agree
//   within 1.15 (>= 400 polls, >= 50 windows each).
// - onset rate: the same over the first 600 ms of every run after an idle gap.
// - onset histories: medians of the (time, rate) lists the decisions keep, over
//   entries at most 1800 s old and the last 30 of them.
// It does not say what limited the rate (sender, line or NIC).
// Pure: stateless, estimator thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/rate_modes.h"
#include "lineest/decisions/commit.h"

namespace lineest {

// Modes (rate in bytes/s, mass) of the k-sample window rates of a series,
// strongest first; empty with fewer than 50 usable windows. bytes holds one
// delta per poll; flags marks samples that break windows and is used only when
// it is as long as the series.
[[nodiscard]] std::vector<RateMode> windowed_rate_modes(const PollSeries& series,
                                                        const std::vector<std::int64_t>& bytes, int k,
                                                        const std::vector<std::uint8_t>& flags);

// The m4/m8 sent bound of a tx series (its own octets, its late marks as flags):
// m4's strongest mode when m8's strongest agrees with it; empty otherwise.
[[nodiscard]] std::optional<RateMode> tx_sent_bound(const PollSeries& series);

// Clamps a tx value to the sent bound and then to the ballpark ceiling (each
// only when above 0); the bracketed annotation saying why goes to annotation.
[[nodiscard]] double clamp_tx_pick(double value_Bps, double sent_Bps, double ceiling_Bps,
                                   std::string* annotation = nullptr);

// Index 0 and every sample after a gap longer than gap_us or carrying a flag.
[[nodiscard]] std::vector<std::size_t> run_starts(const std::vector<std::int64_t>& times_us, std::int64_t gap_us,
                                                  const std::vector<std::uint8_t>& flags);

// log10 of the k-sample window rates inside the first span_us of every run
// (a run ends early at the next flagged sample). values: one per poll.
[[nodiscard]] std::vector<double> onset_window_rates(const PollSeries& series, const std::vector<double>& values,
                                                     int k, std::int64_t gap_us, std::int64_t span_us,
                                                     const std::vector<std::uint8_t>& flags);

// The run gap and the onset span the decisions read onsets with.
constexpr std::int64_t kOnsetGapUs = 50000;
constexpr std::int64_t kOnsetSpanUs = 600000;

// The onset rate (bytes/s): the strongest mode of the 4-sample onset windows
// when that of the 8-sample windows agrees; each needs at least 30 windows.
[[nodiscard]] std::optional<double> onset_rate(const PollSeries& series, const std::vector<double>& values,
                                               std::int64_t gap_us, std::int64_t span_us,
                                               const std::vector<std::uint8_t>& flags);

// Median of the history's rates at most 1800 s old at now_s (the last 30).
[[nodiscard]] std::optional<double> recent_onset_median(const CandidateHistory& history, double now_s);

// The highest cluster of at least min_members fresh positive rates (all within
// 1 + tolerance below its top); its median.
[[nodiscard]] std::optional<double> onset_cluster_median(const CandidateHistory& history, double now_s,
                                                         std::size_t min_members, double tolerance);

// What an onset cluster still lacks, for the trace of a direction that has no
// value yet: the fresh readings, their range and the most of them that agree.
struct OnsetClusterShortfall {
  std::size_t readings = 0;   // fresh positive readings
  std::size_t agreeing = 0;   // the largest group within 1 + tolerance of its top
  double low_Bps = 0, high_Bps = 0;
};
[[nodiscard]] OnsetClusterShortfall onset_cluster_shortfall(const CandidateHistory& history, double now_s,
                                                            double tolerance);
// "rx onset-commit: not yet — 2 idle-gated readings (34–43 Mbit/s), at most 1
// agree within 15 %, 3 needed; 4 more not idle-gated (diagnostic)".
[[nodiscard]] std::string onset_shortfall_text(const char* dir, const OnsetClusterShortfall& gated,
                                               std::size_t diagnostic, std::size_t needed, double tolerance);

}  // namespace lineest
