#include "lineest/probes/marked_burst.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "lineest/analysis/batch_grid.h"

namespace lineest {
namespace {

// A 1-byte marker as a shaper counts it: UDP, IP and Ethernet headers.
constexpr double kMarkerWireBytes = 43.0;
constexpr double kMsPerS = 1000.0;
constexpr double kMinQueueWait_ms = 1.0;
constexpr double kTolSpanCap_ms = 20.0;
constexpr int kMaxGapSteps = 2;
// The widest 95 % band of the run's slope a value may come from. Quiet runs
// read their slope within 1.4-2.2 %; a busy host's markers scatter along the
// tail (3.2-3.6 %), and its line then read 6-8 % fast.
constexpr double kMaxSlopeBand = 0.025;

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

// Half the 95 % band of a run's least-squares slope, as a share of the slope.
double slope_band(const std::vector<MarkerFloor>& run, const Line& l) {
  const int n = static_cast<int>(run.size());
  if (n < 3 || !(l.slope > 0)) return 1.0;
  double mx = 0;
  for (const MarkerFloor& p : run) mx += p.bytes;
  mx /= n;
  double sxx = 0, ss = 0;
  for (const MarkerFloor& p : run) {
    sxx += (p.bytes - mx) * (p.bytes - mx);
    const double r = p.floor_ms - (l.at0 + l.slope * p.bytes);
    ss += r * r;
  }
  if (!(sxx > 0)) return 1.0;
  const double se = std::sqrt(ss / (n - 2) / sxx);
  return student_t95(n - 2) * se / l.slope;
}

// The path's own time: the marker before the burst, or the round trip read
// before the bursts where that came sooner (a marker sent just before a burst
// may come late behind the burst's own frames).
double path_of(const MarkerFloor* base, double path_rtt_ms) {
  if (base == nullptr) return path_rtt_ms;
  return path_rtt_ms > 0 ? std::min(base->floor_ms, path_rtt_ms) : base->floor_ms;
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

// The frames a shaper's bucket passes unqueued reach the hops after it at
// once. The first marker inside the burst, passed with them, shows the pace
// they went on at (over the path's own time); the run's line, taken back to
// that time, the bytes the bucket passed. A hop that carries them no faster
// than that is still busy with them for bucket / (pace - drain) when the
// queue's frames follow: markers before then come late. Fills the pace and the
// run's start (ms after the path's own time) and returns that time in ms (0:
// no bucket showed; 1e9: never).
double catch_up_ms(double path_ms, const std::vector<MarkerFloor>& floors, MarkedFit& fit, const Line& line) {
  if (!(line.slope > 0)) return 0;
  for (const MarkerFloor& f : floors) {
    if (f.frames == fit.first_frames) fit.run_start_ms = f.floor_ms - path_ms;
  }
  const MarkerFloor* first = nullptr;
  for (const MarkerFloor& f : floors) {
    if (f.frames > 0) {
      first = &f;
      break;
    }
  }
  if (first == nullptr || first->frames >= fit.first_frames) return 0;
  const double passed_bytes = std::max(0.0, (path_ms - line.at0) / line.slope);
  const double first_ms = first->floor_ms - path_ms;
  fit.pass_Bps = first_ms > 0 ? first->bytes / (first_ms / kMsPerS) : 1e18;
  const double drain_Bps = kMsPerS / line.slope;
  if (!(fit.pass_Bps > drain_Bps)) return 1e9;
  return passed_bytes / (fit.pass_Bps - drain_Bps) * kMsPerS;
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
      // A paced marker that waited no longer than the path takes found no
      // queue standing (the queue ran empty): its answer is the sender's
      // time, not the drain's.
      if (has_base && b.paced_from >= 0 && b.positions[i] > b.paced_from &&
          *b.arrival_ms[i] - b.sent_ms[i] < *base + kMinQueueWait_ms)
        continue;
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

MarkedFit fit_marker_floors(const std::vector<MarkerFloor>& floors, double path_rtt_ms) {
  MarkedFit fit;
  double earliest = 0;
  for (std::size_t i = 0; i < floors.size(); ++i) earliest = i == 0 ? floors[i].floor_ms : std::min(earliest, floors[i].floor_ms);
  // The marker before the first frame: the path's own time, no queue.
  const MarkerFloor* base = !floors.empty() && floors.front().frames == 0 ? &floors.front() : nullptr;
  // A marker that came about as soon as the path takes passed unqueued (in the
  // bucket): it is no point of the queue's line.
  const double path_ms = base != nullptr || path_rtt_ms > 0 ? path_of(base, path_rtt_ms) : earliest;
  std::vector<MarkerFloor> met;
  for (const MarkerFloor& f : floors) {
    if (f.frames > 0 && met_twice(f, earliest) && f.floor_ms - path_ms >= kMinQueueWait_ms) met.push_back(f);
  }
  if (met.size() < 2) {
    fit.why = "fewer than two marker positions answered alike in two bursts";
    return fit;
  }
  // The marker spacing: the median step between answered positions.
  std::vector<int> steps;
  for (std::size_t i = 1; i < floors.size(); ++i) steps.push_back(floors[i].frames - floors[i - 1].frames);
  std::sort(steps.begin(), steps.end());
  const int grid = steps.empty() ? 0 : steps[steps.size() / 2];
  // From the last point back, while the run stays on one line and no more
  // than one position in a row is missing from it (positions a second burst
  // did not meet): a run across a gap may pass a point by chance.
  std::size_t first = met.size() - 1;
  Line line;
  for (std::size_t j = met.size() - 1; j-- > 0;) {
    if (grid > 0 && met[j + 1].frames - met[j].frames > kMaxGapSteps * grid) break;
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
  if (first == 0 && base != nullptr && !fit.lag_end_seen && line.slope > 0) {
    // The run reaches back to the first marker inside the burst: the one
    // before the burst is the point before it.
    const double span = met.back().floor_ms - met.front().floor_ms;
    fit.lag_end_seen = base->floor_ms > line.at0 + line.slope * base->bytes +
                                            line_tolerance_ms(span, line.slope * kFloodFrameWireBytes);
  }
  std::vector<MarkerFloor> run;
  const auto take_run = [&](std::size_t from) {
    run.assign(met.begin() + static_cast<std::ptrdiff_t>(from), met.end());
    line = fit_line(run);
    fit.first_frames = run.front().frames;
    fit.last_frames = run.back().frames;
    fit.points = static_cast<int>(run.size());
    fit.span_ms = run.back().floor_ms - run.front().floor_ms;
    fit.worst_ms = line.worst;
    fit.tolerance_ms = line_tolerance_ms(fit.span_ms, line.slope * kFloodFrameWireBytes);
    fit.rate_Bps = line.slope > 0 ? kMsPerS / line.slope : 0;
  };
  take_run(first);
  // The points before the hops after the shaper caught up came late by less
  // than the tolerance, but late: the run starts after that time.
  const bool timed = base != nullptr || path_rtt_ms > 0;
  double lag_ms = timed ? catch_up_ms(path_of(base, path_rtt_ms), floors, fit, line) : 1e9;
  while (timed && lag_ms < 1e9 && fit.run_start_ms < lag_ms && first + 2 < met.size()) {
    take_run(++first);
    lag_ms = catch_up_ms(path_of(base, path_rtt_ms), floors, fit, line);
  }
  char buf[400];
  if (!(line.slope > 0)) {
    std::snprintf(buf, sizeof buf, "the markers' answers do not rise along the burst");
  } else if (!fit.lag_end_seen || lag_ms > fit.run_start_ms) {
    fit.lagging = true;
    char needed[48] = "never";
    if (lag_ms < 1e9) std::snprintf(needed, sizeof needed, "%.1f ms needed", lag_ms);
    std::snprintf(buf, sizeof buf,
                  "nothing shows that the hops after the shaper had caught up with the frames its bucket let "
                  "through at once by the run's start (they reached the hop at %.0f Mbit/s: %s; %s), so the run "
                  "may read their pace, not the line's",
                  fit.pass_Bps * 8e-6, needed,
                  fit.lag_end_seen ? "a marker before the run lies later than its line"
                                   : "no marker before the run lies later than its line");
  } else if (fit.points < kMinRunPoints || fit.span_ms < kMinRunSpan_ms) {
    std::snprintf(buf, sizeof buf,
                  "the burst's tail lies on one line over %d points and %.1f ms only (%d and %.0f ms needed)%s",
                  fit.points, fit.span_ms, kMinRunPoints, kMinRunSpan_ms,
                  fit.bent_at_tail ? ", and drains faster than the burst before it (the router's queue may have "
                                     "overflowed)"
                                   : "");
  } else if (const double band = slope_band(run, line); band > kMaxSlopeBand) {
    std::snprintf(buf, sizeof buf,
                  "the markers along the run scatter too much to read its slope within %.1f %% (±%.1f %%: a busy "
                  "host's answers)",
                  kMaxSlopeBand * 100, band * 100);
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
