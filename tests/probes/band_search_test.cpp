#include "lineest/probes/band_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <string>

#include "lineest/probes/tx_read_why.h"
#include "tests/probes/fake_prober.h"

namespace lineest {
namespace {

using testing_support::FakeProber;
using testing_support::overflow;
using testing_support::train_of;
using testing_support::unread_overflow;

constexpr double kMbit = 125000.0;  // bytes/s per Mbit/s

// Base and control trains answer at 10 ms.
FakeProber prober_with_base() {
  FakeProber p;
  p.train_rule = [](const testing_support::TrainCall&) { return train_of(1, 0, 10.0); };
  return p;
}

TEST(BandSearch, SteersTheBurstIntoTheBandAndTakesTheTrimmedMedian) {
  FakeProber p = prober_with_base();
  // short (d 2 ms at 80 frames) -> 160; off (d 30 ms) -> floor(160 x 16 / 30) = 85; then five in band.
  p.overflows = {overflow(2, 8 * kMbit), overflow(30, 8 * kMbit), overflow(15, 10 * kMbit),
                 overflow(20, 11 * kMbit), overflow(12, 12 * kMbit), overflow(25, 13 * kMbit),
                 overflow(18, 50 * kMbit)};
  std::string reason, trace;
  OverflowEdge edge;
  const BandResult r = band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, &edge, &reason, &trace);
  ASSERT_TRUE(r.ok) << reason << trace;
  EXPECT_NEAR(r.rate_Bps, 12 * kMbit, 1);  // 10, 11, 12, 13, 50 -> median of 11, 12, 13
  EXPECT_EQ(p.overflow_frames, (std::vector<int>{80, 160, 85, 85, 85, 85, 85}));
  EXPECT_EQ(trace.rfind("base=10.00ms 80/2.0/8/short 160/30.0/8/off 85/15.0/10/in", 0), 0u) << trace;
  EXPECT_TRUE(reason.empty());
}

// In-band readings of lab runs: a quiet 40/8 line whose small bursts the
// bucket lifts (11 % apart) gives its median; a busy host's start-up sweep on
// a 500 Mbit/s uplink (read 237, -53 %) and a busy press (read 186) give none.
TEST(BandSearch, InBandReadingsABusyHostSpreadGiveNoMedian) {
  struct Row {
    const char* what;
    std::vector<double> mbit;
    double want_mbit;  // 0: no value
  };
  const Row rows[] = {
      {"quiet 40/8", {10.0, 10.0, 10.0, 11.1, 11.1}, 10.0},
      {"busy start-up on 500/500", {268, 177, 195, 318, 237}, 0},
      {"busy press on 500/500", {181, 186, 232, 94, 314}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<BandSample> samples;
    for (const double m : r.mbit) samples.push_back({m * kMbit, false});
    std::string reason;
    const BandResult b = band_median(samples, 0, &reason);
    EXPECT_EQ(b.ok, r.want_mbit > 0);
    if (r.want_mbit > 0) {
      EXPECT_NEAR(b.rate_Bps, r.want_mbit * kMbit, 1);
    } else {
      EXPECT_EQ(reason.rfind("timing untrusted: the bursts in the band read", 0), 0u) << reason;
    }
  }
}

// A fast line is read by paced streams: the search ends at its first burst
// that drained 8 ms or more at the streams' rate or above, once a burst twice
// its size drained about twice as long, with that larger burst's reading. A
// drain that is a hold-up's alone (a busy lab's hops answered 8.5 ms late
// behind a burst well within the bucket) does not grow, and the search goes
// on. At the frame cap, where no larger burst fits, a burst half its size
// checks it and the slower reading stands.
// Slower readings, or shorter drains, go on as before (a short drain that
// already reads a fast line quadruples the next burst, which a bucket passes
// less of); a host that sends four bursts late before any reading ends the
// search. A late burst that drained long enough is a first reading too.
TEST(BandSearch, AFastReadingEndsTheSearchOnceALargerBurstConfirmsIt) {
  struct Row {
    const char* what;
    double queue_bytes;
    std::vector<OverflowProbeResult> bursts;
    bool ok;
    double want_mbit;
    std::vector<int> frames;
  };
  const Row rows[] = {
      {"short, fast, confirmed", 0, {overflow(3, 100 * kMbit), overflow(10, 300 * kMbit), overflow(22, 280 * kMbit)},
       true, 280, {80, 320, 640}},
      // Aimed at 12 ms: a first reading needs 8.
      {"a fast drain of 6 ms is no first reading", 0,
       {overflow(6, 300 * kMbit), overflow(12, 320 * kMbit), overflow(26, 300 * kMbit)}, true, 300, {80, 160, 320}},
      {"a hold-up's drain does not grow", 0,
       {overflow(10, 99 * kMbit), overflow(10, 198 * kMbit), overflow(12, 320 * kMbit), overflow(25, 310 * kMbit)},
       true, 310, {80, 160, 192, 384}},
      // Where no larger burst fits, one half the size checks it: the slower
      // reading stands (a bucket lifts the smaller burst's; a burst at the cap
      // that overran the queue reads its own high).
      {"at the cap a half-size burst checks the first", 200000, {overflow(10, 300 * kMbit), overflow(4.5, 330 * kMbit)},
       true, 300, {80, 40}},
      {"at the cap the queue overran", 200000, {overflow(23.7, 581 * kMbit), overflow(20, 320 * kMbit)}, true, 320,
       {80, 40}},
      // A 1000 Mbit/s uplink's 10 ms queue: 901 frames drained 11.4 ms, 450
      // frames 12.3 ms. The half confirms nothing, and no more than the cap's.
      {"a half-size burst that drained as long confirms nothing", 200000,
       {overflow(10, 300 * kMbit), overflow(10.5, 150 * kMbit), overflow(10, 300 * kMbit), overflow(10, 300 * kMbit)},
       false, 0, {80, 40, 45, 90}},
      {"a slow line's reading goes on", 0, std::vector<OverflowProbeResult>(5, overflow(16, 35 * kMbit)), true, 35,
       {80, 80, 80, 80, 80}},
      {"four late bursts", 0, std::vector<OverflowProbeResult>(5, unread_overflow(5, true, false)), false, 0,
       {80, 80, 80, 80}},
      // A late burst reads the line slow, which is all a first reading needs.
      {"a late first reading, confirmed", 0, {unread_overflow(10, true, false), overflow(22, 110 * kMbit)}, true, 110,
       {80, 160}},
      // A 300/100 lab line: 240 frames drained 26 ms, 480 frames 34.8 ms at
      // the end of its queue (their octets count what it dropped: 167).
      {"the larger burst overran the queue: the first reading stands", 0,
       {overflow(26, 112 * kMbit), overflow(34.8, 167 * kMbit)}, true, 112, {80, 160}},
      {"two first readings no larger burst confirmed", 0,
       {overflow(10, 99 * kMbit), overflow(10, 198 * kMbit), overflow(12, 320 * kMbit), overflow(12, 640 * kMbit),
        overflow(25, 310 * kMbit)},
       false, 0, {80, 160, 192, 384}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeProber p = prober_with_base();
    p.overflows = std::deque<OverflowProbeResult>(r.bursts.begin(), r.bursts.end());
    std::string reason, trace;
    const BandResult b = band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", r.queue_bytes, 0, nullptr, &reason,
                                     &trace, nullptr,
                                     BandSearchOptions{.slope_corrected = true, .stop_at_Bps = 40 * kMbit});
    EXPECT_EQ(b.ok, r.ok) << reason << trace;
    if (r.ok) EXPECT_NEAR(b.rate_Bps, r.want_mbit * kMbit, 1) << trace;
    EXPECT_EQ(p.overflow_frames, r.frames) << trace;
    if (!r.ok) EXPECT_EQ(tx_read_why_of_band_reason(reason), r.bursts.front().late_send ? TxReadWhy::busy
                                                                                         : TxReadWhy::no_growth)
                   << reason;
  }
}

// A press that cannot read stops within a hundredth of a 10 s upload test:
// with no reading yet, no burst leaves that would take the search past 0.09 s
// of the fastest the line is known to be (the caller's rate, a burst's
// reading, or what a burst showed it carried), and the reason says why (late
// bursts: a busy host). Bursts the line took without a queue show it faster
// than the caller thought, and the search goes on; so does one that has a
// reading.
TEST(BandSearch, APressThatCannotReadGivesUpWithinItsShare) {
  struct Row {
    const char* what;
    std::vector<OverflowProbeResult> bursts;  // the last repeats
    bool ok;
    std::vector<int> frames;
    const char* reason;  // how it starts ("" when read)
  };
  const OverflowProbeResult late = unread_overflow(2, true, false);
  const OverflowProbeResult in_band = overflow(16, 35 * kMbit);
  const Row rows[] = {
      {"late bursts", {late}, false, {67, 134}, "timing untrusted: ended within its byte budget after 297 KB"},
      {"bursts the line took unqueued", {unread_overflow(1.8, false, true)}, false,
       {67, 134, 268, 536, 1072, 1200, 1200}, "sender_paced: 2 bursts at the cap"},
      {"late bursts after a reading", {in_band, late, late, in_band}, true, {67, 67, 134, 268, 268, 268, 268}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeProber p = prober_with_base();
    std::size_t next = 0;
    p.overflow_rule = [&](int) { return r.bursts[std::min(next++, r.bursts.size() - 1)]; };
    std::string reason, trace;
    const BandResult b =
        band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", 0, 50 * kMbit, nullptr, &reason, &trace, nullptr,
                    BandSearchOptions{.slope_corrected = true, .stop_at_Bps = 40 * kMbit, .give_up_s = 0.09});
    EXPECT_EQ(b.ok, r.ok) << reason << trace;
    EXPECT_EQ(p.overflow_frames, r.frames) << trace;
    EXPECT_EQ(reason.rfind(r.reason, 0), 0u) << reason;
    if (!r.ok && r.frames.size() == 2) {
      double sent = 0;
      for (const int n : p.overflow_frames) sent += n * 1514.0;
      EXPECT_LE(sent, 0.09 * 50 * kMbit);
      EXPECT_EQ(tx_read_why_of_band_reason(reason), TxReadWhy::busy);
    }
  }
}

// A 300 Mbit/s uplink with a 20 ms queue, the press's hint 67 Mbit/s: a short
// drain read 549 Mbit/s (mostly the bucket), the first reading's burst and
// its larger one both overran the queue (25.0 and 23.3 ms). The larger burst
// is no band sample, neither it nor the short drain's reading is the give-up's
// line (what the bursts carried within their drain and a 4 ms bucket is: 297
// Mbit/s), and the search stops there, within a hundredth of an upload test at
// the line, saying the drains did not grow.
TEST(BandSearch, ABurstThatConfirmedNothingNeitherReadsNorWidensTheGiveUp) {
  FakeProber p = prober_with_base();
  const std::vector<OverflowProbeResult> bursts = {
      unread_overflow(1.4, true, false), overflow(3.9, 549 * kMbit), overflow(25.0, 345 * kMbit),
      overflow(23.3, 623 * kMbit),       overflow(23.9, 607 * kMbit), overflow(20.5, 355 * kMbit)};
  std::size_t next = 0;
  p.overflow_rule = [&](int) { return bursts[std::min(next++, bursts.size() - 1)]; };
  std::string reason, trace;
  const BandResult b =
      band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", 0, 67 * kMbit, nullptr, &reason, &trace, nullptr,
                  BandSearchOptions{.slope_corrected = true, .stop_at_Bps = 40 * kMbit, .give_up_s = 0.09});
  EXPECT_FALSE(b.ok) << trace;
  EXPECT_EQ(p.overflow_frames, (std::vector<int>{89, 178, 712, 1200})) << trace;
  double sent = 0;
  for (const int n : p.overflow_frames) sent += n * 1514.0;
  EXPECT_LE(sent, 0.09 * 300 * kMbit);
  EXPECT_EQ(tx_read_why_of_band_reason(reason), TxReadWhy::no_growth) << reason;
  EXPECT_FALSE(tx_read_why_sentence(TxReadWhy::no_growth).empty());
}

// A press leaves the first paced stream (kFirstStream_s of the reading) room
// in its give-up: where the burst that would confirm a fast first reading and
// that stream would take a press that cannot read past 0.09 s of the line
// known, the search ends at the first reading unconfirmed (a 100 Mbit/s
// uplink's 80 frames drained 6.2 ms; the next, aimed at 12 ms, read 118
// Mbit/s). Where the share has room, the larger burst confirms it as before.
TEST(BandSearch, AFastFirstReadingGoesUncheckedWhereItsCheckWouldPassTheShare) {
  struct Row {
    const char* what;
    double hint_mbit;
    std::vector<OverflowProbeResult> bursts;
    std::vector<int> frames;
    double want_mbit;
    double first_mbit;
  };
  const Row rows[] = {
      {"no room", 0, {overflow(6.2, 156 * kMbit), overflow(15.8, 118 * kMbit)}, {80, 154}, 118, 118},
      {"room for the check", 400, {overflow(12, 400 * kMbit), overflow(24, 380 * kMbit)}, {533, 1066}, 380, 400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeProber p = prober_with_base();
    p.overflows = std::deque<OverflowProbeResult>(r.bursts.begin(), r.bursts.end());
    std::string reason, trace;
    const BandResult b = band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", 0, r.hint_mbit * kMbit, nullptr, &reason,
                                     &trace, nullptr,
                                     BandSearchOptions{.slope_corrected = true,
                                                       .stop_at_Bps = 40 * kMbit,
                                                       .give_up_s = 0.09,
                                                       .reserve_s = 1.7 * 0.018});
    ASSERT_TRUE(b.ok) << reason << trace;
    EXPECT_EQ(p.overflow_frames, r.frames) << trace;
    EXPECT_NEAR(b.rate_Bps, r.want_mbit * kMbit, 1) << trace;
    EXPECT_NEAR(b.first_Bps, r.first_mbit * kMbit, 1) << trace;
  }
}

// A 300 Mbit/s uplink with a 20 ms queue, no rate known: three small bursts
// passed unqueued at the host's pace (up to 1233 Mbit/s), within the shaper's
// bucket. Their pace is not the line's: the give-up's line is what they carried
// within their drain and a 4 ms bucket, so the first reading's check (960
// frames, which overran the queue) and the stream after it do not fit, and the
// search ends at the first reading for the streams to check.
TEST(BandSearch, BurstsThatPassedInTheBucketDoNotWidenTheGiveUp) {
  FakeProber p = prober_with_base();
  p.overflows = {unread_overflow(0.5, false, true), unread_overflow(0.7, false, true),
                 unread_overflow(1.1, false, true), overflow(5.6, 481 * kMbit), overflow(16.3, 354 * kMbit),
                 overflow(23.3, 495 * kMbit)};
  std::string reason, trace;
  const BandResult b = band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, &trace, nullptr,
                                   BandSearchOptions{.slope_corrected = true,
                                                     .stop_at_Bps = 40 * kMbit,
                                                     .give_up_s = 0.09,
                                                     .reserve_s = 1.7 * 0.018,
                                                     .blind_frames = 16});
  ASSERT_TRUE(b.ok) << reason << trace;
  EXPECT_EQ(p.overflow_frames, (std::vector<int>{16, 56, 112, 224, 480})) << trace;
  EXPECT_NEAR(b.rate_Bps, 354 * kMbit, 1) << trace;
}

