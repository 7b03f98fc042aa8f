/*
 * Checks the arithmetic that sums up repeated TTL probes, and two probe series run against
 * loopback. The acceptance rule, median and MAD get literal numbers. The loopback series yield no
 * sample, so the load tests count calls of a stub counter reader to see how far a series went. The
 * cancel flag is shared state that a test must put back.
 */
#include "lineest/probes/probe_series.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "lineest/base/cancel.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {
namespace {

TEST(TtlProbeSeries, AcceptanceRule) {
  // Half the count rounded down, but at least 2: 5 gives 2, 7 gives 3, 20 gives 10.
  const std::pair<int, int> cases[] = {{1, 2}, {3, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {20, 10}};
  for (const auto& [count, needed] : cases) EXPECT_EQ(ttl_series_answers_needed(count), needed) << count;
}

TEST(TtlProbeSeries, MedianAndMadOfAnsweredRtts) {
  // Even count: the median is the mean of the two middle values (10 and 14 -> 12).
  const TtlSeriesResult even = summarise_ttl_rtts(2, {14.0, 10.0, 30.0, 9.0});
  EXPECT_TRUE(even.ok);
  EXPECT_EQ(even.ttl, 2);
  EXPECT_DOUBLE_EQ(even.median_ms, 12.0);
  // Deviations 2, 2, 18, 3 -> sorted 2, 2, 3, 18 -> MAD 2.5.
  EXPECT_DOUBLE_EQ(even.mad_ms, 2.5);
  const TtlSeriesResult odd = summarise_ttl_rtts(3, {5.0, 1.0, 3.0});
  // Sorted 1, 3, 5, so the middle value is 3; deviations 2, 2, 0 sort to 0, 2, 2, hence a MAD of
  // 2.
  EXPECT_DOUBLE_EQ(odd.median_ms, 3.0);
  EXPECT_DOUBLE_EQ(odd.mad_ms, 2.0);
}

TEST(TtlProbeSeries, EmptyListAndUnanswerableTargets) {
  EXPECT_FALSE(ttl_probe_series("127.0.0.1", {}, 3).ok);
  // Loopback answers port-unreachable, never Time-Exceeded: no TTL is accepted.
  EXPECT_FALSE(ttl_probe_series("127.0.0.1", {1, 2}, 2).ok);
}

TEST(RttUnderLoadSeries, UnansweredProbesAddNothing) {
  int reads = 0;
  const OctetCounterReader reader = [&]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    ++reads;
    return std::make_pair(0xfffffff0u, 10u);
  };
  EXPECT_TRUE(rtt_under_load_series("127.0.0.1", 1, 3, 0.0, reader, kUdpProbeBasePort).empty());
  EXPECT_EQ(reads, 6);  // two readings per probe
}

TEST(RttUnderLoadSeries, CancelFlagStopsBeforeTheFirstProbe) {
  int reads = 0;
  const OctetCounterReader reader = [&]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    ++reads;
    return std::make_pair(0u, 0u);
  };
  set_cancel_requested(true);
  const auto samples = rtt_under_load_series("127.0.0.1", 1, 5, 1.0, reader, kUdpProbeBasePort);
  // Cleared before the checks because the flag outlives this test and would stop later series.
  set_cancel_requested(false);
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace lineest
