#include "lineest/probes/marked_burst.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

namespace lineest {
namespace {

// A 1-byte marker as a shaper counts it: UDP, IP and Ethernet headers.
constexpr double kMarkerWireBytes = 43.0;
constexpr double kMsPerS = 1000.0;
constexpr double kMinQueueWait_ms = 1.0;
constexpr double kTolSpanCap_ms = 20.0;

struct Line {
  double slope = 0;  // ms per byte
  double at0 = 0;    // ms at 0 bytes
  double worst = 0;  // largest distance of a point from it, ms
};

// Least squares of floor_ms over bytes.
Line fit_line(const std::vector<MarkerFloor>& pts) {
  const double n = static_cast<double>(pts.size());
  double sx = 0, sy = 0;
  for (const MarkerFloor& p : pts) {
    sx += p.bytes;
    sy += p.floor_ms;
  }
  const double mx = sx / n, my = sy / n;
  double sxx = 0, sxy = 0;
  for (const MarkerFloor& p : pts) {
    sxx += (p.bytes - mx) * (p.bytes - mx);
    sxy += (p.bytes - mx) * (p.floor_ms - my);
  }
  Line l;
  l.slope = sxx > 0 ? sxy / sxx : 0;
  l.at0 = my - l.slope * mx;
  for (const MarkerFloor& p : pts) l.worst = std::max(l.worst, std::fabs(p.floor_ms - (l.at0 + l.slope * p.bytes)));
  return l;
}

// How far a point may lie from the line through a run: what two drains of
// one size may differ by, the share of the span counted over 20 ms at most (a
// long run's points are as sharp as a short one's).
double line_tolerance_ms(double span_ms, double frame_ms) {
  return drain_floor_tolerance_ms(std::min(span_ms, kTolSpanCap_ms), frame_ms);
}

// How far a second burst may come from a point's shortest answer for the
// point to count: what two drains of one size may differ by.
bool met_twice(const MarkerFloor& f, double earliest_ms) {
  return f.count >= 2 && f.second_ms - f.floor_ms <= drain_floor_tolerance_ms(f.floor_ms - earliest_ms, 0.0);
}

// The pace the frames a shaper's bucket passed unqueued reached the hop at:
// the first marker inside the burst over the marker before it. For the trace.
void pass_pace(const MarkerFloor* base, const std::vector<MarkerFloor>& floors, MarkedFit& fit, const Line& line) {
  if (base == nullptr || !(line.slope > 0)) return;
  for (const MarkerFloor& f : floors) {
    if (f.frames == fit.first_frames) fit.run_start_ms = f.floor_ms - base->floor_ms;
  }
  for (const MarkerFloor& f : floors) {
    if (f.frames == 0) continue;
    const double ms = f.floor_ms - base->floor_ms;
    if (f.frames < fit.first_frames && ms > 0) fit.pass_Bps = f.bytes / (ms / kMsPerS);
    return;
  }
}

}  // namespace

std::vector<MarkerFloor> marker_floors(const std::vector<MarkedBurst>& bursts) {
  std::map<int, MarkerFloor> by_frames;
  std::map<int, std::vector<double>> times;
  // The path's own time: the quickest marker before a burst's first frame.
  const auto timed = [](const MarkedBurst& b) { return b.ok && b.sent_ms.size() == b.positions.size(); };
  std::optional<double> base;
  for (const MarkedBurst& b : bursts) {
    if (timed(b) && !b.positions.empty() && b.positions[0] == 0 && !b.arrival_ms.empty() && b.arrival_ms[0]) {
      const double path = *b.arrival_ms[0] - b.sent_ms[0];
      base = base ? std::min(*base, path) : path;
    }
  }
  for (const MarkedBurst& b : bursts) {
    if (!b.ok) continue;
    const bool has_base = base && timed(b);
    for (std::size_t i = 0; i < b.positions.size() && i < b.arrival_ms.size(); ++i) {
      if (!b.arrival_ms[i]) continue;
      // A marker that waited no longer than the path takes found no queue
      // standing (a paced burst's queue ran empty, or the bucket passed it):
      // its answer is the sender's time, not the drain's.
      if (has_base && b.positions[i] > 0 && *b.arrival_ms[i] - b.sent_ms[i] < *base + kMinQueueWait_ms) continue;
      MarkerFloor& f = by_frames[b.positions[i]];
      f.frames = b.positions[i];
      f.bytes = b.positions[i] * kFloodFrameWireBytes + static_cast<double>(i) * kMarkerWireBytes;
      times[b.positions[i]].push_back(*b.arrival_ms[i]);
    }
  }
  std::vector<MarkerFloor> out;
  for (auto& [frames, f] : by_frames) {
    std::vector<double>& t = times[frames];
    std::sort(t.begin(), t.end());
    f.count = static_cast<int>(t.size());
    f.floor_ms = t[0];
    f.second_ms = t.size() > 1 ? t[1] : t[0];
    out.push_back(f);
  }
  return out;
}

MarkedFit fit_marker_floors(const std::vector<MarkerFloor>& floors) {
  MarkedFit fit;
  double earliest = 0;
  for (std::size_t i = 0; i < floors.size(); ++i) earliest = i == 0 ? floors[i].floor_ms : std::min(earliest, floors[i].floor_ms);
  // The marker before the first frame: the path's own time, no queue.
  const MarkerFloor* base = !floors.empty() && floors.front().frames == 0 ? &floors.front() : nullptr;
  std::vector<MarkerFloor> met;
  for (const MarkerFloor& f : floors) {
    if (f.frames > 0 && met_twice(f, earliest)) met.push_back(f);
  }
  if (met.size() < 2) {
    fit.why = "fewer than two marker positions answered alike in two bursts";
    return fit;
  }
  // From the last point back, while the run stays on one line.
  std::size_t first = met.size() - 1;
  Line line;
  for (std::size_t j = met.size() - 1; j-- > 0;) {
    const std::vector<MarkerFloor> run(met.begin() + static_cast<std::ptrdiff_t>(j), met.end());
    const Line l = fit_line(run);
    const double span = run.back().floor_ms - run.front().floor_ms;
    const double frame_ms = l.slope * kFloodFrameWireBytes;
    if (run.size() > 2 && l.worst > line_tolerance_ms(span, frame_ms)) {
      // Where the point that left the line lies: earlier than the line
      // through the tail, the tail drained faster than the burst before it;
      // later, the markers before the tail came late.
      const std::vector<MarkerFloor> tail(met.begin() + static_cast<std::ptrdiff_t>(j + 1), met.end());
      const Line t = fit_line(tail);
      const double off_ms = met[j].floor_ms - (t.at0 + t.slope * met[j].bytes);
      fit.bent_at_tail = off_ms < 0;
      fit.lag_end_seen = off_ms > line_tolerance_ms(span, frame_ms);
      break;
    }
    first = j;
    line = l;
  }
  const std::vector<MarkerFloor> run(met.begin() + static_cast<std::ptrdiff_t>(first), met.end());
  fit.first_frames = run.front().frames;
  fit.last_frames = run.back().frames;
  fit.points = static_cast<int>(run.size());
  fit.span_ms = run.back().floor_ms - run.front().floor_ms;
  if (run.size() >= 2) {
    fit.worst_ms = line.worst;
    fit.tolerance_ms = line_tolerance_ms(fit.span_ms, line.slope * kFloodFrameWireBytes);
    if (first == 0 && base != nullptr && !fit.lag_end_seen) {
      // The run reaches back to the first marker inside the burst: the one
      // before the burst is the point before it.
      fit.lag_end_seen = base->floor_ms > line.at0 + line.slope * base->bytes + fit.tolerance_ms;
    }
    fit.rate_Bps = line.slope > 0 ? kMsPerS / line.slope : 0;
  }
  char buf[400];
  if (!(line.slope > 0)) {
    std::snprintf(buf, sizeof buf, "the markers' answers do not rise along the burst");
  } else if (fit.points < kMinRunPoints || fit.span_ms < kMinRunSpan_ms) {
    std::snprintf(buf, sizeof buf,
                  "the burst's tail lies on one line over %d points and %.1f ms only (%d and %.0f ms needed)%s",
                  fit.points, fit.span_ms, kMinRunPoints, kMinRunSpan_ms,
                  fit.bent_at_tail ? ", and drains faster than the burst before it (the router's queue may have "
                                     "overflowed)"
                                   : "");
  } else if (pass_pace(base, floors, fit, line); !fit.lag_end_seen) {
    std::snprintf(buf, sizeof buf,
                  "no marker before the run lies later than its line: nothing shows that the hops after the shaper "
                  "had caught up with the frames its bucket let through at once (they reached the hop at %.0f "
                  "Mbit/s), so the run may read their pace, not the line's",
                  fit.pass_Bps * 8e-6);
  } else {
    fit.ok = true;
    return fit;
  }
  fit.why = buf;
  return fit;
}

std::vector<int> marker_positions(int frames, int step) {
  std::vector<int> out;
  if (frames <= 0 || step <= 0) return out;
  for (int p = 0; p < frames; p += step) out.push_back(p);
  out.push_back(frames);
  return out;
}

}  // namespace lineest
