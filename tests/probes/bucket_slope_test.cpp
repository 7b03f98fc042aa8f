#include "lineest/probes/bucket_slope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "tests/probes/fake_prober.h"

namespace lineest {
namespace {

using testing_support::FakeProber;
using testing_support::overflow;
using testing_support::train_of;

constexpr double kLine_Bps = 2.5e6;     // 20 Mbit/s up
constexpr double kBucket_B = 10000;     // the shaper's bucket: 4 ms of tokens
constexpr double kFrame_B = 1514;

// What a burst of n frames reads on that line: the bucket passes unqueued,
// the rest drains at the line; a late burst drains `late_ms` longer.
OverflowProbeResult burst(int n, double late_ms = 0) {
  const double bytes = n * kFrame_B;
  const double excess_ms = (bytes - kBucket_B) / kLine_Bps * 1000 + late_ms;
  return overflow(excess_ms, bytes / (excess_ms / 1000));
}

OverflowReading reading(int n) {
  const OverflowProbeResult r = burst(n);
  return {n, r.excess_ms, r.rate_Bps * r.excess_ms / 1000};
}

// Every reading of the search had one size (40 frames, inflated by the bucket):
// the bursts at 80 frames give the slope, which is the line even when one of
// them drained 10 ms late (a sender held up on a busy host).
TEST(BucketSlope, SecondSizeBurstsGiveTheLineDespiteOneLateBurst) {
  struct Case {
    const char* what;
    double late_ms[3];
  };
  const Case cases[] = {
      {"three clean bursts", {0, 0, 0}},
      {"the first drains 10 ms late", {10, 0, 0}},
      {"the last drains 10 ms late", {0, 0, 10}},
  };
  for (const Case& c : cases) {
    FakeProber p;
    p.train_rule = [](const auto&) { return train_of(1, 0, 30.0); };
    for (const double late : c.late_ms) p.overflows.push_back(burst(80, late));
    std::vector<OverflowReading> readings(5, reading(40));
    double rate = readings.front().bytes / (readings.front().excess_ms / 1000);
    EXPECT_GT(rate, 1.15 * kLine_Bps) << c.what << ": one size reads the bucket too";
    const std::string text = correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 400000}, readings, rate);
    EXPECT_EQ(p.overflow_frames, (std::vector<int>{80, 80, 80})) << c.what;
    EXPECT_NEAR(rate, kLine_Bps, 0.02 * kLine_Bps) << c.what << ": " << text;
    EXPECT_NE(text.find("drain slope over two burst sizes"), std::string::npos) << c.what;
  }
}

// A busy host delays some markers by milliseconds (never speeds one up): each
// size's shortest drain is the queue's. The slope comes from those floors, and it
// is a measurement only when a second burst met each floor; a floor seen once,
// or a slope that disagrees with the reading, leaves the result untrusted.
TEST(BucketSlope, DelayedMarkersDoNotMoveTheSlopeAndAnUnconfirmedFloorIsNoMeasurement) {
  struct Case {
    const char* what;
    std::vector<double> late40;  // extra delay of each 40-frame reading
    std::vector<double> late80;  // and of the 80-frame bursts
    bool trusted;
  };
  const Case cases[] = {
      {"quiet host", {0, 0, 0, 0, 0}, {0, 0, 0}, true},
      {"three of five delayed 2-4 ms, one 80-frame burst 3 ms", {0, 0.1, 4.2, 2.8, 2.3}, {0, 3.0, 0.05}, true},
      {"the 80-frame drains a frame's wire time apart", {0, 0, 4.2, 2.8, 2.3}, {0, 3.0, 0.45}, true},
      {"no two 40-frame drains agree", {0, 1.5, 4.2, 2.8, 2.3}, {0, 3.0, 0.05}, false},
      {"no two 80-frame drains agree", {0, 0, 4.2, 2.8, 2.3}, {0, 3.0, 1.5}, false},
  };
  for (const Case& c : cases) {
    FakeProber p;
    p.train_rule = [](const auto&) { return train_of(1, 0, 30.0); };
    for (const double late : c.late80) p.overflows.push_back(burst(80, late));
    std::vector<OverflowReading> readings;
    for (const double late : c.late40) {
      const OverflowProbeResult r = burst(40, late);
      readings.push_back({40, r.excess_ms, r.rate_Bps * r.excess_ms / 1000});
    }
    double rate = readings.front().bytes / (readings.front().excess_ms / 1000);
    bool trusted = !c.trusted;
    const std::string text = correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 400000}, readings, rate, &trusted);
    EXPECT_EQ(trusted, c.trusted) << c.what << ": " << text;
    if (c.trusted) EXPECT_NEAR(rate, kLine_Bps, 0.01 * kLine_Bps) << c.what << ": " << text;
    EXPECT_EQ(text.find("timing untrusted") == std::string::npos, c.trusted) << c.what << ": " << text;
  }
}

