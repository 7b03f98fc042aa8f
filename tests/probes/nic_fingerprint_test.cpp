// The NIC fingerprint record, the counter-law classifiers, the burst-pass rate
// and the pure steps of the fingerprint probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cmath>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "lineest/analysis/stats.h"
#include "lineest/os/clock.h"
#include "lineest/probes/burst_pass.h"
#include "lineest/probes/counter_law.h"
#include "lineest/probes/nic_fingerprint.h"
#include "lineest/probes/nic_fingerprint_probe.h"

namespace lineest {
namespace {

constexpr double kDay_s = 86400;
constexpr double kNow_s = 1.8e9;

NicFp measured_fp(double t) {
  NicFp fp;
  fp.byte_law.klass = "byte_quantized";
  fp.byte_law.quantum_b = 14480;
  fp.byte_law.flush_us = 2000;
  fp.t = t;
  return fp;
}

TEST(NicFingerprintRecord, CacheRule) {
  struct Case {
    const char* name;
    NicFp fp;
    bool force;
    bool expect;
  };
  NicFp passive = measured_fp(kNow_s - 1);
  passive.law_source = "passive";
  NicFp unknown = measured_fp(kNow_s - 1);
  unknown.byte_law.klass = "unknown";
  unknown.pkt_law.klass = "unknown";
  NicFp old_version = measured_fp(kNow_s - 1);
  old_version.version = 1;
  const Case cases[] = {
      {"fresh measured law", measured_fp(kNow_s - 1), false, true},
      {"forced by --re-fingerprint", measured_fp(kNow_s - 1), true, false},
      {"a passive law never stands in for a probe", passive, false, false},
      {"exactly 30 days old is too old", measured_fp(kNow_s - 30 * kDay_s), false, false},
      {"one second younger is reused", measured_fp(kNow_s - 30 * kDay_s + 1), false, true},
      {"both laws unknown", unknown, false, false},
      {"a record before version 2", old_version, false, false},
      {"no measurement time", measured_fp(0), false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fp.cache_valid(kNow_s, c.force, 30), c.expect) << c.name;
}

TEST(NicFingerprintRecord, Texts) {
  NicFp unknown;
  unknown.pkt_law.klass = unknown.byte_law.klass = "unknown";
  EXPECT_EQ(nic_fingerprint_text(unknown), "NIC fp: unknown (probe skipped/failed)");

  NicFp fp;
  fp.pkt_law.klass = "per_packet";
  fp.pkt_law.batch_period_us = 12.4;
  EXPECT_EQ(nic_fingerprint_text(fp), "NIC fp: pkt per-packet @ 12us | byte absent");  // no onset part
  fp.finest_counter = "packet";
  fp.onset_res_us = 12.4;
  EXPECT_EQ(nic_fingerprint_text(fp), "NIC fp: pkt per-packet @ 12us | byte absent; onset clock: packet counter ~12us");

  NicLaw q;
  q.klass = "byte_quantized";
  q.quantum_b = 14480;
  q.flush_us = 2150;
  EXPECT_EQ(nic_law_text("byte", q), "byte byte-quantized B=14480 T=2.15ms");
  NicLaw t;
  t.klass = "timer_batched";
  t.quantum_b = 15140;
  t.batch_pkts = 10;
  t.batch_period_us = 1000;
  EXPECT_EQ(nic_law_text("pkt", t), "pkt timer-batched ~15140B/10pkt @ 1.00ms");
  NicLaw u;
  u.klass = "unknown";
  EXPECT_EQ(nic_law_text("pkt", u), "pkt unknown");
  EXPECT_EQ(nic_law_text(std::string(200, 'x'), u).size(), 159u);

  const NicFingerprint empty = empty_nic_fingerprint(kNow_s);
  EXPECT_FALSE(nic_fp_has_law(empty));
  EXPECT_EQ(empty.version, 2);
  EXPECT_EQ(empty.t, kNow_s);
  EXPECT_EQ(empty.byte_law.klass, "unknown");
}

TEST(NicFingerprintRecord, NearestRankStatistics) {
  EXPECT_EQ(percentile_of({1, 2, 3, 4}, 50), 3);
  EXPECT_EQ(percentile_of({1, 2, 3, 4}, 90), 4);
  EXPECT_EQ(percentile_of({1, 2, 3, 4}, 10), 1);
  EXPECT_TRUE(std::isnan(percentile_of({}, 50)));
  EXPECT_EQ(median_of({4, 1, 3, 2}), 3);  // the upper middle, not 2.5
  EXPECT_EQ(stddev_of({5}), 0);
  EXPECT_EQ(stddev_of({1, 3}), 1);
  EXPECT_EQ(round_tenth(0.25), 0.3);
  EXPECT_EQ(round_tenth(-0.25), -0.3);
}

PassiveLawInput regime_input(int regime, int reason, double q, double grid_us = 1000) {
  PassiveLawInput in;
  in.regime = regime;
  in.reason = reason;
  in.quantum_b = q;
  in.grid_us = grid_us;
  in.batch_pkts = 10;
  in.conf = 0.8;
  return in;
}

TEST(LawHistory, AgreeingObservations) {
  LawHistory h;
  LawSummary s;
  for (double q : {1000.0, 1040.0, 1030.0}) s = update_law_history(h, regime_input(3, 0, q));
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.law, "byte_quantized");
  EXPECT_EQ(s.quantum_b, 1030);
  EXPECT_EQ(s.count, 3);
  EXPECT_DOUBLE_EQ(s.confidence, 0.8);
  // 1100 lies more than 5 % from the median 1030: the history starts again.
  s = update_law_history(h, regime_input(3, 0, 1100));
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.law, "");

