// Candidate rx line rates of one epoch and a 17-value feature row per candidate
// for the rx tree model.
//   window rate  = octets in a window x 1e6 / window_us, binned in 0.02 decades
//   fine windows: 1, 2, 5, 10 ms over the whole series (>= 3000 bytes each)
//   short windows: 25 us .. 1 ms over the first ~128 packets of each flight
//   candidate    = a mode of one window length; modes within 5 % are one candidate
// The features say in how many window lengths and how strongly a candidate
// occurs and how it stands against the series' peak rates and totals. Which
// candidate is the line is the model's call, not this file's.
#pragma once

#include "lineest/analysis/rate_modes.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lineest {

struct PollSeries;

struct RateHistogram {
  std::vector<std::pair<std::int32_t, std::int64_t>> bins;  // non-empty bins, ascending
  std::int64_t windows = 0;                                  // sum of the counts
};

struct RxRateSeries {
  std::vector<std::pair<std::string, RateHistogram>> fine;   // "1", "2", "5", "10" (ms)
  std::vector<std::pair<std::string, RateHistogram>> short_;  // "25" .. "1000" (us) that apply
  std::int64_t peak_1s_bytes = 0;
  std::vector<std::pair<std::string, std::int64_t>> peak_rates;  // "2", "3": bytes/s over 2 s, 3 s
  std::int64_t total_octets = 0;
  std::int64_t total_packets = 0;

  // Window count of a fine key, 0 when absent.
  std::int64_t window_count(const std::string& key) const;
  // Peak rate of "2" or "3", 0 when absent.
  std::int64_t peak_rate(const std::string& key) const;
};

struct ModeSupport {
  std::string key;
  double mass = 0;
  std::int32_t rank = 0;  // 0-based position in its window's mode list
};

struct RxCandidate {
  double rate = 0;  // rate of the mode that created it
  std::vector<ModeSupport> fine_supports;
  std::vector<ModeSupport> short_supports;
};

// Rows of a fixed width stored back to back, one rate per row (shared by the rx
// and tx rankers).
struct RankerRows {
  std::vector<double> rows;
  std::vector<double> rates;
  bool valid = false;
};

using WindowModeLists = std::vector<std::pair<std::string, std::vector<RateMode>>>;

constexpr std::size_t kRxFeatureCount = 17;
// Counted 2 ms windows an rx series needs before its modes mean anything (0.2 s of traffic).
constexpr std::int64_t kRxMinTwoMsWindows = 100;

[[nodiscard]] RxRateSeries rx_rate_series(const PollSeries& series, double period_us);
[[nodiscard]] RankerRows rx_ranker_features(const RxRateSeries& s);

[[nodiscard]] RateHistogram window_rate_histogram(const std::vector<std::int64_t>& times,
                                                  const std::vector<std::int64_t>& amounts, std::int64_t window_us,
                                                  double min_bytes);
[[nodiscard]] RateHistogram flight_rate_histogram(const std::vector<std::int64_t>& times,
                                                  const std::vector<std::int64_t>& octets,
                                                  const std::vector<std::int64_t>& packets, std::int64_t window_us,
                                                  double min_bytes);
// 315 counts; pairs with a bin outside 0..314 are dropped.
[[nodiscard]] std::vector<std::int64_t> dense_histogram(const RateHistogram& h);
// The mode list kept for a window key, or nullptr.
[[nodiscard]] const std::vector<RateMode>* find_window_modes(const WindowModeLists& lists, const std::string& key);

// ---- pieces shared with the tx ranker ----
// A packet counter stalls when a run of samples counting no packet carries more
// than 1e6 octets (the run restarts at every sample with a packet).
[[nodiscard]] bool packet_counter_stalled(const std::vector<std::int64_t>& octets,
                                          const std::vector<std::int64_t>& packets);
// Largest sum of amounts over samples i .. j-1, where j is the first sample at or
// after t(i) + window_us; 0 without samples. Times ascending.
[[nodiscard]] double peak_window_amount(const std::vector<std::int64_t>& times,
                                        const std::vector<std::int64_t>& amounts, std::int64_t window_us);
// A mode rate that joins an existing candidate: within 5 % on the log scale.
[[nodiscard]] bool same_candidate_rate(double candidate_rate, double mode_rate);
// The value stored in a feature row: rounded to single precision.
[[nodiscard]] double feature_value(double v);

}  // namespace lineest
