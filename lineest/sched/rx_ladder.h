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
  int tier = 2;         // the candidate's grade: 2 when its interval is narrow, else 1
};

[[nodiscard]] RxLadderChoice rx_ladder_choice(const FirstByteFit& fit);

// One sentence on why a fit gave the line no value, for the press's trace.
// `largest_b` is the ladder's largest reply (bytes); `tx_Bps` the upload rate
// the fit was read against (0: not known).
[[nodiscard]] std::string rx_ladder_abstain_sentence(const FirstByteFit& fit, double largest_b, double tx_Bps = 0);

// The ladder without the samples whose first counter change came from a stray
// packet: a span far above the other samples of its rung (a reply's fragments
// arrive as one train, so its span hardly varies between echoes of one size).
// The fit keeps each rung's earliest first byte, which such a sample would set.
[[nodiscard]] std::vector<LadderSample> drop_stray_onsets(const std::vector<LadderSample>& ladder);

// Whether a sweep lost too many echoes to a busy host (seen only after the
// host held the poller up) for its other rungs to read the line: the rungs
// left are few and scattered, and a band around them may hold a rate well off
// the line (46.5 Mbit/s was read on a 40 Mbit/s line with 15 of 27 echoes late).
[[nodiscard]] bool ladder_too_late_to_read(int late, int answered);

// How far a ladder sweep shrinks its echoes for a download line of rx_Bps
// (0: unknown): a sweep's replies stay within half a second of the line (a
// twentieth of a ten-second download), and the smallest echo stays
// above a router's least burst allowance of two full frames, so every rung
// still crosses the line's rate; a slow line gets a compact ladder (one echo
// of each size). 1 = the full ladder; 0 = no ladder fits the line's share.
// law_bursts: echoes of the top size the sweep sends first to time the
// adapter's counter clock (a press on a seat whose counter law is not known),
// counted in the same share.
[[nodiscard]] double rx_ladder_scale(double rx_Bps, int law_bursts = 0);
// The bytes both ways of a typical sweep at that scale: two echoes of the top
// size to find the packet quantum, the law bursts and the plan's rounds of
// every size (a compact ladder: its spare echoes too).
[[nodiscard]] double rx_ladder_sweep_bytes(double scale, int law_bursts = 0);
// The most a sweep at that scale can send both ways: a compact ladder's four
// quantum attempts of each size, one echo of each and its capped repeats, and
// the law bursts.
[[nodiscard]] double rx_ladder_sweep_worst_bytes(double scale, int law_bursts = 0);
// Why a line of rx_Bps gets no sweep (its scale is 0), in one sentence; with
// law_bursts, why it gets no sweep that times the counter clock too.
[[nodiscard]] std::string rx_ladder_too_slow_sentence(double rx_Bps, int law_bursts = 0);

// The uncertainty of the upload rate the ladder is read against: the ends of
// its band, from the grade of the committed tx line (measured, or a ballpark).
struct TxBand {
  double lo_Bps = 0;
  double hi_Bps = 0;
};
[[nodiscard]] TxBand ladder_tx_band(double tx_Bps, bool tx_measured);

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