// A slow uplink's band readings are a dozen or so frames: the second size is
// 40 frames, not twice 18, and when the queue loses a 40-frame burst the rest
// are 36. Two sizes only a few frames apart are no span to read a slope over.
// The 18-frame drains (6.9 ms) are short of the band, but on a 20 Mbit/s line
// they hold 27 kB: no marker lags behind them, and no bursts between are sent.
TEST(BucketSlope, ASmallFirstSizeIsJoinedByFortyFramesOrTwiceItWhenTheQueueLosesThose) {
  struct Case {
    const char* what;
    bool first_lost;
    std::vector<int> frames;
  };
  for (const Case& c : {Case{"the queue holds 40 frames", false, {40, 40, 40}},
                        Case{"the first 40-frame burst is lost", true, {40, 36, 36}}}) {
    FakeProber p;
    p.train_rule = [](const auto&) { return train_of(1, 0, 30.0); };
    if (c.first_lost) p.overflows.push_back(OverflowProbeResult{});
    p.overflow_rule = [](int n) { return burst(n); };
    std::vector<OverflowReading> readings(5, reading(18));
    readings.push_back(reading(20));
    readings.push_back(reading(20));
    double rate = readings.front().bytes / (readings.front().excess_ms / 1000);
    bool trusted = false;
    const std::string text = correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 400000}, readings, rate, &trusted);
    EXPECT_EQ(p.overflow_frames, c.frames) << c.what;
    EXPECT_NEAR(rate, kLine_Bps, 0.01 * kLine_Bps) << c.what << ": " << text;
    EXPECT_TRUE(trusted) << c.what << ": " << text;
  }
}

// The second size's bursts are timed over a base RTT read again for them; one
// read 1 ms higher (a busy moment) shortens their drains by as much. Both sizes
// count over the lower base.
TEST(BucketSlope, BothSizesCountOverOneBaseRtt) {
  FakeProber p;
  p.train_rule = [](const auto&) { return train_of(1, 0, 31.0); };
  for (int i = 0; i < 3; ++i) p.overflows.push_back(burst(80, -1.0));
  std::vector<OverflowReading> readings(5, reading(40));
  for (OverflowReading& r : readings) r.base_ms = 30.0;
  double rate = readings.front().bytes / (readings.front().excess_ms / 1000);
  bool trusted = false;
  const std::string text = correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 400000}, readings, rate, &trusted);
  EXPECT_NEAR(rate, kLine_Bps, 0.01 * kLine_Bps) << text;
  EXPECT_TRUE(trusted) << text;
}

