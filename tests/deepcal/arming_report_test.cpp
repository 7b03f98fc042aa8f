// The mechanism arming report as a golden text, the row cases that turn on
// single inputs, and the NIC-law x line-class matrix.
#include "lineest/deepcal/arming_report.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

// Gives one line per mechanism in report order, so a golden comparison also fails when rows are
// reordered, added or dropped.
std::string render(const std::vector<MechanismVerdict>& rows) {
  std::string out;
  for (const MechanismVerdict& r : rows) {
    // The row's verdict is cast to ArmingVerdict to pick the to_string that gives the printed
    // word.
    out += r.name + ": " + to_string(static_cast<ArmingVerdict>(r.verdict)) + " \u2014 " + r.text + "\n";
  }
  return out;
}

// A seat where nothing was measured; the saturation guard is on but not enforced.
TEST(ArmingReport, GoldenNothingMeasured) {
  // Default inputs stand for a seat without measurements. Of the 15 rows, 11 do not arm, the two
  // passive rx rows arm regardless, and echo_slope_rx and the saturation guard are degraded.
  ArmingInputs in;
  // With sat_guard_enforce left at its default the guard reports DRY-RUN, which counts as DEGRADED
  // and not as armed.
  in.sat_guard = true;
  // The whole text is compared, so a change of wording in any row must be made here too. Adjacent
  // literals join without a separator; a row ends only where \n is written.
  const char* golden =
      "usb_flush_excision: WOULD-NOT-ARM \u2014 byte_law=unknown \u2014 arming requires byte_quantized (only a "
      "fixed-byte-buffer USB-class NIC has a calibrated flush band); a manual --usb-flush override is the only "
      "other path.\n"
      "rx_step_down: WOULD-NOT-ARM \u2014 byte_law=unknown \u2014 step-down arms on any confident byte-counter law "
      "(byte_quantized, timer_batched, or per_packet); this law has no calibrated per-class fill model, so the tail "
      "read cannot form.\n"
      "onset_port_notch: WOULD-NOT-ARM \u2014 line=unknown \u2014 port-class onset nulling arms only on a tolerant "
      "(token-bucket) line; needs a known line rate and a tolerant burst_pass verdict.\n"
      "rx_onset_commit: WOULD-ARM \u2014 passive path, always wired \u2014 the onset+fuse commit engine is "
      "unconditionally active (corroborate-commit default), wired even on reflector-unusable / fingerprint-less "
      "seats (Wave A1 passive onset-period fallback); it commits on >=3 fresh onset epochs agreeing within 15% "
      "(fusion needs >=2). Onset resolution is set by the finest counter (none).\n"
      "rx_conservation_clamp: WOULD-ARM \u2014 passive path, always wired \u2014 every rx ML commit is demoted to "
      "the onset/sustained-1s ceiling (reconcile_rx): a corroborated n>=3 onset anchor skips the burst band, a weak "
      "n<3 anchor is band-guarded at 2.27x. hwm conservation floor: absent. No-op until an onset/sustained floor "
      "exists.\n"
      "tx_ktrain_ballpark: WOULD-NOT-ARM \u2014 ttl=0 (no TTL answered Time-Exceeded) \u2014 every dp-RTT / "
      "TTL-clocked tx path is dead on this line.\n"
      "tx_burst_overflow_ballpark: WOULD-NOT-ARM \u2014 ttl=0 (no Time-Exceeded) \u2014 the drain-timing probe "
      "cannot run.\n"
      "tx_ack_clock: WOULD-NOT-ARM \u2014 no reference rx line or tx ballpark (rx_feat unknown) \u2014 the "
      "ACK-clock is counter-only / TE-independent but abstains without a reference to feed the tx selector. "
      "SHIPPED; the reverse rx-mirror (idea3) is experiment-only.\n"
      "active_rx_echo_probe: WOULD-NOT-ARM \u2014 reflector unusable \u2014 no fragmented echo returned (an "
      "8.8.8.8-class reflector, a busy startup, or a filtered path); the cold-burst / micro-burst fingerprint "
      "cannot form.\n"
      "active_tx_flood: WOULD-NOT-ARM \u2014 ttl=0 (no Time-Exceeded) \u2014 the flood needs no delivery, but "
      "there is no TTL-N drain probe to time it.\n"
      "echo_slope_rx: DEGRADED \u2014 span component on an untolerant seat (verdict=none, line=unknown) \u2014 the "
      "tx-free ladder SPAN legitimately reads the line on a shaped / queue-shaped / untolerant seat (the demoted "
      "echo-slope's successor on its home turf); recorded diagnostic, the onset/commit path does the "
      "committing.\n"
      "rx_saturation_guard: DEGRADED \u2014 DRY-RUN (verdict computed + traced, does not hold) \u2014 every rx "
      "line-class raise is evaluated and its WOULD-HOLD / certified verdict traced, but the hold is not applied: "
      "enforcement waits on the field pass (commit kRxSatGuardEnforce; --rx-sat-guard-enforce forces it for one "
      "run). The per-seat ledger counts the admissions too, so a field trace can say which arm carried each raise. "
      "NOTE: ttl=0, so the dp-RTT arm is structurally silent here \u2014 only the micro/macro arm can certify a "
      "raise on this seat.\n"
      "rx_micro_macro: WOULD-NOT-ARM \u2014 no measured byte quantum (byte_law=unknown) \u2014 the micro "
      "resolution floor is derived from the seat's OWN quantum, so with no law there is nothing to bound it with; "
      "every epoch stays macro-only and no micro value is emitted (fail-conservative \u2014 an unbounded resolution "
      "claim is exactly the confounded-smoothness failure the measurability framework forbids).\n"
      "rx_bucket_admission: WOULD-NOT-ARM \u2014 no measured bucket depth B (no ladder knee, no F-P bracket) "
      "\u2014 every from-idle burst classifies Unknown, so admission keeps the pre-Wave-G behaviour: the 0.75x "
      "burst_pass port-notch is the fallback.\n"
      "rx_passive_knee: WOULD-NOT-ARM \u2014 not enough (size, rate) pairs yet (no-pairs) \u2014 "
      "self-bootstrapping and traffic-paced: it converges with burst-size diversity, so a video-only seat yields "
      "few near-boundary sizes and reports a WIDE bracket, never a point. Not a failure \u2014 a not-yet.\n";
  EXPECT_EQ(render(arming_mechanism_report(in)), golden);
}