// A press that knows no rate (the start-up gave no ballpark on a busy host) on
// a 10 Mbit/s uplink with a 5 kB bucket: 80 frames drain 93 ms, a hundredth of
// an upload test before any reading, and the press stops; 16 frames land in
// the band and read.
TEST(BandSearch, ABlindPressStartsSmallEnoughToReadASlowerLine) {
  constexpr double kLine = 10 * kMbit;
  for (const int blind : {0, 16}) {
    SCOPED_TRACE(blind);
    FakeProber p = prober_with_base();
    p.overflow_rule = [](int n) {
      const double excess_ms = (n * 1514.0 - 5000) / kLine * 1000;
      return overflow(excess_ms, n * 1514.0 / (excess_ms / 1000));
    };
    std::string reason, trace;
    const BandResult b = band_search(
        p, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, &trace, nullptr,
        BandSearchOptions{.slope_corrected = true, .stop_at_Bps = 40 * kMbit, .give_up_s = 0.09, .blind_frames = blind});
    EXPECT_EQ(p.overflow_frames.front(), blind > 0 ? 16 : 80) << trace;
    EXPECT_EQ(b.ok, blind > 0) << reason << trace;
    if (blind > 0) EXPECT_NEAR(b.rate_Bps, 24224.0 / (19224.0 / kLine), 1) << trace;
  }
}

