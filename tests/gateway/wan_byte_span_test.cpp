// Own bytes against the WAN meter over the span of the meter's own reads.
#include "lineest/gateway/wan_byte_span.h"

#include "lineest/gateway/gateway_wan_meter.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <vector>

namespace lineest {
namespace {

constexpr double kFloor = 37500;  // 0.3 Mbit/s

TEST(WanByteSpan, LanExcessNeedsMoreThanOneMeterStepOfOwnBytes) {
  struct Case {
    const char* name;
    WanByteSpan span;
    bool lan;
  };
  const Case cases[] = {
      // An own upload of 1 MB/s over 3 s; the meter saw its bytes up to a 0.4 s queue late.
      {"own upload, queue still filling", {3, 1, 0, 3.0e6, 0, 2.6e6}, false},
      {"own upload, totals equal", {3, 1, 3e4, 3.0e6, 3e4, 3.0e6}, false},
      {"own download, meter one read behind", {2, 1, 2.0e6, 0, 1.1e6, 0}, false},
      // A copy to the NAS: the NIC moves 6 MB/s the gateway never sees.
      {"LAN copy", {3, 1, 18e6, 1e5, 2e5, 1e5}, true},
      {"LAN copy beside an upload", {3, 1, 0, 21e6, 0, 3e6}, true},
      // Small own traffic: the floor x span decides.
      {"0.2 Mbit/s nowhere to be seen", {4, 1, 1e5, 0, 0, 0}, false},
      {"1 Mbit/s nowhere to be seen", {4, 1, 5e5, 0, 0, 0}, true},
      {"no span", {0, 1, 18e6, 0, 0, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(own_bytes_exceed_wan(c.span, kFloor), c.lan) << c.name;
}

TEST(WanByteSpan, ASlowAnswerLeavesOurOwnBytesOurs) {
  // 2 s between requests, 1 MB of ours in them, 0.8 MB of it a burst while the
  // first read waited 130 ms for its answer: the router counted after it.
  WanByteSpan lag{2, 1, 1.0e6, 0, 0.2e6, 0};
  EXPECT_TRUE(own_bytes_exceed_wan(lag, kFloor)) << "between requests alone";
  lag.own_rx_narrow = 0.2e6;  // from the first answer to the last request
  EXPECT_FALSE(own_bytes_exceed_wan(lag, kFloor));
  // A burst of ours the router counted while the last read waited for its answer.
  WanByteSpan burst{2, 1, 1.0e6, 0, 2.5e6, 0};
  EXPECT_TRUE(others_busy_over_span(burst, 0, 0, 0.05, kFloor).first) << "between requests alone";
  burst.own_rx_wide = 2.5e6;  // up to the last answer
  EXPECT_FALSE(others_busy_over_span(burst, 0, 0, 0.05, kFloor).first);
  EXPECT_EQ(others_rate_over_span(burst), 0);
}

TEST(WanByteSpan, OwnHistoryInterpolatesFoldsWrapsAndRestarts) {
  OwnByteHistory h;
  // 1 MB/s sent, 0.1 MB/s received, read every 100 ms; the send counter wraps.
  std::uint32_t in = 0, out = 0xFFF00000u;
  for (int i = 0; i <= 40; ++i) {
    h.add(1000 + i * 100, in, out, true);
    in += 10000;
    out += 100000;
  }
  const auto b = h.bytes_between(1250, 3750);
  ASSERT_TRUE(b);
  EXPECT_NEAR(b->first, 250000, 1);
  EXPECT_NEAR(b->second, 2500000, 1);
  EXPECT_FALSE(h.bytes_between(500, 3000)) << "before the history";
  EXPECT_FALSE(h.bytes_between(2000, 6000)) << "after the history";
  EXPECT_FALSE(h.bytes_between(3000, 3000));
  // Reads 10 ms apart add nothing; a failed read starts over.
  h.add(5010, in, out, true);
  EXPECT_FALSE(h.bytes_between(4000, 5010));
  h.add(5100, 0, 0, false);
  h.add(5200, 7, 7, true);
  EXPECT_FALSE(h.bytes_between(4000, 5200));
  // A counter that went backwards (reset) starts over too.
  h.add(5300, 1000, 1000, true);
  h.add(5400, 0, 500, true);
  h.add(5500, 100, 600, true);
  const auto after = h.bytes_between(5400, 5500);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first, 100);
  EXPECT_FALSE(h.bytes_between(5300, 5500));
}

TEST(WanByteSpan, OthersBusyOverTheSpan) {
  struct Case {
    const char* name;
    WanByteSpan span;
    double rx_line, tx_line;
    bool rx, tx;
  };
  const Case cases[] = {
      // Our upload of 1 MB/s; the meter counted 0.6 s of it from before the span.
      {"own upload, meter late", {3, 1, 3e4, 3.0e6, 3e4, 3.6e6}, 5e6, 1e6, false, false},
      // A housemate uploads 0.5 MB/s beside our 0.5 MB/s.
      {"housemate upload", {3, 1, 3e4, 1.5e6, 3e4, 3.0e6}, 5e6, 1e6, false, true},
      {"housemate download, idle us", {4, 1, 0, 0, 8e5, 1e4}, 0, 0, true, false},
      {"no span", {0, 1, 0, 0, 8e6, 8e6}, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    const auto [rx, tx] = others_busy_over_span(c.span, c.rx_line, c.tx_line, 0.05, kFloor);
    EXPECT_EQ(rx, c.rx) << c.name;
    EXPECT_EQ(tx, c.tx) << c.name;
  }
  EXPECT_DOUBLE_EQ(others_rate_over_span({4, 1, 0, 0, 8e5, 1e4}), 2e5);
}

// A router that serves a cached counter for two seconds: the span runs between
// reads whose totals moved.
TEST(WanByteSpan, MeterSpanRunsBetweenFreshReads) {
  const auto history = [](std::vector<std::array<std::int64_t, 3>> rows) {
    std::deque<WanHistoryEntry> h;
    for (const auto& r : rows) h.push_back({r[0], static_cast<std::uint64_t>(r[1]), static_cast<std::uint64_t>(r[2])});
    return h;
  };
  struct Case {
    const char* name;
    std::deque<WanHistoryEntry> h;
    std::optional<std::array<std::int64_t, 4>> span;  // t0, t1, rx, tx
  };
  const Case cases[] = {
      {"cached every other read",
       history({{1000, 0, 0}, {2000, 0, 100}, {3000, 0, 100}, {4000, 0, 300}, {5000, 0, 300}, {6000, 0, 500}}),
       std::array<std::int64_t, 4>{2000, 6000, 0, 400}},
      {"every read fresh, older reads beyond the span",
       history({{1000, 0, 0}, {2000, 10, 0}, {3000, 20, 0}, {4000, 30, 0}, {5000, 40, 0}, {6000, 50, 0}, {7000, 60, 0}}),
       std::array<std::int64_t, 4>{3000, 7000, 40, 0}},
      {"nothing moved: from the oldest to the newest read",
       history({{1000, 5, 5}, {2000, 5, 5}, {3000, 5, 5}}), std::array<std::int64_t, 4>{1000, 3000, 0, 0}},
      {"one fresh read", history({{1000, 5, 5}, {2000, 5, 5}, {3000, 9, 5}, {4000, 9, 5}}),
       std::array<std::int64_t, 4>{1000, 3000, 4, 0}},
      {"a single read", history({{1000, 5, 5}}), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = wan_read_span(c.h, 4000);
    ASSERT_EQ(got.has_value(), c.span.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->t0_ms, (*c.span)[0]) << c.name;
    EXPECT_EQ(got->t1_ms, (*c.span)[1]) << c.name;
    EXPECT_EQ(static_cast<std::int64_t>(got->rx), (*c.span)[2]) << c.name;
    EXPECT_EQ(static_cast<std::int64_t>(got->tx), (*c.span)[3]) << c.name;
  }
}

// A capture's polls fill the history while the main loop does not read the
// counters; a silence of the reads is not interpolated across.
TEST(WanByteSpan, CapturePollsFillTheHistoryAndGapsAreNotBridged) {
  OwnByteHistory h;
  h.add(1000, 0, 0, true);
  h.add_steps({{1100, 1000, 0}, {1120, 1000, 0}, {1200, 1000, 10}, {6000, 1000, 0}});
  h.add(6100, 5000, 10, true);  // the next read counts from the read at 1000
  const auto capture = h.bytes_between(1000, 1200);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->first, 3000);
  EXPECT_EQ(capture->second, 10);
  const auto whole = h.bytes_between(1100, 6100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->first, 4000);
  EXPECT_FALSE(h.bytes_between(1100, 3000)) << "3000 lies in a 4.8 s silence";
}

// Our own traffic around an RTT sample: the busiest read interval that touches
// the stretch, and whether the reads have reached its end yet.
TEST(WanByteSpan, PeakBetweenReadsTheBusiestIntervalOnceRead) {
  OwnByteHistory none;
  const OwnPeak nothing = none.peak_between(1000, 2000);
  EXPECT_TRUE(nothing.read) << "no reads: nothing to tell, the live rates decide";
  EXPECT_EQ(nothing.peak_Bps, 0);
  OwnByteHistory h;
  h.add(1000, 0, 0, true);
  h.add(1100, 1000, 100, true);     // 10 kB/s in
  h.add(1200, 31000, 200, true);    // a page starts: 300 kB/s in
  h.add(1300, 32000, 300, true);
  h.add(2800, 32000, 400, true);    // 1.5 s without a read
  struct Case {
    const char* name;
    std::int64_t t0, t1;
    double peak;
    bool read;
  };
  const Case cases[] = {
      {"before the page", 1000, 1090, 10000, true},
      {"a sample that ended as the page began", 1050, 1110, 300000, true},
      {"in the page, not read up to its end yet: ours already", 1150, 2900, 300000, false},
      {"across a silence of the reads", 1310, 2500, 66.67, false},
  };
  for (const auto& c : cases) {
    const OwnPeak p = h.peak_between(c.t0, c.t1);
    EXPECT_NEAR(p.peak_Bps, c.peak, 0.01) << c.name;
    EXPECT_EQ(p.read, c.read) << c.name;
  }
}

// A web page's 800 kB came between the loop's last read and the capture's
// first poll: they belong before the capture's steps, not after them.
TEST(WanByteSpan, BytesBeforeTheCapturesFirstPollCountFromItsStart) {
  OwnByteHistory h;
  h.add(1000, 0, 0, true);
  h.add_steps({{1100, 1000, 0}, {1200, 1000, 0}, {1300, 1000, 0}}, std::make_pair(800000u, 2000u));
  const auto span = h.bytes_between(1000, 1300);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->first, 803000);
  EXPECT_EQ(span->second, 2000);
  h.add(1400, 803000, 2000, true);  // the next read agrees with the steps
  EXPECT_EQ(h.bytes_between(1300, 1400)->first, 0);
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

// The meter's reads around an epoch: the enclosing pair, or the newest read for
// a window that just ended; too little cover is no span.
TEST(WanByteSpan, WindowSpanEnclosesTheEpoch) {
  const std::deque<WanHistoryEntry> h{{1000, 0, 0}, {2000, 100, 10}, {3000, 300, 20}, {4000, 600, 30}};
  const auto inside = wan_window_span(h, 2500, 3500);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->t0_ms, 2000);
  EXPECT_EQ(inside->t1_ms, 4000);
  EXPECT_EQ(inside->rx, 500u);
  EXPECT_EQ(inside->tx, 20u);
  const auto just_ended = wan_window_span(h, 1500, 4300);  // no read after 4300 yet
  ASSERT_TRUE(just_ended);
  EXPECT_EQ(just_ended->t0_ms, 1000);
  EXPECT_EQ(just_ended->t1_ms, 4000);
  EXPECT_FALSE(wan_window_span(h, 3900, 9000)) << "the reads cover 100 of 5100 ms";
  EXPECT_FALSE(wan_window_span(h, 3000, 3000));
  EXPECT_FALSE(wan_window_span({{1000, 0, 0}}, 500, 1500));
}

}  // namespace
}  // namespace lineest
