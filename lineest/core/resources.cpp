/*
 * Measures how far the process's own resources have grown over a baseline and words the result for
 * the trace. A baseline and a current sample go to latch_resource_growth, whose nonzero result is
 * the level that resource_growth_line prints. The latch struct carries the state from one call to
 * the next, so it belongs to a single baseline.
 */
#include "lineest/core/resources.h"

#include <algorithm>
#include <cstdio>

#include "lineest/os/proc_self.h"

namespace lineest {
namespace {

constexpr int kMaxDoublingLevel = 8;  // 256x the baseline is reported as such; more adds nothing
constexpr double kKibPerMib = 1024.0;
constexpr std::size_t kLineBufferBytes = 64;

// Counts whole doublings: base 100 and current 450 pass the thresholds 200 and 400 but not 800,
// giving 2. A base of 0 has no ratio and gives 0.
int level_of(std::uint64_t base, std::uint64_t current) {
  if (base == 0) return 0;
  int level = 0;
  std::uint64_t threshold = base * 2;
  while (level < kMaxDoublingLevel && threshold <= current) {
    ++level;
    threshold *= 2;
  }
  return level;
}

}  // namespace

int ResourceSample::doublings_over(const ResourceSample& current, int last_reported) const {
  if (!valid || handles == 0 || !current.valid || current.handles == 0) return 0;
  int level = level_of(handles, current.handles);
  level = std::max(level, level_of(gdi_objects, current.gdi_objects));
  level = std::max(level, level_of(user_objects, current.user_objects));
  level = std::max(level, level_of(private_kb, current.private_kb));
  return level > last_reported ? level : 0;
}

ResourceSample sample_process_resources() {
  ResourceSample s;
  if (const auto fds = os::count_open_fds()) {
    s.valid = true;
    s.handles = *fds;
  }
  // A failed read leaves private_kb at 0, which adds no level and no text; valid depends on the
  // descriptor count alone.
  if (const auto kib = os::private_kib()) s.private_kb = *kib;
  return s;
}

std::string resource_counts_text(const ResourceSample& s) {
  std::string t = "handles=" + std::to_string(s.handles);
  if (s.gdi_objects != 0) t += " gdi=" + std::to_string(s.gdi_objects);
  if (s.user_objects != 0) t += " user=" + std::to_string(s.user_objects);
  if (s.private_kb != 0) {
    char buf[kLineBufferBytes];
    std::snprintf(buf, sizeof buf, " priv=%.1fMB", static_cast<double>(s.private_kb) / kKibPerMib);
    t += buf;
  }
  return t;
}

std::string resource_line(const ResourceSample& s) {
  if (!s.valid || s.handles == 0) return "res: unknown";
  return "res: " + resource_counts_text(s);
}

int latch_resource_growth(ResourceGrowthLatch& latch, const ResourceSample& baseline, const ResourceSample& current) {
  const int level = baseline.doublings_over(current, latch.reported_level);
  if (level == 0) {
    latch.pending_level = 0;
    return 0;
  }
  // A level above the pending one only arms the latch, so levels 1, 2, 2 report 2 on the third
  // sample. A lower second sample that is still above reported_level is reported at its own level:
  // 3, then 2, reports 2.
  if (level > latch.pending_level) {
    latch.pending_level = level;
    return 0;
  }
  latch.reported_level = level;
  latch.pending_level = 0;
  return level;
}

std::string resource_growth_line(const ResourceSample& baseline, const ResourceSample& current, int level,
                                 double hours) {
  if (!current.valid || current.handles == 0) return "res: unknown";
  std::string t = "res: " + resource_counts_text(current);
  if (level > 0) {
    t += " \xE2\x80\x94 " + std::to_string(1 << level) + "x baseline";
    if (hours > 0) {
      char buf[kLineBufferBytes];
      std::snprintf(buf, sizeof buf, " after %.1f h", hours);
      t += buf;
    }
    if (baseline.valid && baseline.handles != 0) t += " (was " + resource_counts_text(baseline) + ")";
  }
  return t;
}

}  // namespace lineest
