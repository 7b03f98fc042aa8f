/*
 * Counts what captured packets say about coalescing and segmentation, then judges the counts
 * against the interface's counters. add_offload_evidence turns a packet into one or more records,
 * and add_offload_record adds these to an OffloadEvidenceSums. After a window the verdict
 * functions compare the sums with the counted packets and octets, and the line functions print the
 * results. The probe functions answer from a fixed table what the capture can report, while
 * rsc_evidence_plan and evidence_window_due tell the caller when to act. Nothing is remembered
 * here: sums, stored verdicts and window times belong to the caller.
 */
#include "lineest/netenv/offload_evidence.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace lineest {
namespace {

// What the packet capture can report, and from which level on: the offload
// units only with the evidence window open; limiter reasons never (packets do
// not carry them).
struct CaptureEvent {
  std::uint16_t id;
  int level;
};
// An id missing from this table makes probe_tcpip_manifest answer 0, so a new event has to be
// listed here before a probe can find it.
constexpr CaptureEvent kCaptureEvents[] = {
    {kEventRscCoalesced, kEvidenceLevel}, {kEventRscSegments, kEvidenceLevel}, {kEventRscNbl, kEvidenceLevel},
    {kEventUro, kEvidenceLevel},          {kEventUso, kEvidenceLevel},
    {kEventUdpDatagramSend, kCaptureNormalLevel}, {kEventUdpDatagramReceive, kCaptureNormalLevel},
};
constexpr int kLevelSlots = 8;  // levels are kept for the first eight ids

// Window thresholds of the verdicts.
constexpr double kMinWindowPackets = 512;       // fewer units or packets: too thin to judge
// Tested besides the packet count: 600 packets of 1000 octets pass that test but make only 600000
// octets and are still thin.
constexpr double kMinWindowOctets = 768000;     // fewer octets: too thin to judge
constexpr double kIncoherentUnitsFactor = 1.2;  // more units than 1.2 x the counted packets cannot be
constexpr double kMinMergedPerUnit = 2;         // segments per unit from which units are merged
constexpr double kMinSegmentBytes = 750;        // a segment this small says nothing of coalescing
constexpr double kMatchFactor = 2;              // a counter "matches" segments or units within this factor
constexpr double kWindowOpen_s = 20;
constexpr double kWindowDrain_s = 4;
constexpr std::uint32_t kMaxCoalescedCount = 0xFFFF;  // the indication's count is 16 bits wide
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
// These two numbers are both the states evidence_window_due takes and the answers it gives when a
// state has run out.
constexpr int kOpenState = 1;
constexpr int kDrainingState = 2;

// The verdicts after which no further window is needed. "insuff" is not among them, so it leaves
// room for another try.
bool settled_basis(const std::string& verdict) {
  return verdict == "nomerge" || verdict == "wire" || verdict == "merged";
}

std::string word_and_level(const std::string& word, int level) {
  return level > 0 ? word + "/" + std::to_string(level) : word;
}

// A verdict record with the window's common numbers filled.
template <typename Evidence>
Evidence window_record(double dpkts, double doct, double span_s, double t) {
  // Works for any record type with these four fields; the remaining fields keep their defaults
  // until the verdict function sets them.
  Evidence e;
  e.dpkts = dpkts;
  e.doct = doct;
  e.span_s = span_s;
  e.t = t;
  return e;
}

template <typename Evidence>
Evidence judged(Evidence e, const char* verdict, const char* reason = "") {
  e.verdict = verdict;
  e.reason = reason;
  return e;
}

template <typename... Args>
std::string format_line(const char* format, Args... args) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  // snprintf returns the length the full text would have had, not what it wrote. The cap at 511
  // cuts a longer line instead of reading past the buffer, and a negative result (a format error)
  // gives an empty string.
  return n > 0 ? std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)) : std::string();
}

}  // namespace

const char* manifest_capability_name(ManifestCapability capability) {
  switch (capability) {
    case ManifestCapability::unknown: return "unknown";
    case ManifestCapability::cannot: return "cannot";
    case ManifestCapability::level: return "level";
    case ManifestCapability::available: return "available";
  }
  return "unknown";
}

