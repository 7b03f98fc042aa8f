// The rolling tx ballpark of a line.
#include "lineest/store/ballpark_history.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

constexpr double kNow = 2e9;

TEST(BallparkHistory, BandSearchFirstThenThreeKTrainSamples) {
  struct Row {
    const char* why;
    std::vector<std::pair<double, double>> line_est, ballpark;
    std::optional<double> want;
  };
  // Each pair is a value and its time in seconds. One band-search sample is enough up to an age of
  // 1800 s inclusive, while k-trains need three. At 1801 s the band search drops out, and the
  // single k-train beside it cannot replace it.
  const Row rows[] = {
      {"two fresh k-train samples are not enough", {}, {{1e6, kNow - 10}, {2e6, kNow - 20}}, std::nullopt},
      {"three give their median", {}, {{1e6, kNow - 10}, {2e6, kNow - 20}, {4e6, kNow - 30}}, 2e6},
      {"a band-search sample 1801 s old is ignored", {{9e6, kNow - 1801}}, {{1e6, kNow - 10}}, std::nullopt},
      {"one fresh band-search sample wins over k-trains", {{9e6, kNow - 1800}},
       {{1e6, kNow - 10}, {2e6, kNow - 20}, {4e6, kNow - 30}}, 9e6},
      {"undated samples are dropped", {{9e6, 5}}, {{1e6, 7}, {2e6, 8}, {4e6, 9}}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    SeatFacts line;
    line.line_est = row.line_est;
    line.ballpark = row.ballpark;
    EXPECT_EQ(ballpark_from_history(line, kNow), row.want);
  }
  SeatFacts line;
  line.ballpark = {{1e6, kNow - 10}, {2e6, kNow - 20}, {4e6, kNow - 30}};
  // The ceiling is 1.25 times the ballpark: the median of the three samples is 2e6, giving 2.5e6.
  EXPECT_EQ(ballpark_ceiling(line, kNow), 2.5e6);
}

}  // namespace
}  // namespace lineest