// Presses on a 20 Mbit/s uplink whose shaper holds 5 ms of queue, on a busy
// lab machine (the bursts as traced, each size answering as its traced burst
// of the nearest size did). Past the first burst the drains stopped growing
// at the queue's 4-9 ms while the octets, which count the frames the queue
// dropped, read the line 2 to 23 times too fast; the old search took them for
// a fast line and spent up to 1/8 of an upload test saying the computer was
// too busy. Now a burst that drained no longer than a smaller one allows is
// no reading and does not widen the give-up: the smaller size goes again and
// a second such burst ends the search, within 1/100 of a 10 s upload test,
// saying the queue is too short. A small burst a busy host held up once is
// timed again at its floor, and a line whose queue holds the bursts reads.
TEST(BandSearch, BurstsThatOverflowAShallowQueueEndThePressSayingSo) {
  struct Burst {
    int frames;
    OverflowProbeResult result;
  };
  struct Row {
    const char* what;
    double hint_mbit;
    // Each size answers as the nearest traced one did (a size traced twice,
    // in turn: its later bursts as the last).
    std::vector<Burst> bursts;
  };
  const BandSearchOptions press{.slope_corrected = true,
                                .stop_at_Bps = 40 * kMbit,
                                .give_up_s = 0.09,
                                .reserve_s = 1.7 * 0.018,
                                .blind_frames = 16};
  const auto at = [](int n, double d) { return Burst{n, overflow(d, n * 1514.0 / (d / 1000))}; };
  const auto traced = [](const std::vector<Burst>& bursts) {
    return [bursts, answered = std::vector<int>()](int n) mutable {
      int nearest = bursts.front().frames;
      for (const Burst& b : bursts) {
        if (std::fabs(std::log(double(n) / b.frames)) < std::fabs(std::log(double(n) / nearest))) nearest = b.frames;
      }
      const auto turn = std::count(answered.begin(), answered.end(), nearest);
      answered.push_back(nearest);
      const Burst* pick = nullptr;
      int seen = 0;
      for (const Burst& b : bursts) {
        if (b.frames == nearest && seen++ <= turn) pick = &b;
      }
      return pick->result;
    };
  };
  const Row rows[] = {
      {"press 1", 0, {at(16, 6.0), at(42, 5.1), at(98, 8.7)}},
      {"press 2", 0, {at(16, 5.1), at(50, 8.8), at(100, 9.0), at(132, 8.5)}},
      {"press 3", 0, {at(16, 4.4), at(43, 4.3), at(120, 8.5), at(240, 8.6), at(335, 8.8)}},
      {"line known", 20, {at(27, 9.0), at(48, 9.0), at(85, 8.8)}},
      // 16 frames held up by 2.6 ms the second time: 31 frames then drained
      // as long as a full queue and read a fast line, and its stream (not sent
      // here) scattered: 1/74 of an upload test.
      {"held up after an overflow", 0, {at(16, 5.5), at(46, 5.9), at(16, 8.1), at(31, 9.3)}},
      // 40 frames drained 9.4 ms, as long as the full queue, and read a fast
      // line; 80 frames to confirm it 8.5 ms: 1/64 of an upload test.
      {"a first reading at the full queue", 0, {at(16, 4.8), at(40, 9.4), at(80, 8.5), at(113, 8.2)}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeProber p = prober_with_base();
    p.overflow_rule = traced(r.bursts);
    std::string reason, trace;
    const BandResult b = band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", 0, r.hint_mbit * kMbit, nullptr, &reason,
                                     &trace, nullptr, press);
    EXPECT_FALSE(b.ok) << reason << trace;
    EXPECT_EQ(tx_read_why_of_band_reason(reason), TxReadWhy::shallow_queue) << reason << trace;
    double sent = 0;
    for (const int n : p.overflow_frames) sent += n * 1514.0;
    // With the first paced stream where the search handed a first reading on.
    if (b.first_Bps > 0) sent += 1.7 * 0.018 * b.first_Bps;
    EXPECT_LE(sent, 0.01 * 10 * 0.95 * 20 * kMbit) << trace;  // a hundredth of iperf3's 10 s upload
  }
  // The same line with 80 ms of queue and a 10 kB bucket; the first burst's
  // marker held up by 4.8 ms: 24 frames then look overflowed, but 16 again
  // drain their 5.7 ms and the search reads.
  FakeProber deep = prober_with_base();
  bool first = true;
  deep.overflow_rule = [&](int n) {
    double d = (n * 1514.0 - 10000) / (20 * kMbit) * 1000;
    if (std::exchange(first, false)) d += 4.8;
    return overflow(d, n * 1514.0 / (d / 1000));
  };
  std::string reason, trace;
  EXPECT_TRUE(band_search(deep, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, &trace, nullptr, press).ok)
      << reason << trace;
  EXPECT_NE(trace.find("overflowed"), std::string::npos) << trace;
  // A 300 Mbit/s uplink with 20 ms of queue on the busy machine: 112 frames
  // drained 5.9 ms behind a held-up marker (the bucket passes most of them),
  // 226 frames then 5.4 ms; timed again, 112 frames left late. That is no
  // queue too short, and the search goes on (larger bursts drain as the
  // line's 20 ms queue and 150 kB bucket have them).
  FakeProber fast = prober_with_base();
  fast.overflow_rule = traced({{16, unread_overflow(0.4, false, true)}, {56, unread_overflow(1.1, false, true)},
                               at(112, 5.9), {112, unread_overflow(1.6, true, false)},
                               {226, unread_overflow(7.0, true, false)}, at(226, 5.4), at(497, 16.1)});
  reason.clear();
  trace.clear();
  const BandResult read =
      band_search(fast, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, &trace, nullptr, press);
  EXPECT_TRUE(read.ok) << reason << trace;
  EXPECT_EQ(trace.find("/overflowed "), std::string::npos) << trace;
  // 500/500 with 20 ms of queue, the press's hint 113 Mbit/s: 302 frames
  // drained 9.2 ms behind a held-up marker and read a fast line, the 604 to
  // confirm it 10.8 ms (the queue's own drain). That is no queue too short.
  FakeProber fibre = prober_with_base();
  fibre.overflow_rule = traced({{151, unread_overflow(1.7, false, true)}, at(302, 9.2), at(604, 10.8),
                                at(669, 12.8)});
  reason.clear();
  trace.clear();
  (void)band_search(fibre, "198.51.100.1", 2, 3, "192.0.2.1", 0, 113 * kMbit, nullptr, &reason, &trace, nullptr, press);
  EXPECT_NE(tx_read_why_of_band_reason(reason), TxReadWhy::shallow_queue) << reason << trace;
  EXPECT_EQ(trace.find("overflowed"), std::string::npos) << trace;
  EXPECT_NE(tx_read_why_sentence(TxReadWhy::shallow_queue), tx_read_why_sentence(TxReadWhy::busy));
}

