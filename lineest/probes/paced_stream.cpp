#include "lineest/probes/paced_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>

#include "lineest/analysis/stats.h"
#include "lineest/probes/band_search.h"

namespace lineest {
namespace {

// A 1-byte marker as a shaper counts it: UDP, IP and Ethernet headers.
constexpr double kMarkerWireBytes = 43.0;
constexpr double kMsPerS = 1000.0;
// A marker that waited this long beyond the path's own time met a queue; the
// run starts where three in a row (their median) did. A busy host delays a
// few answers by a millisecond or so, rarely three in a row.
constexpr double kQueueOn_ms = 1.0;
constexpr int kQueueOnRun = 3;
// Points the run's own line says waited less than this are the bucket's (no
// queue yet) and leave the run.
constexpr double kQueuedMin_ms = 0.5;
// How far an answer may lie above the envelope and still count as on it: what
// a quiet host's answers scatter by, or a hundredth of the run's span.
constexpr double kNearMin_ms = 0.25;
constexpr double kNearShare = 0.01;
// On the envelope: a fifth of the run's points (at least four), two of them in
// each end third: an envelope that rests on one early and one late answer, the
// rest held up, is a busy host's, not the queue's.
constexpr int kNearMinPoints = 4;
constexpr int kNearShareOf = 5;
constexpr int kNearPerEnd = 2;
// Two halves of one run read slopes within 5 %: a quiet run's halves agree
// within 1-2 %; a queue that overflowed near the end (its answers stop
// growing) or hops that lagged behind the bucket's frames near the start bend
// the run by 10 % and more.
constexpr double kHalvesAgree = 1.05;
constexpr int kHalfPoints = 4;
// The queue grew along the run: the rate read at most 95 % of the pace sent.
constexpr double kGrowthShare = 0.95;
// The answers before the run came clearly faster than the run's rate (at the
// pace sent: the hops after the shaper carried what its bucket let through).
// Where a stage after the shaper slower than the pace set the markers' pace
// from the stream's start, they come at the run's rate; answers that came
// clearly slower than the run (later and later as a busy lab's hops fell
// behind once the stream began: 12-75 Mbit/s before runs of 42-100 Mbit/s
// that read the line within 2 %) are no stage's pace either. Their lower
// envelope over at least kBucketPoints answers counts (a busy host delays
// single ones).
constexpr int kBucketPoints = 3;
constexpr double kAboveRunShare = 1.2;  // of the run's rate
constexpr double kBelowRunShare = 0.8;
// The bucket's head start: markers before the run that the run's line, taken
// back, says the line carried before they were sent. A queue at any stage
// after the shaper delivers nothing before its send, however the sender
// stalled or clumped; a bucket of B bytes puts its first markers up to B/rate
// ahead of the line (4 ms in the lab). A millisecond is over what a run's
// slope, within its halves' 5 %, moves the line taken back over the bucket's
// few milliseconds; two markers, so one late send stamp is not the evidence.
constexpr double kHeadStart_ms = 1.0;
constexpr int kHeadStartPoints = 2;
// Runs cut by tenths of the queued points, from either end, up to this many
// tenths: a queue that overflowed near the end, or a lag or stall near the start.
constexpr int kMaxCutTenths = 4;
constexpr int kTenths = 10;
// The stream's marker spacing: about every half millisecond of the pace, at
// least every kMinMarkerFrames frames apart, at most kMaxMarkers markers.
constexpr double kMarkerEvery_s = 0.0005;
constexpr int kMinMarkerFrames = 4;
constexpr int kMaxMarkers = 80;
// The series (its first pace over the first reading: kFirstPace), the step
// after a stream that built no queue, the pace over a run's rate, and its length.
constexpr double kNoQueueStep = 2.0;
constexpr double kPaceOverRead = 1.9;
constexpr int kMaxStreams = 6;
constexpr double kStreamSpacing_s = 0.05;
// A stream that built no queue counts as the line's doing only where the host
// held the pace: below this share of it, the host was the slower.
constexpr double kPaceHeld = 0.8;
// Such a stream shows the line carried about its pace (a bucket lets a stream
// a fifth above the line pass whole): the press's share is taken of at least
// this much of it from then on.
constexpr double kNoQueueShare = 0.85;
// Runs that read, but none two alike: their median is a ballpark where they lie
// within this of each other.
constexpr double kBallparkSpread = 1.15;
constexpr double kMbitPerByte = 8e-6;

struct Point {
  double x = 0;  // wire bytes before the marker
  double s = 0;  // its send, ms
  double a = 0;  // its answer, ms
};

struct Line {
  double at0 = 0;    // ms at 0 bytes
  double slope = 0;  // ms per byte
  double at(double x) const { return at0 + slope * x; }
};

// The line under every point that lies closest to them all: the edge of their
// lower hull over their mean x.
std::optional<Line> envelope(const std::vector<Point>& pts) {
  if (pts.size() < 2) return std::nullopt;
  std::vector<const Point*> hull;
  for (const Point& p : pts) {
    while (hull.size() >= 2) {
      const Point& o = *hull[hull.size() - 2];
      const Point& m = *hull.back();
      if ((m.a - o.a) * (p.x - o.x) >= (p.a - o.a) * (m.x - o.x)) {
        hull.pop_back();
      } else {
        break;
      }
    }
    hull.push_back(&p);
  }
  if (hull.size() < 2) return std::nullopt;
  double mean_x = 0;
  for (const Point& p : pts) mean_x += p.x;
  mean_x /= static_cast<double>(pts.size());
  for (std::size_t i = 0; i + 1 < hull.size(); ++i) {
    const Point& l = *hull[i];
    const Point& r = *hull[i + 1];
    if (l.x <= mean_x && mean_x <= r.x && r.x > l.x) {
      Line line;
      line.slope = (r.a - l.a) / (r.x - l.x);
      line.at0 = l.a - line.slope * l.x;
      return line;
    }
  }
  return std::nullopt;
}

// Wire bytes before flood frame `frame`: the frames and the markers sent before it.
double bytes_before_frame(const MarkedBurst& b, int frame) {
  const auto markers = std::count_if(b.positions.begin(), b.positions.end(), [frame](int p) { return p <= frame; });
  return frame * kFloodFrameWireBytes + static_cast<double>(markers) * kMarkerWireBytes;
}

// Checks one run of queued points; fills the fit.
void check_run(const MarkedBurst& b, const std::vector<Point>& all, std::vector<Point> run, double path_ms,
               StreamFit& fit) {
  std::optional<Line> line = envelope(run);
  if (!line || !(line->slope > 0)) {
    fit.verdict = StreamVerdict::no_growth;
    return;
  }
  // The bucket's points, before the queue stood by the run's own line.
  const auto queued = std::find_if(run.begin(), run.end(), [&](const Point& p) {
    return line->at(p.x) - p.s - path_ms >= kQueuedMin_ms;
  });
  run.erase(run.begin(), queued);
  fit.points = static_cast<int>(run.size());
  if (static_cast<int>(run.size()) < kMinStreamPoints) {
    fit.verdict = StreamVerdict::short_run;
    return;
  }
  line = envelope(run);
  if (!line || !(line->slope > 0)) {
    fit.verdict = StreamVerdict::no_growth;
    return;
  }
  fit.rate_Bps = kMsPerS / line->slope;
  fit.span_ms = run.back().a - run.front().a;
  const double pace_ms = run.back().s - run.front().s;
  fit.pace_Bps = pace_ms > 0 ? (run.back().x - run.front().x) / pace_ms * kMsPerS : 0.0;
  if (fit.span_ms < kMinStreamSpan_ms) {
    fit.verdict = StreamVerdict::short_run;
    return;
  }
  // A run that reads at the pace sent or faster: the queue did not grow, the
  // line took the pace (markers held up in between make a fake start).
  if (!(fit.rate_Bps <= kGrowthShare * fit.pace_Bps)) {
    fit.verdict = StreamVerdict::no_growth;
    return;
  }
  const double near_ms = std::max(kNearMin_ms, kNearShare * fit.span_ms);
  const double third = (run.back().x - run.front().x) / 3;
  int near = 0, early = 0, late = 0;
  for (const Point& p : run) {
    if (p.a - line->at(p.x) > near_ms) continue;
    ++near;
    if (p.x <= run.front().x + third) ++early;
    if (p.x >= run.back().x - third) ++late;
  }
  fit.near = near;
  if (near < std::max(kNearMinPoints, fit.points / kNearShareOf) || early < kNearPerEnd || late < kNearPerEnd) {
    fit.verdict = StreamVerdict::scattered;
    return;
  }
  // Every frame sent along the run found the queue standing: its wait by the
  // run's line is not below what a point may scatter by.
  double idle = 0;
  for (std::size_t f = 0; f < b.frame_sent_ms.size(); ++f) {
    const double s = b.frame_sent_ms[f];
    if (s < run.front().s || s > run.back().s) continue;
    const double wait = line->at(bytes_before_frame(b, static_cast<int>(f))) - s - path_ms;
    idle = std::max(idle, -wait);
  }
  fit.idle_ms = idle;
  if (idle > near_ms) {
    fit.verdict = StreamVerdict::queue_emptied;
    return;
  }
  const std::size_t half = run.size() / 2;
  const std::vector<Point> first(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(half + 1));
  const std::vector<Point> second(run.begin() + static_cast<std::ptrdiff_t>(half), run.end());
  const auto slope_of = [](const std::vector<Point>& pts) {
    if (pts.size() < kHalfPoints) return 0.0;
    const std::optional<Line> l = envelope(pts);
    return l ? l->slope : 0.0;
  };
  const double s1 = slope_of(first);
  const double s2 = slope_of(second);
  fit.halves = s1 > 0 && s2 > 0 ? s1 / s2 : 0.0;
  if (!(fit.halves >= 1 / kHalvesAgree && fit.halves <= kHalvesAgree)) {
    fit.verdict = StreamVerdict::bent;
    return;
  }
  // The head start of the markers before the run: how far the run's line
  // taken back lies before their sends (the kHeadStartPoints-th largest).
  std::vector<double> ahead;
  for (const Point& p : all) {
    if (p.x < run.front().x) ahead.push_back(p.s + path_ms - line->at(p.x));
  }
  if (static_cast<int>(ahead.size()) >= kHeadStartPoints) {
    std::nth_element(ahead.begin(), ahead.begin() + (kHeadStartPoints - 1), ahead.end(), std::greater<>());
    fit.head_start_ms = ahead[kHeadStartPoints - 1];
  }
  // How fast the answers before the run came (over the first half of the way
  // to it: the last ones may have met the queue as it began to stand).
  std::vector<Point> before;
  for (const Point& p : all) {
    if (p.x <= run.front().x / 2) before.push_back(p);
  }
  if (static_cast<int>(before.size()) >= kBucketPoints && before.back().s > before.front().s) {
    const std::optional<Line> pre = envelope(before);
    fit.before_Bps = pre && pre->slope > 0 ? kMsPerS / pre->slope : 0.0;
    fit.bucket_seen = fit.before_Bps >= kAboveRunShare * fit.rate_Bps ||
                      (fit.before_Bps > 0 && fit.before_Bps <= kBelowRunShare * fit.rate_Bps);
  }
  // A sender held up among the bucket's markers sends the rest in a clump: the
  // answers before the run then come at the sender's pace, not the line's, and
  // too few may lie in the first half of the way to tell any; their head start
  // is the line's own.
  fit.bucket_seen = fit.bucket_seen || fit.head_start_ms >= kHeadStart_ms;
  fit.verdict = StreamVerdict::read;
}

std::string fit_text(const StreamFit& f) {
  char buf[260];
  if (f.verdict == StreamVerdict::few_answers) {
    std::snprintf(buf, sizeof buf, "%s (%d of %d answered)", to_string(f.verdict), f.answered, f.markers);
  } else if (f.points == 0) {
    std::snprintf(buf, sizeof buf, "%s (sent at %.0f)", to_string(f.verdict), f.pace_Bps * kMbitPerByte);
  } else {
    std::snprintf(buf, sizeof buf,
                  "%s %.1f (sent at %.0f; %d points over %.1f ms, %d on the envelope, halves %.3f, answers before "
                  "it at %.0f, its line %.1f ms ahead of their sends%s%s%s)",
                  to_string(f.verdict), f.rate_Bps * kMbitPerByte, f.pace_Bps * kMbitPerByte, f.points, f.span_ms,
                  f.near, f.halves, f.before_Bps * kMbitPerByte, f.head_start_ms,
                  f.ok() && !f.bucket_seen ? ": no bucket seen" : "",
                  f.trims.empty() ? "" : ", ", f.trims.c_str());
  }
  return buf;
}

}  // namespace

const char* to_string(StreamVerdict v) {
  switch (v) {
    case StreamVerdict::read: return "read";
    case StreamVerdict::few_answers: return "few answers";
    case StreamVerdict::no_queue: return "no queue";
    case StreamVerdict::short_run: return "short run";
    case StreamVerdict::scattered: return "scattered";
    case StreamVerdict::bent: return "bent";
    case StreamVerdict::queue_emptied: return "queue emptied";
    case StreamVerdict::no_growth: return "no growth";
  }
  return "?";
}

StreamFit fit_paced_stream(const MarkedBurst& b, double path_ms) {
  StreamFit fit;
  std::vector<Point> pts;
  for (std::size_t i = 0; i < b.positions.size() && i < b.arrival_ms.size() && i < b.sent_ms.size(); ++i) {
    ++fit.markers;
    if (!b.arrival_ms[i]) continue;
    pts.push_back({b.positions[i] * kFloodFrameWireBytes + static_cast<double>(i) * kMarkerWireBytes, b.sent_ms[i],
                   *b.arrival_ms[i]});
  }
  fit.answered = static_cast<int>(pts.size());
  if (!b.frame_sent_ms.empty() && b.frame_sent_ms.back() > 0) {
    fit.pace_Bps = bytes_before_frame(b, static_cast<int>(b.frame_sent_ms.size())) / b.frame_sent_ms.back() * kMsPerS;
  }
  if (static_cast<int>(pts.size()) < kMinStreamPoints) return fit;
  // The path's own time: the quickest answer, or the round trip read before
  // where that came sooner (an answer is never early).
  double path = pts.front().a - pts.front().s;
  for (const Point& p : pts) path = std::min(path, p.a - p.s);
  if (path_ms > 0) path = std::min(path, path_ms);
  // Some answer of the stream's last third came about as soon as the path
  // takes: no queue stood at its end (answers held up in clumps in between
  // may still look like one).
  double tail_floor = 1e18;
  for (std::size_t i = pts.size() - pts.size() / 3; i < pts.size(); ++i) {
    tail_floor = std::min(tail_floor, pts[i].a - pts[i].s - path);
  }
  if (tail_floor < kQueueOn_ms) {
    fit.verdict = StreamVerdict::no_queue;
    return fit;
  }
  std::size_t start = pts.size();
  for (std::size_t i = 0; i + kQueueOnRun <= pts.size(); ++i) {
    std::vector<double> w;
    for (std::size_t j = i; j < i + kQueueOnRun; ++j) w.push_back(pts[j].a - pts[j].s - path);
    if (w[0] >= kQueueOn_ms && median(w) >= kQueueOn_ms) {
      start = i;
      break;
    }
  }
  if (start == pts.size()) {
    fit.verdict = StreamVerdict::no_queue;
    return fit;
  }
  const std::vector<Point> queued(pts.begin() + static_cast<std::ptrdiff_t>(start), pts.end());
  const int n = static_cast<int>(queued.size());
  StreamFit whole;
  for (int cut = 0; cut <= kMaxCutTenths; ++cut) {
    for (const bool from_end : {true, false}) {
      if (cut == 0 && !from_end) continue;
      const int k = n * cut / kTenths;
      std::vector<Point> run = from_end ? std::vector<Point>(queued.begin(), queued.end() - k)
                                        : std::vector<Point>(queued.begin() + k, queued.end());
      StreamFit f = fit;
      check_run(b, pts, std::move(run), path, f);
      if (cut > 0) {
        char t[48];
        std::snprintf(t, sizeof t, "%d %% of the run cut at its %s", cut * kTenths, from_end ? "end" : "start");
        f.trims = t;
      }
      if (f.ok()) return f;
      if (cut == 0) whole = f;
    }
  }
  return whole;
}

MarkedBurstPlan paced_stream_plan(double pace_Bps, double seconds) {
  MarkedBurstPlan plan;
  if (!(pace_Bps > 0) || !(seconds > 0)) return plan;
  plan.frames = static_cast<int>(pace_Bps * seconds / kFloodFrameWireBytes);
  plan.pace_after = 0;
  plan.pace_Bps = pace_Bps;
  const int step = std::max({kMinMarkerFrames, static_cast<int>(pace_Bps * kMarkerEvery_s / kFloodFrameWireBytes),
                             plan.frames / kMaxMarkers});
  plan.positions = [&] {
    std::vector<int> out;
    for (int p = 0; p < plan.frames; p += step) out.push_back(p);
    out.push_back(plan.frames);
    return out;
  }();
  return plan;
}

StreamSeries read_by_paced_streams(ActiveProber& prober, const StreamProbe& probe, double first_Bps,
                                   const StreamBudget& budget) {
  StreamSeries out;
  std::vector<double> read;
  bool proven = false;  // a run read with the bucket seen ahead of its line
  double reference = budget.reference_Bps;
  double pace = kFirstPace * first_Bps;
  std::string per_stream;
  bool budget_stop = false, gave_up = false;
  // Streams the host paced as planned: one the sender was held up in (a busy
  // machine) says nothing of the line, so the press may try again within its
  // share before it gives up.
  int paced_streams = 0;
  while (out.streams < kMaxStreams && !prober.cancelled() && pace > 0) {
    const MarkedBurstPlan plan = paced_stream_plan(pace, kStream_s);
    if (plan.frames <= 0) break;
    const double cost = plan.frames * kFloodFrameWireBytes + static_cast<double>(plan.positions.size()) * kMarkerWireBytes;
    if (budget.spent_bytes + out.sent_bytes + cost > budget.share_s * reference) {
      budget_stop = true;
      break;
    }
    if (!proven && paced_streams > 0 && budget.spent_bytes + out.sent_bytes + cost > budget.give_up_s * reference) {
      gave_up = true;
      break;
    }
    prober.sleep_s(kStreamSpacing_s);
    const MarkedBurst b = prober.marked_burst(probe.target, probe.dp_ttl, probe.ifindex, plan, probe.flood_host,
                                              probe.flood_port);
    if (!b.ok) break;
    ++out.streams;
    out.sent_bytes += b.frames * kFloodFrameWireBytes + static_cast<double>(b.positions.size()) * kMarkerWireBytes;
    StreamFit fit = fit_paced_stream(b, probe.path_ms);
    fit.planned_Bps = pace;
    per_stream += (per_stream.empty() ? "" : "; ") + fit_text(fit);
    if (b.pace_stalls > 0) per_stream += ", sender held up " + std::to_string(b.pace_stalls) + "x";
    if (b.pace_stalls == 0 || fit.ok()) ++paced_streams;
    out.fits.push_back(fit);
    if (fit.ok()) {
      // Two runs alike, one of them with the bucket seen ahead of its line:
      // the pair's mean.
      for (const StreamFit& f : out.fits) {
        if (&f == &out.fits.back() || !f.ok() || !(f.bucket_seen || fit.bucket_seen)) continue;
        if (std::fabs(f.rate_Bps - fit.rate_Bps) <= kStreamAgree * std::min(f.rate_Bps, fit.rate_Bps)) {
          out.rate_Bps = (f.rate_Bps + fit.rate_Bps) / 2;
          out.trusted = true;
        }
      }
      if (read.empty()) reference = fit.rate_Bps;  // the line itself from here on
      read.push_back(fit.rate_Bps);
      proven = proven || fit.bucket_seen;
      if (out.trusted) break;
      pace = kPaceOverRead * fit.rate_Bps;
    } else if (fit.verdict == StreamVerdict::short_run && fit.rate_Bps > 0) {
      // A faster pace runs the bucket dry sooner; at most twice the last (a
      // run of a fraction of a millisecond, its answers in one clump, read
      // 28657 Mbit/s on a 300 Mbit/s uplink and ended the press's share).
      pace = std::max(pace, std::min(kPaceOverRead * fit.rate_Bps, kNoQueueStep * pace));
    } else if ((fit.verdict == StreamVerdict::no_queue || fit.verdict == StreamVerdict::no_growth) &&
               fit.pace_Bps >= kPaceHeld * pace) {
      pace *= kNoQueueStep;  // the line took the pace: it is faster, or its bucket outlasted the stream
      if (read.empty()) reference = std::max(reference, kNoQueueShare * fit.pace_Bps);
    }
  }
  char head[200];
  std::snprintf(head, sizeof head, "%d paced streams of %.0f ms, %.1f MB", out.streams, kStream_s * kMsPerS,
                out.sent_bytes / 1e6);
  out.text = std::string(head) + (per_stream.empty() ? "" : ": " + per_stream);
  if (budget_stop && !out.trusted) out.text += "; the press's share of the line ends here";
  if (gave_up) out.text += "; no run read the line within the share a press that cannot read may spend";
  if (out.trusted) return out;
  // A ballpark: the runs that saw the bucket ahead of their line (a run that
  // did not may be a slower stage's pace, whatever its own checks say).
  std::vector<double> seen;
  for (const StreamFit& f : out.fits) {
    if (f.ok() && f.bucket_seen) seen.push_back(f.rate_Bps);
  }
  if (!seen.empty()) {
    const auto [lo, hi] = std::minmax_element(seen.begin(), seen.end());
    if (*hi <= kBallparkSpread * *lo) {
      out.rate_Bps = median(seen);
      return out;
    }
    out.failure = TxReadWhy::disagree;
    return out;
  }
  if (!read.empty()) {
    out.failure = TxReadWhy::slow_hop;
    return out;
  }
  int few = 0, no_queue = 0;
  for (const StreamFit& f : out.fits) {
    if (f.verdict == StreamVerdict::few_answers) ++few;
    if ((f.verdict == StreamVerdict::no_queue || f.verdict == StreamVerdict::no_growth) &&
        f.pace_Bps >= kPaceHeld * f.planned_Bps) {
      ++no_queue;
    }
  }
  const int n = static_cast<int>(out.fits.size());
  if (n == 0) {
    out.failure = TxReadWhy::budget;
  } else if (few == n) {
    out.failure = TxReadWhy::few_answers;
  } else if (no_queue == n) {
    out.failure = TxReadWhy::no_queue;
  } else {
    out.failure = TxReadWhy::busy;
  }
  return out;
}

}  // namespace lineest