// A measured wired seat behind a CGN: TTL 3, tolerant line, fingerprint, enforcing guard.
TEST(ArmingReport, GoldenMeasuredSeatBehindCgn) {
  ArmingInputs in;
  in.pkt_law = "per_packet";
  // This law rules out usb_flush_excision, which requires byte_quantized, but is one of the three
  // that let rx_step_down arm.
  in.byte_law = "timer_batched";
  in.fingerprint_confident = true;
  in.finest_counter = "packet";
  // The tolerant class and the burst_pass flag on the next line go together: the step-down and
  // port-notch rows name both as their grounds for arming.
  in.burst_pass_class = "tolerant";
  in.burst_pass_present = true;
  in.span_verdict = "honest";
  // Turns the burst-overflow, echo-probe and flood rows from armed to DEGRADED. The k-train row
  // still arms behind a CGN.
  in.cgn = true;
  // A nonzero TTL opens the rows that were refused with ttl=0 in the first test, and the number is
  // printed as TTL-3.
  in.te_ttl = 3;
  // An absent tau does not stop the k-train row; it only adds the NOTE that its ballpark is
  // uncalibrated.
  in.tau_present = false;
  // Gives tx_ack_clock the reference without which it abstains.
  in.reference_present = true;
  in.rx_hwm_present = true;
  in.router_fifo_present = true;
  in.tx_cbs_method = "knee_fit";
  // On a fast line the k-train runs as a cross-check only, and its row says that the commit goes
  // to burst-overflow.
  in.regime_for = "fast";
  in.sat_guard = true;
  // Moves the saturation guard from the dry run of the first test to WOULD-ARM.
  in.sat_guard_enforce = true;
  // The micro/macro row asks for a run of three quanta: 3 x 1514 = 4542 bytes.
  in.byte_quantum_b = 1514;
  // The two bounds differ, so the admission row prints the bracket 30000-60000B; equal bounds are
  // tried at the end of this test.
  in.knee_lo_b = 30000;
  in.knee_hi_b = 60000;
  in.knee_status = "ok";
  const std::vector<MechanismVerdict> rows = arming_mechanism_report(in);
  // This must be fatal, because the loop below indexes rows by the 15 entries of expect and would
  // read past the end of a shorter report.
  ASSERT_EQ(rows.size(), 15u);
  // Each entry is a mechanism's name and the beginning of its row, so wording after that point is
  // free to change. The rx_saturation_guard entry runs to the newline and therefore pins its full
  // text.
  const std::vector<std::pair<const char*, const char*>> expect = {
      {"usb_flush_excision", "WOULD-NOT-ARM \u2014 byte_law=timer_batched \u2014 "},
      {"rx_step_down", "WOULD-ARM \u2014 byte_law=timer_batched + burst_pass present + line=tolerant (not shaped) "
                       "\u2014 the tail plateau"},
      {"onset_port_notch", "WOULD-ARM \u2014 line=tolerant + burst_pass present \u2014 "},
      {"rx_onset_commit", "WOULD-ARM \u2014 passive path"},
      {"rx_conservation_clamp", "WOULD-ARM \u2014 passive path"},
      {"tx_ktrain_ballpark",
       "WOULD-ARM \u2014 TTL-3 UDP train clocked by dwTimeExcds; regime_for=fast \u2014 k-train is the SLOW-line "
       "ballpark; on a fast line it runs for cross-check but the commit routes to burst-overflow. NOTE: tau absent, "
       "so the k-train ballpark is coalescing-uncalibrated."},
      {"tx_burst_overflow_ballpark",
       "DEGRADED \u2014 TTL-3 works but CGN/VPN present \u2014 the full-TTL blackhole flood may fill the wrong "
       "queue (a tunnel / CGN hop). regime_for=fast; FIFO-aware sizing: router_fifo present."},
      {"tx_ack_clock", "WOULD-ARM \u2014 reference rx line / ballpark present \u2014 "},
      {"active_rx_echo_probe", "DEGRADED \u2014 reflector echoes fragmented bursts but CGN/VPN present \u2014 "},
      {"active_tx_flood",
       "DEGRADED \u2014 flood viable but CGN/VPN present \u2014 the full-TTL 192.0.2.1 fill may land on the wrong "
       "queue. Q/CBS context: router_fifo present, tx_cbs=knee_fit."},
      {"echo_slope_rx", "DEGRADED \u2014 span component demoted (verdict=honest, line=tolerant) \u2014 "},
      {"rx_saturation_guard", "WOULD-ARM \u2014 enforcing \u2014 an rx line-class RAISE needs >=1 queueing "
                              "fingerprint (dp-RTT certificate OR micro/macro consistency) and must not be an "
                              "explicit sub-bucket burst; a HOLD names the remedy in the trace.\n"},
      {"rx_micro_macro", "WOULD-ARM \u2014 B=1514B, so micro needs a run of >=4542B \u2014 "},
      {"rx_bucket_admission", "WOULD-ARM \u2014 B=30000-60000B (bracket) \u2014 "},
      {"rx_passive_knee", "WOULD-ARM \u2014 bracket acquired from organic pairs \u2014 "},
  };
  const std::string text = render(rows);
  for (std::size_t i = 0; i < expect.size(); ++i) {
    // Names the mechanism in a failure, since the loop index alone would not say which row broke.
    SCOPED_TRACE(expect[i].first);
    EXPECT_EQ(rows[i].name, expect[i].first);
    // Built in the same form as render() gives, so that one prefix covers both the verdict and the
    // text.
    const std::string line = rows[i].name + ": " + to_string(static_cast<ArmingVerdict>(rows[i].verdict)) +
                             " \u2014 " + rows[i].text + "\n";
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test. The full row is printed on failure.
    EXPECT_EQ(line.rfind(std::string(expect[i].first) + ": " + expect[i].second, 0), 0u) << line;
  }
  // The point-knee form when both bounds agree.
  in.knee_hi_b = 30000;
  // Row 13, counted from 0, is rx_bucket_admission. The position is fixed here, so a row inserted
  // before it would shift this check and the one on row 10.
  EXPECT_EQ(arming_mechanism_report(in)[13].text.rfind("B=30000B (point knee) \u2014 ", 0), 0u);
  // A reassembler span takes the demoted case on any line.
  in.burst_pass_class = "shaped";
  // Row 10 is echo_slope_rx. The first test shows a line that is not tolerant getting the
  // "untolerant seat" text; a reassembler verdict outranks that, so even a shaped line reads as
  // demoted.
  in.span_verdict = "reassembler";
  EXPECT_EQ(arming_mechanism_report(in)[10].text.rfind("span component demoted (verdict=reassembler, line=shaped)", 0),
            0u);
}

