#include "lineest/decisions/onset_gate_period.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

TEST(OnsetGatePeriod, APerPacketCounterTakesTheLinesFrameSpacingUpTo50Ms) {
  struct Row {
    const char* name;
    OnsetGatePeriods in;
    double value;
    int source;
  };
  const Row rows[] = {
      // A 2 Mbit/s line read per packet: two frames a step, 12.2 ms apart.
      {"per-packet 2 Mbit/s", {0, 12223, 0, 0, true}, 12223, kSourcePerPacketCadence},
      // The same cadence from a counter that batches: a stray gap, the gate stays shut.
      {"batched", {0, 12223, 0, 0, false}, 0, 0},
      // Beyond a frame at 0.25 Mbit/s nothing is a frame spacing.
      {"per-packet too coarse", {0, 60000, 0, 0, true}, 0, 0},
      // A plausible cadence is taken as before, and the active fingerprint rules.
      {"per-packet 3 Mbit/s", {0, 4000, 1000, 0, true}, 4000, 2},
      {"active", {800, 12223, 0, 0, true}, 800, 1},
      // A coarser per-packet cadence outranks a finer plausible source.
      {"per-packet over grid", {0, 24000, 1000, 0, true}, 24000, kSourcePerPacketCadence},
      {"nothing", {0, 0, 0, 0, true}, 0, 0},
  };
  for (const Row& r : rows) {
    const LineSource s = onset_gate_period(r.in);
    EXPECT_EQ(s.value, r.value) << r.name;
    EXPECT_EQ(s.source, r.source) << r.name;
  }
}

}  // namespace
}  // namespace lineest