// found takes the answers of the probe functions. An event that needs level 5 gives "level" while
// the capture runs at 4 and "available" at 5. A found event without a known level stays unknown,
// as there is nothing to compare.
ManifestCapability manifest_capability(int found, int level, int enabled_level) {
  if (found < 0) return ManifestCapability::unknown;
  if (found == 0) return ManifestCapability::cannot;
  if (level <= 0) return ManifestCapability::unknown;
  return enabled_level >= level ? ManifestCapability::available : ManifestCapability::level;
}

int probe_tcpip_manifest(const std::uint16_t* ids, int count, int* level_out) {
  // Cleared first, so that each early return below leaves 0 (unknown) behind.
  if (level_out) *level_out = 0;
  if (ids == nullptr || count <= 0) return -1;
  int levels[kLevelSlots] = {};
  for (int i = 0; i < count; ++i) {
    const auto it = std::find_if(std::begin(kCaptureEvents), std::end(kCaptureEvents),
                                 [&](const CaptureEvent& e) { return e.id == ids[i]; });
    // One id that cannot be reported settles the answer for the whole set.
    if (it == std::end(kCaptureEvents)) return 0;
    // Ids past the eighth are still looked up; just their level is not kept, and the level output
    // then stays 0.
    if (i < kLevelSlots) levels[i] = it->level;
  }
  // The highest level is the one at which the whole set is reported: ids with levels 4 and 5 give
  // 5. A single level of 0 makes the result unknown.
  if (level_out && count <= kLevelSlots) {
    const int* begin = levels;
    const int* end = levels + count;
    *level_out = std::find(begin, end, 0) != end ? 0 : *std::max_element(begin, end);
  }
  return 1;
}

// The table has no entry for this id, so the answer is 0.
int probe_event_1626() {
  const std::uint16_t ids[] = {kEventLimiterReasons};
  return probe_tcpip_manifest(ids, 1, nullptr);
}

int probe_rsc_basis_events() {
  const std::uint16_t ids[] = {kEventRscCoalesced, kEventRscSegments};
  return probe_tcpip_manifest(ids, 2, nullptr);
}

int probe_rsc_nbl_event(int* level_out) {
  const std::uint16_t ids[] = {kEventRscNbl};
  return probe_tcpip_manifest(ids, 1, level_out);
}

int probe_uro_event(int* level_out) {
  const std::uint16_t ids[] = {kEventUro};
  return probe_tcpip_manifest(ids, 1, level_out);
}

int probe_uso_event(int* level_out) {
  const std::uint16_t ids[] = {kEventUso};
  return probe_tcpip_manifest(ids, 1, level_out);
}

int probe_udp_datagram_events(int* level_out) {
  const std::uint16_t ids[] = {kEventUdpDatagramSend, kEventUdpDatagramReceive};
  return probe_tcpip_manifest(ids, 2, level_out);
}

// An invalid record or a foreign id raises parse_failures and leaves the other sums as they were.
void add_offload_record(OffloadEvidenceSums& s, const RscSegmentRecord& r) {
  if (!r.valid) {
    ++s.parse_failures;
    return;
  }
  switch (r.event_id) {
    case kEventRscCoalesced:
      ++s.n1601;
      s.seg1601 += r.count;
      return;
    case kEventRscSegments:
      ++s.n1602;
      s.seg1602 += r.count;
      s.bytes1602 += r.bytes;
      return;
    case kEventRscNbl:
      ++s.n1227;
      s.seg1227 += r.count;
      // exc counts the segments beyond the first of each unit: units of 1, 3 and 4 segments give n
      // 3, seg 8, exc 5 and ge2 2. The test also keeps a count of 0 from wrapping in the unsigned
      // subtraction.
      if (r.count >= 2) {
        s.exc1227 += r.count - 1;
        ++s.ge2_1227;
      }
      return;
    default: ++s.parse_failures;
  }
}

void add_offload_record(OffloadEvidenceSums& s, const UdpOffloadRecord& r) {
  if (!r.valid) {
    ++s.parse_failures;
    return;
  }
  switch (r.event_id) {
    case kEventUro:
      ++s.n1515;
      s.seg1515 += r.SegCount;
      if (r.SegCount >= 2) {
        s.exc1515 += r.SegCount - 1;
        ++s.ge2_1515;
      }
      s.bytes1515 += r.DataLength;
      return;
    case kEventUso:
      ++s.n1482;
      s.msg1482 += r.MessageLength;
      s.hw1482 += r.HwSegments;
      s.sw1482 += r.SwSegments;
      s.dg1482 += r.HwDatagrams;
      // Widened to 64 bits before adding, so two large 32-bit counts cannot wrap to a small sum.
      if (static_cast<std::uint64_t>(r.HwSegments) + r.SwSegments >= 2) ++s.split1482;
      return;
    default: ++s.parse_failures;
  }
}