  // Two observations are not enough.
  LawHistory two;
  update_law_history(two, regime_input(2, 0, 5000));
  EXPECT_FALSE(update_law_history(two, regime_input(2, 0, 5000)).ok);
  // A change of law restarts too.
  EXPECT_EQ(update_law_history(two, regime_input(3, 0, 5000)).count, 1);
}

TEST(LawHistory, PerPacketAccumulatesToEightAndRefusalsClear) {
  LawHistory h;
  LawSummary s;
  for (int i = 0; i < 10; ++i) s = update_law_history(h, regime_input(0, 7, 100.0 * (i + 1)));
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.law, "per_packet");
  EXPECT_EQ(s.count, 8);
  EXPECT_EQ(h.b_values.front(), 300);  // the two oldest dropped
  s = update_law_history(h, regime_input(3, 4, 1000));
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.count, 0);
  EXPECT_TRUE(h.law.empty() && h.b_values.empty() && h.t_values.empty());
  // A regime without a law clears as well.
  update_law_history(h, regime_input(3, 0, 1000));
  EXPECT_EQ(update_law_history(h, regime_input(1, 0, 1000)).count, 0);
}

TEST(LawHistory, PeriodFromCadenceWhenNoGrid) {
  LawHistory h;
  PassiveLawInput in = regime_input(2, 0, 5000, 0);
  in.cadence_mod_us = 1000;
  LawSummary s;
  for (int i = 0; i < 3; ++i) s = update_law_history(h, in);
  EXPECT_EQ(s.period_us, 1000);
}

// ---- classifiers ----

// A burst of equal full steps then a trailing partial step.
TickBurst quantized_burst(double full_gap_us, double trailing_gap_us) {
  TickBurst b;
  for (int i = 0; i < 3; ++i) b.push_back({14480, 10, i == 0 ? 0.0 : full_gap_us, i > 0});
  b.push_back({5000, 4, trailing_gap_us, true});
  return b;
}

std::vector<StepSeries> byte_series(const std::vector<TickBurst>& bursts) {
  std::vector<StepSeries> out;
  for (const auto& b : bursts) out.push_back(byte_step_series(b));
  return out;
}

TEST(CounterLaw, ModalStepIsTheSmallestRecurringSize) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> sizes;
    bool found;
    double modal;
  };
  const Case cases[] = {
      {"repeated frame beside its double", {1514, 1514, 3028}, true, 1514},
      {"cluster within 5 % of the candidate, upper middle", {2900, 3000, 3100, 8000}, true, 3000},
      {"all sizes apart by more than 5 %", {1000, 1100, 1300, 2000}, false, 0},
  };
  for (const auto& c : cases) {
    double modal = 0;
    std::vector<std::int64_t> cluster;
    EXPECT_EQ(find_modal_step(c.sizes, modal, cluster), c.found) << c.name;
    if (c.found) EXPECT_EQ(modal, c.modal) << c.name;
  }
  EXPECT_DOUBLE_EQ(relative_residual(3000, 1514), 28.0 / 1514);
  EXPECT_DOUBLE_EQ(relative_residual(500, 1514), 1014.0 / 1514);  // the multiple is at least 1
  EXPECT_EQ(relative_residual(500, 0), 0);
}

TEST(CounterLaw, Classification) {
  const std::vector<TickBurst> quantized(4, quantized_burst(1000, 2000));
  const NicLaw q = classify_counter_law(byte_series(quantized), true, 1514, 4);
  EXPECT_EQ(q.klass, "byte_quantized");
  EXPECT_EQ(q.quantum_b, 14480);
  EXPECT_EQ(q.flush_us, 2000);
  EXPECT_EQ(q.flush_lo_us, 2000);
  EXPECT_EQ(q.batch_period_us, 1000);
  EXPECT_EQ(q.batch_pkts, 10);
  // The same series offered as a packet counter is never byte-quantized.
  EXPECT_EQ(classify_counter_law(byte_series(quantized), false, 1514, 4).klass, "timer_batched");
  // A trailing gap under twice the full-step period: a timer, not a flush.
  const std::vector<TickBurst> short_tail(4, quantized_burst(1000, 1900));
  EXPECT_EQ(classify_counter_law(byte_series(short_tail), true, 1514, 4).klass, "timer_batched");
  // Three bursts are too few for a decision.
  const std::vector<TickBurst> three(3, quantized_burst(1000, 2000));
  EXPECT_EQ(classify_counter_law(byte_series(three), true, 1514, 4).klass, "unknown");
  EXPECT_EQ(classify_counter_law({}, true, 1514, 4).klass, "unknown");
}

// A veth-like adapter: every fragment counted at once, one per tick.
TickBurst per_packet_burst(int frames, double gap_us) {
  TickBurst b;
  for (int i = 0; i < frames; ++i) b.push_back({1514, 1, i == 0 ? 0.0 : gap_us, i > 0});
  return b;
}