TEST(BandSearch, StartSizeFrameCapAndLostBursts) {
  // Queue 600000 B caps bursts at 300 frames; a line of 12.5e6 B/s starts at 133.
  FakeProber p = prober_with_base();
  p.overflows = {OverflowProbeResult{}, overflow(2, 1e6)};  // lost, then short
  std::string reason;
  (void)band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", 600000, 12.5e6, nullptr, &reason, nullptr);
  ASSERT_GE(p.overflow_frames.size(), 3u);
  EXPECT_EQ(p.overflow_frames[0], 133);
  EXPECT_EQ(p.overflow_frames[1], 73);   // lost: floor(133 x 0.55)
  EXPECT_EQ(p.overflow_frames[2], 146);  // short: max(2n, n + 40)
  EXPECT_EQ(reason,
            "exhausted (16 probes: 0 in band, 0 off band, 1 too short, 15 lost, 0 control misses; cap 300 frames)");

  // A cap below 40 frames: a lost burst is followed by one of 40, above the cap.
  FakeProber small = prober_with_base();
  small.overflows = {OverflowProbeResult{}};
  (void)band_search(small, "198.51.100.1", 2, 3, "192.0.2.1", 30000, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(small.overflow_frames[0], 15);
  EXPECT_EQ(small.overflow_frames[1], 40);
}

TEST(BandSearch, CapHitsEndTheSearchAndCensoredSamplesAreDropped) {
  FakeProber p = prober_with_base();
  p.overflows = {overflow(5, 8 * kMbit), overflow(5, 8 * kMbit)};
  std::string reason;
  // Queue 120000 B: cap 60 frames, start at the cap.
  EXPECT_FALSE(band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", 120000, 0, nullptr, &reason, nullptr).ok);
  EXPECT_EQ(reason, "band_unreachable");
  EXPECT_EQ(p.overflow_frames.size(), 2u);

  FakeProber q = prober_with_base();
  q.overflows = {overflow(15, 8 * kMbit), overflow(15, 8 * kMbit), overflow(15, 8 * kMbit),
                 overflow(5, 8 * kMbit), overflow(5, 8 * kMbit)};
  std::string why;
  EXPECT_FALSE(band_search(q, "198.51.100.1", 2, 3, "192.0.2.1", 120000, 0, nullptr, &why, nullptr).ok);
  EXPECT_EQ(why, "censored at the cap (3 capped samples dropped, 2 capped bursts under the band)");
}

TEST(BandSearch, SmallBurstsOnlyForCallersThatCorrectForTheBucket) {
  // A shaper with a 4 ms token bucket (at least two frames) in front of a FIFO
  // of 100 ms: the marker waits for what the bucket does not pass, and is lost
  // behind a burst that overflows the FIFO; the counter sees the whole burst.
  const auto shaper = [](double mbit) {
    const double rate = mbit * kMbit;
    const double bucket = std::max(2 * 1514.0, rate * 0.004);
    return [rate, bucket](int n) {
      const double bytes = n * 1514.0;
      const double d = (bytes - bucket) / rate * 1000.0;
      return d > 100 ? OverflowProbeResult{} : overflow(d, bytes / (d / 1000.0));
    };
  };
  struct Case {
    double mbit;
    bool known_rate;  // a recent measurement steers the first burst
    bool corrected;
    std::vector<int> frames;      // the bursts, up to the fifth in band
    const char* exhausted = "";  // how a search that never lands ends
  };
  const char* past_the_band = "band_unreachable: the smallest burst (40 frames) drains past the band";
  std::vector<int> lost_at_forty(16, 40);
  lost_at_forty[0] = 80;
  lost_at_forty[1] = 44;
  for (const Case& c : {
           // 40 frames drain past the band below ~16 Mbit/s: the search never
           // lands, and ends once the smallest burst has shown it twice ...
           Case{10, true, false, {40, 40}, past_the_band},
           Case{10, false, false, {80, 40, 40}, past_the_band},
           Case{4, false, false, lost_at_forty, "exhausted (16 probes: 0 in band, 0 off band, 0 too short, 16 lost"},
           // ... unless the caller corrects for the bucket: then aims and shrinks go below 40.
           Case{10, true, true, {13, 13, 13, 13, 13}},
           Case{10, false, true, {80, 13, 13, 13, 13, 13}},
           Case{8, true, true, {11, 11, 11, 11, 11}},
           Case{4, true, true, {8, 8, 8, 8, 8}},  // the aim (5) under the floor of 8
           Case{4, false, true, {80, 44, 24, 8, 8, 8, 8, 8}},  // two lost, one past the band
           // A faster uplink reaches the band either way, with the same bursts.
           Case{50, true, false, {67, 67, 67, 67, 67}},
           Case{50, true, true, {67, 67, 67, 67, 67}},
       }) {
    SCOPED_TRACE(testing::Message() << c.mbit << " Mbit/s, known rate " << c.known_rate << ", corrected "
                                    << c.corrected);
    FakeProber p = prober_with_base();
    p.overflow_rule = shaper(c.mbit);
    std::string reason, trace;
    std::vector<OverflowReading> readings;
    const BandResult r =
        band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", 0, c.known_rate ? c.mbit * kMbit : 0, nullptr, &reason,
                    &trace, &readings, BandSearchOptions{.slope_corrected = c.corrected});
    EXPECT_EQ(p.overflow_frames, c.frames) << trace;
    if (*c.exhausted != 0) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(reason.rfind(c.exhausted, 0), 0u) << reason;
      continue;
    }
    ASSERT_TRUE(r.ok) << reason << trace;
    // One size reads high by bucket / queued bytes; the drain slope corrects that.
    EXPECT_GT(r.rate_Bps, c.mbit * kMbit);
    if (c.corrected) {
      // Bursts past the band may have overrun the queue and give no slope point.
      for (const OverflowReading& x : readings) EXPECT_EQ(x.frames, c.frames.back());
      const int n2 = 2 * c.frames.back();
      readings.push_back({n2, shaper(c.mbit)(n2).excess_ms, n2 * 1514.0});
      const std::optional<DrainSlope> slope = drain_slope(readings, 4.0);
      ASSERT_TRUE(slope.has_value());
      EXPECT_NEAR(slope->rate_Bps, c.mbit * kMbit, 1);
    }
  }
}