// Each seat sets only the inputs its cell turns on. The nic text is the packet law, a slash and
// the byte law, with "unknown" for a law left unset.
TEST(ArmingMatrix, Cells) {
  struct Case {
    const char* name;
    ArmingInputs in;
    const char* nic;
    const char* match;
  };
  ArmingInputs fe;
  fe.pkt_law = "per_packet";
  fe.byte_law = "timer_batched";
  // 100 is the highest link rate that still counts as the 100M class; the copy below goes one over
  // it.
  fe.link_mbit = 100;
  // Wi-Fi is set as well to show that the 100M match is tried ahead of the Wi-Fi one.
  fe.wifi = true;
  ArmingInputs fe101 = fe;
  fe101.link_mbit = 101;
  // Wi-Fi has to be cleared in the copy, so that no Wi-Fi cell can catch the seat once the 100M
  // match fails and it lands in "other".
  fe101.wifi = false;
  ArmingInputs wifi;
  // With both laws and the line class unmeasured, Wi-Fi alone gives only a "nearest" match, and
  // the text says what is missing.
  wifi.wifi = true;
  ArmingInputs usb;
  usb.byte_law = "byte_quantized";
  // A byte-quantized law together with a tolerant line is the exact USB cell; the packet law stays
  // unknown and does not matter.
  usb.burst_pass_class = "tolerant";
  ArmingInputs usb_unknown;
  // The same NIC without a line class falls back to the "nearest" form of that cell.
  usb_unknown.byte_law = "byte_quantized";
  ArmingInputs shaped;
  // The per-packet law alone makes the NIC fine-grained here, as the byte law is left unknown.
  shaped.pkt_law = "per_packet";
  shaped.burst_pass_class = "shaped";
  const std::vector<Case> cases = {
      {"nothing measured", {}, "unknown/unknown", "other (unmatched NIC/line cell, telemetry)"},
      {"100M onboard, even on Wi-Fi", fe, "per_packet/timer_batched", "100M-FE port-masked (onboard-NIC seat)"},
      {"101 Mbit/s is not FE", fe101, "per_packet/timer_batched", "other (unmatched NIC/line cell, telemetry)"},
      {"Wi-Fi without anything",
       wifi,
       "unknown/unknown",
       "nearest: Wi-Fi x burst-tolerant fiber (dev Wi-Fi seat; NIC law + line class unmeasured)"},
      {"USB on tolerant", usb, "unknown/byte_quantized", "USB-GbE x burst-tolerant fiber (dev wired seat)"},
      {"USB, class unknown", usb_unknown, "unknown/byte_quantized",
       "nearest: USB-GbE x burst-tolerant fiber (dev wired seat; line class unmeasured)"},
      {"fine NIC shaped", shaped, "per_packet/unknown", "fine-grained NIC x queue-shaped line (PREDICTED, untested)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks on the cell are not fatal, so one wrong cell does not hide the results of the
    // cases after it.
    const MatrixCell cell = nic_line_matrix_cell(c.in);
    EXPECT_EQ(cell.nic, c.nic);
    EXPECT_EQ(cell.match, c.match);
  }
}

}  // namespace
}  // namespace lineest
