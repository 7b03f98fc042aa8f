// The rx echo ladder between sweep and line: what a ladder's first-byte fit
// gives the line, and when the main loop sweeps a ladder for a seat whose NIC
// law came from the store (that start-up sent no echoes, so it holds none).
//
//   fit -> honest with a rate          -> candidate = the fit's rate
//          honest, span knee           -> the span read a bucket's peak: an rx peak, no line
//          reassembler with a crossing -> candidate = the fit's rate (the crossing through the reassembler)
//          anything else               -> "no_output"
//   sweep wish -> no wish / a ladder held / a deferral pending -> nothing
//              -> the gate blocks even without a ladder, or a metered line -> "not run (reason)", once per reason
//              -> otherwise the sweep's traffic checks and the sweep itself
#pragma once

#include <string>
#include <vector>

#include "lineest/analysis/first_byte_fit.h"
#include "lineest/probes/nic_fingerprint.h"

namespace lineest {

struct RxLadderChoice {
  std::string outcome;  // empty = a candidate; "no_output" or "knee_peak"
  double rate_Bps = 0;  // the candidate, or the peak's rate
  bool peak = false;    // record the rate as the line's peak, commit nothing
};

[[nodiscard]] RxLadderChoice rx_ladder_choice(const FirstByteFit& fit);

// One sentence on why a fit gave the line no value, for the press's trace.
// `largest_b` is the ladder's largest reply (bytes).
[[nodiscard]] std::string rx_ladder_abstain_sentence(const FirstByteFit& fit, double largest_b);

// The ladder without the samples whose first counter change came from a stray
// packet: a span far above the other samples of its rung (a reply's fragments
// arrive as one train, so its span hardly varies between echoes of one size).
// The fit keeps each rung's earliest first byte, which such a sample would set.
[[nodiscard]] std::vector<LadderSample> drop_stray_onsets(const std::vector<LadderSample>& ladder);

// The checks before the start-up ladder sweep touches the line.
struct LadderSweepFacts {
  bool wanted = false;
  bool ladder_held = false;
  bool deferred = false;       // the start-up calibration or the law step waits
  double retry_at_s = 0;       // steady
  double now_s = 0;            // steady
  std::string gate_block;      // the rx gate without a ladder; empty = a ladder could open it
  bool cost_blocked = false;   // metered, and large measurements not allowed there
};

enum class LadderSweepStep { idle, drop_wish, not_run, go };

struct LadderSweepDecision {
  LadderSweepStep step = LadderSweepStep::idle;
  std::string reason;  // for not_run
};

[[nodiscard]] LadderSweepDecision startup_ladder_sweep_step(const LadderSweepFacts& f);

// The not-run line is written once per distinct reason: true when it is due.
[[nodiscard]] bool note_ladder_not_run(std::string& last_reason, const std::string& reason);

}  // namespace lineest