// A busy host holds the sender up: a burst that left late gives no sample,
// and a search that could not gather enough says why instead of reading the
// late bursts' slow drains.
TEST(BandSearch, LateBurstsAreNotReadAndASearchShortOfSamplesSaysTimingIsUntrusted) {
  const OverflowProbeResult late = unread_overflow(19, true, false);

  FakeProber p = prober_with_base();
  p.overflows = {late, overflow(15, 10 * kMbit), late, overflow(16, 10 * kMbit), late, overflow(17, 10 * kMbit)};
  std::string reason, trace;
  BandResult r = band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, &trace);
  ASSERT_TRUE(r.ok) << reason << trace;
  EXPECT_NEAR(r.rate_Bps, 10 * kMbit, 1);
  EXPECT_NE(trace.find("80/19.0/0/late"), std::string::npos) << trace;
  EXPECT_EQ(p.overflow_frames.front(), p.overflow_frames[1]);  // the same size again after a late one

  // A late burst whose drain was too short to read on time either is followed
  // by a larger one (a 500 Mbit/s line's 160-frame bursts, inside its bucket,
  // came 1.5 ms late behind the lab's forwarding and were sent again and again).
  FakeProber quick = prober_with_base();
  quick.overflows = {unread_overflow(1.5, true, false), overflow(15, 10 * kMbit), overflow(16, 10 * kMbit),
                     overflow(17, 10 * kMbit)};
  r = band_search(quick, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, nullptr);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(std::vector<int>(quick.overflow_frames.begin(), quick.overflow_frames.begin() + 2),
            (std::vector<int>{80, 160}));

  FakeProber busy = prober_with_base();
  busy.overflow_rule = [&](int) { return late; };
  busy.overflows = {overflow(15, 10 * kMbit)};
  reason.clear();
  r = band_search(busy, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(reason.rfind("timing untrusted: 15 of 16 bursts left the host late", 0), 0u) << reason;
}

