/*
 * Runs the saturation gate against a scripted prober, then checks both the outcome and the calls
 * the prober recorded. The gate takes a TTL that answers, sends it growing trains until one comes
 * back short, and measures tau with a separate train of 120. Facts handed in replace the search
 * and the growing trains, and a known tau replaces its train, unless force is set.
 */
#include "lineest/probes/saturation_gate.h"

#include <gtest/gtest.h>

#include "tests/probes/fake_prober.h"

namespace lineest {
namespace {

using testing_support::answers;
using testing_support::FakeProber;
using testing_support::train_of;

GateInputs inputs() {
  GateInputs in;
  in.probe_host = "198.51.100.1";
  in.ttls = {2, 3, 4, 5};
  return in;
}

FakeProber answering_ttl(int ttl) {
  FakeProber p;
  p.series.ok = true;
  p.series.ttl = ttl;
  return p;
}

TEST(SaturationGate, RateLimitTrainsStopAtTheFirstShortTrain) {
  FakeProber p = answering_ttl(2);
  // Replies are used up in order: 8 of 8 and 19 of 20 pass, 30 of 40 is short, so max_k stays at
  // 20. The fourth reply, 60 us apart, serves the tau train.
  p.trains = {answers(8), answers(19), answers(30), train_of(120, 60)};
  GateInputs in = inputs();
  in.coalescing_present = false;
  const GateOutcome g = run_saturation_gate(p, in);
  ASSERT_TRUE(g.enabled);
  EXPECT_EQ(g.dp_ttl, 2);
  EXPECT_TRUE(g.ratelimit.works);
  EXPECT_EQ(g.ratelimit.max_k, 20);
  EXPECT_EQ(g.ratelimit.samples, (std::vector<std::pair<int, int>>{{8, 8}, {20, 19}, {40, 30}}));
  ASSERT_EQ(p.train_calls.size(), 4u);  // no train of 80; then the tau train of 120
  EXPECT_EQ(p.train_calls[3].count, 120);
  EXPECT_TRUE(p.train_calls[3].early_stop);
  ASSERT_TRUE(g.tau_measured);
  EXPECT_NEAR(g.tau_us, 60, 1e-6);
  EXPECT_TRUE(g.has_tau);
}

TEST(SaturationGate, DisabledWithoutAnAnsweringTtlOrWithARateLimitedHop) {
  FakeProber none;  // no TTL reaches 10 of 20
  EXPECT_FALSE(run_saturation_gate(none, inputs()).enabled);
  EXPECT_TRUE(none.train_calls.empty());

  FakeProber limited = answering_ttl(2);
  limited.trains = {answers(6)};  // 6 of 8: a strict router's token bucket
  const GateOutcome g = run_saturation_gate(limited, inputs());
  EXPECT_FALSE(g.enabled);
  EXPECT_FALSE(g.ratelimit.works);
  EXPECT_EQ(g.ratelimit.samples, (std::vector<std::pair<int, int>>{{8, 6}}));
}

TEST(SaturationGate, FreshFactsSkipTheSearchAndTheTrains) {
  FakeProber p = answering_ttl(2);
  GateInputs in = inputs();
  TrainRateLimit rl{true, 150, {{8, 8}}};
  // TTL 3 differs from the 2 the prober would report, so dp_ttl shows which source the gate used.
  // Likewise the known tau of 45 differs from the 50 measured under force.
  in.reusable_facts = std::make_pair(3, rl);
  in.coalescing_present = true;
  in.coalescing_tau_us = 45;
  const GateOutcome g = run_saturation_gate(p, in);
  EXPECT_TRUE(g.enabled);
  EXPECT_TRUE(g.reused);
  EXPECT_EQ(g.dp_ttl, 3);
  EXPECT_EQ(g.ratelimit.max_k, 150);
  EXPECT_EQ(p.series_calls, 0);
  EXPECT_TRUE(p.train_calls.empty());
  EXPECT_EQ(g.tau_us, 45);

  // force ignores facts and the known tau.
  FakeProber f = answering_ttl(2);
  f.train_rule = [](const testing_support::TrainCall& c) { return train_of(c.count, 50); };
  in.force = true;
  const GateOutcome forced = run_saturation_gate(f, in);
  EXPECT_FALSE(forced.reused);
  EXPECT_EQ(forced.dp_ttl, 2);
  EXPECT_EQ(f.series_calls, 1);
  EXPECT_EQ(f.train_calls.size(), 6u);  // 8, 20, 40, 80, 150 and tau
  EXPECT_NEAR(forced.tau_us, 50, 1e-6);
}

TEST(SaturationGate, TauTrainWithoutSpacingLeavesNoTau) {
  FakeProber p = answering_ttl(2);
  // Each train comes back complete, so the rate-limit check passes; only the train of 120 has zero
  // gaps, which confines the failure to tau.
  p.train_rule = [](const testing_support::TrainCall& c) { return train_of(c.count, c.count == 120 ? 0 : 10); };
  const GateOutcome g = run_saturation_gate(p, inputs());
  ASSERT_TRUE(g.tau_measured);
  // The measurement is kept with -1 as its tau, so a train that gave no spacing differs from one
  // not sent; has_tau tells whether a value is usable.
  EXPECT_EQ(g.tau_measured->tau_us, -1);
  EXPECT_FALSE(g.has_tau);
}


}  // namespace
}  // namespace lineest
