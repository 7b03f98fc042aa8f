/*
 * Bins log10 rates into a fixed histogram, smooths it, and turns the peaks that stand out enough
 * into modes with a rate and a share of the observations. find_rate_modes does the binning and
 * hands over to histogram_modes, which callers with their own counts can enter directly. The
 * smoothed curve decides where peaks and their bases lie, while shares and centroids are taken
 * from the raw counts.
 */
#include "lineest/analysis/rate_modes.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lineest {
namespace {

constexpr double kSmoothSigmaBins = 2.0;      // two bins = 0.04 decades, about 10 % in rate
constexpr double kMinProminence = 1.0;        // a peak must stand at least one observation tall
constexpr double kRelProminence = 0.02;       // ... and 2 % of the highest smoothed bin
constexpr int kCentroidBinsBefore = 3;        // centroid over bins p-3 .. p+3
constexpr int kCentroidBinsAfter = 4;         // (exclusive upper end p+4)
constexpr double kSmoothRadiusSigmas = 4.0;

double edge(int i) { return i * kRateModeBinDecades + kRateModeLogMin; }
double centre(std::size_t i) { return (static_cast<double>(i) + 0.5) * kRateModeBinDecades + kRateModeLogMin; }

const std::array<double, kRateModeBins + 1>& edges() {
  static const auto e = [] {
    std::array<double, kRateModeBins + 1> a{};
    for (int i = 0; i <= kRateModeBins; ++i) a[i] = edge(i);
    return a;
  }();
  return e;
}

}  // namespace

std::vector<RateMode> find_rate_modes(const std::vector<double>& log10_values) {
  std::vector<std::int64_t> counts(kRateModeBins, 0);
  const auto& e = edges();
  for (double v : log10_values) {
    if (!(v >= e.front()) || !(v <= e.back())) continue;  // NaN skipped too
    // The last bin includes its upper edge. Left to upper_bound, this value would land in bin 315,
    // one past the end.
    if (v == e.back()) {
      ++counts[kRateModeBins - 1];
      continue;
    }
    // The first edge above v closes its bin, so a value on an edge belongs to the bin that starts
    // there. For 3.03 the first higher edge is 3.04 at index 2, which gives bin 1.
    const auto j = static_cast<int>(std::upper_bound(e.begin(), e.end(), v) - e.begin());
    const int bin = std::max(0, j - 1);
    ++counts[static_cast<std::size_t>(bin)];
  }
  return histogram_modes(counts);
}

// counts must follow the bin layout of the header, because centre() turns an index into a log rate
// with those constants. An all-zero histogram returns no modes, which also keeps the division by
// total valid.
std::vector<RateMode> histogram_modes(const std::vector<std::int64_t>& counts) {
  std::int64_t total = 0;
  for (auto c : counts) total += c;
  if (total == 0) return {};
  const std::size_t n = counts.size();
  std::vector<double> y(counts.begin(), counts.end());
  const std::vector<double> s = gaussian_smooth(y, kSmoothSigmaBins);
  const double highest = s.empty() ? 0.0 : *std::max_element(s.begin(), s.end());
  // A highest smoothed bin of 400 demands a prominence of 8; at 50 or less the floor of 1 applies.
  const double min_prom = std::max(kMinProminence, kRelProminence * highest);
  std::vector<RateMode> modes;
  for (const Peak& p : prominent_peaks(s, min_prom)) {
    // Both bases are included, and a high peak's range can enclose a smaller peak, so the masses
    // of several modes may add up to more than 1.
    std::int64_t in_mode = 0;
    for (std::size_t k = p.left_base; k <= p.right_base && k < n; ++k) in_mode += counts[k];
    // The index is unsigned, so it is tested before the subtraction. A peak at 2 starts at bin 0,
    // one at 100 averages bins 97 to 103.
    const std::size_t lo = p.index >= kCentroidBinsBefore ? p.index - kCentroidBinsBefore : 0;
    const std::size_t hi = std::min(n, p.index + kCentroidBinsAfter);
    double wsum = 0, csum = 0;
    for (std::size_t k = lo; k < hi; ++k) {
      wsum += static_cast<double>(counts[k]);
      csum += static_cast<double>(counts[k]) * centre(k);
    }
    // Smoothing can raise a peak between distant counts where the raw bins around it are empty;
    // the bin centre stands in then.
    const double centroid = wsum > 0 ? csum / wsum : centre(p.index);
    modes.push_back({std::pow(10.0, centroid), static_cast<double>(in_mode) / static_cast<double>(total)});
  }
  std::stable_sort(modes.begin(), modes.end(), [](const RateMode& a, const RateMode& b) { return a.mass > b.mass; });
  return modes;
}

