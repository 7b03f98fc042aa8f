#include "lineest/netenv/path_watch.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace lineest {
namespace {

// How long before a transfer's first step above its trigger what disturbed the
// path still counts against it: TCP's retransmission that succeeds when the
// path answers again (a time-out of its own) comes before the rest climbs
// through slow start past the trigger and the loop's two steps see it there,
// a few round trips plus 0.2 s; 2 s holds that on paths up to a few hundred ms.
constexpr std::int64_t kLeadMargin_us = 2'000'000;
// After a cut, TCP's next try comes within about the cut's length of the
// return (its back-off doubles from its last try, as a time-out's does; the
// lab measured 1.5-2 s after a 2.2 s cut); the grace adds the loop's steps and
// the slow start that take the rest past its trigger.
constexpr std::int64_t kReturnGrace_us = 1'000'000;
// No return window is longer: a cut that outlasts it has usually had what it
// cut restarted by its user (a transfer of its own, whole), and a longer window
// would keep readings off the line long after it came back.
constexpr std::int64_t kReturnCap_us = 20'000'000;
// Time-outs seen by reads this close together are one stall (the back-off of
// one silence), kept as one record.
constexpr std::int64_t kStallMerge_us = 1'000'000;
constexpr double kUsPerS = 1e6;
constexpr std::size_t kReasonBytes = 160;

const char* went_text(PathCut cut) {
  switch (cut) {
    case PathCut::none: return "the path stayed";
    case PathCut::link_down: return "the link went down";
    case PathCut::route_gone: return "the default route went away";
    case PathCut::route_moved: return "the default route moved to another gateway";
  }
  return "the path stayed";
}

const char* back_text(PathCut cut) {
  switch (cut) {
    case PathCut::none: return "the path stayed";
    case PathCut::link_down: return "the link came back";
    case PathCut::route_gone: return "the default route came back";
    case PathCut::route_moved: return "the default route came back to its gateway";
  }
  return "the path stayed";
}

const char* during_text(PathCut cut) {
  switch (cut) {
    case PathCut::none: return "the path stayed";
    case PathCut::link_down: return "the link was down";
    case PathCut::route_gone: return "no default route was left";
    case PathCut::route_moved: return "the default route led through another gateway";
  }
  return "the path stayed";
}

double seconds(std::int64_t us) { return static_cast<double>(us) / kUsPerS; }

}  // namespace

const char* to_string(PathCut cut) {
  switch (cut) {
    case PathCut::none: return "none";
    case PathCut::link_down: return "link_down";
    case PathCut::route_gone: return "route_gone";
    case PathCut::route_moved: return "route_moved";
  }
  return "none";
}

const char* to_string(DisturbanceKind kind) {
  switch (kind) {
    case DisturbanceKind::cut: return "cut";
    case DisturbanceKind::stall: return "stall";
    case DisturbanceKind::rest_after_cut: return "rest_after_cut";
    case DisturbanceKind::rest_after_stall: return "rest_after_stall";
  }
  return "cut";
}

PathCut attachment_cut(const LineIdentity& measured, const LineIdentity& now, bool link_carries, bool iface_given) {
  if (!link_carries) return PathCut::link_down;
  if (now.gateway_ip.empty()) return PathCut::route_gone;
  if (now.gateway_ip != measured.gateway_ip || (!iface_given && now.ifindex != measured.ifindex))
    return PathCut::route_moved;
  return PathCut::none;
}

std::string no_reading_text(std::string_view reason) {
  return "epoch discarded, no reading: " + std::string(reason);
}

void PathWatch::see_attachment(std::int64_t t_us, PathCut cut) {
  if (open_) {
    cuts_.back().to_us = t_us;
    if (cut == PathCut::none) open_ = false;
    return;
  }
  if (cut == PathCut::none) return;
  if (cuts_.size() >= kMaxCuts) cuts_.pop_front();
  cuts_.push_back({cut, t_us, t_us});
  open_ = true;
}

