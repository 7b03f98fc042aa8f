// The sustained ACK clock: an upload's ACKs every 2.4 ms seen on 1 ms polls.
// Short windows sit on the poll lattice (2 ACKs over 5 polls = 9.28 Mbit/s
// for a 9.67 Mbit/s clock); windows of 500 ms and more read the clock itself.
#include "lineest/analysis/ack_clock_span.h"

#include <gtest/gtest.h>

#include <cmath>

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

}  // namespace
}  // namespace lineest
