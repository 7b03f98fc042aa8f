// Both pacing timers wait until their deadline (never return early) and refuse
// nothing for a deadline already past.
#include "lineest/os/clock.h"
#include "lineest/os/pace_timer.h"

#include <gtest/gtest.h>

namespace lineest::os {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(PaceTimerHandle, WaitsUntilTheDeadline) {
  std::vector<PaceTimerHandle> timers;
  if (auto h = PaceTimerHandle::create_hires()) timers.push_back(std::move(*h));
  auto p = PaceTimerHandle::create_plain();
  ASSERT_TRUE(p);
  timers.push_back(std::move(*p));
  for (auto& t : timers) {
    const std::int64_t now = monotonic_ns();
    ASSERT_TRUE(t.wait_until_ns(now + 2 * kMs, now, 100 * kMs));
    EXPECT_GE(monotonic_ns(), now + 2 * kMs) << (t.kind() == PaceTimerHandle::Kind::plain ? "plain" : "hires");
    // A past deadline returns at once; the cap bounds a far one.
    EXPECT_TRUE(t.wait_until_ns(now, monotonic_ns(), 100 * kMs));
    const std::int64_t before = monotonic_ns();
    ASSERT_TRUE(t.wait_until_ns(before + 60'000 * kMs, before, 5 * kMs));
    EXPECT_GE(monotonic_ns(), before + 5 * kMs);
    t.close();
  }
  PaceTimerHandle& plain = timers.back();
  EXPECT_FALSE(plain.wait_until_ns(monotonic_ns() + kMs, monotonic_ns(), kMs)) << "a closed timer cannot be armed";
}

}  // namespace
}  // namespace lineest::os
