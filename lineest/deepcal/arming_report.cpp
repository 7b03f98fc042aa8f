/*
 * Turns the facts of one calibration run into readable diagnostics: a list of mechanism rows and a
 * matrix cell that labels the seat. Both entry points first pass the inputs through defaulted, so
 * that comparisons and printed text see a word instead of an empty string. The report then walks
 * numbered blocks, and a block appends one row through add, which joins condition and explanation.
 * Neither entry point needs the other's result, and nothing is kept between calls, so they can run
 * in any order.
 */
#include "lineest/deepcal/arming_report.h"

#include <cstdio>

namespace lineest {
namespace {

// Separates condition from explanation in a row, and also appears inside some explanations. The
// fixed condition texts do not contain it, so a reader that splits a row should split at the first
// occurrence.
constexpr const char* kSep = " \u2014 ";
// A well-known public resolver, named only in an explanation text (never probed).
constexpr const char* kResolverExample = "8.8.8.8";
// Upper end of the link speeds, in Mbit/s, that nic_line_matrix_cell accepts as a port that masks
// the line.
constexpr int kFastEthernetMbit = 100;
constexpr double kMicroRunQuanta = 3.0;  // a micro read needs a run of three byte quanta
// The fixed words of the quantum text take 32 characters, which leaves 63 for the two numbers and
// the terminator its place. A longer text is cut by snprintf, not written past the buffer.
constexpr std::size_t kQuantumTextBytes = 96;
constexpr std::size_t kKneeTextBytes = 128;

// The word inputs after empty ones are replaced. The member line holds burst_pass_class, the class
// of the line, not a rate.
struct Defaulted {
  std::string pkt_law;
  std::string byte_law;
  std::string finest_counter;
  std::string line;
  std::string tx_cbs_method;
  std::string regime_for;
  std::string span_verdict;
};

// The initialiser is positional and the members are strings, so swapping two entries would still
// compile and put words under the wrong label. Keep this order equal to the member order above.
// The fallback words differ by field: an empty finest_counter becomes "none", an empty
// tx_cbs_method "unmeasured", an empty law "unknown".
Defaulted defaulted(const ArmingInputs& in) {
  return {string_or(in.pkt_law, "unknown"),     string_or(in.byte_law, "unknown"),
          string_or(in.finest_counter, "none"), string_or(in.burst_pass_class, "unknown"),
          string_or(in.tx_cbs_method, "unmeasured"), string_or(in.regime_for, "unknown"),
          string_or(in.span_verdict, "none")};
}

// The condition comes first and the explanation second. The verdict is stored as its integer
// value, so renumbering the enum changes what stored rows mean.
void add(std::vector<MechanismVerdict>& rows, const char* name, ArmingVerdict v, const std::string& c,
         const std::string& e) {
  rows.push_back({name, static_cast<std::int32_t>(v), c + kSep + e});
}

}  // namespace

// The switch has no default, which lets a compiler warn when a new enumerator is left out. The
// return after it serves integers cast to the enum that match no case: a value of 7 reads as
// WOULD-NOT-ARM.
const char* to_string(ArmingVerdict verdict) {
  switch (verdict) {
    case ArmingVerdict::would_not_arm: return "WOULD-NOT-ARM";
    case ArmingVerdict::would_arm: return "WOULD-ARM";
    case ArmingVerdict::degraded: return "DEGRADED";
  }
  return "WOULD-NOT-ARM";
}

// Tests for emptiness alone, so a blank or unfamiliar word passes through unchanged. The fallback
// must not be null, because a std::string is built from it.
std::string string_or(const std::string& value, const char* fallback) { return value.empty() ? fallback : value; }

// Blocks read the inputs and never an earlier row, so changing one verdict leaves the others as
// they were. A block is either an unconditional add or a chain that ends in else. Keep that shape
// when editing, or the row count and order that the header promises will break.
std::vector<MechanismVerdict> arming_mechanism_report(const ArmingInputs& in) {
  using V = ArmingVerdict;
  const Defaulted d = defaulted(in);
  // Either flag lowers the verdict of rows 7, 9 and 10 from armed to degraded, since their probes
  // may then measure a hop other than the access link.
  const bool cgn_or_vpn = in.cgn || in.vpn;
  const std::string rf = in.router_fifo_present ? "present" : "absent";
  // Put into a row's text only after te_ttl has been found to be nonzero, so "TTL-0" is not
  // printed.
  const std::string ttl = std::to_string(in.te_ttl);
  std::vector<MechanismVerdict> rows;

  // 1
  if (d.byte_law == "byte_quantized") {
    add(rows, "usb_flush_excision", V::would_arm, "byte_law=byte_quantized",
        "the burst-tail flush dead-time is excised from both onset streams (estimator usb_excise_ gate).");
  } else {
    // A missing law arrives here as "unknown", so the condition then reads byte_law=unknown.
    add(rows, "usb_flush_excision", V::would_not_arm, "byte_law=" + d.byte_law,
        "arming requires byte_quantized (only a fixed-byte-buffer USB-class NIC has a calibrated flush band); a "
        "manual --usb-flush override is the only other path.");
  }

  // 2
  const bool confident_law =
      d.byte_law == "byte_quantized" || d.byte_law == "timer_batched" || d.byte_law == "per_packet";
  // The missing reference is tested before the line class, so it is the reason given when both
  // apply. With byte_law=per_packet, no burst pass and line=shaped, the row names the burst pass,
  // not the shaped line.
  if (confident_law && !in.burst_pass_present) {
    add(rows, "rx_step_down", V::would_not_arm, "no burst_pass reference",
        "the byte-counter law is confident but the cold-burst fingerprint is absent; step-down needs the 0.75x "
        "burst_pass anchor.");
  } else if (confident_law && d.line == "shaped") {
    add(rows, "rx_step_down", V::would_not_arm, "line=shaped",
        "a shaped line exposes no in-run token-bucket drain, so the tail plateau is the line itself; step-down "
        "disarms on a shaped line.");
  } else if (confident_law) {
    // Only the word "shaped" disarms this mechanism. A tolerant, unknown or otherwise classed line
    // arms it, which is why the condition prints the class it saw.
    add(rows, "rx_step_down", V::would_arm,
        "byte_law=" + d.byte_law + " + burst_pass present + line=" + d.line + " (not shaped)",
        "the tail plateau of a large contiguous run reads the CIR (per-law fill extraction: byte_quantized "
        "full->full, timer_batched/per_packet cadence-gated windows).");
  } else {
    add(rows, "rx_step_down", V::would_not_arm, "byte_law=" + d.byte_law,
        "step-down arms on any confident byte-counter law (byte_quantized, timer_batched, or per_packet); this "
        "law has no calibrated per-class fill model, so the tail read cannot form.");
  }

  // 3
  if (d.line == "tolerant" && !in.burst_pass_present) {
    // The class word and the presence flag are separate inputs, so a tolerant class without a
    // burst pass can occur and has to be caught before the arming branch.
    add(rows, "onset_port_notch", V::would_not_arm, "no burst_pass reference",
        "a tolerant verdict needs the cold-burst fingerprint that the notch compares against.");
  } else if (d.line == "tolerant") {
    add(rows, "onset_port_notch", V::would_arm, "line=tolerant + burst_pass present",
        "per-capture rx onsets >=0.75x burst_pass are nulled as port-class (estimator port_notched).");
  } else {
    // Stricter than row 2: here the line must be known to be tolerant, so "unknown" is refused
    // along with "shaped".
    add(rows, "onset_port_notch", V::would_not_arm, "line=" + d.line,
        "port-class onset nulling arms only on a tolerant (token-bucket) line; needs a known line rate and a "
        "tolerant burst_pass verdict.");
  }

  // 4
  add(rows, "rx_onset_commit", V::would_arm, "passive path, always wired",
      "the onset+fuse commit engine is unconditionally active (corroborate-commit default), wired even on "
      "reflector-unusable / fingerprint-less seats (Wave A1 passive onset-period fallback); it commits on >=3 "
      "fresh onset epochs agreeing within 15% (fusion needs >=2). Onset resolution is set by the finest counter (" +
          d.finest_counter + ").");

  // 5
  add(rows, "rx_conservation_clamp", V::would_arm, "passive path, always wired",
      std::string("every rx ML commit is demoted to the onset/sustained-1s ceiling (reconcile_rx): a corroborated "
                  "n>=3 onset anchor skips the burst band, a weak n<3 anchor is band-guarded at 2.27x. hwm "
                  "conservation floor: ") +
          (in.rx_hwm_present ? "present" : "absent") + ". No-op until an onset/sustained floor exists.");

  // 6
  if (in.te_ttl == 0) {
    // Rows 6, 7 and 10 share this test, and row 12 uses it for its note. A zero te_ttl therefore
    // disarms three upload rows at once.
    add(rows, "tx_ktrain_ballpark", V::would_not_arm, "ttl=0 (no TTL answered Time-Exceeded)",
        "every dp-RTT / TTL-clocked tx path is dead on this line.");
  } else {
    std::string e =
        "k-train is the SLOW-line ballpark; on a fast line it runs for cross-check but the commit routes to "
        "burst-overflow.";
    // A missing tau adds a caution to the explanation but leaves the verdict at WOULD-ARM. The
    // note starts with a space because it is appended to a finished sentence.
    if (!in.tau_present) e += " NOTE: tau absent, so the k-train ballpark is coalescing-uncalibrated.";
    // The regime_for word is shown for context here and in row 7, and decides neither verdict. CGN
    // and VPN are not consulted in this row.
    add(rows, "tx_ktrain_ballpark", V::would_arm,
        "TTL-" + ttl + " UDP train clocked by dwTimeExcds; regime_for=" + d.regime_for, e);
  }

  // 7
  if (in.te_ttl == 0) {
    add(rows, "tx_burst_overflow_ballpark", V::would_not_arm, "ttl=0 (no Time-Exceeded)",
        "the drain-timing probe cannot run.");
  } else if (!cgn_or_vpn) {
    add(rows, "tx_burst_overflow_ballpark", V::would_arm,
        "TTL-" + ttl + " drain of a full-TTL 192.0.2.1 blackhole flood; regime_for=" + d.regime_for,
        "the FAST-line ballpark. FIFO-aware sizing: router_fifo " + rf + ".");
  } else {
    // Reached with a working TTL, because the zero test comes first. A seat with both ttl=0 and a
    // VPN is reported as not armed, not as degraded.
    add(rows, "tx_burst_overflow_ballpark", V::degraded, "TTL-" + ttl + " works but CGN/VPN present",
        "the full-TTL blackhole flood may fill the wrong queue (a tunnel / CGN hop). regime_for=" + d.regime_for +
            "; FIFO-aware sizing: router_fifo " + rf + ".");
  }

  // 8
  if (!in.reference_present) {
    add(rows, "tx_ack_clock", V::would_not_arm, "no reference rx line or tx ballpark (rx_feat unknown)",
        "the ACK-clock is counter-only / TE-independent but abstains without a reference to feed the tx selector. "
        "SHIPPED; the reverse rx-mirror (idea3) is experiment-only.");
  } else {
    // Does not look at te_ttl, so this row can be armed while rows 6, 7 and 10 are not.
    add(rows, "tx_ack_clock", V::would_arm, "reference rx line / ballpark present",
        "counter-only and TE-independent (the only tx line path that survives ttl=0); needs a concurrent upload "
        "(>10 returning ACKs). SHIPPED (tx_candidates); the reverse rx-mirror of findings idea3 is "
        "experiment-only.");
  }

  // 9
  if (!in.fingerprint_confident) {
    // Decided by fingerprint_confident, whereas rows 2 and 3 ask burst_pass_present. The two flags
    // are independent inputs, so this row may be armed while those report no reference.
    add(rows, "active_rx_echo_probe", V::would_not_arm, "reflector unusable",
        std::string("no fragmented echo returned (an ") + kResolverExample +
            "-class reflector, a busy startup, or a filtered path); the cold-burst / micro-burst fingerprint cannot "
            "form.");
  } else if (!cgn_or_vpn) {
    add(rows, "active_rx_echo_probe", V::would_arm, "reflector returns fragmented echoes",
        "the cold-burst fingerprint (burst_pass) and micro-burst tracker read the arrival law with no extra sender.");
  } else {
    add(rows, "active_rx_echo_probe", V::degraded, "reflector echoes fragmented bursts but CGN/VPN present",
        "the arrival rate may read a tunnel / CGN hop rather than the access link.");
  }

  // 10
  if (in.te_ttl == 0) {
    add(rows, "active_tx_flood", V::would_not_arm, "ttl=0 (no Time-Exceeded)",
        "the flood needs no delivery, but there is no TTL-N drain probe to time it.");
  } else if (!cgn_or_vpn) {
    add(rows, "active_tx_flood", V::would_arm, "full-TTL 192.0.2.1 blackhole flood (RFC 5737)",
        "raises no Time-Exceeded and is timed by the TTL-" + ttl +
            " drain probe (Q / CBS sweeps). Q/CBS context: router_fifo " + rf + ", tx_cbs=" + d.tx_cbs_method + ".");
  } else {
    // Router FIFO and tx_cbs are printed in this branch and the armed one as context for the
    // sweeps, and change no verdict.
    add(rows, "active_tx_flood", V::degraded, "flood viable but CGN/VPN present",
        "the full-TTL 192.0.2.1 fill may land on the wrong queue. Q/CBS context: router_fifo " + rf +
            ", tx_cbs=" + d.tx_cbs_method + ".");
  }

  // 11
  if (d.span_verdict == "reassembler" || d.line == "tolerant") {
    // Every branch of this row yields DEGRADED, because the reading is recorded and not committed;
    // just the reason differs. Either condition is enough and is tested first, so line=tolerant
    // with verdict=indeterminate is reported here and not as undecided.
    add(rows, "echo_slope_rx", V::degraded,
        "span component demoted (verdict=" + d.span_verdict + ", line=" + d.line + ")",
        "on a reassembler or burst-tolerant seat the ladder SPAN reads the LAN port / bucket peak, NOT the line "
        "(findings 2026-07-05 / two-component decomposition); the first-byte crossing carries the line there. "
        "Recorded, never committed.");
  } else if (d.span_verdict != "indeterminate") {
    add(rows, "echo_slope_rx", V::degraded,
        "span component on an untolerant seat (verdict=" + d.span_verdict + ", line=" + d.line + ")",
        "the tx-free ladder SPAN legitimately reads the line on a shaped / queue-shaped / untolerant seat (the "
        "demoted echo-slope's successor on its home turf); recorded diagnostic, the onset/commit path does the "
        "committing.");
  } else {
    // Left for the single case of an indeterminate span on a line that is not tolerant.
    add(rows, "echo_slope_rx", V::degraded, "span component undecided (verdict=indeterminate)",
        "the ladder could not clear the rx term against the tx band, so the span reading is untrusted (it may be "
        "a reassembler's LAN rate); recorded, never committed.");
  }

  // 12
  const std::string note = in.te_ttl == 0 ? std::string(" NOTE: ttl=0, so the dp-RTT arm is structurally silent "
                                                        "here") + kSep +
                                                "only the micro/macro arm can certify a raise on this seat."
                                          : std::string();
  // The two switches give three states: off, dry run and enforcing. Because sat_guard is tested
  // first, sat_guard_enforce has no effect while the guard is off. The note is appended in each
  // state and is empty unless ttl is 0.
  if (!in.sat_guard) {
    add(rows, "rx_saturation_guard", V::would_not_arm, "setup: `saturation guard` is OFF",
        "rx line-class raises are admitted without a queueing fingerprint. That is the documented escape hatch for "
        "probe-bypass CPEs (FQ/AQM or prioritized return paths) on coarse NICs, where both arms are structurally "
        "silent and enforcement would HOLD forever." +
            note);
  } else if (!in.sat_guard_enforce) {
    add(rows, "rx_saturation_guard", V::degraded, "DRY-RUN (verdict computed + traced, does not hold)",
        "every rx line-class raise is evaluated and its WOULD-HOLD / certified verdict traced, but the hold is not "
        "applied: enforcement waits on the field pass (commit kRxSatGuardEnforce; --rx-sat-guard-enforce forces "
        "it for one run). The per-seat ledger counts the admissions too, so a field trace can say which arm "
        "carried each raise." +
            note);
  } else {
    add(rows, "rx_saturation_guard", V::would_arm, "enforcing",
        "an rx line-class RAISE needs >=1 queueing fingerprint (dp-RTT certificate OR micro/macro consistency) and "
        "must not be an explicit sub-bucket burst; a HOLD names the remedy in the trace." +
            note);
  }

  // 13
  if (in.byte_quantum_b > 0) {
    // A quantum of 2048 bytes gives "B=2048B, so micro needs a run of >=6144B", three quanta. The
    // buffer may live in this block because add copies the text into the row.
    char c[kQuantumTextBytes];
    std::snprintf(c, sizeof c, "B=%.0fB, so micro needs a run of >=%.0fB", in.byte_quantum_b,
                  kMicroRunQuanta * in.byte_quantum_b);
    add(rows, "rx_micro_macro", V::would_arm, c,
        std::string("clump-interior vs windowed rate is classified per epoch; the LineShaped outcome (micro ~= "
                    "macro ~= candidate ~= independent peak evidence) is the arm that can certify a raise for the "
                    "saturation guard. The case-4 rescue (micro >> macro on an unpaced clumpy slow sender") +
            kSep +
            "a genuine clump-interior line read) stays DIAGNOSTIC pending field validation (micro_macro "
            "kMicroCase4Commit).");
  } else {
    // Zero, negative and NaN quanta all fail the greater-than-zero test and land here, so the run
    // size above is never computed from them.
    add(rows, "rx_micro_macro", V::would_not_arm, "no measured byte quantum (byte_law=" + d.byte_law + ")",
        std::string("the micro resolution floor is derived from the seat's OWN quantum, so with no law there is "
                    "nothing to bound it with; every epoch stays macro-only and no micro value is emitted "
                    "(fail-conservative") +
            kSep +
            "an unbounded resolution claim is exactly the confounded-smoothness failure the measurability "
            "framework forbids).");
  }

  // 14
  if (in.knee_lo_b > 0 && !(in.knee_lo_b > in.knee_hi_b)) {
    // The bounds must be positive and in order. 10000 and 30000 print as "B=10000-30000B
    // (bracket)", while 10000 with an upper bound left at 0 is refused and goes to the else
    // branch.
    char c[kKneeTextBytes];
    // An exact comparison: the two bounds count as a point when they are identical, not when they
    // merely round to the same printed number.
    if (in.knee_lo_b == in.knee_hi_b) std::snprintf(c, sizeof c, "B=%.0fB (point knee)", in.knee_lo_b);
    else std::snprintf(c, sizeof c, "B=%.0f-%.0fB (bracket)", in.knee_lo_b, in.knee_hi_b);
    add(rows, "rx_bucket_admission", V::would_arm, c,
        "from-idle bursts are classified against the seat's OWN measured B: sub-bucket is PEAK-CLASS (diagnostic, "
        "feeds the rx_peak property " +
            std::string("\u2014") +
            " a real measurement of the bucket peak, not garbage), super-bucket meets the SIZE condition for a "
            "line-class commit, and a burst inside the bracket stays Indeterminate (pre-Wave-G behaviour). Size "
            "alone never commits.");
  } else {
    add(rows, "rx_bucket_admission", V::would_not_arm, "no measured bucket depth B (no ladder knee, no F-P bracket)",
        "every from-idle burst classifies Unknown, so admission keeps the pre-Wave-G behaviour: the 0.75x "
        "burst_pass port-notch is the fallback.");
  }

  // 15
  if (in.knee_status == "ok") {
    // Reads the status word alone, while row 14 reads the two bounds. Whoever fills the inputs has
    // to keep them consistent, since nothing here cross-checks them.
    add(rows, "rx_passive_knee", V::would_arm, "bracket acquired from organic pairs",
        std::string("the (from-idle size, onset rate) population is bimodal, so the boundary between the peak "
                    "cluster and the CIR cluster brackets B without any prior") +
            kSep + "the producer that lets rx_bucket_admission work on a seat too deep for the echo ladder.");
  } else if (in.knee_status == "unimodal") {
    add(rows, "rx_passive_knee", V::would_not_arm, "one rate population (unimodal)",
        "either this line has no token bucket, or all observed traffic sat on one side of it; abstains rather than "
        "inventing a boundary.");
  } else {
    // Takes whatever is neither "ok" nor "unimodal". An empty status is shown as "no-pairs", and
    // another word is printed as it stands.
    add(rows, "rx_passive_knee", V::would_not_arm,
        "not enough (size, rate) pairs yet (" + string_or(in.knee_status, "no-pairs") + ")",
        std::string("self-bootstrapping and traffic-paced: it converges with burst-size diversity, so a video-only "
                    "seat yields few near-boundary sizes and reports a WIDE bracket, never a point. Not a failure") +
            kSep + "a not-yet.");
  }
  return rows;
}

// The first matching branch names the cell, so the order runs from special seats to general ones
// and is part of the result. The nic and line labels are filled whichever branch matches.
MatrixCell nic_line_matrix_cell(const ArmingInputs& in) {
  const Defaulted d = defaulted(in);
  MatrixCell cell;
  cell.nic = d.pkt_law + "/" + d.byte_law;
  cell.line = d.line;
  // Collects what keeps a Wi-Fi seat from being an exact match. The outcomes are empty, "NIC law",
  // "line class" or "NIC law + line class".
  std::string unmeasured;
  // One known law, packet or byte, is enough for the NIC to count as measured.
  if (d.pkt_law == "unknown" && d.byte_law == "unknown") unmeasured = "NIC law";
  if (d.line != "tolerant") unmeasured += std::string(unmeasured.empty() ? "" : " + ") + "line class";

  // The lower bound keeps out link_mbit 0, which stands for no known link. A link of 100 qualifies
  // and 1000 does not. This test precedes the Wi-Fi branches and ignores the line class.
  if (in.link_mbit >= 1 && in.link_mbit <= kFastEthernetMbit && d.pkt_law == "per_packet" &&
      d.byte_law == "timer_batched") {
    cell.match = "100M-FE port-masked (onboard-NIC seat)";
  } else if (in.wifi && d.line == "shaped") {
    // Has to come before the next branch: "shaped" is not "tolerant", so unmeasured already holds
    // "line class" and a measured shaped line would be described as unmeasured.
    cell.match = "other (Wi-Fi x shaped, unsampled cell)";
  } else if (in.wifi && !unmeasured.empty()) {
    cell.match = "nearest: Wi-Fi x burst-tolerant fiber (dev Wi-Fi seat; " + unmeasured + " unmeasured)";
  } else if (in.wifi) {
    // An empty list of unmeasured parts means the line is tolerant and at least one counter law is
    // known.
    cell.match = "Wi-Fi x burst-tolerant fiber (dev Wi-Fi seat)";
  } else if ((d.pkt_law == "per_packet" || d.byte_law == "byte_quantized") && d.line == "shaped") {
    cell.match = "fine-grained NIC x queue-shaped line (PREDICTED, untested)";
  } else if (d.byte_law == "byte_quantized" && d.line == "tolerant") {
    cell.match = "USB-GbE x burst-tolerant fiber (dev wired seat)";
  } else if (d.byte_law == "byte_quantized" && d.line == "unknown") {
    // Takes the literal word "unknown", which is also the fallback for an empty class. Any other
    // unlisted class falls through to the unmatched cell.
    cell.match = "nearest: USB-GbE x burst-tolerant fiber (dev wired seat; line class unmeasured)";
  } else {
    cell.match = "other (unmatched NIC/line cell, telemetry)";
  }
  return cell;
}

}  // namespace lineest
