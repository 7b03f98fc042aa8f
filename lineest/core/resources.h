// The process resource watchdog's pieces: one sample of the process's own
// resources, the doubling level against a baseline with its two-sample latch,
// and the trace lines. On Linux "handles" are open file descriptors and
// "private" is Private_Clean + Private_Dirty; GDI and USER objects do not exist
// and stay 0 (so they drop out of the texts and the doubling count).
#pragma once

#include <cstdint>
#include <string>

namespace lineest {

struct ResourceSample {
  bool valid = false;
  std::uint32_t handles = 0;
  std::uint32_t gdi_objects = 0;
  std::uint32_t user_objects = 0;
  std::uint64_t private_kb = 0;

  // The doubling level of the largest-grown resource over this baseline, capped
  // at 8; 0 unless above last_reported.
  int doublings_over(const ResourceSample& current, int last_reported) const;
};

struct ResourceGrowthLatch {
  int reported_level = 0;
  int pending_level = 0;
};

ResourceSample sample_process_resources();
std::string resource_counts_text(const ResourceSample& s);
std::string resource_line(const ResourceSample& s);
// A new level is reported on the second consecutive sample that reaches it.
int latch_resource_growth(ResourceGrowthLatch& latch, const ResourceSample& baseline, const ResourceSample& current);
std::string resource_growth_line(const ResourceSample& baseline, const ResourceSample& current, int level,
                                 double hours);

}  // namespace lineest