// Rounds up. With an MTU of 1500, a packet of 4396 bytes holding 4344 of payload has 52 header
// bytes and room for 1448 per segment, so it stands for 3 segments; one more payload byte makes it
// 4.
std::uint32_t wire_segments(const CapturedUnit& u, std::uint32_t mtu) {
  // Lengths that contradict each other give 0; without this test the unsigned subtraction below
  // would wrap.
  if (u.payload_bytes > u.ip_bytes) return 0;
  const std::uint32_t headers = u.ip_bytes - u.payload_bytes;
  // Also keeps the segment size above 0, which the division at the end needs.
  if (mtu <= headers) return 0;
  // A packet without payload, such as a bare ACK, still crossed the wire once. Rounding up would
  // give 0, which the caller takes as a failure.
  if (u.payload_bytes == 0) return 1;
  const std::uint32_t segment = mtu - headers;
  return (u.payload_bytes + segment - 1) / segment;
}

void add_offload_evidence(OffloadEvidenceSums& sums, const CapturedUnit& u, std::uint32_t mtu) {
  // Received TCP counts at any size, because the ratio of segments to units must include the units
  // that were not merged. UDP counts in both directions, but only above the MTU.
  const bool tcp_in = u.protocol == kProtoTcp && u.inbound;
  const bool udp_super = u.protocol == kProtoUdp && u.ip_bytes > mtu;
  if (!tcp_in && !udp_super) return;
  const std::uint32_t segments = wire_segments(u, mtu);
  // Leaving here also guards the next subtraction: a nonzero result means the MTU is larger than
  // the headers.
  if (segments == 0) {
    ++sums.parse_failures;
    return;
  }
  const std::uint32_t segment_size = mtu - (u.ip_bytes - u.payload_bytes);
  // One received TCP packet feeds two or three counters. A unit of 3 segments and 4344 bytes adds
  // 1 unit and 3 segments to 1602, 1227 and 1601 alike, and its bytes to 1602 alone. A single
  // segment leaves 1601 untouched.
  if (tcp_in) {
    add_offload_record(sums, RscSegmentRecord{kEventRscSegments, true, segments, u.payload_bytes});
    add_offload_record(sums, RscSegmentRecord{kEventRscNbl, true, std::min(segments, kMaxCoalescedCount), 0});
    if (segments >= 2) add_offload_record(sums, RscSegmentRecord{kEventRscCoalesced, true, segments, 0});
    return;
  }
  UdpOffloadRecord r;
  r.valid = true;
  if (u.inbound) {
    r.event_id = kEventUro;
    r.SegCount = segments;
    r.SegSize = segment_size;
    r.DataLength = u.payload_bytes;
  } else {
    // The capture point lies before the device: it splits what it was handed.
    r.event_id = kEventUso;
    r.SegmentSize = segment_size;
    r.MessageLength = u.payload_bytes;
    // The estimate is booked as datagrams and as hardware segments; SwSegments stays 0.
    r.HwDatagrams = segments;
    r.HwSegments = segments;
  }
  add_offload_record(sums, r);
}

