#include "lineest/core/organic_step.h"

#include <gtest/gtest.h>

#include <vector>

namespace lineest {
namespace {

constexpr double kTrigger_Bps = 1e6;     // 8 Mbit/s
constexpr double kLink_Bps = 12.5e6;     // 100 Mbit/s link
constexpr double kStep_s = 0.1;

struct Read {
  std::uint32_t rx = 0;
  std::uint32_t tx = 0;
  bool ok = true;
};

IfCounters counters(const Read& r) {
  IfCounters c;
  c.in_octets = r.rx;
  c.out_octets = r.tx;
  c.ok = r.ok;
  return c;
}

struct Expect {
  bool rated;
  double rx_Bps;
  bool burst;
};

struct SequenceCase {
  const char* name;
  double link_Bps;
  std::vector<Read> reads;      // the first is the base read
  std::vector<Expect> expect;   // one per step after the base
};

TEST(OrganicSampler, SequenceTable) {
  const std::uint32_t k200k = 200000;  // 2 MB/s over 0.1 s: above the trigger
  const std::uint32_t near_wrap = 0xFFFFFFFFu - 100000;
  const std::vector<SequenceCase> cases = {
      {"one step over the trigger captures nothing", kLink_Bps,
       {{0}, {k200k}, {k200k + 1000}},
       {{true, 2e6, false}, {true, 1e4, false}}},
      {"two consecutive steps capture", kLink_Bps,
       {{0}, {k200k}, {2 * k200k}},
       {{true, 2e6, false}, {true, 2e6, true}}},
      // The failed read keeps the base: the next good read averages over 0.2 s.
      {"failed read gives no rate and no spike after it", kLink_Bps,
       {{0}, {0, 0, false}, {2 * k200k}},
       {{false, 0, false}, {true, 2e6, false}}},
      {"32-bit wrap is absorbed", kLink_Bps,
       {{near_wrap}, {near_wrap + k200k}},
       {{true, 2e6, false}}},
      // A reset to a small value looks like a ~4 GB jump: no rate, and it becomes the base.
      {"counter reset gives no rate then recovers", kLink_Bps,
       {{3000000000u}, {5000}, {5000 + k200k}},
       {{false, 0, false}, {true, 2e6, false}}},
      {"jump beyond the link speed gives no rate", kLink_Bps,
       {{0}, {200000000}, {200000000 + k200k}},
       {{false, 0, false}, {true, 2e6, false}}},
      {"unknown link speed keeps the 100 Gbit/s bound only", 0,
       {{0}, {200000000}},
       {{true, 2e9, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrganicSampler s;
    double t = 100.0;
    s.rebase(counters(c.reads[0]), t);
    for (std::size_t i = 1; i < c.reads.size(); ++i) {
      t += kStep_s;
      const OrganicStep step = s.step(counters(c.reads[i]), t, kTrigger_Bps, c.link_Bps);
      const Expect& e = c.expect[i - 1];
      SCOPED_TRACE(i);
      EXPECT_EQ(step.rated, e.rated);
      EXPECT_NEAR(step.rx_Bps, e.rx_Bps, 1.0);
      EXPECT_EQ(step.burst, e.burst);
    }
  }
}

TEST(OrganicSampler, QuietTimeAndOnsetGap) {
  OrganicSampler s;
  double t = 0;
  std::uint32_t rx = 0;
  s.rebase(counters({rx}), t);
  // Three quiet steps (<= 4096 B/s) then a step of light traffic resets the quiet time.
  for (int i = 0; i < 3; ++i) {
    t += kStep_s;
    rx += 100;
    s.step(counters({rx}), t, kTrigger_Bps, kLink_Bps);
  }
  EXPECT_NEAR(s.quiet_s(), 0.3, 1e-9);
  t += kStep_s;
  rx += 10000;  // 100 kB/s: above quiet, below the trigger
  s.step(counters({rx}), t, kTrigger_Bps, kLink_Bps);
  EXPECT_EQ(s.quiet_s(), 0.0);
  for (int i = 0; i < 2; ++i) {
    t += kStep_s;
    s.step(counters({rx}), t, kTrigger_Bps, kLink_Bps);
  }
  t += kStep_s;
  rx += 200000;
  const OrganicStep onset = s.step(counters({rx, 0}), t, kTrigger_Bps, kLink_Bps);
  EXPECT_TRUE(onset.onset);
  EXPECT_NEAR(onset.onset_gap_us, 0.2e6, 1.0);
  EXPECT_FALSE(onset.tx_dir);
}

// A burst the capture back-off let run uncaptured keeps the onset of its start:
// its later steps above the trigger are no new onset (whose gap would read 0).
TEST(OrganicSampler, AnUncapturedBurstKeepsItsOnset) {
  OrganicSampler s;
  double t = 100.0;
  std::uint64_t rx = 1000000;
  s.rebase(counters({rx}), t);
  for (int i = 0; i < 10; ++i) {
    t += kStep_s;
    s.step(counters({rx}), t, kTrigger_Bps, kLink_Bps);
  }
  int onsets = 0;
  for (int i = 0; i < 6; ++i) {
    t += kStep_s;
    rx += 200000;
    const OrganicStep step = s.step(counters({rx}), t, kTrigger_Bps, kLink_Bps);
    onsets += step.onset ? 1 : 0;
    if (step.burst) {
      s.clear_count();
      s.keep_onset();
    }
  }
  EXPECT_EQ(onsets, 1);
  // Once the burst has ended, the next one has its own onset.
  t += kStep_s;
  s.step(counters({rx}), t, kTrigger_Bps, kLink_Bps);
  t += kStep_s;
  rx += 200000;
  EXPECT_TRUE(s.step(counters({rx}), t, kTrigger_Bps, kLink_Bps).onset);
}

// The steps that carry a download's handshakes, request and slow start before
// the trigger is crossed are the burst's own start: up to five of them (0.5 s)
// keep the quiet time before them as the onset gap; a sixth is traffic of its own.
TEST(OrganicSampler, ABurstsOwnRampKeepsTheIdleGapBeforeIt) {
  for (const int ramp : {0, 1, 5, 6}) {
    OrganicSampler s;
    double t = 100.0;
    std::uint64_t rx = 1000000;
    s.rebase(counters({rx}), t);
    for (int i = 0; i < 30; ++i) {
      t += kStep_s;
      s.step(counters({rx}), t, kTrigger_Bps, kLink_Bps);
    }
    for (int i = 0; i < ramp; ++i) {
      t += kStep_s;
      rx += 20000;  // 200 kB/s
      s.step(counters({rx}), t, kTrigger_Bps, kLink_Bps);
    }
    t += kStep_s;
    rx += 200000;
    const OrganicStep onset = s.step(counters({rx, 0}), t, kTrigger_Bps, kLink_Bps);
    ASSERT_TRUE(onset.onset);
    EXPECT_NEAR(onset.onset_gap_us, ramp <= 5 ? 3.0e6 : 0.0, 1.0) << ramp;
  }
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

// A slow uplink's transfer stays far below the downlink's trigger: each
// direction is held against its own trigger, and the step's direction is the
// one above it (the busier one when both are).
TEST(OrganicSampler, EachDirectionAgainstItsOwnTrigger) {
  struct Case {
    const char* name;
    std::uint32_t rx_per_step, tx_per_step;  // bytes per 0.1 s
    bool burst, tx_dir;
  };
  // rx trigger 1.5 Mbit/s (187.5 kB/s), tx trigger 0.4 Mbit/s (50 kB/s): a 3/0.8 line.
  const double rx_trig = 187500, tx_trig = 50000;
  const Case cases[] = {
      {"upload at 0.8 Mbit/s, acks on rx", 400, 10000, true, true},
      {"download at 3 Mbit/s, acks on tx", 37500, 1000, true, false},
      {"download with more ack bytes than the slow uplink's trigger", 37500, 6000, true, false},
      {"light traffic both ways", 5000, 2000, false, false},
  };
  for (const Case& c : cases) {
    OrganicSampler s;
    s.rebase(counters({0, 0}), 0.0);
    OrganicStep st;
    for (int i = 1; i <= 2; ++i) {
      st = s.step(counters({c.rx_per_step * i, c.tx_per_step * i}), i * kStep_s, rx_trig, tx_trig, kLink_Bps);
    }
    EXPECT_EQ(st.burst, c.burst) << c.name;
    EXPECT_EQ(st.above, c.burst) << c.name;
    if (c.burst) EXPECT_EQ(st.tx_dir, c.tx_dir) << c.name;
    // The one-trigger form at 8 Mbit/s sees none of these.
    OrganicSampler fixed;
    fixed.rebase(counters({0, 0}), 0.0);
    for (int i = 1; i <= 2; ++i) st = fixed.step(counters({c.rx_per_step * i, c.tx_per_step * i}), i * kStep_s, kTrigger_Bps, kLink_Bps);
    EXPECT_FALSE(st.burst) << c.name;
  }
}

}  // namespace
}  // namespace lineest
