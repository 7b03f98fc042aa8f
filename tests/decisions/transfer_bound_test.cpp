#include "lineest/decisions/transfer_bound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lineest {
namespace {

using Polls = std::vector<std::pair<std::int64_t, std::int64_t>>;  // time (us), octets since the poll before

PollSeries series_of(const Polls& polls) {
  PollSeries s;
  for (const auto& [t_us, octets] : polls) {
    s.t_us.push_back(t_us);
    s.octets.push_back(octets);
    s.pkts.push_back(1);
    s.late.push_back(0);
  }
  return s;
}

// 1000 bytes every 10 ms from `from_us` + 10 ms to `from_us` + 1 s: nine polls in
// the first 100 ms bin (the series' first poll counts nothing), ten in each of
// the next nine, so 99 kB in 1.0 s of busy bins.
Polls second_of_upload(std::int64_t from_us) {
  Polls p;
  for (std::int64_t t = 10'000; t <= 1'000'000; t += 10'000) p.emplace_back(from_us + t, 1000);
  return p;
}

Polls with_first(std::int64_t t_us, Polls rest) {
  rest.insert(rest.begin(), {t_us, 0});
  return rest;
}

Polls joined(Polls a, const Polls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr double kCleanRate_Bps = 99'000;
constexpr std::int64_t kFar_us = 1'000'000'000'000'000;  // 31 years, a whole number of bins

// Poll times a replayed record or a stepped clock may hold: the series is read
// without writing outside its bins or allocating by its span, and a poll that
// has no place in time (before the one it follows) is left out.
TEST(BusyRate, HostilePollTimesAreBinnedOrLeftOut) {
  const Polls clean = with_first(0, second_of_upload(0));
  Polls stepped_back = clean;
  stepped_back.insert(stepped_back.begin() + 60, {300'000, 50'000});  // before its neighbours
  Polls before_first = clean;
  before_first.insert(before_first.begin() + 40, {-5'000'000, 50'000});
  Polls last_before_first = clean;
  last_before_first.emplace_back(-1, 50'000);
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kLastEdge = 9'223'372'036'854'724'192;  // kMin + 184 467 440 737 095 bins
  struct Case {
    const char* name;
    Polls polls;
    double active_Bps;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"in order", clean, 1000, kCleanRate_Bps},
      {"one poll stepped back", stepped_back, 1000, kCleanRate_Bps},
      {"one poll before the first", before_first, 1000, kCleanRate_Bps},
      {"the last poll before the first", last_before_first, 1000, kCleanRate_Bps},
      // Two seconds of upload decades apart: only the busy bins count, the gap allocates nothing.
      {"a gap of decades", joined(clean, second_of_upload(kFar_us)), 1000, kCleanRate_Bps},
      // A span of nearly 2^64 us: the poll at 0 fills a whole bin, the last one
      // ends on a bin's edge (no time in its bin).
      {"from the earliest time to the latest", {{kMin, 0}, {0, 1000}, {kLastEdge, 1000}}, 0, 10'000},
      {"the first poll the latest time", {{kMax, 0}, {kMin, 1000}, {0, 1000}}, 0, std::nullopt},
      {"all at one time", {{5, 0}, {5, 1000}, {5, 1000}}, 0, std::nullopt},
      {"one poll", {{0, 1000}}, 0, std::nullopt},
      {"none", {}, 0, std::nullopt},
      // A trigger below zero counts no empty bin as busy.
      {"a negative trigger", joined(clean, second_of_upload(kFar_us)), -1e9, kCleanRate_Bps},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = busy_rate(series_of(c.polls), c.active_Bps);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got && c.want) EXPECT_DOUBLE_EQ(*got, *c.want) << c.name;
  }
}

}  // namespace
}  // namespace lineest
