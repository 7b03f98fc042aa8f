/*
 * Keeps a line's burst evidence in the caller's RxBucketState along two paths. The summary path
 * derives a bracket from the line's records and classes one epoch's from-idle windows against it;
 * the knee path gathers pairs over many calls and writes their split into the RxPeak it is given.
 * The bracket, windows and verdict are rebuilt by each summary, while logged_klass and knee_pairs
 * must survive between calls.
 */
#include "lineest/decisions/rx_bursts.h"

#include <cstdio>

#include "lineest/analysis/rate_compare.h"

namespace lineest {
namespace {
constexpr std::size_t kBurstsLineBytes = 256;
constexpr std::size_t kKneeLineBytes = 320;
}  // namespace

BucketBracket rx_bucket_bracket(const SeatFacts& line) {
  BucketBracket b;
  // A burst-pass knee wins over the learned bracket and collapses it to one point, lo == hi.
  // Without either, the default bracket is returned.
  if (line.burst_pass.knee_b > 0) {
    b.lo = b.hi = line.burst_pass.knee_b;
    b.peak_Bps = line.burst_pass.peak_bps;
    b.cir_Bps = line.burst_pass.cir_bps;
  } else if (line.rx_peak.knee_b.lo > 0 && line.rx_peak.knee_b.lo <= line.rx_peak.knee_b.hi) {
    b.lo = line.rx_peak.knee_b.lo;
    b.hi = line.rx_peak.knee_b.hi;
    b.peak_Bps = line.rx_peak.fit_peak_bps;
    b.cir_Bps = line.rx_peak.fit_cir_bps;
  }
  return b;
}

void summarize_rx_bursts(RxBucketState& st, const SeatFacts& line, const PollSeries& series, bool rx_dominant,
                         const std::vector<std::uint8_t>& gap_marks, const TextSink& sink) {
  // Cleared before the dominance test, so an epoch that is not rx-dominant leaves no earlier
  // verdict behind for readers.
  st.bursts = BucketBracketVerdict{};
  st.bracket = BucketBracket{};
  st.windows_b.clear();
  if (!rx_dominant) return;
  st.bracket = rx_bucket_bracket(line);
  st.windows_b = from_idle_window_bytes(series.t_us, series.octets, kIdleGapUs, kIdleWindowUs,
                                        kIdleWindowMinSamples, gap_marks);
  st.bursts = bucket_bracket_verdict(st.windows_b, st.bracket);
  const int klass = static_cast<int>(st.bursts.klass);
  if (klass == st.logged_klass) return;
  // Stored before the class 0 and sink tests, so going from one class to 0 and back is logged
  // again, whereas a repeated class stays quiet.
  st.logged_klass = klass;
  if (klass == 0 || !sink) return;
  char buf[kBurstsLineBytes];
  std::snprintf(buf, sizeof buf, "rx bursts: %s (%d from-idle window(s), binding %.0f B; bucket %.0f-%.0f B, super >= %.0f B)",
                bucket_class_name(st.bursts.klass), st.bursts.count, st.bursts.value, st.bracket.lo, st.bracket.hi,
                super_bucket_threshold(st.bracket));
  sink(buf);
}

bool rx_passive_knee(RxBucketState& st, double window_b, double rate_Bps, RxPeak& peak, double now,
                     const TextSink& sink) {
  push_positive_pair(st.knee_pairs, window_b, rate_Bps);
  const PairModes m = find_pair_modes(st.knee_pairs);
  if (!m.ok) return false;
  // Exact equality is intended: a pair that leaves both medians and both edges unchanged returns
  // false, sparing the caller a save.
  if (peak.fit_peak_bps == m.left_median && peak.fit_cir_bps == m.right_median && peak.knee_b.lo == m.x_lo &&
      peak.knee_b.hi == m.x_hi)
    return false;
  peak = with_bucket_bracket(peak, m, now);
  if (sink) {
    char buf[kKneeLineBytes];
    std::snprintf(buf, sizeof buf,
                  "rx passive knee: bucket B in [%.0f, %.0f] B \xE2\x80\x94 peak %s (n=%d) vs CIR %s (n=%d), "
                  "separation %.2fx [bracket, never a point]",
                  m.x_lo, m.x_hi, format_mbit(m.left_median).c_str(), m.n_left, format_mbit(m.right_median).c_str(),
                  m.n_right, m.ratio);
    sink(buf);
  }
  return true;
}

}  // namespace lineest