// An uplink below the paced streams' reach (30 Mbit/s, 15 kB of tokens): 80
// frames drain in 28.3 ms and 160 in 60.6, a span of 32 ms, so a floor 3.4 ms
// late moves the slope by 10 % (the delays below are those of a 50 Mbit/s
// line's 19 ms span, scaled to this one's).
// While a size's shortest drain came only once, more bursts at that size find
// the queue's own; when none comes, the slope is no measurement.
TEST(BucketSlope, AFastUplinksLateFloorIsBurstAgainUntilASecondBurstMeetsIt) {
  constexpr double kFast_Bps = 3.75e6;
  constexpr double kFastBucket_B = 15000;
  const auto fast = [&](int n, double late_ms) {
    const double bytes = n * kFrame_B;
    constexpr double kLateScale = 1.7;  // 32 ms span over 19
    const double excess_ms = (bytes - kFastBucket_B) / kFast_Bps * 1000 + kLateScale * late_ms;
    return overflow(excess_ms, bytes / (excess_ms / 1000));
  };
  struct Case {
    const char* what;
    std::vector<double> late80;   // the search's readings at 80 frames
    std::vector<double> late160;  // every burst the slope sends at 160, then at 80, in order
    std::vector<int> frames;      // the sizes it sends
    bool trusted;
  };
  const Case cases[] = {
      {"every 160-frame burst of the first three late by 2-4 ms", {0, 0, 0, 0, 6.8}, {2.3, 3.2, 4.0, 0.1, 0},
       {160, 160, 160, 160, 160}, true},
      {"no two 80-frame drains agree", {0.6, 0, 1.1, 0.9, 0.8}, {0, 0.1, 2.0, 0.1}, {160, 160, 160, 80}, true},
      // Two bursts more fit the floor allowance at this rate.
      {"every burst late by 1-4 ms, none met twice", {0, 0, 0, 0, 0}, {2.3, 3.2, 4.0, 1.1, 2.6, 1.6, 3.5},
       {160, 160, 160, 160, 160}, false},
  };
  for (const Case& c : cases) {
    FakeProber p;
    p.train_rule = [](const auto&) { return train_of(1, 0, 16.5); };
    std::vector<OverflowReading> readings;
    for (const double late : c.late80) {
      const OverflowProbeResult r = fast(80, late);
      readings.push_back({80, r.excess_ms, r.rate_Bps * r.excess_ms / 1000, 16.5});
    }
    // The bursts the slope sends answer in order, each at the size asked for.
    std::vector<double> lates = c.late160;
    p.overflow_rule = [&lates, &fast](int n) {
      const double late = lates.empty() ? 0.0 : lates.front();
      if (!lates.empty()) lates.erase(lates.begin());
      return fast(n, late);
    };
    double rate = readings.front().bytes / (readings.front().excess_ms / 1000);
    bool trusted = !c.trusted;
    const std::string text = correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 0}, readings, rate, &trusted);
    EXPECT_EQ(p.overflow_frames, c.frames) << c.what << ": " << text;
    EXPECT_EQ(trusted, c.trusted) << c.what << ": " << text;
    if (c.trusted) {
      EXPECT_NEAR(rate, kFast_Bps, 0.02 * kFast_Bps) << c.what << ": " << text;
    }
  }
}

// The bursts that look for a floor spend at most kFloorAllowance_s of the
// reading and end at a burst the queue lost.
TEST(BucketSlope, FloorBurstsKeepToTheirAllowanceAndEndAtALostBurst) {
  struct Case {
    const char* what;
    double rate_Bps;  // the one-size reading the allowance is taken of
    bool lose_fourth;
    double spent_bytes;  // by the search before
    std::size_t bursts;
  };
  const Case cases[] = {
      {"room for all of them", 4.5e6, false, 0, 3 + kMaxFloorBursts},
      {"room for one (80 frames: 121 kB of 225)", 1.5e6, false, 0, 3 + 1},
      {"the first is lost", 2.5e6, true, 0, 3 + 1},
      // 1.8 MB of the press's share: the search sent 1.3 MB, the second size 363 kB.
      {"the search left room in the press's share for one", 1.8e6 / kPressShare_s, false, 1.3e6, 3 + 1},
  };
  for (const Case& c : cases) {
    FakeProber p;
    p.train_rule = [](const auto&) { return train_of(1, 0, 30.0); };
    // Every 80-frame burst is late by a different amount: no floor is met.
    int k = 0;
    const bool lose = c.lose_fourth;
    p.overflow_rule = [&k, lose](int n) {
      ++k;
      if (lose && k == 4) return OverflowProbeResult{};
      return burst(n, 1.5 * k);
    };
    std::vector<OverflowReading> readings(5, reading(40));
    double rate = c.rate_Bps;
    bool trusted = true;
    const std::string text =
        correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 400000, c.spent_bytes}, readings, rate, &trusted);
    EXPECT_EQ(p.overflow_frames.size(), c.bursts) << c.what << ": " << text;
    EXPECT_FALSE(trusted) << c.what << ": " << text;
  }
}

