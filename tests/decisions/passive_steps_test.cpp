/*
 * Drives the passive per-epoch steps directly with synthetic poll series: receive bursts, the
 * passive knee, queue shape, buffer depth, warm flight and the evidence certificate. Each step
 * takes a state object that the test keeps between calls, so repeated calls show what is
 * remembered, what is reset and when a log line is due. The log goes to a sink that collects the
 * text in a vector. The evidence gate differs: it keeps no state here and gets its probes, gateway
 * counts and veto as callbacks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lineest/decisions/evidence_gate.h"
#include "lineest/decisions/micro_macro.h"
#include "lineest/decisions/rx_bursts.h"
#include "lineest/decisions/warm_flight.h"
#include "lineest/passive/passive_depth.h"

namespace lineest {
namespace {

// A lone poll, then after 100 ms, `count` 1 ms polls of `bytes`; repeated `runs` times.
PollSeries runs_of(int runs, int count, std::int64_t bytes) {
  // The first poll is at 100,000 us. The step after a run's last poll adds to the pause, so two
  // runs lie 101,000 us apart, last poll to first. The four vectors grow together and keep equal
  // lengths.
  PollSeries s;
  std::int64_t t = 0;
  for (int r = 0; r < runs; ++r) {
    t += 100000;
    for (int i = 0; i < count; ++i) {
      s.t_us.push_back(t);
      s.octets.push_back(bytes);
      s.pkts.push_back(1);
      s.late.push_back(0);
      t += 1000;
    }
  }
  return s;
}

TEST(RxBursts, KneeBracketClassifiesWindowsAndLogsOnChange) {
  SeatFacts line;
  line.burst_pass.knee_b = 500000;
  RxBucketState st;
  std::vector<std::string> notes;
  const auto sink = [&](const std::string& t) { notes.push_back(t); };
  // Two from-idle windows of 200 and 400 kB (600 ms of 1 ms polls each).
  PollSeries s = runs_of(1, 601, 333);
  const PollSeries second = runs_of(1, 601, 666);
  for (std::size_t i = 0; i < second.size(); ++i) {
    // Both series start at 100,000 us. The shift puts the second at 2,100,000 us, 1.4 s after the
    // first ends at 700,000 us, so time still rises and the second window also starts from idle.
    s.t_us.push_back(second.t_us[i] + 2'000'000);
    s.octets.push_back(second.octets[i]);
    s.pkts.push_back(1);
    s.late.push_back(0);
  }
  summarize_rx_bursts(st, line, s, true, s.late, sink);
  EXPECT_EQ(st.bursts.klass, BucketClass::all_sub);
  EXPECT_EQ(st.bracket.lo, 500000);
  ASSERT_EQ(notes.size(), 1u);
  // The larger window binds: 398,934 is 599 x 666 bytes, two polls short of its 601. That is under
  // the 500,000 B knee, hence sub-bucket.
  EXPECT_EQ(notes[0], "rx bursts: sub-bucket (2 from-idle window(s), binding 398934 B; bucket 500000-500000 B, super >= 3833333 B)");
  summarize_rx_bursts(st, line, s, true, s.late, sink);
  EXPECT_EQ(notes.size(), 1u) << "the same class again: no line";
  // With the flag false the step drops the class and the stored windows, although the series is
  // the same.
  summarize_rx_bursts(st, line, s, false, s.late, sink);
  EXPECT_EQ(st.bursts.klass, BucketClass::none);
  EXPECT_TRUE(st.windows_b.empty());
}

TEST(RxBursts, PassiveKneeLearnsTheBracketOnce) {
  RxBucketState st;
  RxPeak peak;
  std::vector<std::string> notes;
  const auto sink = [&](const std::string& t) { notes.push_back(t); };
  bool changed = false;
  // Small windows at the peak rate, large ones at the CIR.
  for (int i = 0; i < 4; ++i) {
    // The return value is collected over all eight calls because the test does not fix which one
    // completes the bracket. The sizes differ by 1,000 bytes within each group, while the rates
    // form two clean modes, 20e6 and 10e6.
    changed |= rx_passive_knee(st, 100000 + i * 1000, 20e6, peak, 100, sink);
    changed |= rx_passive_knee(st, 5e6 + i * 1000, 10e6, peak, 100, sink);
  }
  ASSERT_TRUE(changed);
  EXPECT_EQ(peak.fit_peak_bps, 20e6);
  EXPECT_EQ(peak.fit_cir_bps, 10e6);
  EXPECT_GT(peak.knee_b.lo, 0);
  ASSERT_FALSE(notes.empty());
  // rfind with position 0 is a prefix test, so the bracket's numbers are left open.
  EXPECT_EQ(notes.back().rfind("rx passive knee: bucket B in [", 0), 0u);
  const std::size_t before = notes.size();
  EXPECT_FALSE(rx_passive_knee(st, 5.01e6, 10e6, peak, 101, sink)) << "the same modes: nothing new";
  EXPECT_EQ(notes.size(), before);
}

TEST(MicroMacro, NotRxDominantResetsAndLogsNothing) {
  MicroMacroState st;
  // Stale values are planted so the test can tell what a non-receive epoch clears (the fit and the
  // shape) from what it keeps (the logged shape).
  st.logged_shape = 2;
  st.fit.macro_ok = true;
  std::vector<std::string> notes;
  analyze_micro_macro(st, runs_of(2, 700, 5000), false, {}, {}, [&](const std::string& t) { notes.push_back(t); });
  EXPECT_FALSE(st.fit.macro_ok);
  EXPECT_EQ(st.shape, QueueShape::unresolved);
  EXPECT_EQ(st.logged_shape, 2) << "the last logged shape stays";
  EXPECT_TRUE(notes.empty());
}

TEST(MicroMacro, EachRxEpochWithAMacroFitIsTalliedByItsVerdict) {
  MicroMacroState st;
  const PollSeries runs = runs_of(4, 700, 5000);
  analyze_micro_macro(st, runs, true, {}, {}, {});
  // Only epochs with a macro fit are tallied, so without one the counts below would fail for the
  // wrong reason.
  ASSERT_TRUE(st.fit.macro_ok) << "the fixture's runs give a macro fit";
  analyze_micro_macro(st, runs, true, {}, {}, {});
  analyze_micro_macro(st, runs, false, {}, {}, {});  // an upload epoch is not counted
  EXPECT_EQ(st.tally.seen, 2);
  // Both receive epochs use the same series and get the same verdict, so one counter holds 2. An
  // unresolved verdict has no counter among these three, which leaves the sum at 0.
  const std::int64_t by_code = st.tally.line_shaped + st.tally.micro_over_macro + st.tally.never_queued;
  EXPECT_EQ(by_code, st.shape == QueueShape::unresolved ? 0 : 2) << queue_shape_name(st.shape);
  reset_micro_macro(st);
  EXPECT_EQ(st.tally.seen, 0) << "a reset starts the count again";
}

TEST(PassiveDepth, RestoredDepthFirstThenTheSeatVerdictOnce) {
  PassiveDepthState st;
  BufferDepth stored;
  stored.method = "passive_drain";
  // 200,000 bytes in 40 ms is 5,000 bytes per ms, the same rate as the series below with its 5,000
  // bytes per 1 ms poll.
  stored.bytes = 200000;
  stored.ms_at_line = 40;
  BufferDepth depth;
  const PollSeries rx = runs_of(1, 3000, 5000);
  PassiveDepthInput in;
  in.seat_key = "nic|line";
  // The input holds plain pointers, so stored and rx must outlive every call that uses it.
  in.stored = &stored;
  in.rx = &rx;
  in.poll_period_us = 1000;
  in.now = 1000;
  std::vector<std::string> notes;
  const auto sink = [&](const std::string& t) { notes.push_back(t); };
  (void)measure_passive_depth(st, depth, in, sink);
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[0].rfind("buffer depth (restored, this seat): ", 0), 0u) << notes[0];
  EXPECT_EQ(notes[1].rfind("buffer depth: seat is ", 0), 0u) << notes[1];
  const std::size_t before = notes.size();
  (void)measure_passive_depth(st, depth, in, sink);
  EXPECT_EQ(notes.size(), before) << "said once per seat";
  // Only the key changes; depth, series and state stay, so the new lines come from the seat change
  // alone.
  in.seat_key = "nic|other";
  (void)measure_passive_depth(st, depth, in, sink);
  EXPECT_GT(notes.size(), before) << "a new seat hears its verdict again";
}

TEST(WarmFlight, EngagesOnlyOnAnRxGridBatchedSeat) {
  WarmFlightState st;
  WarmFlightInput in;
  const PollSeries rx = runs_of(3, 500, 3000);
  in.rx = &rx;
  in.poll_period_us = 1000;
  in.rx_side = true;
  in.regime_rx.regime = kRegimeGridBatched;
  in.regime_rx.reason = kRegimeReasonOk;
  std::vector<std::string> notes;
  const auto sink = [&](const std::string& t) { notes.push_back(t); };
  (void)warm_flight_step(st, in, sink);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0], "warm-flight: engaged (regime=grid_batched)");
  EXPECT_EQ(st.epochs_used, 1);
  in.rx_side = false;  // a tx-dominant epoch on the same seat
  EXPECT_FALSE(warm_flight_step(st, in, sink).has_value());
  // The regime in the text is still grid_batched: the direction alone ended the engagement.
  EXPECT_EQ(notes.back(), "warm-flight: disengaged (regime=grid_batched)");
  // On Wi-Fi, the first two fitted windows are the warm-up.
  WarmFlightState wifi;
  in.rx_side = true;
  in.wifi = true;
  // One window seen is still inside the warm-up of two, so a window is dropped, yet the epoch
  // itself counts as used.
  in.onset_windows_seen = 1;
  (void)warm_flight_step(wifi, in, {});
  EXPECT_EQ(wifi.warmup_dropped, 1);
  EXPECT_EQ(wifi.epochs_used, 1);
}

TEST(EvidenceGate, CertificateFieldsAndRefusals) {
  EvidenceCandidate c;
  c.dir = 0;
  c.t0_s = 1000.0;
  c.t1_s = 1001.0;
  c.bytes = 10'000'000;
  c.rate = 10e6;
  EvidenceContext ctx;
  ctx.lan_flows = 2;
  ctx.dp_base_min = 9.5;
  ctx.epoch_time_s = 1003.5;
  EvidenceServices svc;
  // Probe times are in ms, counted from the requested start. The fifth lies past the 1 s window
  // and has the highest value, 14, so a maximum of 13 shows it was left out. Odd indexes are
  // marked busy: 300 and 900 ms.
  svc.probes = [](std::int64_t since) {
    std::vector<EvidenceProbe> out;
    for (int i = 0; i < 5; ++i) out.push_back({since + 300 * i, 10.0 + i, i % 2 == 1});
    return out;
  };
  auto cert = certify_evidence(c, ctx, svc);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(cert->src, "counters");
  EXPECT_TRUE(cert->bl.empty());
  EXPECT_FALSE(cert->wan);
  EXPECT_EQ(cert->rtt_n, 4);  // 0, 300, 600, 900 ms of the window; 1200 is after it
  EXPECT_EQ(cert->busy, 2);
  EXPECT_EQ(cert->max_ms, 13.0);
  EXPECT_EQ(cert->n_lan, 2);
  EXPECT_EQ(cert->base_ms, 9.5);
  // The epoch time 1003.5 minus the window's end 1001.0.
  EXPECT_EQ(cert->lag_s, 2.5);
  // The gateway counted 2 MB of the NIC's 10 MB: LAN-local, no certificate.
  svc.wan_window = [](std::int64_t, std::int64_t) {
    return std::optional<std::pair<std::uint64_t, std::uint64_t>>({2'000'000, 0});
  };
  EXPECT_FALSE(certify_evidence(c, ctx, svc).has_value());
  // The gateway count is removed first; otherwise it would refuse again and the veto would go
  // untested.
  svc.wan_window = nullptr;
  svc.veto = [](int, double) { return RaiseVeto{false, "LAN share"}; };
  EXPECT_FALSE(certify_evidence(c, ctx, svc).has_value());
}

TEST(EvidenceGate, PerFlowSourceTakesTheDirectionsByteLaneAndTheMeterSpanIsWidened) {
  EvidenceCandidate c;
  c.t0_s = 1000.0;
  c.t1_s = 1001.5;
  c.bytes = 1'000'000;
  c.rate = 1e6;
  EvidenceContext ctx;
  ctx.per_flow = true;
  ctx.ledger = true;
  // Indexed by direction, 0 for receive and 1 for transmit. Verdict 0 reads "clean" and 1
  // "contam"; the arm is picked the same way.
  ctx.byte_lane_verdict = {0, 1};
  ctx.byte_lane_arm = {0, 4};
  EvidenceServices svc;
  std::int64_t asked_t0 = 0, asked_t1 = 0;
  svc.wan_poll_interval_s = 2.0;
  svc.wan_window = [&](std::int64_t t0, std::int64_t t1) {
    asked_t0 = t0;
    asked_t1 = t1;
    return std::optional<std::pair<std::uint64_t, std::uint64_t>>({900'000, 40'000});
  };
  c.dir = 0;
  auto rx = certify_evidence(c, ctx, svc);
  ASSERT_TRUE(rx.has_value());
  EXPECT_EQ(rx->src, "etw");
  EXPECT_EQ(rx->bl, "clean");
  EXPECT_EQ(rx->bl_arm, 0);
  // In ms: (1000.0 - 2.0) x 1000 here, and (1001.5 + 2.0) x 1000 for the end.
  EXPECT_EQ(asked_t0, 998'000);  // one poll interval each side
  EXPECT_EQ(asked_t1, 1'003'500);
  EXPECT_TRUE(rx->wan);
  EXPECT_EQ(rx->wan_rx, 900'000u);
  c.dir = 1;
  auto tx = certify_evidence(c, ctx, svc);
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->bl, "contam");
  EXPECT_EQ(tx->bl_arm, 4);
  // No verdict yet, or no ledger: the source stands, the lane's fields stay empty.
  ctx.byte_lane_verdict = {-1, -1};
  EXPECT_TRUE(certify_evidence(c, ctx, svc)->bl.empty());
  // The direction is still 1, so the 7 is used: an unknown verdict gives "-", while -1 left the
  // field empty.
  ctx.byte_lane_verdict = {0, 7};
  EXPECT_EQ(certify_evidence(c, ctx, svc)->bl, "-");
  ctx.ledger = false;
  const auto no_ledger = certify_evidence(c, ctx, svc);
  EXPECT_EQ(no_ledger->src, "etw");
  EXPECT_TRUE(no_ledger->bl.empty());
}

}  // namespace
}  // namespace lineest
