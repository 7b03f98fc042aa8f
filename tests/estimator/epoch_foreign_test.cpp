#include "lineest/estimator/epoch_foreign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace lineest {
namespace {

// A capture from Unix 100 000 ms: 5 s of polls every 100 ms, and the meter's
// reads a second apart (answered 20 ms after they were asked).
constexpr std::int64_t kStart_ms = 100'000;
constexpr std::int64_t kStartPoll_us = 7'000'000;  // the same instant on the poll clock
constexpr std::int64_t kPoll_us = 100'000;
constexpr int kPolls = 50;

PacedPoll steady_capture(double rx_Bps, double tx_Bps) {
  PacedPoll p;
  p.period_us = static_cast<double>(kPoll_us);
  for (int i = 1; i <= kPolls; ++i) {
    const std::int64_t t = kStartPoll_us + i * kPoll_us;
    p.rx.t_us.push_back(t);
    p.rx.octets.push_back(std::llround(rx_Bps * 0.1));
    p.tx.t_us.push_back(t);
    p.tx.octets.push_back(std::llround(tx_Bps * 0.1));
  }
  return p;
}

// The router's totals of reads asked at first_ms, first_ms + 1000, ...: the
// line carried rate_Bps (the client's transfer and any other device's) from
// on_ms to off_ms; lag_ms: how long after the request the router took its count.
std::vector<WanRead> reads(std::int64_t first_ms, int count, double rx_Bps, double tx_Bps, std::int64_t on_ms,
                           std::int64_t off_ms, std::int64_t lag_ms = 10) {
  std::vector<WanRead> out;
  for (int i = 0; i < count; ++i) {
    const std::int64_t t = first_ms + i * 1000;
    const double s = static_cast<double>(std::clamp(t + lag_ms, on_ms, off_ms) - on_ms) / 1000.0;
    out.push_back({t, t + 20, static_cast<std::uint64_t>(rx_Bps * s), static_cast<std::uint64_t>(tx_Bps * s)});
  }
  return out;
}

TEST(EpochForeign, TheWanMeterSeesOtherDevicesOnlyBeyondTheClientsOwnBytesOverTheSameSpan) {
  struct Row {
    const char* why;
    double own_rx, own_tx;             // the client's rates in the polls, bytes/s
    double line_rx, line_tx;           // what the line carried meanwhile, bytes/s
    std::int64_t on_ms, off_ms;        // when the line carried it
    std::int64_t lag_ms;               // the router takes its count this late
    int direction;
    bool foreign;
  };
  // The client's transfer runs from before the capture to after it (an upload
  // longer than the capture): the reads that enclose the polls count up to two
  // seconds of it more than the polls did.
  const std::int64_t before = kStart_ms - 900, after = kStart_ms + 6900;
  const Row rows[] = {
      {"the client's download alone, running on past the capture", 37.5e6, 0.3e6, 37.5e6, 0.3e6, before, after, 10, 0,
       false},
      {"the client's upload alone, running on past the capture", 0.1e6, 6.25e6, 0.1e6, 6.25e6, before, after, 10, 1,
       false},
      {"a router that counts 400 ms after the request", 37.5e6, 0.3e6, 37.5e6, 0.3e6, before, after, 400, 0, false},
      {"a housemate's 40 % beside the download", 22.5e6, 0.3e6, 37.5e6, 0.5e6, before, after, 10, 0, true},
      {"an upload shared with another device", 0.1e6, 3.75e6, 0.1e6, 6.25e6, before, after, 10, 1, true},
      {"a housemate's tenth of the uplink beside the client's upload", 0.1e6, 1.125e6, 0.1e6, 1.25e6, before, after,
       10, 1, true},
      {"a router that counts 2 % more per frame (PPPoE and VLAN headers)", 37.5e6, 0.3e6, 38.25e6, 0.3e6, before,
       after, 10, 0, false},
      {"a housemate's download's acknowledgements (4 % of the upload) beside it", 0.1e6, 1.2e6, 0.1e6, 1.248e6,
       before, after, 10, 1, true},
      {"a 0.5 Mbit/s upload and 2.5 kB/s more: no device shares the line", 0.01e6, 62.5e3, 0.01e6, 65e3, before,
       after, 10, 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const PacedPoll poll = steady_capture(row.own_rx, row.own_tx);
    const PollSeries& own = row.direction == 1 ? poll.tx : poll.rx;
    const auto r = reads(kStart_ms - 700, 8, row.line_rx, row.line_tx, row.on_ms, row.off_ms, row.lag_ms);
    const OwnPolls polls = own_polls_on_unix_clock(own, kStart_ms, kStartPoll_us);
    EXPECT_EQ(wan_meter_saw_foreign(r, polls, row.direction), row.foreign);
  }
}

// An upload that ends 3 s into the capture while the router's uplink queue
// holds 400 ms of it: the router counts it until 400 ms after our last byte.
// Judged to a read after that, the span would count the drained queue (14 %
// more than our bytes); it ends at the last read taken while we still sent.
TEST(EpochForeign, TheSpanEndsWhileTheClientsTransferStillRuns) {
  PacedPoll poll = steady_capture(0.1e6, 1.25e6);
  for (std::size_t i = 30; i < poll.tx.octets.size(); ++i) poll.tx.octets[i] = 0;
  const OwnPolls own = own_polls_on_unix_clock(poll.tx, kStart_ms, kStartPoll_us);
  const std::int64_t queued_until = kStart_ms + 3000 + 400;
  EXPECT_FALSE(wan_meter_saw_foreign(reads(kStart_ms - 700, 8, 0.1e6, 1.25e6, kStart_ms - 600, queued_until), own, 1));
  // A housemate's tenth beside it is still seen.
  EXPECT_TRUE(wan_meter_saw_foreign(reads(kStart_ms - 700, 8, 0.1e6, 1.4e6, kStart_ms - 600, queued_until), own, 1));
  // An upload that never ran at a read past the first gives nothing to judge.
  for (std::size_t i = 5; i < poll.tx.octets.size(); ++i) poll.tx.octets[i] = 0;
  EXPECT_FALSE(wan_meter_saw_foreign(reads(kStart_ms - 700, 8, 0.1e6, 5e6, kStart_ms - 600, kStart_ms + 900), own, 1));
}

TEST(EpochForeign, WithoutTwoReadsInsideTheCaptureNothingIsJudged) {
  // A housemate's download at the rate of the client's own: clearly others', if judged.
  const PacedPoll poll = steady_capture(20e6, 0.3e6);
  const OwnPolls own = own_polls_on_unix_clock(poll.rx, kStart_ms, kStartPoll_us);
  const auto all = reads(kStart_ms - 700, 8, 40e6, 0.3e6, kStart_ms - 900, kStart_ms + 6900);
  EXPECT_TRUE(wan_meter_saw_foreign(all, own, 0));
  EXPECT_FALSE(wan_meter_saw_foreign({}, own, 0));
  // One read inside, the others around the capture.
  EXPECT_FALSE(wan_meter_saw_foreign({all[0], all[1], all[6], all[7]}, own, 0));
  EXPECT_FALSE(wan_meter_saw_foreign({all[3]}, own, 0));
  // No polls of that direction.
  PacedPoll rx_only = poll;
  rx_only.tx = {};
  EXPECT_FALSE(wan_meter_saw_foreign(all, own_polls_on_unix_clock(rx_only.tx, kStart_ms, kStartPoll_us), 1));
}

// The capture's start on the poll clock, kept or (in older records) read back
// from its first poll after the ring's pre-roll.
TEST(EpochForeign, TheCaptureStartsWhereItWasKeptOrAPeriodBeforeItsFirstOwnPoll) {
  PacedPoll poll = steady_capture(20e6, 0.3e6);
  EXPECT_EQ(capture_start_of(poll, kStartPoll_us + 1400, 0), kStartPoll_us + 1400);
  EXPECT_EQ(capture_start_of(poll, 0, 0), kStartPoll_us);
  // Ten ring samples of the second before the capture, in front of its polls.
  for (PollSeries* s : {&poll.rx, &poll.tx}) {
    for (int i = 10; i >= 1; --i) {
      s->t_us.insert(s->t_us.begin(), kStartPoll_us - i * kPoll_us);
      s->octets.insert(s->octets.begin(), 1500);
    }
  }
  EXPECT_EQ(capture_start_of(poll, 0, 10), kStartPoll_us);
  EXPECT_EQ(capture_start_of(PacedPoll{}, 0, 0), 0);
  // The pre-roll's bytes are no part of the span judged: a download alone
  // whose onset the ring saw is not read as others'.
  const auto alone = reads(kStart_ms - 700, 8, 20e6, 0.3e6, kStart_ms - 900, kStart_ms + 6900);
  EXPECT_FALSE(wan_meter_saw_foreign(alone, own_polls_on_unix_clock(poll.rx, kStart_ms, kStartPoll_us), 0));
}

}  // namespace
}  // namespace lineest
