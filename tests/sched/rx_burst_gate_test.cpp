#include "lineest/sched/rx_burst_gate.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

// A shaped line the held ladder resolves: 40000 bytes of rung span at 100 us
// onset resolution read up to 50,000,000 bytes/s.
RxBurstGateInputs shaped() {
  RxBurstGateInputs in;
  in.tx_line_Bps = 1e6;
  in.rx_line_Bps = 40e6;
  in.burst_pass_Bps = 40e6;
  in.rung_span_b = 40000;
  in.onset_res_us = 100;
  return in;
}

TEST(RxBurstGate, BlocksInOrderAndTheLadderCeiling) {
  struct Case {
    const char* what;
    void (*edit)(RxBurstGateInputs&);
    const char* block;
    const char* says = "";  // a part of the sentence that tells why it is closed
  };
  const Case cases[] = {
      {"open", [](RxBurstGateInputs&) {}, ""},
      {"no tx line comes first", [](RxBurstGateInputs& in) { in.tx_line_Bps = 0; in.passive_law = true; }, "no_tx", "no upload line"},
      {"passive law before a knee", [](RxBurstGateInputs& in) { in.passive_law = true; in.burst_knee_b = 9000; }, "no_reflector", "learned passively"},
      {"gateway ladder", [](RxBurstGateInputs& in) { in.gateway_ladder = true; }, "no_reflector", "only the home router"},
      {"burst knee", [](RxBurstGateInputs& in) { in.burst_knee_b = 9000; }, "bucket", "token bucket"},
      {"rx peak knee", [](RxBurstGateInputs& in) { in.rx_peak_knee = true; }, "bucket"},
      {"no rx line", [](RxBurstGateInputs& in) { in.rx_line_Bps = 0; }, "calibration", "no download line"},
      {"no burst pass", [](RxBurstGateInputs& in) { in.burst_pass_Bps = 0; }, "calibration", "cold burst has not been measured"},
      {"pass at 1.5x: tolerant", [](RxBurstGateInputs& in) { in.burst_pass_Bps = 60e6; }, "bucket"},
      {"pass at 1.2x: shaped", [](RxBurstGateInputs& in) { in.burst_pass_Bps = 48e6; }, ""},
      {"pass at 1.3x: unknown", [](RxBurstGateInputs& in) { in.burst_pass_Bps = 52e6; }, "calibration", "between 1.2 and 1.5"},
      {"no ladder held", [](RxBurstGateInputs& in) { in.rung_span_b = 0; }, "calibration", "no echo ladder"},
      {"line at the ceiling", [](RxBurstGateInputs& in) { in.rx_line_Bps = in.burst_pass_Bps = 50e6; }, ""},
      {"line above the ceiling", [](RxBurstGateInputs& in) { in.rx_line_Bps = in.burst_pass_Bps = 50000001; }, "too_fast", "(up to 400.0 Mbit/s)"},
  };
  for (const Case& c : cases) {
    RxBurstGateInputs in = shaped();
    c.edit(in);
    const RxBurstGate g = rx_burst_gate(in);
    EXPECT_EQ(rx_burst_block_name(g.block), c.block) << c.what;
    EXPECT_EQ(g.available, std::string(c.block).empty()) << c.what;
    const std::string sentence = rx_burst_block_sentence(in, g);
    EXPECT_EQ(sentence.empty(), g.available) << c.what;
    EXPECT_NE(sentence.find(c.says), std::string::npos) << c.what << ": " << sentence;
  }
  EXPECT_DOUBLE_EQ(rx_burst_gate(shaped()).ladder_ceiling_Bps, 50e6);  // span x 0.125 / onset_res x 1e6
}