TEST(BucketSlope, ASlopeThatDisagreesWithTheReadingIsNoMeasurement) {
  FakeProber p;
  p.train_rule = [](const auto&) { return train_of(1, 0, 30.0); };
  std::vector<OverflowReading> readings(3, reading(40));
  for (int i = 0; i < 3; ++i) p.overflows.push_back(burst(80, 30));  // every larger burst 30 ms late
  double rate = readings.front().bytes / (readings.front().excess_ms / 1000);
  const double one_size = rate;
  bool trusted = true;
  const std::string text = correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 400000}, readings, rate, &trusted);
  EXPECT_FALSE(trusted) << text;
  EXPECT_GT(one_size, 0);
  EXPECT_EQ(rate, 0) << "the reading counts the bucket as line: no value";
  EXPECT_NE(text.find("disagrees"), std::string::npos) << text;
}

// The smaller size's markers all came late (a busy host): its reading sits
// below the line and the slope above it. Which of the two is off cannot be
// told, and the one-size reading counts the bucket as line (on a 42 Mbit/s
// uplink its 80-frame bursts read 21 % high, where a slope came out above
// it): no value, and the press says why.
TEST(BucketSlope, ASlopeAboveTheReadingGivesNoValue) {
  FakeProber p;
  p.train_rule = [](const auto&) { return train_of(1, 0, 30.0); };
  std::vector<OverflowReading> readings;
  for (int i = 0; i < 3; ++i) {
    OverflowReading r = reading(40);
    r.excess_ms += 5;
    readings.push_back(r);
  }
  for (int i = 0; i < 3; ++i) p.overflows.push_back(burst(80));
  double rate = readings.front().bytes / (readings.front().excess_ms / 1000);
  bool trusted = true;
  TxReadWhy why = TxReadWhy::none;
  const std::string text =
      correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 400000}, readings, rate, &trusted, &why);
  EXPECT_FALSE(trusted) << text;
  EXPECT_EQ(rate, 0) << text;
  EXPECT_EQ(why, TxReadWhy::drains_bent) << text;
  EXPECT_NE(text.find("disagrees"), std::string::npos) << text;
}

TEST(BucketSlope, NoRoomForALargerBurstLeavesTheReading) {
  FakeProber p;
  p.train_rule = [](const auto&) { return train_of(1, 0, 30.0); };
  std::vector<OverflowReading> readings(3, reading(40));
  double rate = 3e6;
  // A queue of 60 KB holds no more than the 40 frames already sent.
  const std::string text = correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 60000}, readings, rate);
  EXPECT_TRUE(p.overflow_frames.empty());
  EXPECT_EQ(rate, 0);
  EXPECT_EQ(text.rfind("one burst size only: its 24 Mbit/s counts a shaper's bucket as line", 0), 0u) << text;
  // Bytes over one drain count the bucket as line: no value, however often the
  // drain came alike.
  for (const std::size_t count : {std::size_t{1}, std::size_t{3}}) {
    std::vector<OverflowReading> one_size(count, reading(40));
    double r = 3e6;
    bool trusted = true;
    (void)correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 60000}, one_size, r, &trusted);
    EXPECT_FALSE(trusted) << count << " readings";
    EXPECT_EQ(r, 0) << count << " readings";
  }
}

// A fast uplink in the lab's shape: a sender far faster than the line, a
// token bucket shaper with a byte-limited queue, a stage after it that carries
// frames at `pass_Bps` one after the other (the delay relay), and the path's
// own time. The markers' answers as that path gives them.
struct FastPath {
  double line_Bps = 62.5e6;  // 500 Mbit/s
  double bucket_B = 250000;
  double queue_B = 1.5e6;
  double pass_Bps = 300e6;
  double path_ms = 8.5;
  double host_Bps = 900e6;
};

