#include "lineest/core/resources.h"

#include <gtest/gtest.h>

#include "lineest/os/proc_self.h"

namespace lineest {
namespace {

ResourceSample sample(std::uint32_t handles, std::uint32_t gdi = 0, std::uint32_t user = 0, std::uint64_t kb = 0) {
  return ResourceSample{true, handles, gdi, user, kb};
}

TEST(Resources, CountsTextAndLines) {
  EXPECT_EQ(resource_counts_text(sample(812, 0, 35, 49766)), "handles=812 user=35 priv=48.6MB");
  EXPECT_EQ(resource_line(ResourceSample{}), "res: unknown");
  EXPECT_EQ(resource_growth_line(sample(1000), sample(8000), 3, 26.5),
            "res: handles=8000 \xE2\x80\x94 8x baseline after 26.5 h (was handles=1000)");
}

TEST(Resources, DoublingLevels) {
  struct Case {
    std::uint32_t current;
    int level;
  };
  for (const Case c : {Case{1999, 0}, Case{2000, 1}, Case{4000, 2}, Case{300000, 8}}) {
    EXPECT_EQ(sample(1000).doublings_over(sample(c.current), 0), c.level) << c.current;
  }
  EXPECT_EQ(sample(1000, 0).doublings_over(sample(1000, 500), 0), 0);  // baseline 0 does not count
}

TEST(Resources, LatchNeedsTwoConsecutiveSamples) {
  const ResourceSample base = sample(1000);
  ResourceGrowthLatch latch;
  EXPECT_EQ(latch_resource_growth(latch, base, sample(2000)), 0);
  EXPECT_EQ(latch_resource_growth(latch, base, sample(2000)), 1);
  EXPECT_EQ(latch_resource_growth(latch, base, sample(4000)), 0);  // waits at 2
  EXPECT_EQ(latch_resource_growth(latch, base, sample(1000)), 0);  // falls back: clears the wait
  EXPECT_EQ(latch.pending_level, 0);
  EXPECT_EQ(latch_resource_growth(latch, base, sample(4000)), 0);
  EXPECT_EQ(latch_resource_growth(latch, base, sample(4000)), 2);
  EXPECT_EQ(latch_resource_growth(latch, base, sample(4000)), 0);  // not above the reported level
}

TEST(Resources, LinuxSampleAndSmapsParser) {
  const ResourceSample s = sample_process_resources();
  EXPECT_TRUE(s.valid);
  EXPECT_GT(s.handles, 0u);
  EXPECT_EQ(s.gdi_objects, 0u);
  EXPECT_EQ(os::parse_private_kib("Rss: 100 kB\nPrivate_Clean: 12 kB\nPrivate_Dirty: 30 kB\n"), 42u);
  EXPECT_FALSE(os::parse_private_kib("Rss: 100 kB\n").has_value());
}

}  // namespace
}  // namespace lineest