TEST(RxBurstGate, WithoutALadderASweepCouldOpenIt) {
  RxBurstGateInputs in = shaped();
  in.rung_span_b = 0;
  RxBurstGate g = rx_burst_gate_without_ladder(in);
  EXPECT_TRUE(g.available);
  EXPECT_EQ(g.ladder_ceiling_Bps, 0);
  // A fresh seat: the cold-burst reading comes from the sweep itself, once a
  // download line is known to read it against.
  in.burst_pass_Bps = 0;
  EXPECT_TRUE(rx_burst_gate_without_ladder(in).available);
  in.rx_line_Bps = 0;
  EXPECT_EQ(rx_burst_block_name(rx_burst_gate_without_ladder(in).block), "calibration");
  in.rx_line_Bps = 40e6;
  in.burst_knee_b = 9000;
  EXPECT_EQ(rx_burst_block_name(rx_burst_gate_without_ladder(in).block), "bucket");
  in.burst_knee_b = 0;
  in.onset_res_us = 0;
  EXPECT_EQ(rx_burst_block_name(rx_burst_gate_without_ladder(in).block), "calibration");
  EXPECT_EQ(rx_burst_block_name(static_cast<RxBurstBlock>(17)), "calibration");
}

// The button opens for a press that sweeps first only where the gate lacks
// what that sweep reads: the cold-burst reading or a ladder, on a measured
// download line and a known counter clock.
TEST(RxBurstGate, TheButtonLetsAPressSweepForWhatTheSweepReads) {
  struct Case {
    const char* what;
    void (*edit)(RxBurstGateInputs&);
    bool rx_measured;
    const char* block;
    bool sweep_first;
  };
  const Case cases[] = {
      {"the gate is open", [](RxBurstGateInputs&) {}, true, "", false},
      {"no cold-burst reading", [](RxBurstGateInputs& in) { in.burst_pass_Bps = 0; }, true, "", true},
      {"no ladder held", [](RxBurstGateInputs& in) { in.rung_span_b = 0; }, true, "", true},
      {"neither", [](RxBurstGateInputs& in) { in.burst_pass_Bps = 0; in.rung_span_b = 0; }, true, "", true},
      {"a ballpark download line", [](RxBurstGateInputs& in) { in.burst_pass_Bps = 0; }, false, "calibration", false},
      {"no counter clock", [](RxBurstGateInputs& in) { in.burst_pass_Bps = 0; in.onset_res_us = 0; }, true, "calibration", false},
      {"a passive law", [](RxBurstGateInputs& in) { in.burst_pass_Bps = 0; in.passive_law = true; }, true, "no_reflector", false},
      {"pass at 1.3x: unknown", [](RxBurstGateInputs& in) { in.burst_pass_Bps = 52e6; in.rung_span_b = 0; }, true, "calibration", false},
      {"a token bucket", [](RxBurstGateInputs& in) { in.burst_pass_Bps = 60e6; }, true, "bucket", false},
      {"no tx line", [](RxBurstGateInputs& in) { in.tx_line_Bps = 0; in.burst_pass_Bps = 0; }, true, "no_tx", false},
      {"too fast for the held ladder", [](RxBurstGateInputs& in) { in.rx_line_Bps = in.burst_pass_Bps = 60e6; }, true, "too_fast", false},
  };
  for (const Case& c : cases) {
    RxBurstGateInputs in = shaped();
    c.edit(in);
    const RxBurstGate g = rx_burst_button_gate(in, c.rx_measured);
    EXPECT_EQ(rx_burst_block_name(g.block), c.block) << c.what;
    EXPECT_EQ(g.available, std::string(c.block).empty()) << c.what;
    EXPECT_EQ(g.sweep_first, c.sweep_first) << c.what;
    EXPECT_FALSE(g.law_first) << c.what << ": no press may time the counter clock here";
    if (g.sweep_first) EXPECT_EQ(g.ladder_ceiling_Bps, 0) << c.what;
  }
  // The gate's own sentence names the missing counter clock, not the cold burst the sweep would read.
  RxBurstGateInputs in = shaped();
  in.burst_pass_Bps = 0;
  in.onset_res_us = 0;
  EXPECT_NE(rx_burst_block_sentence(in, rx_burst_gate(in)).find("counter clock is not known"), std::string::npos);
}