// A burst a fast uplink's bucket passes whole builds no queue: the marker
// answers as soon as it is sent. That is no late burst to send again at the
// same size (a 500 Mbit/s uplink's 4 ms bucket holds 160 frames, and every
// burst of the search stayed at 160): the next is larger.
TEST(BandSearch, ABurstThatBuiltNoQueueIsFollowedByALargerOne) {
  const OverflowProbeResult paced = unread_overflow(1.8, false, true);
  FakeProber p = prober_with_base();
  p.overflows = {paced, paced, overflow(15, 500 * kMbit), overflow(16, 500 * kMbit), overflow(15, 500 * kMbit)};
  std::string reason, trace;
  const BandResult r = band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, &trace);
  ASSERT_TRUE(r.ok) << reason << trace;
  EXPECT_NEAR(r.rate_Bps, 500 * kMbit, 1);
  EXPECT_EQ(std::vector<int>(p.overflow_frames.begin(), p.overflow_frames.begin() + 3), (std::vector<int>{80, 160, 320}))
      << trace;
  EXPECT_NE(trace.find("80/1.8/0/paced"), std::string::npos) << trace;

  // A host that sends no faster than the line: every burst, the largest too.
  // Two at the cap end the search (it sent all 16, 23.6 MB at 1200 frames).
  FakeProber slow = prober_with_base();
  slow.overflow_rule = [&](int) { return paced; };
  reason.clear();
  const BandResult none = band_search(slow, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, nullptr);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(slow.overflow_frames, (std::vector<int>{80, 160, 320, 640, 1200, 1200})) << reason;
  EXPECT_EQ(reason.rfind("sender_paced: 2 bursts at the cap", 0), 0u) << reason;
}

