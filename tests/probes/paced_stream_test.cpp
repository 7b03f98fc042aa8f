#include "lineest/probes/paced_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "lineest/probes/band_search.h"
#include "tests/probes/fake_prober.h"

namespace lineest {
namespace {

using testing_support::FakeProber;

constexpr double kFrame_B = 1514;
constexpr double kMarker_B = 43;

// An uplink in the lab's shape: a token-bucket shaper with a byte-limited
// queue, a stage after it that carries frames one after the other at
// `pass_Bps` (the delay relay), the path's own round trip, and a host that
// sends at the plan's pace in batches of `batch` frames (held up once for
// `stall_ms` at `stall_at_ms`, going on from where it is, with the frames of
// the last `catch_up_ms` of the pace it missed sent at once, as the real
// sender does). `late_ms` delays some answers (a busy host or hop; it never
// makes one early).
struct Uplink {
  double line_Bps = 62.5e6;  // 500 Mbit/s
  double bucket_B = 250000;  // 4 ms of tokens
  double queue_B = 1.25e6;   // 20 ms
  double pass_Bps = 150e6;
  double path_ms = 8.5;
  double stall_at_ms = -1;
  double stall_ms = 0;
  double catch_up_ms = 0;
  int batch = 8;
  std::function<double(std::size_t marker)> late_ms;
  bool answer = true;
};

// The lab's 30 Mbit/s uplink: a bucket of 4 ms of tokens, a 100 ms queue, the
// delay relay far faster than the line, 30.4 ms to the first hop beyond it,
// and a sender of one frame per send that, held up, sends the last
// millisecond of the pace it missed at once.
Uplink lab_uplink_30() {
  Uplink u;
  u.line_Bps = 3.75e6;
  u.bucket_B = 15000;
  u.queue_B = 375000;
  u.pass_Bps = 125e6;
  u.path_ms = 30.4;
  u.catch_up_ms = 1.0;
  u.batch = 1;
  return u;
}

MarkedBurst stream_through(const Uplink& u, const MarkedBurstPlan& plan) {
  MarkedBurst out;
  out.ok = true;
  out.frames = plan.frames;
  out.positions = plan.positions;
  out.paced_from = plan.pace_after;
  double tokens = u.bucket_B, token_t = 0, last_leave = 0, pass_free = 0;
  std::vector<std::pair<double, double>> queued;  // leave time (s), bytes
  const auto offer = [&](double at_s, double bytes) -> std::optional<double> {
    queued.erase(std::remove_if(queued.begin(), queued.end(), [&](const auto& q) { return q.first <= at_s; }),
                 queued.end());
    double backlog = 0;
    for (const auto& q : queued) backlog += q.second;
    if (backlog + bytes > u.queue_B) return std::nullopt;  // tail drop
    const double start = std::max(at_s, last_leave);
    tokens = std::min(u.bucket_B, tokens + (start - token_t) * u.line_Bps);
    token_t = start;
    const double leave = tokens >= bytes ? start : start + (bytes - tokens) / u.line_Bps;
    tokens = std::min(u.bucket_B, tokens + (leave - token_t) * u.line_Bps) - bytes;
    token_t = leave;
    last_leave = leave;
    queued.emplace_back(leave, bytes);
    pass_free = std::max(pass_free, leave) + bytes / u.pass_Bps;
    return pass_free;
  };
  std::size_t next_marker = 0;
  double shift_s = 0;    // time lost to the stall
  double resume_s = -1;  // when the sender went on after it
  const auto send_time = [&](int frame) {
    const double planned = frame * kFrame_B / plan.pace_Bps + shift_s;
    if (u.stall_at_ms >= 0 && resume_s < 0 && planned * 1000 >= u.stall_at_ms) {
      resume_s = planned + u.stall_ms / 1000;
      shift_s = std::max(0.0, u.stall_ms - u.catch_up_ms) / 1000;
    }
    const double t = frame * kFrame_B / plan.pace_Bps + shift_s;
    return resume_s >= 0 ? std::max(t, resume_s) : t;
  };
  for (int f = 0; f <= plan.frames; ++f) {
    const double batch_s = send_time(f / u.batch * u.batch);
    while (next_marker < plan.positions.size() && plan.positions[next_marker] <= f) {
      const std::optional<double> passed = offer(batch_s, kMarker_B);
      out.sent_ms.push_back(batch_s * 1000);
      std::optional<double> answer;
      if (passed && u.answer) answer = *passed * 1000 + u.path_ms + (u.late_ms ? u.late_ms(next_marker) : 0.0);
      out.arrival_ms.push_back(answer);
      ++next_marker;
    }
    if (f == plan.frames) break;
    (void)offer(batch_s, kFrame_B);
    out.frame_sent_ms.push_back(batch_s * 1000);
  }
  out.tx_octets = static_cast<std::uint32_t>(plan.frames * kFrame_B + plan.positions.size() * kMarker_B);
  return out;
}

// A deterministic scatter: about `share` of the answers late by up to `max_ms`.
std::function<double(std::size_t)> scatter(double share, double max_ms) {
  return [share, max_ms](std::size_t i) {
    const double u = std::fmod(std::sin(static_cast<double>(i) * 12.9898 + 0.5) * 43758.5453, 1.0);
    const double v = std::fabs(u);
    return v < share ? max_ms * v / share : 0.0;
  };
}

// One stream at 1.9 times the line (the pace after a run, or a first reading
// high by the bucket): its bucket runs dry after 4.4 ms and the queue grows by
// half a millisecond each millisecond. The run's envelope
// reads the line however many answers a busy host delays, as long as some at
// either end came on time; where the queue overflows, the sender stalls it
// empty, the host could not outrun the line or a stage after the shaper set
// the markers' pace, the fit says so and reads no rate, never a wrong one.
TEST(PacedStream, OneStreamReadsTheLineOrSaysWhyNot) {
  struct Case {
    const char* what;
    Uplink u;
    double pace_share;   // of the line
    StreamVerdict want;  // read: within 2 % of the line
  };
  Uplink quiet;
  Uplink busy = quiet;
  busy.late_ms = scatter(0.6, 3.0);
  Uplink short_queue = quiet;
  short_queue.queue_B = 0.65e6;  // fills 16 ms into the stream: the run's tail is cut
  Uplink tiny_queue = quiet;
  tiny_queue.queue_B = 0.1e6;    // 1.6 ms: no run
  Uplink stalled = quiet;
  stalled.stall_at_ms = 8;
  stalled.stall_ms = 8;          // longer than the 1.7 ms the queue holds then
  Uplink clumped = quiet;       // every answer held up and let go in clumps of 5 ms
  clumped.late_ms = [](std::size_t i) { return 5.0 - std::fmod(static_cast<double>(i) * 0.47, 5.0); };
  Uplink gigabit = quiet;
  gigabit.line_Bps = 125e6;
  gigabit.bucket_B = 500000;
  gigabit.queue_B = 1.25e6;
  gigabit.pass_Bps = 300e6;
  gigabit.late_ms = scatter(0.5, 2.0);
  // A stage after the shaper slower than the pace, a tenth faster than the
  // line: it backs up behind the bucket's frames and sets the markers' pace for
  // the whole run, which starts at the path's own time.
  Uplink slow_stage = quiet;
  slow_stage.pass_Bps = 1.1 * quiet.line_Bps;
  const Case cases[] = {
      {"a quiet host", quiet, 1.9, StreamVerdict::read},
      {"six answers in ten late by up to 3 ms", busy, 1.9, StreamVerdict::read},
      {"a queue that overflows in the run", short_queue, 1.9, StreamVerdict::read},
      {"a queue too short for a run", tiny_queue, 1.9, StreamVerdict::short_run},
      // The queue the stall emptied stands again only as the stream ends.
      {"a sender stall that empties the queue", stalled, 1.9, StreamVerdict::no_queue},
      {"answers in clumps", clumped, 1.9, StreamVerdict::scattered},
      {"a pace below the line", quiet, 0.9, StreamVerdict::no_queue},
      {"a pace a tenth above the line: the bucket outlasts the stream", quiet, 1.1, StreamVerdict::no_queue},
      {"gigabit, half the answers late", gigabit, 1.9, StreamVerdict::read},
      {"a stage after the shaper barely faster than the line", slow_stage, 1.9, StreamVerdict::read},
  };
  for (const Case& c : cases) {
    const MarkedBurstPlan plan = paced_stream_plan(c.pace_share * c.u.line_Bps, kStream_s);
    const StreamFit fit = fit_paced_stream(stream_through(c.u, plan), c.u.path_ms);
    if (c.u.pass_Bps < c.pace_share * c.u.line_Bps) {
      // The stage's pace, read as a run, but with nothing ahead of its line.
      EXPECT_TRUE(fit.ok()) << c.what << ": " << to_string(fit.verdict);
      EXPECT_FALSE(fit.bucket_seen) << c.what << ": " << fit.before_Bps * 8e-6;
      EXPECT_NEAR(fit.rate_Bps, c.u.pass_Bps, 0.02 * c.u.pass_Bps) << c.what;
    } else if (c.want == StreamVerdict::read) {
      EXPECT_TRUE(fit.ok()) << c.what << ": " << to_string(fit.verdict);
      EXPECT_TRUE(fit.bucket_seen) << c.what << ": " << fit.before_Bps * 8e-6;
      EXPECT_NEAR(fit.rate_Bps, c.u.line_Bps, 0.02 * c.u.line_Bps) << c.what;
    } else {
      EXPECT_EQ(fit.verdict, c.want) << c.what << ": " << to_string(fit.verdict) << " " << fit.rate_Bps * 8e-6;
    }
  }
}

// A sender held up among the bucket's frames (a busy machine: after the
// first frame in one stream of 16 under six busy loops) sends the rest of them
// in a clump: the answers before the run then come at the sender's pace, 4 ms
// for the first few kilobytes, about the run's own rate, and a stage after
// the shaper slower than the pace would give the same. The run's line taken
// back still lies ahead of their sends by the bucket's time (15 kB at
// 30 Mbit/s: 4 ms, and 1-3 ms for the two latest before the run), where a
// queue behind the shaper puts it at or after them, stalled sender or not:
// the plain line reads with the bucket seen, the slower stage without.
TEST(PacedStream, ASenderHeldUpInTheBucketStillShowsIt) {
  struct Case {
    const char* what;
    double stall_at_ms;  // -1: on time
    double stall_ms;
    double pass_share;   // the stage after the shaper, of the line (0: the relay, far faster)
    double read_share;   // what the run reads, of the line
    bool bucket;
  };
  const Case cases[] = {
      {"on time", -1, 0, 0, 1, true},
      {"held up 4 ms after the first frame", 0.1, 4.0, 0, 1, true},
      {"held up 3.5 ms after the first frame", 0.1, 3.5, 0, 1, true},
      {"held up 2 ms among the bucket's frames", 0.5, 2.0, 0, 1, true},
      {"held up 1.2 ms at the bucket's end", 1.5, 1.2, 0, 1, true},
      // Slower than the pace, but its backlog of the bucket's frames drains
      // before the run: the queue stands at the shaper, and the run is the line's.
      {"a stage 1.4 times the line, held up 4 ms after the first frame", 0.1, 4.0, 1.4, 1, true},
      {"a slower stage, on time", -1, 0, 1.1, 1.1, false},
      {"a slower stage, held up 4 ms after the first frame", 0.1, 4.0, 1.1, 1.1, false},
      {"a slower stage, held up 2 ms in the stream", 3.0, 2.0, 1.1, 1.1, false},
  };
  // The first stream of a press whose one-size reading was 35 Mbit/s.
  const double pace = kFirstPace * 35e6 / 8;
  for (const Case& c : cases) {
    Uplink u = lab_uplink_30();
    u.stall_at_ms = c.stall_at_ms;
    u.stall_ms = c.stall_ms;
    if (c.pass_share > 0) u.pass_Bps = c.pass_share * u.line_Bps;
    const StreamFit fit = fit_paced_stream(stream_through(u, paced_stream_plan(pace, kStream_s)), u.path_ms);
    ASSERT_TRUE(fit.ok()) << c.what << ": " << to_string(fit.verdict);
    EXPECT_NEAR(fit.rate_Bps, c.read_share * u.line_Bps, 0.02 * u.line_Bps) << c.what;
    EXPECT_EQ(fit.bucket_seen, c.bucket) << c.what << ": answers before the run at " << fit.before_Bps * 8e-6
                                         << ", head start " << fit.head_start_ms << " ms";
  }
}

// A press on the lab's 30 Mbit/s uplink whose band search spent 0.65 MB (its
// share for a press that cannot read is spent after one stream), every stream
// held up after its first frame: the plain line is measured, a stage after the
// shaper a tenth faster than it still gives no value, and says slow_hop.
TEST(PacedStream, APressOnABusyMachineReadsAPlainUplink) {
  struct Case {
    const char* what;
    double pass_share;  // 0: the relay, far faster than the line
    bool value;
    TxReadWhy why;
  };
  const Case cases[] = {
      {"a plain uplink", 0, true, TxReadWhy::none},
      {"a stage after the shaper a tenth faster than the line", 1.1, false, TxReadWhy::slow_hop},
  };
  for (const Case& c : cases) {
    Uplink u = lab_uplink_30();
    u.stall_at_ms = 0.1;
    u.stall_ms = 4.0;
    if (c.pass_share > 0) u.pass_Bps = c.pass_share * u.line_Bps;
    FakeProber p;
    p.marked_rule = [&](const MarkedBurstPlan& plan) { return stream_through(u, plan); };
    const double first = 35e6 / 8;  // the one-size reading, high by the bucket
    const StreamSeries s = read_by_paced_streams(p, {"198.19.1.2", 2, 3, "192.0.2.1", 40000, u.path_ms}, first,
                                                 {0.75 * first, 0.65e6, 0.4, 0.09});
    EXPECT_EQ(s.rate_Bps > 0, c.value) << c.what << ": " << s.text;
    EXPECT_EQ(s.failure, c.why) << c.what << ": " << s.text;
    if (c.value) {
      EXPECT_TRUE(s.trusted) << c.what << ": " << s.text;
      EXPECT_NEAR(s.rate_Bps, u.line_Bps, 0.02 * u.line_Bps) << c.what << ": " << s.text;
    }
  }
}

// The series: two streams that read alike make a measurement; a first
// reading below the line doubles the pace; a hop that answers nothing or a
// host too busy to time anything ends the series within the share a press
// that cannot read may spend, and says why.
TEST(PacedStream, TheSeriesMeasuresOrStopsEarlyWithItsReason) {
  struct Case {
    const char* what;
    Uplink u;
    double first_share;  // the first reading over the line
    bool value;
    bool trusted;
    TxReadWhy why;
  };
  Uplink quiet;
  Uplink mute = quiet;
  mute.answer = false;
  Uplink clumped = quiet;
  clumped.late_ms = [](std::size_t i) { return 5.0 - std::fmod(static_cast<double>(i) * 0.47, 5.0); };
  const Case cases[] = {
      {"a first reading high by the bucket", quiet, 1.25, true, true, TxReadWhy::none},
      {"a first reading low by a third", quiet, 0.6, true, true, TxReadWhy::none},
      {"no answers", mute, 1.25, false, false, TxReadWhy::few_answers},
      {"answers in clumps", clumped, 1.25, false, false, TxReadWhy::busy},
  };
  for (const Case& c : cases) {
    FakeProber p;
    std::vector<double> paces;
    p.marked_rule = [&](const MarkedBurstPlan& plan) {
      paces.push_back(plan.pace_Bps);
      return stream_through(c.u, plan);
    };
    const double first = c.first_share * c.u.line_Bps;
    const double spent = 0.015 * c.u.line_Bps;  // what the search before it sent
    const StreamBudget budget{0.75 * first, spent, 0.4, 0.09};
    const StreamSeries s = read_by_paced_streams(p, {"198.19.1.2", 2, 3, "192.0.2.1", 40000, c.u.path_ms}, first,
                                                 budget);
    EXPECT_EQ(s.rate_Bps > 0, c.value) << c.what << ": " << s.text;
    EXPECT_EQ(s.trusted, c.trusted) << c.what << ": " << s.text;
    EXPECT_EQ(s.failure, c.why) << c.what << ": " << s.text;
    if (c.value) EXPECT_NEAR(s.rate_Bps, c.u.line_Bps, 0.02 * c.u.line_Bps) << c.what << ": " << s.text;
    // Within the press's share, and a series that reads nothing within what a
    // press that cannot read may spend: a hundredth of a 10 s upload.
    EXPECT_LE(spent + s.sent_bytes, 0.4 * c.u.line_Bps) << c.what;
    if (!c.value) EXPECT_LE(spent + s.sent_bytes, 0.1 * c.u.line_Bps) << c.what << ": " << s.text;
    if (c.first_share < 1) {
      ASSERT_GE(paces.size(), 2u) << c.what;
      EXPECT_DOUBLE_EQ(paces[1], 2 * paces[0]) << c.what << ": no queue at the first pace, twice it next";
    }
  }
}

// A stream whose sender the host held up, its answers scattered (a busy CI
// machine on the lab's 30 Mbit/s uplink: "scattered 29.5 ... sender held up
// 1x"), says nothing of the line: the press tries again within its share
// rather than giving up, and the next stream reads the line. A stream the
// host paced as planned that reads nothing still ends the series there.
TEST(PacedStream, AStreamTheHostHeldUpIsTriedAgain) {
  Uplink busy = lab_uplink_30();
  busy.stall_at_ms = 2.0;
  busy.stall_ms = 4.0;
  busy.late_ms = [](std::size_t i) { return 5.0 - std::fmod(static_cast<double>(i) * 0.47, 5.0); };
  const Uplink quiet = lab_uplink_30();
  for (const bool held_up : {true, false}) {
    FakeProber p;
    int calls = 0;
    p.marked_rule = [&](const MarkedBurstPlan& plan) {
      if (calls++ > 0) return stream_through(quiet, plan);
      MarkedBurst b = stream_through(busy, plan);
      b.pace_stalls = held_up ? 1 : 0;
      return b;
    };
    const double first = 35e6 / 8;
    const double spent = 0.085 * quiet.line_Bps;  // the band search before it took most of the give-up share
    const StreamSeries s = read_by_paced_streams(p, {"198.19.1.2", 2, 3, "192.0.2.1", 40000, quiet.path_ms}, first,
                                                 {0.75 * first, spent, 0.4, 0.09});
    SCOPED_TRACE(s.text);
    ASSERT_FALSE(s.fits.empty());
    ASSERT_FALSE(s.fits.front().ok()) << "the first stream reads nothing";
    if (held_up) {
      EXPECT_TRUE(s.trusted);
      EXPECT_NEAR(s.rate_Bps, quiet.line_Bps, 0.02 * quiet.line_Bps);
    } else {
      EXPECT_EQ(s.streams, 1);
      EXPECT_EQ(s.rate_Bps, 0);
    }
    EXPECT_LE(spent + s.sent_bytes, 0.4 * quiet.line_Bps);
  }
}

// A run of a fraction of a millisecond, its answers in one clump after the
// stream (a busy lab machine: 40 answers within 3.8 ms read 2491 Mbit/s on a
// 300 Mbit/s uplink), is too short to read; the next stream's pace may rise
// over it, but no more than twice: 1.9 times such a rate had the press's
// share end at the next stream.
TEST(PacedStream, AClumpedShortRunAtMostDoublesThePace) {
  FakeProber p;
  std::vector<double> paces;
  p.marked_rule = [&](const MarkedBurstPlan& plan) {
    paces.push_back(plan.pace_Bps);
    MarkedBurst b;
    b.ok = true;
    b.frames = plan.frames;
    b.positions = plan.positions;
    for (int f = 0; f < plan.frames; ++f) b.frame_sent_ms.push_back(f * kFrame_B / plan.pace_Bps * 1000);
    for (std::size_t i = 0; i < plan.positions.size(); ++i) {
      b.sent_ms.push_back(plan.positions[i] * kFrame_B / plan.pace_Bps * 1000);
      b.arrival_ms.push_back(30.0 + 0.005 * static_cast<double>(i));
    }
    return b;
  };
  const double first = 37.5e6;  // a first reading of 300 Mbit/s
  const StreamSeries s =
      read_by_paced_streams(p, {"198.19.1.2", 2, 3, "192.0.2.1", 40000, 8.5}, first, {0.75 * first, 0, 0.4, 0.4});
  ASSERT_GE(s.fits.size(), 1u) << s.text;
  EXPECT_EQ(s.fits[0].verdict, StreamVerdict::short_run) << s.text;
  EXPECT_GT(s.fits[0].rate_Bps, 10 * first) << s.text;
  EXPECT_EQ(s.rate_Bps, 0) << s.text;
  ASSERT_GE(paces.size(), 2u) << s.text;
  EXPECT_LE(paces[1], 2 * paces[0] * 1.0001) << s.text;
}

}  // namespace
}  // namespace lineest
