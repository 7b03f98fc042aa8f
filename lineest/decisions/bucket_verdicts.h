// Bucket and peak-class verdicts: the shared vocabulary for token-bucket lines.
// After an idle gap the first B bytes pass at the peak rate, the rest at the
// committed rate (CIR), so a reading from a short burst measures the bucket.
//   from-idle window: the samples of the first 600 ms after a > 50 ms gap
//   window e vs bracket [lo, hi] of B:
//     sub-bucket    e <= lo
//     super-bucket  e >= max(3, f x 1.15 / 0.15) x hi,  f = 1 - cir / peak
//                   (the bucket's extra bytes diluted to within 15 %)
//     in between    in-bracket
//   knee: the split of (window bytes, rate) pairs sorted by bytes that
//         minimises the squared relative spread on both sides; a knee when
//         the small windows' median rate is above 1.15 x the large ones'
// It does not measure B: it classifies windows against a bracket learned
// elsewhere, and keeps the line's peak record.
// Pure, except push_positive_pair, which edits the list it is given.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lineest/store/store_records.h"

namespace lineest {

// The bucket depth bracket; lo = 0: no bucket known.
struct BucketBracket {
  double lo = 0;        // bytes
  double hi = 0;        // bytes
  double peak_Bps = 0;  // burst rate; 0: unknown
  double cir_Bps = 0;   // committed rate after the bucket; 0: unknown
};

enum class BucketClass { none = 0, all_sub = 1, all_super = 2, indeterminate = 3 };

enum class BucketVerdictText { no_bucket, no_window, all_sub, all_super, in_bracket, mixed };
// "no-bucket", "no-window", "all-sub", "all-super", "in-bracket", "mixed".
const char* to_string(BucketVerdictText text);

struct BucketBracketVerdict {
  BucketClass klass = BucketClass::none;
  double value = 0;  // all-sub: the largest window; all-super: the smallest; else 0 (bytes)
  int count = 0;     // windows with more than 0 bytes
  BucketVerdictText text = BucketVerdictText::no_bucket;
};

// "sub-bucket", "super-bucket", "indeterminate", "unknown".
const char* bucket_class_name(BucketClass klass);
// The saturation guard's numbering: 2 sub-bucket, 1 super-bucket, 0 anything else.
int guard_bucket_class(BucketClass klass);

enum class PairModesText { ok, unimodal, too_few, no_pairs };
const char* to_string(PairModesText text);  // "ok", "unimodal", "too-few", "no-pairs"

// A two-mode split of (window bytes, rate) pairs. All fields but text are 0
// unless ok.
struct PairModes {
  bool ok = false;
  double left_median = 0;   // rate of the small windows: the peak
  double right_median = 0;  // rate of the large windows: the CIR
  double x_lo = 0;          // bytes of the last pair before the split
  double x_hi = 0;          // bytes of the first pair of the split
  int n_left = 0;
  int n_right = 0;
  double ratio = 0;  // left_median / right_median
  PairModesText text = PairModesText::no_pairs;
};

// (window bytes, rate) pairs, oldest first.
using BytesRatePairs = std::vector<std::pair<double, double>>;

struct IdleWindow {
  double bytes = 0;              // bytes after the window's first sample
  std::int64_t duration_us = 0;  // first to last sample
};

// The windowing every caller uses.
constexpr std::int64_t kIdleGapUs = 50000;
constexpr std::int64_t kIdleWindowUs = 600000;
constexpr int kIdleWindowMinSamples = 4;

// Windows that start from idle: one per run start (after a gap > gap_us or at a
// marked sample), up to window_us long, cut at the next marked sample, with at
// least min_samples samples after the first. mask is used only when it is as
// long as times_us.
[[nodiscard]] std::vector<IdleWindow> from_idle_windows(const std::vector<std::int64_t>& times_us,
                                                        const std::vector<std::int64_t>& bytes, std::int64_t gap_us,
                                                        std::int64_t window_us, int min_samples,
                                                        const std::vector<std::uint8_t>& mask);
// The same windows' bytes only, in order.
[[nodiscard]] std::vector<double> from_idle_window_bytes(const std::vector<std::int64_t>& times_us,
                                                         const std::vector<std::int64_t>& bytes, std::int64_t gap_us,
                                                         std::int64_t window_us, int min_samples,
                                                         const std::vector<std::uint8_t>& mask);

[[nodiscard]] BucketBracketVerdict bucket_bracket_verdict(const std::vector<double>& window_bytes,
                                                          const BucketBracket& bracket);
// The window size (bytes) from which a window is super-bucket; 0 for an unusable bracket.
[[nodiscard]] double super_bucket_threshold(const BucketBracket& bracket);
// hi x 1.15 / 0.15 for a usable bracket, else 0: the threshold without the CIR factor.
[[nodiscard]] double super_bucket_threshold_plain(const BucketBracket& bracket);

// The rate of a window (bytes at rate) after taking out a head of head_bytes
// delivered at head_rate (0: instantly); 0 when it cannot be formed.
[[nodiscard]] double tail_rate_after_head(double bytes, double rate_Bps, double head_bytes, double head_rate_Bps);

// Appends (x, y) when both are above 0; keeps the last 30.
void push_positive_pair(BytesRatePairs& list, double x, double y);

[[nodiscard]] PairModes find_pair_modes(const BytesRatePairs& list);

// "rx peak class: ..." for the trace; empty when the record holds no rate.
[[nodiscard]] std::string rx_peak_class_text(const RxPeak& peak);

// A copy with rate added to the recent rates (last 30) and bps their median.
[[nodiscard]] RxPeak append_recent_rate(const RxPeak& peak, double rate_Bps, double now_s, const std::string& method);
// A copy carrying the knee of modes (when ok).
[[nodiscard]] RxPeak with_bucket_bracket(const RxPeak& peak, const PairModes& modes, double now_s);

// The uplink's stored token-bucket estimate as a bracket (all 0: none).
[[nodiscard]] BucketBracket tx_cbs_bracket(const TxCbs& cbs);
// A single bucket size (bytes) or 0; never for a "bound" estimate.
[[nodiscard]] double tx_cbs_point(const TxCbs& cbs);

}  // namespace lineest