// A search that cannot land in the band stops after the bursts that show it:
// an 8 Mbit/s uplink drains even the smallest burst (40 frames) in 60 ms, past
// the band, and each such burst would be followed by the same size again (it
// sent all 16, about 1 MB). Within a byte allowance no burst passes it.
TEST(BandSearch, EndsWhenTheSmallestBurstDrainsPastTheBandOrTheAllowanceIsSpent) {
  const auto line = [](double mbit) {
    return [mbit](int frames) { return overflow(frames * 1514 / (mbit * kMbit) * 1000, mbit * kMbit); };
  };
  FakeProber slow = prober_with_base();
  slow.overflow_rule = line(8);
  std::string reason;
  EXPECT_FALSE(band_search(slow, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, nullptr).ok);
  EXPECT_EQ(slow.overflow_frames, (std::vector<int>{80, 40, 40}));
  EXPECT_EQ(reason.rfind("band_unreachable: the smallest burst (40 frames) drains past the band", 0), 0u) << reason;

  // Bursts that drain too quickly double until they land in the band; the
  // allowance ends the search before a burst that would pass it.
  FakeProber fast = prober_with_base();
  fast.overflow_rule = line(400);
  BandSearchOptions options;
  options.max_bytes = 400000;
  reason.clear();
  EXPECT_FALSE(
      band_search(fast, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, nullptr, nullptr, options).ok);
  double sent = 0;
  for (const int n : fast.overflow_frames) sent += n * 1514.0;
  EXPECT_LE(sent, options.max_bytes);
  EXPECT_GE(fast.overflow_frames.size(), 2u);
  EXPECT_EQ(reason.rfind("ended within its byte budget after", 0), 0u) << reason;

  // Without the allowance the same line is read.
  FakeProber free_line = prober_with_base();
  free_line.overflow_rule = line(400);
  const BandResult r = band_search(free_line, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, nullptr, nullptr);
  ASSERT_TRUE(r.ok);
  EXPECT_NEAR(r.rate_Bps, 400 * kMbit, 0.01 * 400 * kMbit);
}

