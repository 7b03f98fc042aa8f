// Buffer depth of a seat: the bytes a buffer in front of the line holds while the
// line is saturated, and the time they take to drain at the line rate. Always a
// lower bound.
//   active:  bytes = RTT inflation under load x line rate
//   passive: a drain is a run of counter ticks whose trailing rate exceeds
//            1.15 x the line reference R (median loaded 200 ms bin rate) and whose
//            cumulative excess  C[k] = sum(bytes[k] - dt[k] x R)  rises by more than
//            4 noise units; bytes = that rise, ms = bytes / R
// An excursion counts as a drain only when a fill (a fall of C) shortly before it
// explains it and clean windows of its length never reach its rate and excess.
// It does not estimate the line rate (R is a reference, not a verdict), nor tell
// which hop holds the buffer. Pure functions; the seat's reading is the store's
// BufferDepth record and is changed only by its owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lineest/analysis/band.h"
#include "lineest/analysis/stats.h"

namespace lineest {

// The line's buffer depth as the store keeps it ("buffer_depth" of a seat).
struct BufferDepth {
  double bytes = 0;
  double ms_at_line = 0;
  std::string method;  // "active_rtt", "passive_drain", "passive_none"; empty = unset
  Band band;
  double ref_bps = 0;
  double t = 0;
  std::int32_t n_episodes = 0;
  std::int32_t n_scans = 0;
  double worst_excursion_ms = 0;
};

// One poll at which the scanned direction's counter advanced.
struct CounterTick {
  std::int64_t t_ns = 0;
  std::int64_t bytes = 0;
};

// The scan's parameters; the defaults are the values the passive side passes.
struct DrainParams {
  std::int32_t min_episode_ticks = 5;   // fewest ticks in an episode
  double sigma_k = 4.0;                 // significance of an episode's excess, noise units
  double over_factor = 1.15;            // trailing rate above this x reference marks an over tick
  double trail_window_s = 0.01;         // trailing-rate window; also sets the back-track
  double bin_s = 0.2;                   // bin width
  double smooth_half_s = 2.5;           // half-width of the moving median over bins
  double ref_percentile = 50;           // percentile of the loaded bin rates taken as reference
  double coherence_ratio = 0.5;         // coherent when p10 >= this x p90 of the loaded bin rates
  double batched_factor = 3.0;          // batched when the median tick interval >= this x poll
  double merge_factor = 1.2;            // flush-merge window, in polls
  double poll_limit_factor = 1.5;       // poll-limited when the median tick interval <= this x poll
  double ceiling_Bps = 0;               // a rate bound the caller has for the seat; 0 none
  double fill_lookback_s = 5.0;         // look-back for the fill before an episode
  double max_drain_fill = 1.5;          // largest excess-to-fill ratio of a drain
  double min_rate_ratio = 1.15;         // least episode rate over the local rate and the reference
  double span_percentile = 99.9;        // percentile of the clean windows of a span
  std::int32_t min_ticks = 40;          // fewest ticks to scan
  double min_loaded_s = 1.0;            // least loaded time
};

enum class DrainVerdict : std::int32_t {
  above_ceiling = 0,
  poll_limited = 1,
  unfilled = 2,  // not explained by a fill before it
  weak = 3,
  ordinary = 4,  // within what clean windows of its length show
  drain = 5,
};
const char* to_string(DrainVerdict verdict);

struct DrainEpisode {
  std::int32_t start = 0;
  std::int32_t end = 0;
  std::int32_t ticks = 0;
  double start_s = 0;
  double gap_before_ms = 0;
  double duration_ms = 0;
  double excess_bytes = 0;
  double bytes = 0;
  double rate_Bps = 0;
  double peak_Bps = 0;
  double local_Bps = 0;
  double rate_vs_ref = 0;
  double rate_vs_local = 0;
  double fill_bytes = 0;
  double drain_fill_ratio = 0;  // +inf when the fill is not positive
  double z = 0;
  double slope = 0;
  double correlation = 0;
  double ms_at_line = 0;
  double median_tick_ms = 0;
  double span_rate_p999 = 0;
  double span_excess_p999 = 0;
  bool exceeds_span = false;
  std::int32_t verdict = 0;  // DrainVerdict
};

struct DrainScan {
  bool ok = false;          // the scan reached the episode stage
  bool resolvable = false;  // not poll-limited
  std::string text;         // abstain text, or the poll-limited note
  bool batched = false;
  bool poll_limited = false;
  double poll_ms = 0;
  double tick_ms = 0;
  std::int32_t merged_ticks = 0;
  std::int32_t ticks = 0;
  double span_s = 0;
  double loaded_s = 0;
  double loaded_bytes = 0;
  double loaded_Bps = 0;
  double ref_Bps = 0;
  double sigma_bytes = 0;
  std::vector<DrainEpisode> episodes;
  std::int32_t drains = 0;
  std::int32_t unfilled = 0;
  std::int32_t above_ceiling = 0;
  std::int32_t weak = 0;
  std::int32_t ordinary = 0;
  std::int32_t poll_limited_episodes = 0;
  double depth_bytes = 0;
  double depth_ms = 0;
  double band_lo = 0;
  double band_hi = 0;
  double longest_drain_ms = 0;
  double unfilled_max_bytes = 0;
  double unfilled_max_ms = 0;
  double worst_excursion_ms = 0;
};

struct TwoClassSplit {
  bool ok = false;
  double threshold = 0;
  double separation = 0;
  double ratio = 1.0;
  double low_mean = 0;
  double high_mean = 0;
};

// Texts of the scan.
inline constexpr const char* kDrainTooFewTicks = "too few counter ticks";
inline constexpr const char* kDrainTooFewAfterMerge = "too few counter ticks after flush merge";
inline constexpr const char* kDrainNoLoadedBins = "no loaded bins";
inline constexpr const char* kDrainNotSustained = "no sustained transfer (loaded time below floor)";
inline constexpr const char* kDrainNoReference = "no line reference";
inline constexpr const char* kDrainNotCoherent = "loaded region not coherent (no saturating transfer)";
inline constexpr const char* kDrainPollLimitedNote =
    "poll-limited counter regime: drain timing unresolved (ABSTAIN, not 'shallow') \xE2\x80\x94 "
    "the active gateway-RTT path must measure this seat";

// Methods of a reading, ranked by buffer_depth_source_rank.
inline constexpr const char* kDepthActiveRtt = "active_rtt";        // rank 3
inline constexpr const char* kDepthPassiveDrain = "passive_drain";  // rank 2
inline constexpr const char* kDepthPassiveNone = "passive_none";    // rank 1

// Rates in bits per second, t in Unix seconds. A reading without method when the
// inputs allow none (non-positive or non-finite, or high_bps not above line_bps).
[[nodiscard]] BufferDepth active_rtt_buffer_depth(double inflation_ms, double high_bps, double line_bps, double t);

// ticks in time order; poll_ns <= 0 when the poll period is unknown.
[[nodiscard]] DrainScan analyze_passive_drain(const std::vector<CounterTick>& ticks, double poll_ns,
                                              const DrainParams& params = {});

// Folds a scan into the seat's reading (ignored unless the scan is ok and
// resolvable), and merges another reading into it. Free functions: the reading
// is the store's plain record.
void add_passive_scan(BufferDepth& depth, const DrainScan& scan, double t);
void merge(BufferDepth& depth, const BufferDepth& other);

[[nodiscard]] int buffer_depth_source_rank(std::string_view method);
// The trace text; empty when the reading has no method.
[[nodiscard]] std::string buffer_depth_text(const BufferDepth& depth);
// Whether a second, unpaced scan is due after a poll-limited first scan.
[[nodiscard]] bool buffer_depth_due(bool has_ranked_depth, double age_s, bool scan_ok, bool scan_poll_limited);

// Robust noise scale: 1.4826 x MAD, or 0.7413 x IQR when the MAD is 0; 0 for none.
[[nodiscard]] double robust_sigma(const std::vector<double>& values);
// The two-class split of the positive values that maximises the between-class
// variance over 97 candidate thresholds (levels 0.02 .. 0.98).
[[nodiscard]] TwoClassSplit two_class_split(const std::vector<double>& values);

}  // namespace lineest
