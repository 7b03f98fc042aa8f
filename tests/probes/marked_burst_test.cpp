#include "lineest/probes/marked_burst.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace lineest {
namespace {

// Shortest and next shortest answers (ms) of a 1080-frame burst's markers, a
// marker every 90 frames, as three bursts gave them in the lab on 500/500.
std::vector<MarkerFloor> floors_of(const std::vector<std::pair<double, double>>& ms) {
  std::vector<MarkerFloor> out;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    const int frames = static_cast<int>(i) * 90;
    out.push_back({frames, frames * 1514.0 + static_cast<double>(i) * 43.0, 3, ms[i].first, ms[i].second});
  }
  return out;
}

// A quiet machine: the bucket's markers pass at over a gigabit and the tail
// lies on the line; a busy one: the quick marker inside the bucket lies by
// chance on the line through a tail the relay still held late (read 546, +9 %,
// before the run had to be queued points without gaps), and markers behind
// the bucket come late by less and less.
TEST(MarkedBurst, TheTailReadsTheLineOnlyWhereTheMarkersWereOnTime) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> ms;
    double path_rtt_ms;
    bool ok;
  };
  const Case cases[] = {
      {"quiet",
       {{8.57, 8.85}, {9.20, 9.30}, {10.00, 10.52}, {11.64, 11.65}, {13.81, 13.86}, {16.01, 16.04}, {18.15, 18.19},
        {20.34, 20.36}, {22.53, 22.57}, {24.70, 24.75}, {26.93, 26.96}, {28.68, 28.72}, {30.90, 30.94}},
       8.42, true},
      {"busy, a bucket marker on the tail's line",
       {{8.56, 8.90}, {8.78, 8.95}, {8.95, 9.85}, {11.06, 11.55}, {13.13, 15.28}, {15.42, 15.96}, {18.23, 19.50},
        {19.76, 20.25}, {22.34, 22.57}, {24.04, 24.45}, {26.41, 26.69}, {28.68, 28.72}, {30.90, 31.00}},
       8.51, false},
      {"busy, the relay barely faster than the line",
       {{9.68, 9.85}, {10.86, 12.45}, {12.09, 12.54}, {12.84, 13.71}, {13.95, 15.02}, {16.21, 17.16}, {18.29, 18.29},
        {20.98, 20.98}, {22.78, 22.82}, {25.03, 25.23}, {26.93, 27.07}, {28.86, 28.95}, {31.04, 31.05}},
       8.61, false},
      {"busy, the tail's markers scattered about a line 6 % fast",
       {{8.53, 10.31}, {9.64, 11.47}, {10.87, 11.51}, {13.51, 13.91}, {14.45, 15.37}, {16.56, 16.70}, {18.46, 18.56},
        {20.45, 20.74}, {22.56, 22.66}, {24.31, 25.11}, {26.61, 26.95}, {28.97, 29.15}, {30.79, 31.15}},
       8.43, false},
  };
  for (const Case& c : cases) {
    const MarkedFit fit = fit_marker_floors(floors_of(c.ms), c.path_rtt_ms);
    EXPECT_EQ(fit.ok, c.ok) << c.what << ": " << fit.why;
    if (c.ok) EXPECT_NEAR(fit.rate_Bps, 62.5e6, 0.03 * 62.5e6) << c.what;
    if (!c.ok) EXPECT_FALSE(fit.why.empty()) << c.what;
  }
}

}  // namespace
}  // namespace lineest