MarkedBurst through(const FastPath& path, const MarkedBurstPlan& plan) {
  constexpr double kMarker_B = 43;
  MarkedBurst out;
  out.ok = true;
  out.frames = plan.frames;
  out.positions = plan.positions;
  out.paced_from = plan.pace_after;
  double send_s = 0, tokens = path.bucket_B, token_t = 0, last_out = 0, pass_free = 0;
  std::vector<std::pair<double, double>> queued;  // departure time, bytes
  std::size_t next_marker = 0;
  const auto offer = [&](double bytes) -> std::optional<double> {
    queued.erase(std::remove_if(queued.begin(), queued.end(), [&](const auto& q) { return q.first <= send_s; }),
                 queued.end());
    double backlog = 0;
    for (const auto& q : queued) backlog += q.second;
    if (backlog + bytes > path.queue_B) return std::nullopt;  // tail drop
    const double start = std::max(send_s, last_out);
    tokens = std::min(path.bucket_B, tokens + (start - token_t) * path.line_Bps);
    token_t = start;
    const double leave = tokens >= bytes ? start : start + (bytes - tokens) / path.line_Bps;
    tokens = std::min(path.bucket_B, tokens + (leave - token_t) * path.line_Bps) - bytes;
    token_t = leave;
    last_out = leave;
    queued.emplace_back(leave, bytes);
    pass_free = std::max(pass_free, leave) + bytes / path.pass_Bps;
    return pass_free;
  };
  const auto markers_at = [&](int sent) {
    while (next_marker < plan.positions.size() && plan.positions[next_marker] <= sent) {
      const std::optional<double> passed = offer(kMarker_B);
      out.sent_ms.push_back(send_s * 1000);
      out.arrival_ms.push_back(passed ? std::optional<double>(*passed * 1000 + path.path_ms) : std::nullopt);
      ++next_marker;
    }
  };
  double pace_start = -1;
  for (int f = 0; f < plan.frames; ++f) {
    markers_at(f);
    if (plan.pace_after >= 0 && f >= plan.pace_after) {
      if (pace_start < 0) pace_start = send_s;
      send_s = std::max(send_s, pace_start + (f - plan.pace_after) * kFrame_B / plan.pace_Bps);
    }
    offer(kFrame_B);
    send_s += kFrame_B / path.host_Bps;
  }
  markers_at(plan.frames);
  out.tx_octets = static_cast<std::uint32_t>(plan.frames * kFrame_B + plan.positions.size() * kMarker_B);
  return out;
}

// On a fast line the bursts' drains bend between sizes (the bucket's frames
// delay the markers behind them at a slow stage after the shaper, the largest
// size may overrun the queue): paced streams read the drain along one stream
// instead, and two that read alike make it a measurement. Where the stage
// after the shaper is slower than the streams' pace it sets the markers' pace
// from the stream's start: no value, rather than its pace as the line's.
TEST(BucketSlope, AFastLineIsReadByPacedStreams) {
  struct Case {
    const char* what;
    double pass_Bps;
    double queue_B;
    bool trusted;
  };
  const Case cases[] = {
      {"a fast stage after the shaper", 300e6, 1.5e6, true},
      {"a stage 15 % faster than the line", 1.15 * 62.5e6, 2.0e6, false},
      {"a stage 3 % faster than the line", 1.03 * 62.5e6, 2.0e6, false},
      {"a queue shorter than the streams", 300e6, 0.9e6, true},
  };
  for (const Case& c : cases) {
    FastPath path;
    path.pass_Bps = c.pass_Bps;
    path.queue_B = c.queue_B;
    FakeProber p;
    p.train_rule = [](const auto&) { return train_of(1, 0, 8.5); };
    p.marked_rule = [&path](const MarkedBurstPlan& plan) { return through(path, plan); };
    // The search read one size in the band, high by the bucket.
    std::vector<OverflowReading> readings(5, {640, 11.8, 640 * kFrame_B, 8.5});
    const double one_size = 640 * kFrame_B / 0.0118;
    double rate = one_size;
    bool trusted = !c.trusted;
    TxReadWhy why = TxReadWhy::none;
    const std::string text =
        correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 0, 1e6}, readings, rate, &trusted, &why);
    EXPECT_TRUE(p.overflow_frames.empty()) << c.what << ": no bursts of a second size";
    EXPECT_FALSE(p.marked_plans.empty()) << c.what;
    for (const MarkedBurstPlan& m : p.marked_plans) EXPECT_EQ(m.pace_after, 0) << c.what << ": paced from the start";
    EXPECT_EQ(trusted, c.trusted) << c.what << ": " << text;
    if (c.trusted) {
      EXPECT_NEAR(rate, path.line_Bps, 0.02 * path.line_Bps) << c.what << ": " << text;
    } else {
      EXPECT_EQ(rate, 0) << c.what << ": " << text;
      EXPECT_EQ(why, TxReadWhy::slow_hop) << c.what << ": " << text;
    }
    double sent = 0;
    for (const MarkedBurstPlan& m : p.marked_plans) sent += m.frames * kFrame_B;
    EXPECT_LE(sent + 1e6, kPressShare_s * std::max(rate, one_size)) << c.what;
    if (!c.trusted) EXPECT_LE(sent + 1e6, 0.1 * path.line_Bps) << c.what << ": a press that cannot read stops early";
  }
}

