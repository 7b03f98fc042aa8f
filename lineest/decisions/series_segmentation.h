// Series segmentation: the sustained rate after a token bucket ran dry, read
// from one passive rx epoch.
//   cut the series at idle gaps; in every segment of >= 300 kB form per-sample
//   delivery rates R; the step is the first run of three R < 0.75 x burst_pass;
//   segment level = upper median of R from the step on (>= 8 rates)
//   step-down rate = upper median of the segment levels
// How a per-sample rate is formed follows the NIC's counter delivery law: a
// byte-quantized NIC only between two full-quantum samples (and the tail is
// summed in chunks), a timer-batched NIC of >= 1 ms period per batch, anything
// finer per 1 ms bin. A series sparser than the 4 ms cut gets a second pass that
// cuts at 3 x its median gap and refuses levels above twice the segment's
// average rate.
// It does not say whether the step-down rate is the line: the rx decision does.
// Pure: no state, no trace text, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lineest {

// How the NIC delivers its rx counter (the learned NIC delivery law).
enum class DeliveryLaw { byte_quantized, timer_batched, per_packet };
const char* to_string(DeliveryLaw law);  // "byte_quantized", "timer_batched", "per_packet"
std::optional<DeliveryLaw> delivery_law_from_string(const std::string& text);

// A series of (time, bytes) samples: times in microseconds, ascending.
struct TimedBytes {
  std::vector<std::int64_t> t_us;
  std::vector<double> bytes;
};

// What one segment's rates are judged against.
struct SegmentContext {
  DeliveryLaw law = DeliveryLaw::per_packet;
  double quantum_b = 0;       // byte-quantized: the counter quantum (bytes)
  double burst_pass_Bps = 0;  // the line's burst-pass rate; "dropped" is below 0.75 x this
  double max_gap_us = 0;      // not byte-quantized: widest gap a per-sample rate spans
};

// The step-down rate of an epoch's rx series (bytes/s); empty when the law is
// unknown or incomplete, burst_pass_Bps is not above 0, or no segment shows a
// lasting drop. klass: "byte_quantized", "timer_batched" or "per_packet".
[[nodiscard]] std::optional<double> rx_stepdown_segmentation(const std::vector<std::int64_t>& times_us,
                                                             const std::vector<double>& values,
                                                             const std::string& klass, double quantum_b,
                                                             double batch_period_us, double burst_pass_Bps);

// Cuts the series at gaps longer than min_gap_us and returns the upper median of
// the segments' step-down candidates; empty when no segment gave one.
[[nodiscard]] std::optional<double> segment_median_rate(const TimedBytes& series, const SegmentContext& context,
                                                        std::int64_t min_gap_us, bool second_pass);

// The candidate of samples [start, end): appends at most one rate to candidates.
void segment_stepdown_rate(const TimedBytes& series, const SegmentContext& context, std::size_t start,
                           std::size_t end, bool second_pass, std::vector<double>& candidates);

// Consecutive samples grouped into chunks of at least chunk_bytes; the rate of
// each chunk (bytes / summed gap), in order. A short remainder joins the last
// chunk, or is the only chunk when none closed.
[[nodiscard]] std::vector<double> chunk_rates(const std::vector<double>& bytes, const std::vector<double>& gaps_us,
                                              double chunk_bytes);

// The series summed into bins of width_us from its first sample; each non-empty
// bin is emitted at its end time. Empty bins are left out.
[[nodiscard]] TimedBytes resample_to_grid(const std::vector<std::int64_t>& times_us, const std::vector<double>& values,
                                          std::int64_t width_us);

}  // namespace lineest
