// Rate-mode finder: at which rates a set of observations clusters, and what
// share of them each cluster holds, on a log10 rate scale so 1 Mbit/s and
// 500 Mbit/s clusters resolve alike.
//   315 bins of 0.02 decades over log10 rate 3.0 .. 9.3
//   smooth with a Gaussian (sigma 2 bins), keep peaks with prominence
//   >= max(1, 0.02 x highest), mass = counts between a peak's bases / total,
//   rate = 10^(count-weighted centre of the 7 bins around the peak)
// Rates are in the caller's unit; it says nothing about which mode is the line.
#pragma once

#include <cstdint>
#include <vector>

namespace lineest {

struct RateMode {
  double rate = 0;  // 10^centroid, in the caller's unit
  double mass = 0;  // 0..1 share of all counted observations
};

struct Peak {
  std::size_t index = 0;
  std::size_t left_base = 0;
  std::size_t right_base = 0;
};

std::vector<RateMode> find_rate_modes(const std::vector<double>& log10_values);
std::vector<RateMode> histogram_modes(const std::vector<std::int64_t>& counts);
std::vector<double> gaussian_smooth(const std::vector<double>& y, double sigma);
std::vector<std::size_t> local_maxima(const std::vector<double>& y);
std::vector<Peak> prominent_peaks(const std::vector<double>& y, double min_prominence);

// The bin layout, for callers that build their own histograms.
constexpr int kRateModeBins = 315;
constexpr double kRateModeLogMin = 3.0;
constexpr double kRateModeBinDecades = 0.02;

}  // namespace lineest
