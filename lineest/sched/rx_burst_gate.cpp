/*
 * Judges whether a short echo burst can measure the download line, and words the reason when it
 * cannot. common_blocks runs the checks that need no ladder, and both gate variants call it before
 * adding their own test. The button gate starts from the full verdict and asks the variant without
 * a ladder only when a sweep could supply what is lacking. The byte counts at the end price such a
 * sweep. Everything works on values passed in, with no shared state.
 */
#include "lineest/sched/rx_burst_gate.h"

#include <cmath>
#include <cstdio>

#include "lineest/probes/nic_fingerprint_probe.h"

namespace lineest {
namespace {

constexpr double kTolerantShare = 1.5;  // a cold burst passed this far above the line: a bucket
constexpr double kShapedShare = 1.2;    // at most this far above: the router shapes
constexpr double kBitsPerByte = 0.125;  // a rung span in bytes over the onset resolution, as bits/s x 1/8
// Stands for the counter clock a press times itself before its ladder: any
// known value, as the gate without a ladder only asks whether one is known.
constexpr double kAnyOnsetRes_us = 1.0;

// With a line of 1000000 bytes/s, a pass rate from 1500000 up is tolerant and one up to 1200000 is
// shaped. Anything between is unknown.
enum class RouterKind { tolerant, shaped, unknown };

// Steps shared by both verdicts; true when they decided.
bool common_blocks(const RxBurstGateInputs& in, RxBurstGate& g, RouterKind& kind) {
  // Clears the caller's gate, whose block then defaults to calibration. The order of the checks
  // matters, as the first one that fails names the block. A false return means the router shapes,
  // and the caller must still decide.
  g = {};
  if (!(in.tx_line_Bps > 0)) {
    g.block = RxBurstBlock::no_tx;
    return true;
  }
  if (in.passive_law || in.gateway_ladder) {
    g.block = RxBurstBlock::no_reflector;
    return true;
  }
  if (in.burst_knee_b > 0 || in.rx_peak_knee) {
    g.block = RxBurstBlock::bucket;
    return true;
  }
  // Both rates are needed before the comparison below: a missing pass rate of 0 would otherwise
  // count as shaped.
  if (!(in.rx_line_Bps > 0) || !(in.burst_pass_Bps > 0)) {
    g.block = RxBurstBlock::calibration;
    return true;
  }
  if (in.burst_pass_Bps >= kTolerantShare * in.rx_line_Bps) {
    kind = RouterKind::tolerant;
  } else if (in.burst_pass_Bps <= kShapedShare * in.rx_line_Bps) {
    kind = RouterKind::shaped;
  } else {
    kind = RouterKind::unknown;
  }
  if (kind == RouterKind::tolerant) {
    g.block = RxBurstBlock::bucket;
    return true;
  }
  if (kind == RouterKind::unknown) {
    g.block = RxBurstBlock::calibration;
    return true;
  }
  return false;
}

}  // namespace

RxBurstGate rx_burst_gate(const RxBurstGateInputs& in) {
  RxBurstGate g;
  RouterKind kind = RouterKind::unknown;
  if (common_blocks(in, g, kind)) return g;
  // At the ceiling the rung span lasts eight onset resolutions. A span of 60000 bytes and a
  // resolution of 100 us give 75000000 bytes/s, or 600 Mbit/s. A missing span or resolution gives
  // 0, which is reported as calibration; a line exactly at the ceiling still passes.
  g.ladder_ceiling_Bps =
      in.rung_span_b > 0 && in.onset_res_us > 0 ? in.rung_span_b * kBitsPerByte / in.onset_res_us * 1e6 : 0.0;
  if (!(g.ladder_ceiling_Bps > 0)) {
    g.block = RxBurstBlock::calibration;
  } else if (in.rx_line_Bps > g.ladder_ceiling_Bps) {
    g.block = RxBurstBlock::too_fast;
  } else {
    g.available = true;
    g.block = RxBurstBlock::open;
  }
  return g;
}

RxBurstGate rx_burst_gate_without_ladder(const RxBurstGateInputs& in) {
  RxBurstGate g;
  RouterKind kind = RouterKind::unknown;
  // How the router passes a cold burst is what a sweep's ladder reads: with
  // both lines known, its missing reading is no reason to hold the sweep back.
  RxBurstGateInputs with_pass = in;
  // Setting the pass rate equal to the line gives a ratio of 1, which common_blocks takes as
  // shaped. A pass rate that was really read is kept, so a known bucket still blocks.
  if (!(in.burst_pass_Bps > 0) && in.rx_line_Bps > 0) with_pass.burst_pass_Bps = in.rx_line_Bps;
  if (common_blocks(with_pass, g, kind)) return g;
  if (in.onset_res_us > 0) {
    g.available = true;
    g.block = RxBurstBlock::open;
  } else {
    g.block = RxBurstBlock::calibration;
  }
  return g;
}

RxBurstGate rx_burst_button_gate(const RxBurstGateInputs& in, bool rx_line_measured) {
  const RxBurstGate g = rx_burst_gate(in);
  // Without a measured line the plain verdict stands, as a sweep's cold burst would have nothing
  // reliable to be compared with.
  if (g.available || !rx_line_measured) return g;
  // The counter clock a press times itself: what the gate would say with one.
  const bool law_first = in.law_probe_allowed && (in.passive_law || !(in.onset_res_us > 0));
  RxBurstGateInputs timed = in;
  if (law_first) {
    // Both fields change together, and only in the copy: a passive law left set would still block
    // as no_reflector.
    timed.passive_law = false;
    timed.onset_res_us = kAnyOnsetRes_us;
  }
  // True when the passive law is the sole cause of no_reflector. A gateway ladder gives the same
  // block, but timing the clock does not cure that.
  const bool clock_only = law_first && in.passive_law && !in.gateway_ladder && g.block == RxBurstBlock::no_reflector;
  if (g.block != RxBurstBlock::calibration && !clock_only) return g;
  // The passive-law check comes before the bucket check in common_blocks and can hide it, so the
  // remaining facts are judged again with the clock assumed known.
  if (!rx_burst_gate_without_ladder(timed).available) return g;
  RxBurstGate press;
  press.available = true;
  press.block = RxBurstBlock::open;
  press.sweep_first = true;
  press.law_first = law_first;
  return press;
}

std::string rx_burst_block_name(RxBurstBlock block) {
  switch (block) {
    case RxBurstBlock::open: return "";
    case RxBurstBlock::no_tx: return "no_tx";
    case RxBurstBlock::bucket: return "bucket";
    case RxBurstBlock::too_fast: return "too_fast";
    case RxBurstBlock::no_reflector: return "no_reflector";
    // Leaves the switch so that calibration and values outside the enum share the final return.
    case RxBurstBlock::calibration: break;
  }
  return "calibration";
}

std::string rx_burst_block_sentence(const RxBurstGateInputs& in, const RxBurstGate& g) {
  switch (g.block) {
    case RxBurstBlock::open:
      return "";
    case RxBurstBlock::no_tx:
      return "no upload line is measured yet (a tx burst measures one), and the echo ladder is read against it";
    case RxBurstBlock::no_reflector:
      // When both causes hold, the passive law is the one named.
      return in.passive_law ? "the adapter's counter law was only learned passively, so echo replies cannot be timed"
                            : "only the home router answered the echo ladder, and echoes that never cross the line "
                              "cannot measure it";
    case RxBurstBlock::bucket:
      return "the router lets a cold burst through faster than the line (a token bucket), so a short burst would "
             "measure the bucket, not the line";
    case RxBurstBlock::too_fast: {
      char buf[160];
      // The ceiling is filled in by rx_burst_gate, the only gate here that reports too_fast, so g
      // must be the verdict it returned.
      std::snprintf(buf, sizeof buf, "the download line is faster than the echo ladder resolves on this adapter "
                    "(up to %.1f Mbit/s)", g.ladder_ceiling_Bps * 8 / 1e6);
      return buf;
    }
    case RxBurstBlock::calibration:
      break;
  }
  // Calibration has several causes, so the inputs are tested again here to find the one to name.
  // They must be the inputs the gate was judged on, or the sentence will not fit the verdict.
  if (!(in.rx_line_Bps > 0))
    return "no download line is measured yet (a download of a few seconds gives one), and without it a short burst "
           "cannot tell the line from a router that lets bursts through faster";
  // No upper bound is needed: from 1.5 times the line the block would have been bucket.
  if (in.burst_pass_Bps > kShapedShare * in.rx_line_Bps)
    return "the router passed a cold burst between 1.2 and 1.5 times the download line: neither shaped nor a clear "
           "token bucket";
  if (!(in.onset_res_us > 0))
    return "the adapter's counter clock is not known yet (no echo burst beyond the line has been timed on this "
           "seat), so echo replies cannot be timed";
  if (!(in.burst_pass_Bps > 0)) return "how the router passes a cold burst has not been measured on this line yet";
  // With the line, the pass rate and the clock all known, what is left is a missing rung span.
  return "no echo ladder of this line is held yet (the main loop sweeps one when the line is quiet)";
}

// The division rounds up, so a started fragment pays its full headers. A payload of 1472 makes a
// 1480-byte datagram, one fragment and 1514 wire bytes; 1473 needs two fragments and 1549.
long long udp_wire_bytes(long long payload) {
  constexpr long long kUdpHeader = 8;
  constexpr long long kFragmentPayload = 1480;
  constexpr long long kPerFragment = 34;  // IP and Ethernet headers
  const long long datagram = payload + kUdpHeader;
  return datagram + kPerFragment * ((datagram + kFragmentPayload - 1) / kFragmentPayload);
}

// The fixed sizes come to 212936 wire bytes a pass, 1277616 for six. rx_ladder_sweep_worst_bytes
// multiplies the total by its scale for plans with a negative spare echo count.
double ladder_sweep_worst_case_bytes() {
  constexpr int kSweepPasses = 8;
  constexpr int kFixedPasses = 6;
  constexpr long long kFixedSizes[] = {64000, 48000, 40000, 32000, 24000};
  double echo = 0, fixed = 0;
  for (const std::int32_t s : echo_payload_sizes(0)) echo += static_cast<double>(udp_wire_bytes(s));
  for (const long long s : kFixedSizes) fixed += static_cast<double>(udp_wire_bytes(s));
  return kSweepPasses * echo + kFixedPasses * fixed;
}

}  // namespace lineest
