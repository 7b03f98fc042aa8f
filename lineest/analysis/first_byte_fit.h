// First-byte and size-ladder fits.
// A size ladder sends probes of growing size and times, per rung, the first byte
// of the answer and its span (first to last byte). Against the probe size:
//   first-byte slope s = sender's per-byte time p_tx (honest path)
//                      = p_tx + 1 / crossing rate   (a reassembler holds the probe)
//   span slope         = 1 / receive rate
// Verdict: reassembler when even the low end of s exceeds the slowest plausible
// sender time; honest when the span's per-byte time stands above the first-byte
// slope's uncertainty; else indeterminate with a note. Where the per-byte time
// steps up along the ladder (a token bucket that empties) a knee gives the rates
// before and after it. Rates are bytes per second, times microseconds. It does
// not tell which device reassembles, nor measure the sender's own rate (that is
// an input: the tx ballpark and an optional reference band).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lineest/analysis/robust_fit.h"

namespace lineest {

// One first-byte pass summarised as the store keeps it ("burst_pass" of a seat).
struct BurstPass {
  double bps = 0;
  double lo_bps = 0;
  double hi_bps = 0;
  double probe_bytes = 0;
  double t = 0;
  std::vector<double> hist;
  double nic_bps = 0;
  double slope_bps = 0;
  double ratio = 0;
  std::string verdict;
  double knee_b = 0;
  double peak_bps = 0;
  double cir_bps = 0;
  // A knee one ladder showed and the one before it did not; held for the
  // session only (not written to the store).
  double knee_unconfirmed_b = 0;
};

struct LadderRung {
  double size = 0;           // bytes
  double first_byte_us = 0;
  double span_us = 0;        // 0 = no span reading
};

struct FirstByteLadder {
  std::vector<LadderRung> rungs;  // any order, sizes may repeat
  double tx_Bps = 0;              // sender's rate; <= 0 without a ballpark
  double band_lo_Bps = 0;         // reference band; <= 0 when none
  double band_hi_Bps = 0;
};

enum class FirstByteVerdict : std::int32_t { indeterminate = 0, honest = 1, reassembler = 2 };

struct FirstByteFit {
  std::int32_t verdict = 0;  // FirstByteVerdict
  std::string note;          // why the verdict is indeterminate; may stay empty
  std::int32_t sizes = 0;
  std::int32_t span_zero = 0;
  bool fb_ok = false;
  double fb_slope = 0;       // us per byte
  bool fb_has_r2 = false;
  double fb_r2 = 0;
  bool crossing_valid = false;
  double crossing_Bps = 0;
  double crossing_lo_Bps = 0;
  double crossing_hi_Bps = 0;
  bool span_ok = false;
  double span_slope = 0;     // us per byte
  bool span_has_r2 = false;
  double span_r2 = 0;
  bool span_valid = false;
  double span_Bps = 0;
  bool rate_valid = false;
  double rate_Bps = 0;
  bool ratio_valid = false;
  double ratio = 0;          // span_Bps / crossing_Bps
  bool knee_found = false;
  double knee_bytes = 0;
  bool pre_knee_valid = false;
  double pre_knee_Bps = 0;
  bool post_knee_valid = false;
  double post_knee_Bps = 0;
};

inline constexpr const char* kLadderTooFewSizes = "too few sizes (<4)";
inline constexpr const char* kLadderDegenerateSlope = "first-byte slope degenerate";
inline constexpr const char* kLadderInsideUncertainty = "rx term inside measured uncertainty (asymmetric/noisy)";
inline constexpr const char* kLadderNoSpan = "no span reading; first-byte term unresolvable";

[[nodiscard]] FirstByteFit analyze_first_byte_ladder(const FirstByteLadder& ladder);
// "honest" for 1, "reassembler" for 2, "indeterminate" otherwise.
[[nodiscard]] const char* first_byte_verdict_name(int verdict);
// The line store's record of a fit; all zero with an empty verdict unless the
// fit is honest or a reassembler with a rate. t is the caller's clock.
[[nodiscard]] BurstPass first_byte_summary(const FirstByteFit& fit, double t, double probe_bytes);

}  // namespace lineest
