#include "lineest/estimator/epoch_foreign.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

struct FixedMeter : WanMeterView {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> bytes;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> window_bytes(std::int64_t, std::int64_t) override {
    return bytes;
  }
};

TEST(EpochForeign, TheWanMeterSeesOtherDevicesOnlyWellBeyondTheClientsOwnBytes) {
  struct Row {
    const char* why;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> wan;  // rx, tx the router counted
    int direction;
    bool foreign;
  };
  const Row rows[] = {
      {"the client's download alone", std::make_pair(10'400'000ull, 300'000ull), 0, false},
      {"a housemate's 40 % beside it", std::make_pair(16'000'000ull, 400'000ull), 0, true},
      {"a router that lags the client", std::make_pair(7'000'000ull, 200'000ull), 0, false},
      {"an upload shared with another device", std::make_pair(500'000ull, 16'000'000ull), 1, true},
      {"no reading", std::nullopt, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FixedMeter m;
    m.bytes = row.wan;
    EXPECT_EQ(wan_meter_saw_foreign(&m, 1000, 7000, row.direction, 10'000'000), row.foreign);
  }
  FixedMeter m;
  m.bytes = std::make_pair(50'000'000ull, 0ull);
  EXPECT_FALSE(wan_meter_saw_foreign(nullptr, 1000, 7000, 0, 10'000'000));
  EXPECT_FALSE(wan_meter_saw_foreign(&m, 1000, 7000, 0, 0));
  EXPECT_FALSE(wan_meter_saw_foreign(&m, 0, 7000, 0, 10'000'000));
}

}  // namespace
}  // namespace lineest
