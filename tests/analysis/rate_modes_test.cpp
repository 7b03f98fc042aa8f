// Rate-mode finder: binning at the edges, the prominence floor, merging and
// separation of clusters, and the stable order of equal masses.
#include "lineest/analysis/rate_modes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lineest {
namespace {

double bin_centre(int i) { return (i + 0.5) * 0.02 + 3.0; }

std::vector<double> repeat(double v, int n) { return std::vector<double>(static_cast<std::size_t>(n), v); }

TEST(RateModes, EmptyAndOutOfRange) {
  EXPECT_TRUE(find_rate_modes({}).empty());
  EXPECT_TRUE(find_rate_modes({2.9, 9.31, NAN}).empty());
}

TEST(RateModes, EdgeBins) {
  // Fifty observations: near the ends the mirrored smoothing puts the maximum on the
  // end sample (never a peak) for bins 0, 1, 313, 314; bins 2 and 312 keep their peak.
  struct Row {
    const char* why;
    double v;
    std::size_t modes;
  };
  const Row rows[] = {{"3.0 is bin 0 (an end)", 3.0, 0},   {"9.3 is bin 314 (an end)", 9.3, 0},
                      {"bin 1", bin_centre(1), 0},         {"bin 313", bin_centre(313), 0},
                      {"bin 2", bin_centre(2), 1},         {"bin 312", bin_centre(312), 1}};
  for (const auto& r : rows) EXPECT_EQ(find_rate_modes(repeat(r.v, 50)).size(), r.modes) << r.why;
  // Six in bin 2 stand only 0.135 above the mirrored edge: not prominent.
  EXPECT_TRUE(find_rate_modes(repeat(bin_centre(2), 6)).empty());
  // The end values are counted (not skipped): they dilute another mode's mass.
  for (double end : {3.0, 9.3}) {
    auto v = repeat(bin_centre(200), 50);
    v.push_back(end);
    const auto m = find_rate_modes(v);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_DOUBLE_EQ(m[0].mass, 50.0 / 51.0) << end;
  }
}

TEST(RateModes, ProminenceFloorOfOneObservation) {
  EXPECT_TRUE(find_rate_modes(repeat(5.01, 5)).empty()) << "smoothed height ~0.9974 < 1";
  const auto m = find_rate_modes(repeat(5.01, 6));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_DOUBLE_EQ(m[0].mass, 1.0);
  EXPECT_NEAR(std::log10(m[0].rate), 5.01, 1e-9);
}

TEST(RateModes, ClustersSeparateOrMerge) {
  auto apart = repeat(bin_centre(100), 50);
  const auto b = repeat(bin_centre(110), 50);
  apart.insert(apart.end(), b.begin(), b.end());
  const auto two = find_rate_modes(apart);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_DOUBLE_EQ(two[0].mass, 1.0);
  EXPECT_DOUBLE_EQ(two[1].mass, 1.0);
  EXPECT_LT(two[0].rate, two[1].rate) << "equal masses keep ascending peak order";

  auto close = repeat(bin_centre(100), 50);
  const auto c = repeat(bin_centre(104), 50);
  close.insert(close.end(), c.begin(), c.end());
  const auto one = find_rate_modes(close);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(std::log10(one[0].rate), bin_centre(102), 1e-9);
}

TEST(RateModes, OrderedByMass) {
  auto v = repeat(bin_centre(50), 10);
  const auto big = repeat(bin_centre(200), 40);
  v.insert(v.end(), big.begin(), big.end());
  const auto m = find_rate_modes(v);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_DOUBLE_EQ(m[0].mass, 0.8);
  EXPECT_NEAR(std::log10(m[0].rate), bin_centre(200), 1e-9);
}

TEST(RateModes, BuildingBlocks) {
  EXPECT_TRUE(gaussian_smooth({}, 2).empty());
  const auto one = gaussian_smooth({3}, 2);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0], 3, 1e-12);
  EXPECT_EQ(local_maxima({0, 1, 1, 1, 0}), (std::vector<std::size_t>{2}));
  EXPECT_EQ(local_maxima({0, 1, 1, 0}), (std::vector<std::size_t>{1})) << "left of two middles";
  EXPECT_EQ(local_maxima({2, 1, 2}), (std::vector<std::size_t>{})) << "ends are never maxima";
  const auto peaks = prominent_peaks({0, 3, 1, 3, 0}, 1);
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_EQ(peaks[0].left_base, 0u);
  EXPECT_EQ(peaks[0].right_base, 4u) << "walks over the neighbouring peak of equal height";
}

}  // namespace
}  // namespace lineest