RscBasisEvidence rsc_basis_verdict(const OffloadEvidenceSums& s, double dpkts, double doct, std::uint32_t lost,
                                   double span_s, double t) {
  auto e = window_record<RscBasisEvidence>(dpkts, doct, span_s, t);
  // The raw numbers are filled before the first refusal, so an "insuff" record still shows what
  // the window saw.
  e.n1601 = static_cast<double>(s.n1601);
  e.s1601 = static_cast<double>(s.seg1601);
  e.n1602 = static_cast<double>(s.n1602);
  e.s1602 = static_cast<double>(s.seg1602);
  e.bb = static_cast<double>(s.bytes1602);
  // With records lost the sums are too low, and comparing them with the counter would mislead.
  if (lost != 0) return judged(e, "insuff", "lost");
  // Must come before the ratios: past this point the unit count, segment count and dpkts are all
  // at least 512, so no division or logarithm meets a zero.
  if (dpkts < kMinWindowPackets || e.n1602 < kMinWindowPackets || e.s1602 < kMinWindowPackets ||
      doct < kMinWindowOctets) {
    return judged(e, "insuff", "thin");
  }
  e.m = e.s1602 / e.n1602;
  e.k = e.s1602 / dpkts;
  if (e.n1602 > dpkts * kIncoherentUnitsFactor) return judged(e, "insuff", "incoh");
  // Few merged units prove "nomerge" only if the segments were large enough to judge; a small
  // average size gives "thin" instead. Without captured payload bytes the size comes from the
  // interface's counters.
  if (e.m < kMinMergedPerUnit) {
    const double per_segment = e.bb != 0 ? e.bb / e.s1602 : doct / dpkts;
    return per_segment < kMinSegmentBytes ? judged(e, "insuff", "thin") : judged(e, "nomerge");
  }
  // Logarithms make the distance symmetric: twice as many and half as many both lie ln 2 away.
  // With 1000 units and 3000 segments, dpkts 3000 gives gs 0 and gn 1.10, hence "wire"; dpkts 1000
  // swaps the two, hence "merged".
  const double gs = std::fabs(std::log(dpkts / e.s1602));
  const double gn = std::fabs(std::log(dpkts / e.n1602));
  if (gn > gs && gs <= std::log(kMatchFactor)) return judged(e, "wire");
  if (gs > gn && gn <= std::log(kMatchFactor)) return judged(e, "merged");
  // Neither count is near enough, or both are equally far. With 1000 units, 10000 segments and
  // dpkts 3000 the units are nearer, but a factor of 3 away.
  return judged(e, "insuff", "ambig");
}

RscNblEvidence rsc_nbl_verdict(const OffloadEvidenceSums& s, double dpkts, double doct, std::uint32_t lost,
                               double span_s, double t) {
  auto e = window_record<RscNblEvidence>(dpkts, doct, span_s, t);
  e.n1227 = static_cast<double>(s.n1227);
  e.c1227 = static_cast<double>(s.seg1227);
  e.exc = static_cast<double>(s.exc1227);
  e.ge2 = static_cast<double>(s.ge2_1227);
  if (lost != 0) return judged(e, "insuff", "lost");
  if (dpkts < kMinWindowPackets || doct < kMinWindowOctets) return judged(e, "insuff", "thin");
  e.kc = e.c1227 / dpkts;
  // Coalescing was seen, yet the counted octets are too few for the segments claimed: 4000
  // segments need at least 3000000 octets.
  if (s.exc1227 != 0 && doct < e.c1227 * kMinSegmentBytes) return judged(e, "insuff", "incoh");
  if (s.n1227 == 0) return judged(e, "insuff", "silent");
  // Here "nomerge" is a reason under "insuff", not a verdict as in rsc_basis_verdict; "merged" is
  // the one conclusive verdict of this function.
  if (s.exc1227 == 0) return judged(e, "insuff", "nomerge");
  // kc sets segments against counted packets: 3000 segments over 1000 packets give 3, so the
  // counter counts merged units. 1500 over 1000 stays ambiguous.
  return e.kc >= kMinMergedPerUnit ? judged(e, "merged") : judged(e, "insuff", "ambig");
}

UdpOffloadEvidence udp_offload_evidence(ManifestCapability rx_cap, int rx_lvl, ManifestCapability tx_cap, int tx_lvl,
                                        bool ran, const OffloadEvidenceSums& s, double dpkts, double doct,
                                        std::uint32_t lost, double span_s, double t) {
  UdpOffloadEvidence e;
  // Nothing is filled when neither direction is known, not even the time.
  if (rx_cap == ManifestCapability::unknown && tx_cap == ManifestCapability::unknown) return e;
  e.rx = manifest_capability_name(rx_cap);
  e.rx_lvl = rx_lvl;
  e.tx = manifest_capability_name(tx_cap);
  e.tx_lvl = tx_lvl;
  e.t = t;
  e.ran = ran;
  // Without a window the capabilities are still recorded, but the sums and counters are left out.
  if (!ran) return e;
  e.lost = lost != 0;
  e.span_s = span_s;
  e.dpkts = dpkts;
  e.doct = doct;
  e.n1515 = static_cast<double>(s.n1515);
  e.uro_seg = static_cast<double>(s.seg1515);
  e.uro_exc = static_cast<double>(s.exc1515);
  e.uro_ge2 = static_cast<double>(s.ge2_1515);
  e.uro_b = static_cast<double>(s.bytes1515);
  e.n1482 = static_cast<double>(s.n1482);
  e.uso_msg = static_cast<double>(s.msg1482);
  e.uso_hw = static_cast<double>(s.hw1482);
  e.uso_sw = static_cast<double>(s.sw1482);
  e.uso_dg = static_cast<double>(s.dg1482);
  e.uso_split = static_cast<double>(s.split1482);
  return e;
}