// sigma must be positive. A sigma of 2 gives a radius of 8 and 17 weights, scaled to sum to 1 so
// that a flat input keeps its level.
std::vector<double> gaussian_smooth(const std::vector<double>& y, double sigma) {
  const auto n = static_cast<std::int64_t>(y.size());
  if (n == 0) return {};
  const auto r = static_cast<std::int64_t>(kSmoothRadiusSigmas * sigma + 0.5);
  std::vector<double> w(static_cast<std::size_t>(2 * r + 1));
  double sum = 0;
  for (std::int64_t j = -r; j <= r; ++j) {
    const double x = static_cast<double>(j) / sigma;
    w[static_cast<std::size_t>(j + r)] = std::exp(-0.5 * x * x);
    sum += w[static_cast<std::size_t>(j + r)];
  }
  for (double& x : w) x /= sum;
  std::vector<double> out(y.size(), 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    double acc = 0;
    for (std::int64_t j = -r; j <= r; ++j) {
      // Positions beyond the ends are mirrored with the edge sample repeated: for n = 5, position
      // -1 reads index 0 and -2 reads index 1. The modulo covers a radius longer than the input,
      // and the correction is needed because % keeps the sign of a negative operand.
      std::int64_t m = (i + j) % (2 * n);
      if (m < 0) m += 2 * n;
      const std::int64_t src = m < n ? m : 2 * n - m - 1;
      acc += w[static_cast<std::size_t>(j + r)] * y[static_cast<std::size_t>(src)];
    }
    out[static_cast<std::size_t>(i)] = acc;
  }
  return out;
}

// A plateau is reported once, at its middle: 0 3 3 3 1 yields index 2. The first and last samples
// are not candidates, and a plateau running into the end is dropped.
std::vector<std::size_t> local_maxima(const std::vector<double>& y) {
  std::vector<std::size_t> out;
  const std::size_t n = y.size();
  std::size_t j = 1;
  while (n >= 3 && j < n - 1) {
    if (y[j] > y[j - 1]) {
      std::size_t i = j + 1;
      while (i < n - 1 && y[i] == y[j]) ++i;
      if (y[j] > y[i]) out.push_back((j + i - 1) / 2);
      j = i;
    } else {
      ++j;
    }
  }
  return out;
}

// Walks outward from each maximum until a higher value or the end, noting the lowest point on each
// side; prominence is the height above the higher of the two. In 0 5 2 3 0 the peak of 3 has bases
// 2 and 4 and a prominence of 1.
std::vector<Peak> prominent_peaks(const std::vector<double>& y, double min_prominence) {
  std::vector<Peak> out;
  const std::size_t n = y.size();
  for (std::size_t p : local_maxima(y)) {
    const double b = y[p];
    std::size_t lb = p;
    double lmin = b;
    for (std::size_t k = p + 1; k-- > 0;) {
      if (y[k] > b) break;
      // The strict comparison keeps the base nearest to the peak when equal lows follow.
      if (y[k] < lmin) {
        lmin = y[k];
        lb = k;
      }
    }
    std::size_t rb = p;
    double rmin = b;
    for (std::size_t k = p; k < n; ++k) {
      if (y[k] > b) break;
      if (y[k] < rmin) {
        rmin = y[k];
        rb = k;
      }
    }
    if (b - std::max(lmin, rmin) >= min_prominence) out.push_back({p, lb, rb});
  }
  return out;
}

}  // namespace lineest