void PathWatch::see_tcp_timeouts(std::int64_t t_us, std::uint64_t count) {
  const std::optional<std::uint64_t> before = timeouts_;
  const std::int64_t before_t_us = timeouts_t_us_;
  timeouts_ = count;
  timeouts_t_us_ = t_us;
  if (!before || count <= *before) return;
  const std::uint64_t grown = count - *before;
  if (!stalls_.empty() && t_us - stalls_.back().to_us <= kStallMerge_us) {
    stalls_.back().to_us = t_us;
    stalls_.back().timeouts += grown;
    return;
  }
  if (stalls_.size() >= kMaxStalls) stalls_.pop_front();
  stalls_.push_back({before_t_us, t_us, grown});
}

std::optional<PathDisturbance> PathWatch::disturbance(std::int64_t start_us, std::int64_t end_us) const {
  if (auto cut = cut_disturbance(start_us, end_us)) return cut;
  return stall_disturbance(start_us, end_us);
}

std::optional<PathDisturbance> PathWatch::cut_disturbance(std::int64_t start_us, std::int64_t end_us) const {
  char buf[kReasonBytes];
  // A cut within the transfer (or going on when it began): the earliest one.
  for (std::size_t i = 0; i < cuts_.size(); ++i) {
    const Cut& c = cuts_[i];
    const bool open = open_ && i + 1 == cuts_.size();
    const std::int64_t to_us = open ? std::numeric_limits<std::int64_t>::max() : c.to_us;
    if (c.from_us > end_us || to_us < start_us) continue;
    if (c.from_us >= start_us) {
      std::snprintf(buf, sizeof buf, "%s %.1f s into the transfer", went_text(c.cut), seconds(c.from_us - start_us));
    } else {
      std::snprintf(buf, sizeof buf, "%s when the transfer began", during_text(c.cut));
    }
    return PathDisturbance{DisturbanceKind::cut, buf};
  }
  // The rest of a cut transfer: it began soon after the newest cut before it ended.
  for (auto it = cuts_.rbegin(); it != cuts_.rend(); ++it) {
    const bool open = open_ && it == cuts_.rbegin();
    if (open || it->to_us >= start_us) continue;
    const std::int64_t window_us =
        std::max(kLeadMargin_us, std::min(it->to_us - it->from_us + kReturnGrace_us, kReturnCap_us));
    if (start_us - it->to_us > window_us) break;
    std::snprintf(buf, sizeof buf, "it began %.1f s after %s: the rest of a cut transfer",
                  seconds(start_us - it->to_us), back_text(it->cut));
    return PathDisturbance{DisturbanceKind::rest_after_cut, buf};
  }
  return std::nullopt;
}

std::optional<PathDisturbance> PathWatch::stall_disturbance(std::int64_t start_us, std::int64_t end_us) const {
  const std::int64_t lo_us = start_us - kLeadMargin_us;
  std::uint64_t timeouts = 0;
  bool within = false;  // one of them after the transfer began
  std::int64_t last_us = 0;
  for (const Stall& s : stalls_) {
    if (s.to_us < lo_us || s.from_us > end_us) continue;
    timeouts += s.timeouts;
    within = within || s.to_us >= start_us;
    last_us = std::max(last_us, s.to_us);
  }
  if (timeouts == 0) return std::nullopt;
  char times[32];
  if (timeouts == 1) {
    std::snprintf(times, sizeof times, "once");
  } else {
    std::snprintf(times, sizeof times, "%llu times", static_cast<unsigned long long>(timeouts));
  }
  char buf[kReasonBytes];
  if (within) {
    std::snprintf(buf, sizeof buf, "TCP timed out %s (the path stopped answering)", times);
    return PathDisturbance{DisturbanceKind::stall, buf};
  }
  std::snprintf(buf, sizeof buf, "it began %.1f s after TCP timed out %s: the rest of a stalled transfer",
                seconds(start_us - last_us), times);
  return PathDisturbance{DisturbanceKind::rest_after_stall, buf};
}

void PathWatch::reset() {
  cuts_.clear();
  open_ = false;
  stalls_.clear();
}

}  // namespace lineest
