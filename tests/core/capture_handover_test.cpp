#include "lineest/core/capture_handover.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lineest {
namespace {

// A 50/10 Mbit/s line: triggers at 8 Mbit/s down and 5 Mbit/s up.
constexpr double kRxTrigger_Bps = 1e6;
constexpr double kTxTrigger_Bps = 625000;
constexpr double kDown_Bps = 6.25e6;   // a download filling the 50 Mbit/s downlink
constexpr double kUp_Bps = 1.25e6;     // an upload filling the 10 Mbit/s uplink
constexpr double kDownAcks_Bps = 150000;  // the upload's ACKs on the downlink
constexpr double kUpAcks_Bps = 160000;    // the download's ACKs on the uplink
constexpr double kHandshake_Bps = 20000;  // a connection's set-up before its data
constexpr double kProbes_Bps = 7000;      // the RTT sampler probing on through the capture (about 50 a second)
constexpr std::int64_t kPoll_us = 1000;   // the capture's 1 kHz poll
constexpr std::int64_t kStart_us = 5'000'000;

struct Stretch {
  double s;
  double rx_Bps;
  double tx_Bps;
  double own_Bps = 0;  // of them, the program's own probes and answers (each direction)
};

struct Case {
  std::string name;
  bool captured_tx;
  std::vector<Stretch> plan;
  bool taken_over;
  double idle_before_s;  // when taken over
  double at_s;           // when taken over
  double begun_s;        // where the new transfer began (the captured epoch ends there)
};

// Polls the plan at 1 kHz until the handover fires or the plan ends.
void play(CaptureHandover& h, const std::vector<Stretch>& plan) {
  std::int64_t t_us = kStart_us;
  for (const Stretch& st : plan) {
    const std::int64_t n = static_cast<std::int64_t>(st.s * 1e6) / kPoll_us;
    for (std::int64_t i = 0; i < n; ++i) {
      t_us += kPoll_us;
      const auto rx = static_cast<std::int64_t>(st.rx_Bps * static_cast<double>(kPoll_us) / 1e6);
      const auto tx = static_cast<std::int64_t>(st.tx_Bps * static_cast<double>(kPoll_us) / 1e6);
      const auto own = static_cast<std::int64_t>(st.own_Bps * static_cast<double>(kPoll_us) / 1e6);
      if (h.add(t_us, rx, tx, own, own)) return;
    }
  }
}

TEST(CaptureHandover, TheOtherDirectionTakesOverOnlyOnceTheCapturedTransferEnded) {
  const std::vector<Case> cases = {
      // An upload ends, the line rests a second, a download begins: handed over
      // after its second 0.1 s above the trigger, with the second of idle.
      {"upload then download a second later", true,
       {{1.5, kDownAcks_Bps, kUp_Bps}, {1.0, 0, 0}, {2.5, kDown_Bps, kUpAcks_Bps}}, true, 1.0, 2.7, 2.5},
      // A web fetch opened the capture; an upload follows it after 1.5 s.
      {"upload after a web fetch", false,
       {{0.3, kDown_Bps, kUpAcks_Bps}, {1.5, 0, 0}, {3.2, kDownAcks_Bps, kUp_Bps}}, true, 1.5, 2.0, 1.8},
      // The new transfer's handshakes before its data do not end the idle.
      {"handshakes before the download", true,
       {{1.0, kDownAcks_Bps, kUp_Bps}, {0.8, 0, 0}, {0.3, kHandshake_Bps, kHandshake_Bps}, {3.0, kDown_Bps, kUpAcks_Bps}},
       true, 0.8, 2.3, 1.8},
      // The RTT sampler probes on through the idle: its probes are no traffic
      // of the line's, the second of idle stands. The same rate of someone
      // else's packets is no idle.
      {"own probes through the idle", true,
       {{1.5, kDownAcks_Bps, kUp_Bps}, {1.0, kProbes_Bps, kProbes_Bps, kProbes_Bps}, {2.5, kDown_Bps, kUpAcks_Bps}},
       true, 1.0, 2.7, 2.5},
      {"foreign chatter through the idle", true,
       {{1.5, kDownAcks_Bps, kUp_Bps}, {1.0, kProbes_Bps, kProbes_Bps}, {2.5, kDown_Bps, kUpAcks_Bps}},
       true, 0.0, 2.7, 2.5},
      // Back to back: the download's start is the upload's end; no idle before it,
      // and the hand-over waits until the upload has been over for half a second.
      {"download right as the upload ends", true,
       {{1.0, kDownAcks_Bps, kUp_Bps}, {4.0, kDown_Bps, kUpAcks_Bps}}, true, 0.0, 1.5, 1.0},
      // Both directions busy: the captured download goes on, nothing hands over.
      {"upload beside a running download", false,
       {{1.0, kDown_Bps, kUpAcks_Bps}, {4.0, kDown_Bps, kUp_Bps}}, false, 0, 0, 0},
      // The download stalls for 0.3 s while an upload runs: a stall, not its end.
      {"download stalls beside an upload", false,
       {{1.0, kDown_Bps, kUp_Bps}, {0.3, kDownAcks_Bps, kUp_Bps}, {3.7, kDown_Bps, kUp_Bps}}, false, 0, 0, 0},
      // The captured direction alone, going quiet: nothing to hand over to.
      {"download ends, nothing follows", false, {{2.0, kDown_Bps, kUpAcks_Bps}, {3.0, 0, 0}}, false, 0, 0, 0},
      // A short burst in the other direction (one bin) is no transfer.
      {"one bin of upload after the download", false,
       {{1.0, kDown_Bps, kUpAcks_Bps}, {1.0, 0, 0}, {0.1, kDownAcks_Bps, kUp_Bps}, {2.9, 0, 0}}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureHandover h(c.captured_tx, kRxTrigger_Bps, kTxTrigger_Bps, kStart_us);
    play(h, c.plan);
    ASSERT_EQ(h.taken_over(), c.taken_over);
    if (!c.taken_over) continue;
    EXPECT_NEAR(h.idle_before_s(), c.idle_before_s, 0.05);
    EXPECT_NEAR(h.at_s(), c.at_s, 0.05);
    EXPECT_NEAR(static_cast<double>(h.begun_us() - kStart_us) / 1e6, c.begun_s, 0.05);
  }
}

// The cool-down's reads come a step apart, and the evaluation before it may
// leave a longer one: quiet on average, it is idle; busy, it hides where the
// transfer began and whether the captured one was over, so the hand-over waits
// for half a second of the captured direction below its trigger, with no idle.
TEST(CaptureHandover, ALongStepCountsAsIdleOnlyWhenItWasQuiet) {
  struct Row {
    const char* name;
    double long_rx_Bps;  // the long step's average
    int steps;           // 0.1 s steps of the download until the hand-over
    double idle_before_s;
  };
  const Row rows[] = {
      // 0.9 s of the capture's quiet tail (its last, open bin is not judged) and the 2 s step.
      {"quiet evaluation: its 2 s are idle", 500, 2, 2.9},
      {"the download began inside it: no idle known", 2e6, 5, 0.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CaptureHandover h(true, kRxTrigger_Bps, kTxTrigger_Bps, kStart_us);
    play(h, {{1.0, kDownAcks_Bps, kUp_Bps}, {1.0, 0, 0}});  // the upload ended a second before the capture did
    EXPECT_FALSE(h.step(2.0, r.long_rx_Bps, 0));
    for (int i = 1; i < r.steps; ++i) EXPECT_FALSE(h.step(0.1, kDown_Bps, kUpAcks_Bps)) << i;
    EXPECT_TRUE(h.step(0.1, kDown_Bps, kUpAcks_Bps));
    EXPECT_NEAR(h.idle_before_s(), r.idle_before_s, 0.05);
  }
}

}  // namespace
}  // namespace lineest