std::string rsc_basis_line(const RscBasisEvidence& r) {
  if (r.verdict.empty()) return {};
  return format_line(
      "etw rsc basis: verdict=%s%s%s k=%.2f m=%.2f pkts=%.0f oct=%.0f n1601=%.0f seg1601=%.0f n1602=%.0f "
      "seg1602=%.0f bb=%.0f span=%.0fs",
      r.verdict.c_str(), r.reason.empty() ? "" : "/", r.reason.c_str(), r.k, r.m, r.dpkts, r.doct, r.n1601, r.s1601,
      r.n1602, r.s1602, r.bb, r.span_s);
}

std::string rsc_nbl_line(const RscNblEvidence& r) {
  if (r.verdict.empty()) return {};
  return format_line(
      "etw rsc nbl: verdict=%s%s%s kc=%.2f n=%.0f ge2=%.0f seg=%.0f exc=%.0f pkts=%.0f oct=%.0f span=%.0fs",
      r.verdict.c_str(), r.reason.empty() ? "" : "/", r.reason.c_str(), r.kc, r.n1227, r.ge2, r.c1227, r.exc, r.dpkts,
      r.doct, r.span_s);
}

std::string udp_offload_line(const UdpOffloadEvidence& r) {
  if (r.rx.empty() && r.tx.empty()) return {};
  const std::string rx = word_and_level(r.rx, r.rx_lvl);
  const std::string tx = word_and_level(r.tx, r.tx_lvl);
  return format_line(
      "etw udp offload: rx=%s tx=%s win=%s lost=%s uro_n=%.0f uro_seg=%.0f uro_exc=%.0f uro_ge2=%.0f uro_b=%.0f "
      "uso_n=%.0f uso_msg=%.0f uso_hw=%.0f uso_sw=%.0f uso_dg=%.0f uso_split=%.0f pkts=%.0f oct=%.0f span=%.0fs",
      rx.c_str(), tx.c_str(), r.ran ? "y" : "-", r.lost ? "y" : "-", r.n1515, r.uro_seg, r.uro_exc, r.uro_ge2,
      r.uro_b, r.n1482, r.uso_msg, r.uso_hw, r.uso_sw, r.uso_dg, r.uso_split, r.dpkts, r.doct, r.span_s);
}

// The order of the tests matters: a missing capability is recorded before anything else is
// weighed, even when done is set. The caller has to store the "cannot" verdict after answer 1, or
// the next call gives 1 again.
int rsc_evidence_plan(int basis, int nbl, const RscBasis& stored_basis, const RscNbl& stored_nbl, bool possible,
                      bool done) {
  constexpr int kWait = 0, kRecordCannot = 1, kRunWindow = 2, kSettled = 3;
  if (basis < 0 || nbl < 0) return kWait;
  if ((basis == 0 && stored_basis.verdict != "cannot") || (nbl == 0 && stored_nbl.verdict != "cannot")) {
    return kRecordCannot;
  }
  // Without the basis events the nbl verdict alone decides. If it is neither "merged" nor
  // "cannot", the tests below may still ask for a window.
  if (basis == 0) {
    if (nbl == 0) return kSettled;
    if (stored_nbl.verdict == "merged" || stored_nbl.verdict == "cannot") return kSettled;
  }
  if (basis == 1 && settled_basis(stored_basis.verdict)) return kSettled;
  // With done set no further window is asked for, even if the stored verdict is inconclusive.
  if (done) return kSettled;
  return possible ? kRunWindow : kWait;
}

// Each state looks at its own time and ignores the other: opened at 100 s, the window is due from
// 120 s; ended at 121 s, its draining is due from 125 s.
int evidence_window_due(int state, double start_s, double end_s, double now_s) {
  if (state == kOpenState) return now_s - start_s >= kWindowOpen_s ? kOpenState : 0;
  if (state == kDrainingState) return now_s - end_s >= kWindowDrain_s ? kDrainingState : 0;
  return 0;
}

}  // namespace lineest
