// Where the NIC counter law comes from, the USB flush excision and onset law
// armed from it, and the passive law learner.
#include <gtest/gtest.h>

#include "lineest/passive/nic_law_resolution.h"

namespace lineest {
namespace {

// A fixed clock in seconds, passed to every call that judges age, so the 30-day limit can be hit
// exactly.
constexpr double kNow_s = 1.8e9;
constexpr double kDay_s = 86400;

// A stored fingerprint with an octet law only; the packet law stays unset, which the texts show as
// "pkt absent". The law source is left blank too, and that counts as an active law, not a passive
// one. The argument sets the time from which its age is taken.
NicFp quantized_fp(double t) {
  NicFp fp;
  fp.byte_law.klass = "byte_quantized";
  fp.byte_law.quantum_b = 14480;
  fp.byte_law.flush_us = 2000;
  fp.byte_law.flush_lo_us = 1800;
  fp.byte_law.flush_hi_us = 2300;
  fp.byte_law.batch_period_us = 1000;
  fp.t = t;
  return fp;
}

// Manual options win over everything, then the options that skip the probe. Only after those does
// the stored law count, and it is used when it is active, younger than 30 days and no new
// fingerprint was asked for.
TEST(NicLawSource, OneSourcePerRun) {
  struct Case {
    const char* name;
    NicLawOptions opt;
    NicFp stored;
    NicLawSource expect;
  };
  NicLawOptions none;
  NicLawOptions usb_b_zero;
  usb_b_zero.usb_b = 0;  // 0 is given (not below 0)
  NicLawOptions manual_and_off;
  manual_and_off.usb_flush_ms = 2;
  manual_and_off.no_nic_fingerprint = true;
  NicLawOptions off;
  off.no_nic_fingerprint = true;
  NicLawOptions no_probes;
  no_probes.no_probes = true;
  NicLawOptions refp;
  refp.re_fingerprint = true;
  // Just one second old, so its source and not its age is what keeps it from being a cache hit.
  NicFp passive = quantized_fp(kNow_s - 1);
  passive.law_source = "passive";
  const Case cases[] = {
      {"fresh stored law", none, quantized_fp(kNow_s - kDay_s), NicLawSource::cached},
      {"exactly 30 days old", none, quantized_fp(kNow_s - 30 * kDay_s), NicLawSource::active},
      {"nothing stored", none, NicFp{}, NicLawSource::active},
      {"a passive law is no cache hit", none, passive, NicLawSource::active},
      {"--re-fingerprint", refp, quantized_fp(kNow_s - 1), NicLawSource::active},
      {"--usb-b 0", usb_b_zero, quantized_fp(kNow_s - 1), NicLawSource::manual},
      {"manual wins over --no-nic-fingerprint", manual_and_off, NicFp{}, NicLawSource::manual},
      {"--no-nic-fingerprint", off, quantized_fp(kNow_s - 1), NicLawSource::skipped},
      {"--no-probes", no_probes, NicFp{}, NicLawSource::skipped},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_nic_law_source(c.opt, c.stored, kNow_s), c.expect) << c.name;
}

TEST(NicLawSource, Texts) {
  NicLawOptions o;
  o.usb_flush_ms = 2;
  const ManualLaw m = manual_law(o);
  // Only the flush time was given, so the quantum falls back to 14710.
  EXPECT_EQ(m.quantum_b, 14710);
  EXPECT_EQ(manual_law_text(m), "NIC law: manual override B=14710 T=2.00ms (fingerprint bypassed)");
  EXPECT_EQ(skipped_law_text(NicFp{}), "NIC fp: probe skipped");
  EXPECT_EQ(skipped_law_text(quantized_fp(kNow_s)), "NIC fp: pkt absent | byte byte-quantized B=14480 T=2.00ms (probe skipped)");
  EXPECT_EQ(cached_law_text(quantized_fp(kNow_s - 3 * kDay_s), kNow_s),
            "NIC fp: pkt absent | byte byte-quantized B=14480 T=2.00ms (cached 3d)");
  NicFp passive = quantized_fp(kNow_s);
  passive.law_source = "passive";
  const NicFingerprint nothing = empty_nic_fingerprint(kNow_s);
  // An active probe that finds nothing does not erase what is stored; the text names the kind of
  // law that was kept.
  EXPECT_EQ(active_law_text(nothing, NicFp{}), "NIC fp: active probe found no usable law");
  EXPECT_EQ(active_law_text(nothing, passive), "NIC fp: active probe found no usable law \xE2\x80\x94 kept existing passive law");
  EXPECT_EQ(active_law_text(nothing, quantized_fp(kNow_s)),
            "NIC fp: active probe found no usable law \xE2\x80\x94 kept existing active law");
}

// A manual law takes its band from the flush period, 0.7 to 1.4 times: 2 ms gives 1400 to 2800 us.
// A measured law widens its own flush bounds by 10%: 1800 becomes 1620 and 2300 becomes 2530. A
// per-packet law has no band and arms nothing.
TEST(UsbExcision, ArmedFromManualOrQuantizedLaw) {
  struct Case {
    const char* name;
    NicLawOptions opt;
    NicFp working;
    bool armed;
    double quantum_b, lo_us, hi_us;
    const char* text;
  };
  NicLawOptions flush2;
  flush2.usb_flush_ms = 2;
  NicLawOptions b0;
  // Zero counts as given, so this alone makes the law manual, with a period of 1 ms.
  b0.usb_b = 0;
  NicLawOptions manual_off = flush2;
  manual_off.no_usb_excise = true;
  NicLawOptions off;
  off.no_usb_excise = true;
  NicFp per_packet;
  per_packet.byte_law.klass = "per_packet";
  const Case cases[] = {
      {"--usb-flush-ms 2 alone", flush2, NicFp{}, true, 14710, 1400, 2800,
       "USB flush excision ARMED (onset path): B=14710 band 1400-2800us  [manual]"},
      {"--usb-b 0: quantum 0, period 1 ms", b0, NicFp{}, true, 0, 700, 1400,
       "USB flush excision ARMED (onset path): B=0 band 700-1400us  [manual]"},
      {"manual with --no-usb-excise", manual_off, NicFp{}, false, 0, 0, 0, ""},
      {"measured byte-quantized law", NicLawOptions{}, quantized_fp(kNow_s), true, 14480, 1620, 2530,
       "USB flush excision ARMED (onset path): B=14480 band 1620-2530us"},
      {"measured law with --no-usb-excise", off, quantized_fp(kNow_s), false, 0, 0, 0, ""},
      {"per-packet law", NicLawOptions{}, per_packet, false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const ManualLaw m = manual_law(c.opt);
    const UsbExcision x = arm_usb_excision(m, c.working, c.opt.no_usb_excise);
    EXPECT_EQ(x.armed, c.armed) << c.name;
    EXPECT_DOUBLE_EQ(x.quantum_b, c.quantum_b) << c.name;
    // Compared with a tolerance, because factors such as 0.7 have no exact binary form.
    EXPECT_NEAR(x.band_lo_us, c.lo_us, 1e-9) << c.name;
    EXPECT_NEAR(x.band_hi_us, c.hi_us, 1e-9) << c.name;
    EXPECT_EQ(usb_excision_text(x, m.manual), c.text) << c.name;
  }
}

// A packet law alone gives no onset law, even when its class is one that would be valid for
// octets.
TEST(OnsetLaw, FromTheOctetCounterOnly) {
  NicFp per_packet;
  per_packet.byte_law.klass = "per_packet";
  per_packet.byte_law.batch_period_us = 12;
  const OnsetLaw o = onset_law_from(per_packet);
  EXPECT_TRUE(o.valid);
  EXPECT_EQ(o.klass, "per_packet");
  NicFp pkt_only;
  pkt_only.pkt_law.klass = "per_packet";
  EXPECT_FALSE(onset_law_from(pkt_only).valid);
}

TEST(ActiveProbe, GatewayFallbackAndCeiling) {
  const NicFingerprint nothing = empty_nic_fingerprint(kNow_s);
  EXPECT_TRUE(probe_gateway_next(nothing, "198.18.1.1", "198.19.0.1"));
  EXPECT_FALSE(probe_gateway_next(nothing, "", "198.19.0.1"));
  // With both addresses equal, a second probe would only repeat the first.
  EXPECT_FALSE(probe_gateway_next(nothing, "198.19.0.1", "198.19.0.1"));
  NicFingerprint burst_only = nothing;
  burst_only.burst_pass.bps = 1e6;  // a burst-pass rate alone is a result: merged, no second probe
  EXPECT_FALSE(probe_gateway_next(burst_only, "198.18.1.1", "198.19.0.1"));
  // The burst rate is merged into the stored record, but there is no law here that could replace
  // the stored fingerprint.
  const ActiveOutcome out = active_outcome(burst_only);
  EXPECT_FALSE(out.store_fp);
  EXPECT_TRUE(out.merge_burst);
  // A known link speed gets 5% of headroom: 12.5e6 B/s allows 13.125e6. With no speed known, a
  // fixed ceiling takes over.
  EXPECT_DOUBLE_EQ(link_speed_ceiling_Bps(12.5e6), 1.05 * 12.5e6);
  EXPECT_DOUBLE_EQ(link_speed_ceiling_Bps(0), 2.5e10);
  // The largest octet count among the steps, or 0 when there are none.
  EXPECT_EQ(ladder_max_octets({{65000, 1, 1}, {98000, 1, 1}}), 98000);
  EXPECT_EQ(ladder_max_octets({}), 0);
}

// One epoch that votes for a byte-quantized law. The grid of 1000 us becomes the T=1.00ms of the
// note, and the argument becomes its B.
PassiveLawInput quantum_serialized(double q) {
  PassiveLawInput in;
  in.regime = 3;
  in.reason = 0;
  in.grid_us = 1000;
  in.quantum_b = q;
  in.batch_pkts = 1;
  in.conf = 0.9;
  return in;
}

// The votes gather in the history, so the same history and stored fingerprint must go through
// every call. The first two epochs leave the fingerprint without a law; the third writes it.
TEST(PassiveLaw, ThreeAgreeingEpochsStoreAPassiveLaw) {
  LawHistory h;
  NicFp stored;
  stored.probe_payload = 64000;  // kept through the rewrite
  PassiveLawStep s = learn_passive_law_step(h, stored, quantum_serialized(1514), kNow_s);
  EXPECT_FALSE(s.stored);
  s = learn_passive_law_step(h, stored, quantum_serialized(1514), kNow_s);
  EXPECT_FALSE(s.stored);
  EXPECT_FALSE(nic_fp_has_law(stored));
  s = learn_passive_law_step(h, stored, quantum_serialized(1514), kNow_s);
  EXPECT_TRUE(s.stored);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.note, "passive law: byte_quantized B=1514 T=1.00ms (3 epochs, conf 0.90)");
  EXPECT_EQ(stored.law_source, "passive");
  EXPECT_EQ(stored.byte_law.klass, "byte_quantized");
  EXPECT_EQ(stored.finest_counter, "byte");
  EXPECT_EQ(stored.probe_payload, 64000);
  EXPECT_TRUE(nic_fp_has_law(stored));
  // Stored, but never a cache hit at the next start.
  EXPECT_FALSE(stored.cache_valid(kNow_s + 1, false, 30));
  // A fourth identical epoch updates the time silently.
  s = learn_passive_law_step(h, stored, quantum_serialized(1514), kNow_s + 10);
  // Stored and changed are separate answers: the fingerprint was written again with a newer time,
  // but its law is the same, so there is nothing to announce.
  EXPECT_TRUE(s.stored);
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(stored.t, kNow_s + 10);
}

// The learner must not overwrite a law that an active probe measured. It also empties the history,
// seeded here with one old vote, so that votes from before cannot count towards a later law.
TEST(PassiveLaw, IdleWhileAMeasuredLawIsStored) {
  LawHistory h;
  h.law = "per_packet";
  h.b_values = {1};
  NicFp stored = quantized_fp(kNow_s);
  const NicFp before = stored;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(learn_passive_law_step(h, stored, quantum_serialized(1514), kNow_s).idle);
  EXPECT_TRUE(h.b_values.empty());
  EXPECT_EQ(stored.byte_law.quantum_b, before.byte_law.quantum_b);
  EXPECT_EQ(stored.law_source, "");
}

TEST(PassiveLaw, PerPacketDeliveryGivesAValidOnsetLawAndNoExcision) {
  LawHistory h;
  NicFp stored;
  PassiveLawInput in;
  in.regime = 0;
  in.reason = 7;
  in.conf = 0.5;
  PassiveLawStep s;
  // Three epochs at a confidence of 0.5 are enough here.
  for (int i = 0; i < 3; ++i) s = learn_passive_law_step(h, stored, in, kNow_s);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(stored.byte_law.klass, "per_packet");
  EXPECT_TRUE(onset_law_from(stored).valid);
  // The law is kept for onset detection, yet packets that are counted one by one leave no flush
  // quantum to cut out, so the excision stays off.
  EXPECT_FALSE(arm_usb_excision(ManualLaw{}, stored, false).armed);
}

}  // namespace
}  // namespace lineest