TEST(CounterLaw, PerPacketFingerprintTiesGoToTheOctetCounter) {
  const std::vector<TickBurst> bursts(4, per_packet_burst(6, 500));
  const NicFp fp = build_nic_fp(bursts, 1514, 64000, 1455, kNow_s);
  EXPECT_EQ(fp.pkt_law.klass, "per_packet");
  EXPECT_EQ(fp.pkt_law.quantum_b, 1);
  EXPECT_EQ(fp.pkt_law.batch_pkts, 1);
  EXPECT_EQ(fp.byte_law.klass, "per_packet");
  EXPECT_EQ(fp.finest_counter, "byte");  // rp = rb = 500 us
  EXPECT_EQ(fp.onset_res_us, 500);
  EXPECT_EQ(fp.n_trials, 4);
  EXPECT_TRUE(nic_fp_has_law(fp));

  const NicFp none = build_nic_fp({}, 0, 0, 0, kNow_s);
  EXPECT_EQ(none.finest_counter, "");
  EXPECT_EQ(none.onset_res_us, 0);
  EXPECT_FALSE(nic_fp_has_law(none));
}

TEST(CounterLaw, TimerAlignedFlushMarks) {
  EXPECT_EQ(mark_timer_aligned_ticks({0, 100, 1100}, {0, 0, 5000}, 14480, 1000, -1, -1),
            (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(mark_timer_aligned_ticks({0, 600, 1600}, {0, 0, 5000}, 14480, 1000, -1, -1),
            (std::vector<std::uint8_t>{0, 0, 0}));  // the previous gap was not quick
  EXPECT_EQ(mark_timer_aligned_ticks({0, 100, 1100}, {0, 0, 14480}, 14480, 1000, -1, -1),
            (std::vector<std::uint8_t>{0, 0, 0}));  // a full step is no partial flush
  EXPECT_EQ(mark_timer_aligned_ticks({0, 100}, {0, 10}, 14480, 1000, -1, -1), (std::vector<std::uint8_t>{0, 0}));
}

// ---- burst-pass ----

TEST(BurstPass, MergeKeepsFiveAndTheUpperMiddle) {
  BurstPass old;
  old.bps = 80;
  BurstPass fresh;
  fresh.bps = 100;
  BurstPass m = merge_burst_pass(old, fresh);
  EXPECT_EQ(m.hist, (std::vector<double>{80, 100}));
  EXPECT_EQ(m.bps, 100);

  BurstPass acc;
  for (double v : {10.0, 20.0, 30.0, 40.0, 50.0, 60.0}) {
    BurstPass f;
    f.bps = v;
    acc = merge_burst_pass(acc, f);
  }
  EXPECT_EQ(acc.hist, (std::vector<double>{20, 30, 40, 50, 60}));
  EXPECT_EQ(acc.bps, 40);

  EXPECT_EQ(merge_burst_pass(BurstPass{}, fresh).hist, (std::vector<double>{100}));
}

// Ladders of one line in a row: a knee counts (and closes the download burst)
// only when the ladder before showed one too; a ladder without one clears both.
TEST(BurstPass, AKneeCountsOnceTwoLaddersInARowShowIt) {
  const auto ladder = [](double knee_b) {
    BurstPass f;
    f.bps = 6.25e6;
    f.verdict = "reassembler";
    f.knee_b = knee_b;
    f.cir_bps = knee_b > 0 ? 6.2e6 : 0;
    return f;
  };
  struct Step {
    double knee_b;       // the fresh ladder's knee
    double counted_b;    // knee_b after the merge
    double unconfirmed;  // knee_unconfirmed_b after the merge
  };
  const Step steps[] = {{0, 0, 0}, {45900, 0, 45900}, {0, 0, 0}, {45900, 0, 45900}, {48000, 48000, 0},
                        {47000, 47000, 0}, {0, 0, 0}};
  BurstPass acc;
  int i = 0;
  for (const Step& s : steps) {
    acc = merge_burst_pass(acc, ladder(s.knee_b));
    EXPECT_EQ(acc.knee_b, s.counted_b) << "ladder " << i;
    EXPECT_EQ(acc.knee_unconfirmed_b, s.unconfirmed) << "ladder " << i;
    EXPECT_EQ(acc.cir_bps, s.counted_b > 0 ? 6.2e6 : 0) << "ladder " << i;
    ++i;
  }
}

TEST(BurstPass, Text) {
  BurstPass bp;
  bp.bps = 15e6;
  bp.hist = {15e6};
  EXPECT_EQ(burst_pass_text(bp, 10e6), "line burst-pass: ~120 Mbit/s cold (median of 1 probe; tolerant; line 80)");
  EXPECT_EQ(burst_pass_text(bp, 12.5e6), "line burst-pass: ~120 Mbit/s cold (median of 1 probe; shaped; line 100)");
  EXPECT_EQ(burst_pass_text(bp, 11e6), "line burst-pass: ~120 Mbit/s cold (median of 1 probe; unknown; line 88)");
  bp.hist = {1, 2};
  EXPECT_EQ(burst_pass_text(bp, 0), "line burst-pass: ~120 Mbit/s cold (median of 2 probes; no line estimate yet)");
  EXPECT_EQ(burst_pass_text(BurstPass{}, 10e6), "");
}

TEST(BurstPass, RatesFromFullStepPairs) {
  NicLaw per_packet;
  per_packet.klass = "per_packet";
  // Two steps per series: no inner step, no rate.
  EXPECT_EQ(burst_pass_from_bursts({per_packet_burst(2, 100)}, per_packet, 0, kNow_s).bps, 0);
  // 1514 octets every 100 us: 15.14 MB/s.
  const BurstPass pp = burst_pass_from_bursts({per_packet_burst(5, 100)}, per_packet, 0, kNow_s);
  EXPECT_NEAR(pp.bps, 15.14e6, 1);
  EXPECT_EQ(pp.probe_bytes, 5 * 1514);

  NicLaw quantized;
  quantized.klass = "byte_quantized";
  quantized.quantum_b = 14480;
  // Exactly one qualifying full-step pair: its only rate is its first, dropped.
  TickBurst one_pair = {{14480, 10, 0, false}, {14480, 10, 1000, true}, {5000, 4, 2000, true}};
  EXPECT_EQ(burst_pass_from_bursts({one_pair}, quantized, 0, kNow_s).bps, 0);
  // Two pairs: the second rate counts, 14480 octets in 1 ms.
  EXPECT_NEAR(burst_pass_from_bursts({quantized_burst(1000, 2000)}, quantized, 0, kNow_s).bps, 14.48e6, 1);
  NicLaw unknown;
  unknown.klass = "unknown";
  EXPECT_EQ(burst_pass_from_bursts({quantized_burst(1000, 2000)}, unknown, 0, kNow_s).bps, 0);
}

// ---- the probe's pure steps ----

TEST(FingerprintProbe, PayloadSizes) {
  EXPECT_EQ(echo_payload_sizes(40000), (std::vector<std::int32_t>{32000, 24000}));
  EXPECT_EQ(echo_payload_sizes(20000), (std::vector<std::int32_t>{64000, 48000, 40000, 32000, 24000}));
  EXPECT_EQ(echo_payload_sizes(0).front(), 64000);
}

std::vector<EchoCounterTick> ticks(std::int64_t pkts, std::int64_t octets, double span_s) {
  return {{1.0, octets / 2, pkts / 2}, {1.0 + span_s, octets - octets / 2, pkts - pkts / 2}};
}

TEST(FingerprintProbe, BurstAcceptance) {
  struct Case {
    const char* name;
    std::vector<EchoCounterTick> t;
    std::int64_t k, b;
    bool accepted;
  };
  const Case cases[] = {
      {"44 packets, octets within two fragments", ticks(44, 68000, 0.02), 44, 65120, true},
      {"octets beyond two fragments", ticks(44, 68100, 0.02), 44, 65120, false},
      {"one packet short", ticks(43, 65120, 0.02), 44, 65120, false},
      {"ticks spread beyond 25 ms", ticks(44, 65120, 0.03), 44, 65120, false},
      {"octet-only: tolerance at least one octet", ticks(0, 11, 0.001), 0, 10, true},
      {"octet-only: two octets off", ticks(0, 12, 0.001), 0, 10, false},
      {"nothing seen", {}, 44, 65120, false},
  };
  for (const auto& c : cases) EXPECT_EQ(!accept_echo_burst(c.t, c.k, c.b).empty(), c.accepted) << c.name;
}

TEST(FingerprintProbe, PacketQuantumAndFallback) {
  const std::vector<EchoObservation> two = {{44, 65120}, {44, 65150}};
  EXPECT_TRUE(observations_agree(two));
  const ModalObservation m = modal_observation(two);
  EXPECT_EQ(m.k, 44);
  EXPECT_EQ(m.b, 65150);  // the upper of the two
  EXPECT_EQ(m.support, 2);
  EXPECT_FALSE(observations_agree({{44, 65120}, {40, 65120}}));
  EXPECT_EQ(modal_observation({}).support, 0);

  std::vector<FingerprintTrial> trials;
  for (std::int32_t p : kEchoPayloadLadder) {
    FingerprintTrial t;
    t.payload = p;
    t.echoes_answered = 2;
    t.b_obs = static_cast<std::int64_t>(p * 1.05);
    trials.push_back(t);
  }
  EXPECT_EQ(payload_proportional_count(trials), 5);
  trials.resize(2);
  EXPECT_EQ(payload_proportional_count(trials), 0);  // too few answered sizes
}

TEST(FingerprintProbe, OnsetSummary) {
  std::vector<EchoBurst> bursts(3);
  bursts[0] = {10.0, {{10.001, 30000, 20}, {10.002, 35000, 24}}};
  bursts[1] = {20.0, {{20.0005, 65000, 44}}};
  bursts[2] = {30.0, {{30.001, 30000, 20}, {30.04, 35000, 24}}};  // spread too far
  const OnsetSummary s = onset_summary(bursts, 0.025);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.count, 2);
  EXPECT_EQ(s.burst_octets, 65000);
  ASSERT_EQ(s.samples.size(), 2u);
  EXPECT_NEAR(s.samples[0].onset_us, 1000, 1e-3);
  EXPECT_NEAR(s.samples[0].span_us, 1000, 1e-3);
  EXPECT_FALSE(onset_summary({}, 0.025).ok);
}

// A reflector that answers only the payloads it is given.
FingerprintIo reflector_answering(std::vector<std::int32_t> answered, std::vector<std::size_t>* sent) {
  FingerprintIo io;
  io.echo = [answered, sent](std::uint32_t, const std::vector<std::uint8_t>& payload, int, std::atomic<double>*) {
    sent->push_back(payload.size());
    return std::find(answered.begin(), answered.end(), static_cast<std::int32_t>(payload.size())) != answered.end();
  };
  return io;
}

TEST(FingerprintProbe, EchoCeiling) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> answers;
    int probes;
    const char* verdict;
    bool usable;
    std::int32_t silent_payload, silent_max;
  };
  const Case cases[] = {
      {"answers the top rung", {64000, 24000}, 1, "top rung answered", true, 0, 0},
      {"answers only the floor", {24000}, 2, "ladder floor answered", true, 0, 64000},
      {"answers nothing", {}, 3, "silent at ladder floor", false, 24000, 64000},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> sent;
    const EchoCeiling e = probe_echo_ceiling(reflector_answering(c.answers, &sent), "198.18.1.1", 10);
    EXPECT_EQ(e.probes, c.probes) << c.name;
    EXPECT_EQ(e.verdict, c.verdict) << c.name;
    EXPECT_EQ(e.usable, c.usable) << c.name;
    EXPECT_EQ(e.silent_payload, c.silent_payload) << c.name;
    EXPECT_EQ(e.silent_max, c.silent_max) << c.name;
  }
  std::vector<std::size_t> sent;
  EXPECT_EQ(probe_echo_ceiling(reflector_answering({}, &sent), "not an address", 10).verdict, "not probed");
  const EchoCeiling spent = probe_echo_ceiling(reflector_answering({}, &sent), "198.18.1.1", -1);
  EXPECT_EQ(spent.verdict, "not probed");  // the budget was gone before the first echo
}