// A seat whose counter clock was never timed from echoes (the law probe found
// no law at start-up, or learned it only from traffic): where a press may time
// it with its own echo bursts, the button lets it do so before its ladder, on
// the same conditions as the sweep; every other block stands.
TEST(RxBurstGate, APressTimesAMissingCounterClockFirst) {
  struct Case {
    const char* what;
    void (*edit)(RxBurstGateInputs&);
    bool rx_measured;
    const char* block;
    bool law_first;
  };
  const Case cases[] = {
      {"no counter clock", [](RxBurstGateInputs& in) { in.onset_res_us = 0; }, true, "", true},
      {"no clock and no cold-burst reading", [](RxBurstGateInputs& in) { in.onset_res_us = 0; in.burst_pass_Bps = 0; }, true, "", true},
      {"no clock, no reading, no ladder", [](RxBurstGateInputs& in) { in.onset_res_us = 0; in.burst_pass_Bps = 0; in.rung_span_b = 0; }, true, "", true},
      {"a passive law", [](RxBurstGateInputs& in) { in.passive_law = true; in.burst_pass_Bps = 0; }, true, "", true},
      {"the clock known: the sweep alone", [](RxBurstGateInputs& in) { in.burst_pass_Bps = 0; }, true, "", false},
      {"a ballpark download line", [](RxBurstGateInputs& in) { in.onset_res_us = 0; }, false, "calibration", false},
      {"no rx line", [](RxBurstGateInputs& in) { in.onset_res_us = 0; in.rx_line_Bps = 0; }, true, "calibration", false},
      {"no tx line", [](RxBurstGateInputs& in) { in.onset_res_us = 0; in.tx_line_Bps = 0; }, true, "no_tx", false},
      {"a gateway ladder", [](RxBurstGateInputs& in) { in.onset_res_us = 0; in.gateway_ladder = true; }, true, "no_reflector", false},
      {"passive and a gateway ladder", [](RxBurstGateInputs& in) { in.passive_law = true; in.gateway_ladder = true; }, true, "no_reflector", false},
      {"a token bucket", [](RxBurstGateInputs& in) { in.onset_res_us = 0; in.burst_pass_Bps = 60e6; }, true, "bucket", false},
      {"a passive law and a knee", [](RxBurstGateInputs& in) { in.passive_law = true; in.burst_knee_b = 9000; }, true, "no_reflector", false},
      {"pass at 1.3x: unknown", [](RxBurstGateInputs& in) { in.onset_res_us = 0; in.burst_pass_Bps = 52e6; }, true, "calibration", false},
  };
  for (const Case& c : cases) {
    RxBurstGateInputs in = shaped();
    in.law_probe_allowed = true;
    c.edit(in);
    const RxBurstGate g = rx_burst_button_gate(in, c.rx_measured);
    EXPECT_EQ(rx_burst_block_name(g.block), c.block) << c.what;
    EXPECT_EQ(g.available, std::string(c.block).empty()) << c.what;
    EXPECT_EQ(g.sweep_first, g.available) << c.what;
    EXPECT_EQ(g.law_first, c.law_first) << c.what;
    if (g.available) EXPECT_EQ(g.ladder_ceiling_Bps, 0) << c.what;
  }
  // The gate itself stays closed until the press has timed the clock.
  RxBurstGateInputs in = shaped();
  in.law_probe_allowed = true;
  in.onset_res_us = 0;
  EXPECT_EQ(rx_burst_block_name(rx_burst_gate(in).block), "calibration");
}

TEST(RxBurstGate, UdpWireBytes) {
  EXPECT_EQ(udp_wire_bytes(1472), 1514);
  EXPECT_EQ(udp_wire_bytes(1473), 1549);
  EXPECT_EQ(udp_wire_bytes(64000), 65504);
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

TEST(RxBurstGate, LadderSweepWorstCaseIsFourteenPassesOverTheFiveSizes) {
  const double one_pass = 65504 + 49130 + 40960 + 32756 + 24586;  // wire bytes of 64000 ... 24000
  EXPECT_DOUBLE_EQ(ladder_sweep_worst_case_bytes(), 14 * one_pass);
}

}  // namespace
}  // namespace lineest