TEST(BandSearch, NoBaseOrNegativeInterfaceIsNotOk) {
  FakeProber silent;
  EXPECT_FALSE(band_search(silent, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, nullptr, nullptr).ok);
  EXPECT_TRUE(silent.overflow_frames.empty());
  FakeProber p = prober_with_base();
  EXPECT_FALSE(band_search(p, "198.51.100.1", 2, -1, "192.0.2.1", 0, 0, nullptr, nullptr, nullptr).ok);
  EXPECT_TRUE(p.train_calls.empty());
}

TEST(BandSearch, ControlMissesCountAsProbes) {
  FakeProber p;
  int n = 0;
  p.train_rule = [&n](const testing_support::TrainCall&) {
    return ++n <= 5 ? train_of(1, 0, 10.0) : lineest::TtlTrainResult{};  // base answers, controls do not
  };
  std::string reason;
  EXPECT_FALSE(band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, nullptr, &reason, nullptr).ok);
  EXPECT_TRUE(p.overflow_frames.empty());
  EXPECT_NE(reason.find("16 control misses"), std::string::npos) << reason;
}

TEST(BandSearch, LostBurstAfterAQueueGivesTheOverflowEdge) {
  FakeProber p = prober_with_base();
  p.overflows = {overflow(8, 10 * kMbit), OverflowProbeResult{}};  // 8 ms at 10 Mbit/s: 10000 B queued
  for (int i = 0; i < 14; ++i) p.overflows.push_back(overflow(1, 10 * kMbit));  // short ones queue less
  OverflowEdge edge;
  (void)band_search(p, "198.51.100.1", 2, 3, "192.0.2.1", 0, 0, &edge, nullptr, nullptr);
  ASSERT_TRUE(edge.set());
  EXPECT_NEAR(edge.q_bytes, 10000, 1);
  EXPECT_NEAR(edge.q_delay_ms, 8, 1e-9);
  EXPECT_NEAR(edge.band_high, 160 * 1500.0, 1e-9);  // the burst that was lost (80 x 16/8)
}

TEST(TxBallBurstBytes, SixteenBurstsAtTheCap) {
  EXPECT_DOUBLE_EQ(tx_ball_burst_bytes(600000), 7.2e6);
  EXPECT_DOUBLE_EQ(tx_ball_burst_bytes(0), 0);
}

TEST(BallparkHistory, BandSamplesFirstThenMoreThanTwoKTrainSamples) {
  const double now = 1.8e9;
  RateHistory line_est{{9e6, now - 1801}};  // too old
  RateHistory ballpark{{1e6, now - 10}, {2e6, now - 20}, {5e6, 100}};  // one undated
  EXPECT_FALSE(ballpark_from_history(line_est, ballpark, now));
  EXPECT_EQ(ballpark.size(), 2u);
  ballpark.push_back({3e6, now - 5});
  EXPECT_DOUBLE_EQ(*ballpark_from_history(line_est, ballpark, now), 2e6);
  line_est.push_back({7e6, now - 1});
  EXPECT_DOUBLE_EQ(*ballpark_from_history(line_est, ballpark, now), 7e6);
  EXPECT_EQ(line_est.size(), 1u);
  EXPECT_DOUBLE_EQ(*ballpark_ceiling(line_est, ballpark, now), 7e6 * 1.25);
}

TEST(BallparkHistory, AKnownSeatReusesTheKTrainReadingsOfTheLastHalfHour) {
  // A slow line's first start leaves one k-train reading: too few for the
  // history, yet the restart reuses it (and a second) rather than send again.
  const double now = 1.8e9;
  const RateHistory none;
  EXPECT_FALSE(stored_ballpark(none, {{30000, now + 60}}, now));  // from the future
  RateHistory k{{31000, now - 1801}};                              // too old
  EXPECT_FALSE(stored_ballpark(none, k, now));
  k.push_back({30400, now - 63});
  auto s = stored_ballpark(none, k, now);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->rate_Bps, 30400);
  EXPECT_TRUE(s->from_readings);
  EXPECT_EQ(s->samples, 1);
  EXPECT_DOUBLE_EQ(s->age_s, 63);
  k.push_back({30800, now - 10});
  s = stored_ballpark(none, k, now);
  EXPECT_DOUBLE_EQ(s->rate_Bps, 30600);
  EXPECT_DOUBLE_EQ(s->age_s, 10);
  EXPECT_EQ(k.size(), 3u);  // nothing trimmed
  // With the history's own answer (band samples here) it is the history's.
  const RateHistory est{{6e6, now - 100}, {5e6, now - 2000}};
  s = stored_ballpark(est, k, now);
  EXPECT_DOUBLE_EQ(s->rate_Bps, 6e6);
  EXPECT_FALSE(s->from_readings);
  EXPECT_EQ(s->samples, 1);
  EXPECT_DOUBLE_EQ(s->age_s, 100);
}

TEST(BallparkHistory, KeepsTheNewestThirtyOfHalfAnHour) {
  const double now = 1.8e9;
  RateHistory h;
  for (int i = 0; i < 40; ++i) h.push_back({static_cast<double>(i), now - 40 + i});
  EXPECT_DOUBLE_EQ(*history_median(h, now), 24.5);  // values 10..39
  ASSERT_EQ(h.size(), 30u);
  EXPECT_EQ(h.front().first, 10);
}

}  // namespace
}  // namespace lineest