// A reflector on a line whose reply comes back 2 ms + 0.2 us per payload byte
// after the echo leaves. The sender thread starts thread_start_s late (a busy
// host); the reads listed in paused_replies (by echo number, from 0) stall for
// 2 ms when they first see the reply (the polling thread was descheduled).
struct FakeEchoLine {
  static constexpr double kBase_s = 0.002;
  static constexpr double kPerByte_s = 0.2e-6;
  static constexpr std::uint32_t kFragments = 44;
  static constexpr double kPause_s = 0.002;
  struct State {
    std::mutex m;
    double reply_at = -1;  // the pending reply's arrival (qpc seconds)
    std::uint32_t reply_octets = 0;
    std::uint32_t octets = 0, pkts = 0;
    int echoes = 0;
    bool pause_pending = false;
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  FingerprintIo io(double thread_start_s, std::vector<int> paused_replies) const {
    FingerprintIo io;
    io.read = [st = st](RxCounterRead& r) {
      bool pause = false;
      {
        std::lock_guard g(st->m);
        if (st->reply_at >= 0 && qpc_seconds() >= st->reply_at) {
          st->octets += st->reply_octets;
          st->pkts += kFragments;
          st->reply_at = -1;
          pause = st->pause_pending;
          st->pause_pending = false;
        }
        r.octets = st->octets;
        r.unicast_pkts = st->pkts;
      }
      if (pause) std::this_thread::sleep_for(std::chrono::duration<double>(kPause_s));
      return true;
    };
    io.echo = [st = st, thread_start_s, paused_replies](std::uint32_t, const std::vector<std::uint8_t>& payload, int,
                                                        std::atomic<double>* sent_s) {
      std::this_thread::sleep_for(std::chrono::duration<double>(thread_start_s));
      double arrival = 0;
      {
        // Stamped under the line's lock: a sender descheduled between its stamp
        // and the pending reply would otherwise hand the poller a reply later
        // than any real line delivers it, with no pause of the poller to show.
        std::lock_guard g(st->m);
        const double sent = qpc_seconds();
        if (sent_s) sent_s->store(sent);
        arrival = sent + kBase_s + kPerByte_s * static_cast<double>(payload.size());
        st->reply_at = arrival;
        st->reply_octets = static_cast<std::uint32_t>(payload.size() + 8 + 34 * kFragments);
        st->pause_pending =
            std::find(paused_replies.begin(), paused_replies.end(), st->echoes) != paused_replies.end();
        ++st->echoes;
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(arrival - qpc_seconds() + 0.001));
      return true;
    };
    return io;
  }
  static double expected_onset_us(double octets) {
    return (kBase_s + kPerByte_s * (octets - 8 - 34 * kFragments)) * 1e6;
  }
};

// The onset ladder times each reply from the send, so its slope is the line's
// whatever the sender thread's start-up cost; a reply first seen after a pause
// of the polling thread has no onset and its size is echoed again.
TEST(FingerprintProbe, OnsetLadderIsTimedFromTheSendAndSkipsRepliesSeenAfterAPause) {
  struct Case {
    const char* name;
    double thread_start_s;
    std::vector<int> paused;  // echo numbers: 2 phase-1 echoes, then rounds of two sizes
    int echoes;
  };
  const Case cases[] = {
      {"sender thread starts 30 ms late", 0.030, {}, 8},
      {"two replies seen after a pause", 0.0, {2, 5}, 10},
  };
  for (const Case& c : cases) {
    FakeEchoLine line;
    // Payloads below 40000: the two smallest rungs, three echoes each.
    const NicFingerprint fp = probe_nic_fingerprint(line.io(c.thread_start_s, c.paused), "198.19.0.1", 0, 15.0, 40000);
    // A loaded test machine may pause the polling thread too: such a reply is
    // echoed again, at most three more rounds of the two sizes.
    EXPECT_GE(line.st->echoes, c.echoes) << c.name;
    EXPECT_LE(line.st->echoes, c.echoes + 6) << c.name;
    // Six samples when the machine lets the poller run (no echo had to be sent
    // again); a busy one (as when other builds share it) drops more replies
    // than the retries make up, and the probe keeps fewer rather than late ones.
    ASSERT_LE(fp.ladder.size(), 6u) << c.name;
    if (line.st->echoes == c.echoes) EXPECT_EQ(fp.ladder.size(), 6u) << c.name;
    EXPECT_GE(fp.ladder_echoes_late, static_cast<int>(c.paused.size())) << c.name;
    if (fp.ladder.empty()) {
      // Only a machine so busy that every reply was seen late leaves none,
      // and the probe counts them all as late.
      EXPECT_EQ(fp.ladder_echoes_late, fp.ladder_echoes) << c.name;
      continue;
    }
    // The ladder's fit keeps each size's earliest onset; a busy test machine can
    // still delay one poll a little, so that earliest one is what must be right:
    // neither the sender's late start nor a pause shows in it.
    std::map<double, double> earliest;
    for (const LadderSample& s : fp.ladder) {
      EXPECT_GE(s.onset_us, FakeEchoLine::expected_onset_us(s.octets) - 100) << c.name << " " << s.octets;
      auto [it, fresh] = earliest.try_emplace(s.octets, s.onset_us);
      if (!fresh) it->second = std::min(it->second, s.onset_us);
    }
    ASSERT_LE(earliest.size(), 2u) << c.name;
    for (const auto& [octets, onset_us] : earliest)
      EXPECT_LT(onset_us, FakeEchoLine::expected_onset_us(octets) + 0.5 * FakeEchoLine::kPause_s * 1e6)
          << c.name << " " << octets;
  }
}

// A reply's span runs from its first counter change to its last: a polling
// thread held up before the last one (a busy host) stretches it as surely as a
// pause before the first delays the onset.
TEST(FingerprintProbe, EveryCounterChangeOfAReplyMustBeReadWithoutAPause) {
  const auto ticks = [](std::vector<double> gaps_ms) {
    std::vector<EchoCounterTick> t;
    double at = 0.5;
    for (const double g : gaps_ms) {
      EchoCounterTick k;
      at += g / 1000;
      k.t_s = at;
      k.poll_gap_s = g / 1000;
      k.d_octets = 1514;
      k.d_pkts = 1;
      t.push_back(k);
    }
    return t;
  };
  constexpr double kMaxGap_s = 0.0003;
  EXPECT_TRUE(echo_polled_on_time(ticks({0.01, 0.02, 0.01, 0.3}), kMaxGap_s));
  EXPECT_FALSE(echo_polled_on_time(ticks({2.0, 0.02, 0.01}), kMaxGap_s));  // the onset came late
  EXPECT_FALSE(echo_polled_on_time(ticks({0.01, 0.02, 4.0}), kMaxGap_s));  // the span was stretched
}

// An adapter that counts every packet, on a clock of its own: a counter read
// takes 4 us of it, and an echo's reply reaches the counters 2 ms after the
// request left as fragments 100 us apart. How the polling thread sees each
// reply (by echo number, from 0) is scripted: on time; one train the counters
// take at once (nothing to resolve); late (the thread stalls 3 ms after the
// read that saw the first fragment); or starved (it stalls 1 ms after every
// read that saw a change, as on a host whose cores are all taken).
struct SimEchoLine {
  enum class Seen { on_time, one_train, late, starved };
  static constexpr double kRead_s = 4e-6;
  static constexpr double kRtt_s = 0.002;
  static constexpr double kFragment_s = 100e-6;
  static constexpr std::int32_t kFragmentPayload = 1480;
  static constexpr std::int32_t kFrameOverhead = 34;
  struct State {
    std::mutex m;
    double t = 100.0;
    std::vector<std::pair<double, std::uint32_t>> due;  // fragments on their way: arrival, octets
    std::uint32_t octets = 0, pkts = 0;
    Seen seen = Seen::on_time;  // of the reply on its way
    bool stalled = false;       // the late reply's one stall was taken
    std::vector<std::size_t> payloads;  // of every echo sent
    double fragment_s = kFragment_s;    // between the fragments of a reply (no router holds them)
  };
  std::shared_ptr<State> st = std::make_shared<State>();

