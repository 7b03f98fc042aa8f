// The sustained ACK clock: an upload's ACKs every 2.4 ms seen on 1 ms polls.
// Short windows sit on the poll lattice (2 ACKs over 5 polls = 9.28 Mbit/s
// for a 9.67 Mbit/s clock); windows of 500 ms and more read the clock itself.
#include "lineest/analysis/ack_clock_span.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lineest/analysis/paced_poll.h"

namespace lineest {
namespace {

constexpr double kBytesPerAck = 2900;

// ACKs every gap_us for seconds, each counted at the next 1 ms poll.
AckSeries ack_clock(double gap_us, double seconds, std::int64_t start_us = 0) {
  AckSeries s;
  s.bytes_per_unit = kBytesPerAck;
  s.units_per_ack = 1;
  s.valid = true;
  for (double t = gap_us; t < seconds * 1e6; t += gap_us) {
    const std::int64_t poll = start_us + static_cast<std::int64_t>(std::ceil(t / 1000.0)) * 1000;
    if (!s.times.empty() && s.times.back() == poll) {
      ++s.values.back();
    } else {
      s.times.push_back(poll);
      s.values.push_back(1);
    }
  }
  return s;
}

TEST(AckClockSpan, LatticePickReadsTheSustainedClock) {
  const AckSeries s = ack_clock(2400, 5);
  const double truth = kBytesPerAck / 2400e-6;
  const double lattice = 2 * kBytesPerAck / 5e-3;  // 2 ACKs over 5 polls: 4 % low
  const auto r = ack_clock_sustained_rate(s, lattice, 0.15);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(*r / truth, 1.0, 0.01);
  // From the other side of the lattice as well (2 ACKs over 4 polls: 20 % high is beyond reach).
  EXPECT_NEAR(ack_clock_sustained_rate(s, 4 * kBytesPerAck / 9e-3, 0.15).value_or(0) / truth, 1.0, 0.01);
  EXPECT_FALSE(ack_clock_sustained_rate(s, 2 * kBytesPerAck / 4e-3, 0.15).has_value());
}

TEST(AckClockSpan, NoReadingFarFromThePickOrWithoutWindows) {
  const AckSeries s = ack_clock(2400, 5);
  EXPECT_FALSE(ack_clock_sustained_rate(s, 2 * kBytesPerAck / 2400e-6, 0.15).has_value());  // another mode
  EXPECT_FALSE(ack_clock_sustained_rate(s, 0, 0.15).has_value());
  AckSeries invalid = s;
  invalid.valid = false;
  EXPECT_FALSE(ack_clock_sustained_rate(invalid, kBytesPerAck / 2400e-6, 0.15).has_value());
  // A 0.1 s upload holds fewer than 50 windows of 50 ms.
  EXPECT_TRUE(ack_clock_span_modes(ack_clock(2400, 0.1), 50000).empty());
}

TEST(AckClockSpan, WindowsNeverSpanAGap) {
  // Two uploads 1 s apart at different rates: only their own rates appear.
  AckSeries s = ack_clock(2400, 2);
  const AckSeries later = ack_clock(1200, 2, 3'000'000);
  s.times.insert(s.times.end(), later.times.begin(), later.times.end());
  s.values.insert(s.values.end(), later.values.begin(), later.values.end());
  const auto modes = ack_clock_span_modes(s, 50000);
  ASSERT_FALSE(modes.empty());
  for (const RateMode& m : modes) {
    const double a = std::fabs(std::log(m.rate / (kBytesPerAck / 2400e-6)));
    const double b = std::fabs(std::log(m.rate / (kBytesPerAck / 1200e-6)));
    EXPECT_LT(std::min(a, b), std::log(1.03)) << m.rate;
  }
}

// An upload seen on 1 ms polls: tx_per_poll octets in pkts_per_poll frames
// each poll, and ACKs of 66 B every bytes_per_ack[h] sent bytes in half h of
// the upload (the receiver's coverage drifts between the halves).
struct Upload {
  PollSeries rx, tx;
};
Upload upload(double seconds, std::int64_t tx_per_poll, std::int64_t pkts_per_poll, double first_half_per_ack,
              double second_half_per_ack) {
  Upload u;
  const int polls = static_cast<int>(seconds * 1000);
  double owed = 0;  // bytes sent and not yet acked
  for (int i = 0; i < polls; ++i) {
    const std::int64_t t = 1'000'000 + i * 1000;
    u.tx.t_us.push_back(t);
    u.tx.octets.push_back(tx_per_poll);
    u.tx.pkts.push_back(pkts_per_poll);
    u.tx.late.push_back(0);
    owed += static_cast<double>(tx_per_poll);
    const double per_ack = i < polls / 2 ? first_half_per_ack : second_half_per_ack;
    const auto acks = static_cast<std::int64_t>(owed / per_ack);
    owed -= static_cast<double>(acks) * per_ack;
    u.rx.t_us.push_back(t);
    u.rx.octets.push_back(66 * acks);
    u.rx.pkts.push_back(acks);
    u.rx.late.push_back(0);
  }
  return u;
}

// The program's own exchanges with the router (a UPnP query: SYN 74 B, ACK
// 66 B, request 575 B in one poll) ride the send counter beside a slow upload
// but never cross the line: they are no upload data.
TEST(AckClockSpan, PollsOfSmallFramesSendNoUploadData) {
  struct Row {
    std::int64_t packets, octets;
    bool data;
  };
  const Row rows[] = {
      {1, 1514, true}, {2, 1580, true}, {4, 2229, true}, {0, 1514, true},  // a data frame among them
      {3, 715, false}, {7, 991, false}, {1, 575, false}, {1, 106, false}, {2, 132, false}, {0, 0, false},
  };
  for (const Row& r : rows) EXPECT_EQ(poll_sends_upload_data(r.packets, r.octets), r.data) << r.packets << "/" << r.octets;

  // 0.5 Mbit/s of full frames (one every 24.2 ms) and an exchange every 100 ms.
  PollSeries tx;
  for (int i = 0; i < 6000; ++i) {
    tx.t_us.push_back(i * 1000);
    const bool data = i % 24 == 0;
    const bool exchange = i % 100 == 50;
    tx.octets.push_back(data ? 1514 : exchange ? 715 : 0);
    tx.pkts.push_back(data ? 1 : exchange ? 3 : 0);
    tx.late.push_back(0);
  }
  const double data_Bps = 1514.0 / 24e-3;
  EXPECT_NEAR(sent_sustained_rate(tx).value_or(0) / data_Bps, 1.0, 0.01);
  EXPECT_NEAR(non_data_send_rate(tx), 7150, 10);
  EXPECT_EQ(non_data_send_rate(PollSeries{}), 0);
}

TEST(AckClockSpan, StretchAcksAreToldFromAnAckEveryOtherSegment) {
  constexpr double kMtu = 1500;
  {
    // 1 Gbit/s sent in 62.5 kB super-packets; the receiver coalesces, one ACK
    // per 100 kB, then per 25 kB. The ACK count times its mean coverage reads
    // 1.6 x what was sent where the ACKs came densest: the fault behind a
    // "measured" upload above the line.
    const Upload u = upload(6, 125000, 2, 100000, 25000);
    const AckSeries s = tx_ack_series(u.rx, u.tx, nullptr);
    ASSERT_TRUE(s.valid);
    const double sent = 125000 / 1e-3;
    EXPECT_GT(ack_clock_sustained_rate(s, 1.6 * sent, 0.15).value_or(0), 1.5 * sent);
    EXPECT_GE(ack_segments_per_ack(s, kMtu), kStretchAckSegments);
    EXPECT_NEAR(ack_segments_per_ack(s, kMtu), 40000 / kMtu, 1);
    // The sender's own bytes over the same windows read what it sent, also
    // with idle polls before and after the upload.
    EXPECT_NEAR(sent_sustained_rate(u.tx).value_or(0) / sent, 1.0, 0.01);
    PollSeries padded;
    for (int i = 0; i < 3000; ++i) {
      const bool busy = i >= 1000 && i < 2500;
      padded.t_us.push_back(i * 1000);
      padded.octets.push_back(busy ? 125000 : 0);
      padded.pkts.push_back(busy ? 2 : 0);
      padded.late.push_back(0);
    }
    EXPECT_NEAR(sent_sustained_rate(padded).value_or(0) / sent, 1.0, 0.01);
    padded.t_us.resize(40);  // too short for 50 windows of 500 ms
    padded.octets.resize(40);
    EXPECT_FALSE(sent_sustained_rate(padded).has_value());
  }
  {
    // 24 Mbit/s in full frames, an ACK every other segment (delayed ACKs): the clock.
    const Upload u = upload(6, 3000, 2, 3000, 3000);
    const AckSeries s = tx_ack_series(u.rx, u.tx, nullptr);
    ASSERT_TRUE(s.valid);
    EXPECT_NEAR(ack_segments_per_ack(s, kMtu), 2, 0.05);
    EXPECT_LT(ack_segments_per_ack(s, kMtu), kStretchAckSegments);
    EXPECT_EQ(ack_segments_per_ack(s, 0), 0);  // no MTU known
  }
  EXPECT_EQ(ack_segments_per_ack(AckSeries{}, kMtu), 0);
}

}  // namespace
}  // namespace lineest
