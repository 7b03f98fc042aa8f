// Offload evidence: what one captured unit counts, the three verdicts over a
// window, their lines, and when a window is worth running.
#include <gtest/gtest.h>

#include <cstring>

#include "lineest/netenv/offload_evidence.h"

namespace lineest {
namespace {

// The segment size is this MTU less a unit's own headers: 1500 - 52 = 1448 for TCP here and 1500 -
// 28 = 1472 for UDP.
constexpr std::uint32_t kMtu = 1500;
constexpr std::uint32_t kTcpV4Headers = 52;  // 20 IP + 32 TCP with timestamps: 1448-byte segments

// Payload is divided by the segment size and rounded up, so 1449 bytes make two segments of 1448.
// The exc counters hold segments beyond the first, and the ge2 counters hold units of two or more.
TEST(OffloadEvidence, EachCapturedUnitCountsAsTheUnitsItStandsFor) {
  struct Row {
    const char* why;
    CapturedUnit unit;
    OffloadEvidenceSums want;
  };
  // Every valid TCP receive adds to the 1602 and 1227 counters, but 1601 takes only units that
  // stand for several segments. Even a pure ACK without payload counts as one segment. UDP appears
  // only when it is larger than one datagram: 4416 / 1472 = 3 received, and 2000 bytes sent become
  // 2.
  const Row rows[] = {
      {"a GRO unit of ten full segments", {true, 6, kTcpV4Headers + 14480, 14480},
       {.n1601 = 1, .seg1601 = 10, .n1602 = 1, .seg1602 = 10, .bytes1602 = 14480, .n1227 = 1, .seg1227 = 10,
        .exc1227 = 9, .ge2_1227 = 1}},
      {"a short last segment still counts", {true, 6, kTcpV4Headers + 1449, 1449},
       {.n1601 = 1, .seg1601 = 2, .n1602 = 1, .seg1602 = 2, .bytes1602 = 1449, .n1227 = 1, .seg1227 = 2,
        .exc1227 = 1, .ge2_1227 = 1}},
      {"a wire-sized segment", {true, 6, 1500, 1448},
       {.n1602 = 1, .seg1602 = 1, .bytes1602 = 1448, .n1227 = 1, .seg1227 = 1}},
      {"a pure ACK", {true, 6, kTcpV4Headers, 0}, {.n1602 = 1, .seg1602 = 1, .n1227 = 1, .seg1227 = 1}},
      {"sent TCP is no receive evidence", {false, 6, kTcpV4Headers + 14480, 14480}, {}},
      {"a coalesced UDP receive (28 header bytes: 1472-byte segments)", {true, 17, 28 + 4416, 4416},
       {.n1515 = 1, .seg1515 = 3, .exc1515 = 2, .ge2_1515 = 1, .bytes1515 = 4416}},
      {"a UDP send the device splits", {false, 17, 28 + 2000, 2000},
       {.n1482 = 1, .msg1482 = 2000, .hw1482 = 2, .dg1482 = 2, .split1482 = 1}},
      {"a wire-sized UDP datagram is no offload", {true, 17, 1000, 972}, {}},
      {"headers longer than the length cannot be", {true, 6, 40, 60}, {.parse_failures = 1}},
  };
  for (const Row& r : rows) {
    OffloadEvidenceSums s;
    add_offload_evidence(s, r.unit, kMtu);
    // The byte comparison also covers the counters a row leaves at zero, so a unit that leaks into
    // another event's counters fails. It relies on the struct having no padding.
    EXPECT_EQ(std::memcmp(&s, &r.want, sizeof s), 0) << r.why;
  }
  OffloadEvidenceSums no_mtu;
  add_offload_evidence(no_mtu, {true, 6, 1500, 1448}, 0);
  EXPECT_EQ(no_mtu.parse_failures, 1u) << "without the MTU no unit can be judged";
  EXPECT_EQ(no_mtu.n1602, 0u);

  OffloadEvidenceSums s;
  // The first two records are valid but carry an id that their record type does not take; the
  // third has a fitting id but was not decoded. Each adds one parse failure and nothing else.
  add_offload_record(s, RscSegmentRecord{kEventUro, true, 3, 0});
  add_offload_record(s, UdpOffloadRecord{.event_id = kEventRscNbl, .valid = true});
  add_offload_record(s, RscSegmentRecord{kEventRscSegments, false, 3, 0});
  EXPECT_EQ(s.parse_failures, 3u) << "another id or an undecoded record";
  EXPECT_EQ(s.n1602 + s.n1515, 0u);
}

// Sets only the three 1602 sums, so the verdict tests that use it run with n1601 at zero.
OffloadEvidenceSums basis(std::uint64_t n1602, std::uint64_t seg1602, std::uint64_t bytes1602) {
  OffloadEvidenceSums s;
  s.n1602 = n1602;
  s.seg1602 = seg1602;
  s.bytes1602 = bytes1602;
  return s;
}

// The verdict compares k, the segments per packet of the counter, with m, the segments per
// captured unit. A k near 1 means the counter saw wire segments; a k near m means it saw merged
// units.
TEST(OffloadEvidence, BasisVerdictNamesWhatTheCounterCounts) {
  struct Row {
    const char* why;
    OffloadEvidenceSums sums;
    double dpkts, doct;
    std::uint32_t lost;
    const char* verdict;
    const char* reason;
  };
  // The merged sums (m = 40000 / 10000 = 4, k = 4) recur with one input spoiled, to show that lost
  // events or too little traffic override them. In the last row m is 8 and k is 40000 / 12000 =
  // 3.33, near neither end, so it stays ambiguous.
  const Row rows[] = {
      {"counter near the segments", basis(2500, 10000, 0), 10000, 15e6, 0, "wire", ""},
      {"counter near the units", basis(10000, 40000, 0), 10000, 15e6, 0, "merged", ""},
      {"events lost", basis(10000, 40000, 0), 10000, 15e6, 2, "insuff", "lost"},
      {"too few packets", basis(10000, 40000, 0), 511, 15e6, 0, "insuff", "thin"},
      {"too few octets", basis(10000, 40000, 0), 10000, 767999, 0, "insuff", "thin"},
      {"more units than packets", basis(12001, 40000, 0), 10000, 15e6, 0, "insuff", "incoh"},
      {"no coalescing, full segments", basis(10000, 10000, 14480000), 10000, 15e6, 0, "nomerge", ""},
      {"no payload counted: the counter's bytes a packet decide", basis(10000, 10000, 0), 10000, 660000 + 7000000, 0, "nomerge", ""},
      {"no coalescing but small segments", basis(10000, 10000, 700000), 10000, 15e6, 0, "insuff", "thin"},
      {"between units and segments", basis(5000, 40000, 0), 12000, 15e6, 0, "insuff", "ambig"},
  };
  for (const Row& r : rows) {
    const RscBasisEvidence e = rsc_basis_verdict(r.sums, r.dpkts, r.doct, r.lost, 20, 1700000000);
    EXPECT_EQ(e.verdict, r.verdict) << r.why;
    EXPECT_EQ(e.reason, r.reason) << r.why;
    // The counter's packets are carried into the evidence whatever the verdict, including the
    // insufficient ones.
    EXPECT_EQ(e.dpkts, r.dpkts) << r.why;
    EXPECT_EQ(e.span_s, 20);
  }
  const RscBasisEvidence wire = rsc_basis_verdict(basis(2500, 10000, 0), 10000, 15e6, 0, 20, 1);
  EXPECT_DOUBLE_EQ(wire.m, 4);
  EXPECT_DOUBLE_EQ(wire.k, 1);
}

// Here the sums come from event 1227 alone. Segments are set against counted packets, and an
// insufficient verdict names the reason.
TEST(OffloadEvidence, NblVerdict) {
  struct Row {
    const char* why;
    std::uint64_t n, seg, exc;
    double dpkts, doct;
    const char* verdict;
    const char* reason;
  };
  // Merged needs both coalescing and a clear ratio: 4000 / 1000 = 4 passes, 1500 / 1000 = 1.5 is
  // ambiguous. The first row has that same 1.5 but no excess segments, so its reason is nomerge.
  // In the incoherent row 1e6 octets would leave only 250 bytes for each of 4000 segments.
  const Row rows[] = {
      {"indications of one segment each", 1500, 1500, 0, 1000, 1e6, "insuff", "nomerge"},
      {"two segments a counted packet", 1000, 4000, 3000, 1000, 4e6, "merged", ""},
      {"no indication", 0, 0, 0, 1000, 1e6, "insuff", "silent"},
      {"more segments than the octets hold", 1000, 4000, 3000, 1000, 1e6, "insuff", "incoh"},
      {"coalescing but the counter near the segments", 1000, 1500, 500, 1000, 2e6, "insuff", "ambig"},
      {"thin", 1000, 4000, 3000, 500, 4e6, "insuff", "thin"},
  };
  for (const Row& r : rows) {
    // The ge2 counter stays at zero in every row, so the verdicts here do not depend on it.
    OffloadEvidenceSums s;
    s.n1227 = r.n;
    s.seg1227 = r.seg;
    s.exc1227 = r.exc;
    const RscNblEvidence e = rsc_nbl_verdict(s, r.dpkts, r.doct, 0, 20, 1);
    EXPECT_EQ(e.verdict, r.verdict) << r.why;
    EXPECT_EQ(e.reason, r.reason) << r.why;
  }
}

TEST(OffloadEvidence, Lines) {
  // The span of 20.4 s is printed as whole seconds, and the 5000 payload bytes appear as bb.
  RscBasisEvidence b = rsc_basis_verdict(basis(2500, 10000, 5000), 10000, 15e6, 0, 20.4, 1);
  EXPECT_EQ(rsc_basis_line(b),
            "etw rsc basis: verdict=wire k=1.00 m=4.00 pkts=10000 oct=15000000 n1601=0 seg1601=0 n1602=2500 "
            "seg1602=10000 bb=5000 span=20s");
  // An empty verdict marks evidence that was never taken, and the line then disappears altogether.
  b.verdict.clear();
  EXPECT_EQ(rsc_basis_line(b), "");
  OffloadEvidenceSums s;
  s.n1227 = 1500;
  s.seg1227 = 1500;
  s.ge2_1227 = 0;
  // The reason follows the verdict after a slash, and kc is segments per counted packet: 1500 /
  // 1000 = 1.50.
  EXPECT_EQ(rsc_nbl_line(rsc_nbl_verdict(s, 1000, 1e6, 0, 20, 1)),
            "etw rsc nbl: verdict=insuff/nomerge kc=1.50 n=1500 ge2=0 seg=1500 exc=0 pkts=1000 oct=1000000 span=20s");

  s.n1515 = 7;  // sums of a window that did not run are not shown
  // With the window flag false, the packets, octets and span passed in are dropped along with the
  // sums, and win and lost print "-".
  const UdpOffloadEvidence manifest_only = udp_offload_evidence(
      ManifestCapability::available, 5, ManifestCapability::cannot, 0, false, s, 10, 10, 0, 20, 1);
  EXPECT_EQ(udp_offload_line(manifest_only),
            "etw udp offload: rx=available/5 tx=cannot win=- lost=- uro_n=0 uro_seg=0 uro_exc=0 uro_ge2=0 uro_b=0 "
            "uso_n=0 uso_msg=0 uso_hw=0 uso_sw=0 uso_dg=0 uso_split=0 pkts=0 oct=0 span=0s");
  const UdpOffloadEvidence ran = udp_offload_evidence(ManifestCapability::available, 5, ManifestCapability::available,
                                                      5, true, s, 10, 20, 3, 20, 1);
  // The count of 3 lost events is reduced to a yes or no.
  EXPECT_TRUE(ran.lost);
  EXPECT_EQ(ran.n1515, 7);
  EXPECT_EQ(ran.doct, 20);
  const UdpOffloadEvidence none = udp_offload_evidence(ManifestCapability::unknown, 0, ManifestCapability::unknown, 0,
                                                       true, s, 10, 20, 0, 20, 1);
  // When neither direction's capability is known the record counts as absent, even though a window
  // ran.
  EXPECT_FALSE(UdpOffload::present(none));
  EXPECT_EQ(udp_offload_line(none), "");
}

TEST(OffloadEvidence, WhatTheCaptureCanReportAndTheCapabilityWords) {
  int level = -1;
  // One missing id makes the answer for the whole list 0, so a caller should ask only for the ids
  // it needs together.
  const std::uint16_t basis_ids[] = {kEventRscCoalesced, kEventRscSegments};
  EXPECT_EQ(probe_tcpip_manifest(basis_ids, 2, &level), 1);
  EXPECT_EQ(level, kEvidenceLevel);
  const std::uint16_t with_limiter[] = {kEventRscCoalesced, kEventLimiterReasons};
  EXPECT_EQ(probe_tcpip_manifest(with_limiter, 2, &level), 0);
  // The level still held the value of the previous call, so this shows that the probe resets it.
  EXPECT_EQ(level, 0) << "a missing id leaves no level";
  // Five known ids are repeated to reach nine entries, one more than the probe keeps levels for.
  // They are still all found.
  const std::uint16_t nine[9] = {1601, 1602, 1227, 1515, 1482, 1601, 1602, 1227, 1515};
  EXPECT_EQ(probe_tcpip_manifest(nine, 9, &level), 1);
  EXPECT_EQ(level, 0) << "levels are kept for eight ids only";
  EXPECT_EQ(probe_event_1626(), 0) << "packets carry no limiter reasons";
  EXPECT_EQ(probe_uso_event(&level), 1);

  struct Row {
    int found, level, enabled;
    ManifestCapability want;
  };
  // The level matters only once the event is found. Level 0 then means not known, a level above
  // the enabled one gives "level", and one equal to or below it gives "available".
  const Row rows[] = {{-1, 5, 5, ManifestCapability::unknown}, {0, 5, 5, ManifestCapability::cannot},
                     {1, 0, 5, ManifestCapability::unknown},   {1, 6, 5, ManifestCapability::level},
                     {1, 5, 5, ManifestCapability::available}, {1, 4, 5, ManifestCapability::available}};
  for (const Row& r : rows) {
    EXPECT_EQ(manifest_capability(r.found, r.level, r.enabled), r.want) << r.found << " " << r.level;
  }
  EXPECT_STREQ(manifest_capability_name(ManifestCapability::level), "level");
}

// The plan answers 0 to wait, 1 to record a missing event, 2 to run a window and 3 when nothing is
// left to do.
TEST(OffloadEvidence, PlanAndWindowTiming) {
  RscBasis none, cannot_b, wire;
  cannot_b.verdict = "cannot";
  wire.verdict = "wire";
  RscNbl nbl_none, nbl_cannot, nbl_merged, nbl_insuff;
  nbl_cannot.verdict = "cannot";
  nbl_merged.verdict = "merged";
  nbl_insuff.verdict = "insuff";
  struct Row {
    const char* why;
    int basis, nbl;
    // The rows hold references, so the records above must outlive the table.
    const RscBasis& sb;
    const RscNbl& sn;
    bool possible, done;
    int want;
  };
  // Recording comes first: a missing event whose "cannot" is not stored yet gives 1 even when the
  // other verdict is settled. After that, a settled basis ends the work whatever the nbl verdict,
  // while without a basis event the nbl verdict decides. Only a question still open looks at
  // whether a window ran or is possible.
  const Row rows[] = {
      {"a probe not answered yet", -1, 1, none, nbl_none, true, false, 0},
      {"basis missing, not stored", 0, 1, none, nbl_none, true, false, 1},
      {"nbl missing, not stored", 1, 0, wire, nbl_none, true, false, 1},
      {"both missing and stored", 0, 0, cannot_b, nbl_cannot, true, false, 3},
      {"no basis, nbl settled", 0, 1, cannot_b, nbl_merged, true, false, 3},
      {"no basis, nbl open", 0, 1, cannot_b, nbl_insuff, true, false, 2},
      {"basis settled", 1, 1, wire, nbl_insuff, true, false, 3},
      {"open, window ran already", 1, 1, none, nbl_none, true, true, 3},
      {"open, session not seeded", 1, 1, none, nbl_none, false, false, 0},
      {"open", 1, 1, none, nbl_none, true, false, 2},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(rsc_evidence_plan(r.basis, r.nbl, r.sb, r.sn, r.possible, r.done), r.want) << r.why;
  }
  // The result is the plan's own number once its time has come, with the limit included: plan 1 is
  // due at 120 and not at 119.9, plan 2 at 124 and not at 123.9. Plan 0 is not due even at 500.
  EXPECT_EQ(evidence_window_due(1, 100, 0, 119.9), 0);
  EXPECT_EQ(evidence_window_due(1, 100, 0, 120), 1);
  EXPECT_EQ(evidence_window_due(2, 100, 120, 123.9), 0);
  EXPECT_EQ(evidence_window_due(2, 100, 120, 124), 2);
  EXPECT_EQ(evidence_window_due(0, 100, 120, 500), 0);
}

}  // namespace
}  // namespace lineest