  FingerprintIo io(std::function<Seen(int)> script) const {
    FingerprintIo io;
    io.now = [st = st] {
      std::lock_guard g(st->m);
      return st->t;
    };
    io.sleep = [st = st](double s) {
      std::lock_guard g(st->m);
      st->t += s;
    };
    io.read = [st = st](RxCounterRead& r) {
      std::lock_guard g(st->m);
      st->t += kRead_s;
      bool changed = false;
      while (!st->due.empty() && st->due.front().first <= st->t) {
        st->octets += st->due.front().second;
        st->pkts += 1;
        st->due.erase(st->due.begin());
        changed = true;
      }
      r.octets = st->octets;
      r.unicast_pkts = st->pkts;
      if (changed && st->seen == Seen::starved) st->t += 0.001;
      if (changed && st->seen == Seen::late && !st->stalled) {
        st->t += 0.003;
        st->stalled = true;
      }
      return true;
    };
    io.echo = [st = st, script](std::uint32_t, const std::vector<std::uint8_t>& payload, int,
                                std::atomic<double>* sent_s) {
      std::lock_guard g(st->m);
      const int n = static_cast<int>(st->payloads.size());
      st->payloads.push_back(payload.size());
      st->seen = script(n);
      st->stalled = false;
      if (sent_s) sent_s->store(st->t);
      std::int64_t left = static_cast<std::int64_t>(payload.size()) + 8;
      for (int i = 0; left > 0; ++i) {
        const std::int64_t part = std::min<std::int64_t>(left, kFragmentPayload);
        left -= part;
        const double at = st->t + kRtt_s + (st->seen == Seen::one_train ? 0.0 : i * st->fragment_s);
        st->due.emplace_back(at, static_cast<std::uint32_t>(part + kFrameOverhead));
      }
      return true;
    };
    return io;
  }
  std::size_t echoes() const { return st->payloads.size(); }
  double echo_bytes() const {
    double sum = 0;
    for (const std::size_t p : st->payloads) sum += static_cast<double>(p);
    return sum;
  }
};

// The most the probe may echo with 8 classification bursts: 4 echoes of every
// ladder size, the 8 bursts of the top size and 3 rounds of the ladder.
double probe_worst_case_bytes() {
  double sum = 0;
  for (const std::int32_t p : kEchoPayloadLadder) sum += 4.0 * p + 3.0 * p;
  return sum + 8.0 * kEchoPayloadLadder[0];
}

// The classification bursts give the law only from replies whose every counter
// change was read on time. Replies the counters took as one train are echoed
// again until four bursts resolve the law; replies seen late are never read
// (a poller starved at every read sees steps of ten packets a millisecond
// apart, a timer the adapter does not have), and no reply is echoed beyond the
// probe's worst case.
TEST(FingerprintProbe, ClassificationKeepsOnlyRepliesReadOnTimeAndEchoesAgainForThem) {
  using Seen = SimEchoLine::Seen;
  constexpr int kQuantumEchoes = 2;  // two agreeing replies decide the packet quantum
  struct Case {
    const char* name;
    std::function<Seen(int)> script;  // by echo number; the classification bursts begin at 2
    const char* law;                  // of both counters; "" for none
    int resolved;                     // bursts of two or more changes behind the law
  };
  const Case cases[] = {
      {"a quiet host", [](int) { return Seen::on_time; }, "per_packet", 8},
      {"six of the eight bursts one train, then one late",
       [](int n) {
         const int c = n - kQuantumEchoes;
         if (c == 1 || c == 5) return Seen::on_time;
         if (c >= 0 && c < 8) return Seen::one_train;
         return c == 8 ? Seen::late : Seen::on_time;
       },
       "per_packet", 4},
      {"a poller starved at every read",
       [](int n) { return n < kQuantumEchoes ? Seen::on_time : Seen::starved; }, "", 0},
      {"every reply one train", [](int) { return Seen::one_train; }, "", 0},
  };
  for (const Case& c : cases) {
    SimEchoLine line;
    const NicFingerprint fp = probe_nic_fingerprint(line.io(c.script), "192.168.1.1", 8, 15.0, 0);
    EXPECT_EQ(fp.n_trials, c.resolved) << c.name;
    if (*c.law) {
      EXPECT_EQ(fp.pkt_law.klass, c.law) << c.name;
      EXPECT_EQ(fp.byte_law.klass, c.law) << c.name;
    } else {
      EXPECT_FALSE(nic_fp_has_law(fp)) << c.name << ": " << nic_fingerprint_text(fp);
      EXPECT_FALSE(fp.burst_pass.bps > 0) << c.name;
    }
    EXPECT_LE(line.echo_bytes(), probe_worst_case_bytes()) << c.name;
  }
}

// A compact ladder (a slow line's byte share) sends one echo of each size below
// the top, whose two packet-quantum echoes are its onset samples; a reply seen
// after a pause is echoed again, its size once more when that reply is late
// too, within three spare echoes of the top's bytes, and what the spares leave
// buys second echoes of the smaller sizes. With one spare (as before), two late
// replies of a 2/0.5 line left four sizes, and a four-point fit's interval is
// the span of its worst pair: the press abstained on a line it reads well.
TEST(FingerprintProbe, CompactLadderEchoesLateRepliesAgainWithinThreeSpares) {
  using Seen = SimEchoLine::Seen;
  constexpr double kScale = 0.08;
  const LadderPlan plan = ladder_plan(kScale);
  ASSERT_EQ(plan.sizes.size(), 5u);
  EXPECT_EQ(plan.sizes.back(), kLadderFloorPayload);
  EXPECT_EQ(plan.sizes.front(), kLadderFloorPayload + 3200);
  EXPECT_EQ(plan.spare_top_echoes, 3);
  // The allowance: two quantum echoes and three spares of the top size, one echo of each other size.
  double allowance = 5.0 * plan.sizes.front();
  for (std::size_t i = 1; i < plan.sizes.size(); ++i) allowance += plan.sizes[i];
  struct Case {
    const char* name;
    std::vector<int> late;  // echo numbers: 2 quantum echoes, one of each other size, then the repeats
    std::size_t sizes;      // answered on time
    int floor_onsets;       // of the smallest size
  };
  const Case cases[] = {
      {"quiet host: the spares buy second echoes", {}, 5, 2},
      {"one reply seen after a pause", {3}, 5, 2},
      {"two replies seen after a pause", {2, 3}, 5, 2},
      {"a repeat seen after a pause too", {3, 6}, 5, 2},
      {"four replies late: the spares run out", {2, 3, 4, 5}, 4, 1},
  };
  for (const Case& c : cases) {
    SimEchoLine line;
    const auto script = [late = c.late](int n) {
      return std::find(late.begin(), late.end(), n) != late.end() ? Seen::late : Seen::on_time;
    };
    const NicFingerprint fp = probe_nic_fingerprint(line.io(script), "198.19.0.1", 0, 15.0, 0, kScale);
    EXPECT_LE(line.echo_bytes(), allowance) << c.name;
    EXPECT_EQ(fp.ladder_echoes_late, static_cast<int>(c.late.size())) << c.name;
    std::map<double, int> onsets;
    for (const LadderSample& s : fp.ladder) ++onsets[s.octets];
    EXPECT_EQ(onsets.size(), c.sizes) << c.name;
    ASSERT_FALSE(onsets.empty()) << c.name;
    EXPECT_EQ(onsets.begin()->second, c.floor_onsets) << c.name;
    EXPECT_EQ(onsets.rbegin()->second, 2) << c.name << ": the top's two quantum echoes";
  }
}

// A 2 Mbit/s download that no router holds back: a reply's fragments come 6 ms
// apart (1514 bytes at 250 kB/s), so a compact ladder's replies of 6000 to 9200
// bytes span 24 to 36 ms. Each is one reply, and its span is the line's time
// for it: a fixed 25 ms limit (set for fast lines) kept only the smallest size.
TEST(FingerprintProbe, CompactLadderKeepsASlowLinesLongReplies) {
  constexpr double kScale = 0.08;
  constexpr double kLine_Bps = 2e6 / 8;
  SimEchoLine line;
  line.st->fragment_s = 1514 / kLine_Bps;
  EXPECT_GT(ladder_plan(kScale).max_span_s, 0.036);
  EXPECT_EQ(ladder_plan(1.0).max_span_s, 0.025) << "a full ladder is for a fast line";
  const NicFingerprint fp =
      probe_nic_fingerprint(line.io([](int) { return SimEchoLine::Seen::on_time; }), "198.19.0.1", 0, 15.0, 0, kScale);
  std::map<double, double> span_us;
  for (const LadderSample& s : fp.ladder) span_us[s.octets] = s.span_us;
  ASSERT_EQ(span_us.size(), 5u);
  // The span runs from the first fragment to the last: (fragments - 1) x 6 ms.
  for (const auto& [octets, span] : span_us) {
    const double fragments = std::ceil((octets - 8) / (1480 + 34.0));
    EXPECT_NEAR(span, (fragments - 1) * line.st->fragment_s * 1e6, 100) << octets;
  }
}

TEST(FingerprintProbe, QuietLineLimits) {
  struct Case {
    const char* name;
    std::uint32_t d_octets, d_pkts;
    bool quiet;
  };
  const Case cases[] = {
      {"8000 octets and 8 packets", 8000, 8, true},
      {"one octet more", 8001, 8, false},
      {"one packet more", 8000, 9, false},
  };
  for (const auto& c : cases) {
    FingerprintIo io;
    auto n = std::make_shared<std::uint32_t>(0);
    io.read = [n, c](RxCounterRead& r) {
      r.octets = c.d_octets * *n;
      r.unicast_pkts = c.d_pkts * *n;
      ++*n;
      return true;
    };
    EXPECT_EQ(wait_quiet_line(io, 0.1, 1, 8000, 8), c.quiet) << c.name;
  }
}

TEST(FingerprintProbe, ASweepBesideTrafficStopsWithinItsQuietWait) {
  // The line carries someone's transfer all along (100 kB between any two
  // reads); time is the probe's own clock, moved by its sleeps.
  for (const bool beside_traffic : {false, true}) {
    SCOPED_TRACE(beside_traffic);
    double t = 0;
    std::uint32_t octets = 0, pkts = 0;
    int echoes = 0;
    std::atomic<bool> busy{false};
    FingerprintIo io;
    io.now = [&] { return t; };
    io.sleep = [&](double s) { t += s; };
    io.read = [&](RxCounterRead& r) {
      octets += 100000;
      pkts += 70;
      r.octets = octets;
      r.unicast_pkts = pkts;
      return true;
    };
    io.echo = [&](std::uint32_t, const std::vector<std::uint8_t>&, int, std::atomic<double>*) {
      ++echoes;
      return true;
    };
    if (beside_traffic) {
      io.quiet_wait_s = 1.0;
      io.busy = &busy;
    }
    const NicFingerprint fp = probe_nic_fingerprint(io, "198.18.1.1", 0, 15.0, 0, 1.0);
    EXPECT_EQ(echoes, 0);
    EXPECT_TRUE(fp.ladder.empty());
    EXPECT_EQ(busy.load(), beside_traffic);
    // Alone on the line the probe waits out its budget burst by burst; beside
    // traffic it gives up after its first second.
    if (beside_traffic) EXPECT_LT(t, 1.5);
    else EXPECT_GT(t, 8.0);
  }
}

}  // namespace
}  // namespace lineest
