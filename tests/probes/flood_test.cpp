/*
 * Exercises the pieces of the flood top-up: who may be flooded, how the rate is ramped while round
 * trips are probed, how many bytes that may cost, and the checks before and after it. The ramp
 * runs against FakeProber, whose clock moves only when a probe or sleep is made, so the number of
 * probes in a step is exact. Flood start, rate and stop are plain callbacks there, which lets a
 * test record them.
 */
#include "lineest/probes/flood.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/probes/fake_prober.h"

namespace lineest {
namespace {

using testing_support::FakeProber;
using testing_support::train_of;

// Starting needs both a literal address in the allowed ranges and a permit that says yes; an empty
// permit counts as a refusal. Stopping a flood that was never started reports false.
TEST(BlackholeFlood, RefusesWithoutPermitOrAddress) {
  const auto yes = [](const std::string&) { return true; };
  BlackholeFloodStrategy no_permit("192.0.2.1", 40000, {});
  EXPECT_FALSE(no_permit.available());
  EXPECT_FALSE(no_permit.start());
  BlackholeFloodStrategy refused("192.0.2.1", 40000, [](const std::string&) { return false; });
  EXPECT_FALSE(refused.start());
  BlackholeFloodStrategy name("sink.example", 40000, yes);
  BlackholeFloodStrategy real_host("10.0.0.1", 40000, yes);  // a permit cannot widen the ranges
  EXPECT_FALSE(real_host.available());
  EXPECT_FALSE(name.available());
  EXPECT_FALSE(name.stop());

  // This one is permitted but never started, so only its bookkeeping is checked: 1e6 held for 2
  // costs 1e6 x 2 = 2e6 in the second member and nothing in the first, and a negative rate becomes
  // 0.
  BlackholeFloodStrategy f("192.0.2.1", 40000, yes);
  EXPECT_EQ(f.name(), "blackhole_flood");
  EXPECT_EQ(f.reply_ratio(), 0.0);
  EXPECT_EQ(f.traffic_cost(1e6, 2), std::make_pair(0.0, 2e6));
  f.set_rate(-5);
  EXPECT_EQ(f.rate(), 0.0);
}

// Both limits meet at 14 ms here: 10 x 1.4 and 10 + 4. Six steps up to 6e6 make each step 1e6
// higher than the last.
TEST(FloodTopup, RampsUntilAProbeIsInflated) {
  FakeProber p;
  p.train_cost_s = 0.1;
  // Base 10 ms, ratio 1.4, minimum 4 ms: 13.9 ms is not inflated, 14 ms is.
  std::vector<double> rtts{11, 12, 13.9, 13.9, 13.9, 13.9, 14.0};
  std::size_t i = 0;
  // The index stops at the last entry, so a ramp that probed on would keep reading 14 ms rather
  // than run off the list.
  p.train_rule = [&](const testing_support::TrainCall&) { return train_of(1, 0, rtts[std::min(i++, rtts.size() - 1)]); };
  std::vector<double> rates;
  int stops = 0;
  FloodControl flood{[] { return true; }, [&](double r) { rates.push_back(r); }, [&] { ++stops; }};
  const FloodTopupResult r =
      run_flood_topup(p, flood, "198.51.100.1", 2, 10, 6e6, [] { return 7.5e6; }, 1.4, 4, 6, 0.35);
  EXPECT_TRUE(r.found);
  // The result is what the rate callback reads, not the 2e6 the ramp had asked for.
  EXPECT_EQ(r.value, 7.5e6);
  EXPECT_EQ(r.peak_rtt_ms, 14.0);
  // 4 probes of 0.1 s fill each 0.35 s step: the 7th probe lands in step 2.
  EXPECT_EQ(rates, (std::vector<double>{1e6, 2e6}));
  EXPECT_EQ(stops, 1);

  // A flood that refuses to start ends the top-up before its first probe.
  FakeProber never;
  FloodControl refused{[] { return false; }, [](double) {}, [] {}};
  EXPECT_FALSE(run_flood_topup(never, refused, "198.51.100.1", 2, 10, 6e6, [] { return 1.0; }, 1.4, 4, 6, 0.35).found);
  EXPECT_TRUE(never.train_calls.empty());
}

// The top-up's real flood is built for the sink at the point of use: without
// a documentation address and a permit nothing starts and no probe is sent.
TEST(SinkFloodTopup, NoFloodAndNoProbesWithoutAPermittedSink) {
  const auto yes = [](const std::string&) { return true; };
  const auto no = [](const std::string&) { return false; };
  struct Case {
    const char* host;
    BlackholeFloodStrategy::FloodPermit permit;
  };
  const Case cases[] = {{"10.0.0.1", yes}, {"192.0.2.1", no}, {"192.0.2.1", {}}, {"sink.example", yes}, {"", yes}};
  for (const Case& c : cases) {
    FakeProber p;
    const SinkFloodTopup r = run_sink_flood_topup(p, c.host, 40000, c.permit, "198.51.100.1", 2, 10, 1e6,
                                                  [] { return 1.0; }, 1.4, 4, 6, 0.35);
    EXPECT_FALSE(r.started) << c.host;
    EXPECT_FALSE(r.ramp.found) << c.host;
    EXPECT_EQ(r.bytes_sent, 0u) << c.host;
    EXPECT_TRUE(p.train_calls.empty()) << c.host;
  }
}

// A step's last probe may begin just before the step ends, hence the extra 0.8 s. The step shares
// add up to 21/6 = 3.5, and 3.5 x 1.15 s x 1e6 = 4025000. No rate or no steps gives a cap of 0.
TEST(SinkFloodTopup, CapIsTheMostTheScheduleSends) {
  // Six steps of i x 1e6 / 6 bytes/s, each at most 0.35 s plus one 0.8 s probe: 3.5 x 1.15 x 1e6.
  EXPECT_EQ(flood_topup_byte_cap(1e6, 6, 0.35), 4025000u);
  EXPECT_EQ(flood_topup_byte_cap(0, 6, 0.35), 0u);
  EXPECT_EQ(flood_topup_byte_cap(1e6, 0, 0.35), 0u);
}

// The difference is taken modulo 2^32, so 0xFFFFFF00 to 0x100 is 512 octets, or 512000 a second
// over 1 ms. A reading that cannot be used gives 0, as does an absurd one such as 4e9 octets in
// 0.1 s.
TEST(CounterTxRate, ReadsTheTransmitDifference) {
  const auto at = [](std::uint32_t out, bool ok = true) {
    IfCounters c;
    c.out_octets = out;
    c.ok = ok;
    return c;
  };
  struct Case {
    const char* name;
    IfCounters before, after;
    double elapsed_s;
    double rate;
  };
  const Case cases[] = {
      {"plain", at(1000), at(151000), 0.15, 1e6},
      {"32-bit wrap", at(0xFFFFFF00u), at(0x00000100u), 0.001, 512000},
      {"failed first read", at(0, false), at(150000), 0.15, 0},
      {"failed second read", at(0), at(150000, false), 0.15, 0},
      {"no time passed", at(0), at(150000), 0, 0},
      {"not a rate any link carries", at(0), at(4000000000u), 0.1, 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(counter_tx_rate(c.before, c.after, c.elapsed_s), c.rate) << c.name;
}

// The base passes with 100 s since the last run, while 60 s is too short. Where two rules apply,
// the reason names the earlier one, and forcing lifts the spacing but not the startup calibration.
// Reaching the idle bound or the budget exactly already refuses.
TEST(ActiveDutyGate, FirstRuleThatAppliesDecides) {
  ActiveDutyInputs base;
  base.te_available = true;
  base.now_s = 1000;
  base.last_end_s = 900;
  struct Case {
    const char* name;
    std::function<void(ActiveDutyInputs&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"allowed", [](ActiveDutyInputs&) {}, ""},
      {"te+foreign", [](ActiveDutyInputs& i) { i.te_available = false; i.foreign_traffic = true; }, "te unavailable"},
      {"foreign", [](ActiveDutyInputs& i) { i.foreign_traffic = true; }, "foreign traffic (observe-only)"},
      {"forced still not in calibration", [](ActiveDutyInputs& i) { i.forced = true; i.startup_calibration = true; },
       "startup calibration"},
      {"spacing", [](ActiveDutyInputs& i) { i.last_end_s = 940; }, "active-duty budget"},
      {"second spacing", [](ActiveDutyInputs& i) { i.spacing2_s = 100; }, "active-duty budget"},
      {"forced ignores spacing", [](ActiveDutyInputs& i) { i.forced = true; i.last_end_s = 999; }, ""},
      {"idle", [](ActiveDutyInputs& i) { i.idle_level = 5; i.idle_bound = 5; }, "idle not settled"},
      {"headroom", [](ActiveDutyInputs& i) { i.require_headroom = true; i.budget = 10; i.used = 10; }, "no headroom"},
  };
  for (const Case& c : cases) {
    ActiveDutyInputs in = base;
    c.change(in);
    const ActiveDutyVerdict v = active_duty_gate(in);
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.allowed, std::string(c.reason).empty()) << c.name;
  }
}

// The first argument less the second is 7e6 in the passing case and 1e6 in the failing one,
// against a third argument of 6e6.
TEST(FloodCrossCheck, ExcessWithinTolerance) {
  EXPECT_TRUE(flood_cross_check(9e6, 2e6, 6e6, 0.5).ok);
  EXPECT_FALSE(flood_cross_check(3e6, 2e6, 6e6, 0.5).ok);
  EXPECT_TRUE(flood_cross_check(0, 2e6, 0, 0.5).ok);
}

}  // namespace
}  // namespace lineest