// A 42 Mbit/s uplink: the search's first reading (38 frames, 8.2 ms) read 56
// Mbit/s, its larger burst drained late and read 32. The line showed itself
// fast: streams paced from the first reading read it, and no bursts of a
// second size are sent (they spent a 43rd of an upload test and disagreed).
TEST(BucketSlope, AFastFirstReadingWhoseLargerBurstReadSlowGoesToStreams) {
  FastPath path;
  path.line_Bps = 5.25e6;
  path.bucket_B = 21000;
  path.queue_B = 315000;
  path.path_ms = 21;
  FakeProber p;
  p.train_rule = [](const auto&) { return train_of(1, 0, 21); };
  p.marked_rule = [&path](const MarkedBurstPlan& plan) { return through(path, plan); };
  std::vector<OverflowReading> readings = {{38, 8.2, 38 * kFrame_B, 21}, {76, 28.7, 76 * kFrame_B, 21}};
  double rate = 76 * kFrame_B / 0.0287;
  const double first = 7e6;
  bool trusted = false;
  TxReadWhy why = TxReadWhy::none;
  const std::string text = correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 0, 173000, first}, readings, rate,
                                              &trusted, &why);
  EXPECT_TRUE(p.overflow_frames.empty()) << text;
  ASSERT_FALSE(p.marked_plans.empty()) << text;
  EXPECT_NEAR(p.marked_plans.front().pace_Bps, 1.7 * first, 0.01 * first) << text;
  EXPECT_NEAR(rate, path.line_Bps, 0.03 * path.line_Bps) << text;
  EXPECT_TRUE(trusted) << text;
}

// A 500 Mbit/s uplink whose bursts drained a queue (13 and 25 ms) but read it
// at 314 Mbit/s (markers held up): the stream paced from that reading passes
// in the bucket and builds no queue. The press says the bursts read the line
// slow, not that the uplink queued nothing.
TEST(BucketSlope, StreamsThatNeverOutranTheLineAfterQueuedBurstsSayTheBurstsReadSlow) {
  FastPath path;
  FakeProber p;
  p.train_rule = [](const auto&) { return train_of(1, 0, 8.5); };
  // The host held the pace: each frame's send stamp on it.
  p.marked_rule = [&path](const MarkedBurstPlan& plan) {
    MarkedBurst b = through(path, plan);
    for (int f = 0; f < plan.frames; ++f) b.frame_sent_ms.push_back((f + 1) * kFrame_B / plan.pace_Bps * 1000);
    return b;
  };
  std::vector<OverflowReading> readings = {{320, 13.1, 320 * kFrame_B, 8.5}, {640, 24.7, 640 * kFrame_B, 8.5}};
  double rate = 314e6 / 8;
  TxReadWhy why = TxReadWhy::none;
  const std::string text =
      correct_for_bucket(p, {"198.19.1.2", 2, 3, "", 40000, 0, 2.3e6}, readings, rate, nullptr, &why);
  EXPECT_EQ(rate, 0) << text;
  EXPECT_EQ(why, TxReadWhy::read_slow) << text;
  EXPECT_EQ(p.marked_plans.size(), 1u) << text;
  // Without a queue in the bursts' drains, the uplink took them unqueued.
  FakeProber q;
  q.train_rule = p.train_rule;
  q.marked_rule = p.marked_rule;
  std::vector<OverflowReading> unqueued = {{320, 5.0, 320 * kFrame_B, 8.5}};
  rate = 314e6 / 8;
  (void)correct_for_bucket(q, {"198.19.1.2", 2, 3, "", 40000, 0, 2.3e6}, unqueued, rate, nullptr, &why);
  EXPECT_EQ(why, TxReadWhy::no_queue);
}

}  // namespace
}  // namespace lineest
