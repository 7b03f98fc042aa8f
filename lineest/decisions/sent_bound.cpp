// Sent bound and windowed send rates.
//   rate(i, k) = (P[i+k+1] - P[i+1]) x 1e6 / (t[i+k] - t[i]),  P = prefix sums
// See the header for the model; this file holds the steps and their constants.
#include "lineest/decisions/sent_bound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/stats.h"
#include "lineest/base/units.h"

namespace lineest {
namespace {

// A poll gap above 20 ms breaks a window: the sender paused, the rate would mix idle in.
constexpr std::int64_t kBreakGapUs = 20000;
// Window rates outside this band are counter glitches, not traffic (bytes/s).
constexpr double kMinWindowRateBps = 1000.0;
constexpr double kMaxWindowRateBps = 2e9;
// The mode finder needs this many window rates for a stable histogram.
constexpr std::size_t kMinWindowRates = 50;
// A sent bound needs 400 polls: enough windows after the breaks are taken out.
constexpr std::size_t kMinSentBoundPolls = 400;
// The two window lengths of the bound and the onset, in samples.
constexpr int kShortWindowSamples = 4;
constexpr int kLongWindowSamples = 8;
// The two lengths must agree within this factor, else a clump law skews one of them.
constexpr double kWindowAgreement = 1.15;
// An onset needs this many window rates per length.
constexpr std::size_t kMinOnsetRates = 30;
// Sent above 1.15 x the ACK-clock value: the line is acked below what left the host.
constexpr double kAckedLineFactor = 1.15;
// Histories count entries at most 1800 s old, and only the last 30 of them.
constexpr double kHistoryMaxAgeS = 1800.0;
constexpr std::size_t kHistoryMaxEntries = 30;

// A flag vector of any other length counts as no flags at all, so callers may index flags[i] only
// after this returned true.
bool usable_flags(const std::vector<std::uint8_t>& flags, std::size_t n) { return flags.size() == n; }

// Also keeps zero and negative rates away from the log10 that both callers take next.
bool kept_rate(double rate) { return rate >= kMinWindowRateBps && rate <= kMaxWindowRateBps; }

// The fresh rates of a history in history order, the last 30 of them.
std::vector<double> fresh_rates(const CandidateHistory& history, double now_s, bool positive_only) {
  std::vector<double> rates;
  for (const auto& [t, rate] : history) {
    // An entry exactly 1800 s old still counts, and one stamped later than now_s has a negative
    // age and is kept.
    if (now_s - t > kHistoryMaxAgeS) continue;
    // Written as a negation so that a NaN rate is dropped along with zero and negative ones.
    if (positive_only && !(rate > 0)) continue;
    rates.push_back(rate);
  }
  // The cap comes after the filters, so stale or dropped entries take none of the 30 places. The
  // tail is the newest part only as long as the history is appended in time order.
  if (rates.size() > kHistoryMaxEntries) {
    rates.erase(rates.begin(), rates.end() - static_cast<std::ptrdiff_t>(kHistoryMaxEntries));
  }
  return rates;
}

}  // namespace

// Slides a window over every start sample; the prefix sums and the running break count let each
// window be tested and summed in constant time. Neighbouring windows overlap, so the rates are not
// independent readings.
std::vector<RateMode> windowed_rate_modes(const PollSeries& series, const std::vector<std::int64_t>& bytes, int k,
                                          const std::vector<std::uint8_t>& flags) {
  const auto& t = series.t_us;
  const std::size_t n = t.size();
  if (k < 1 || bytes.size() != n) return {};
  const auto ks = static_cast<std::size_t>(k);
  if (n < ks + 1) return {};
  const bool flagged = usable_flags(flags, n);

  // breaks[i] counts the breaks between sample 0 and sample i, so equal counts at both ends of a
  // window mean that none lies inside it.
  std::vector<std::size_t> breaks(n, 0);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // A flag spoils the step into its sample. A window may still start on a flagged sample,
    // because the bytes of its first sample are not counted.
    const bool brk = t[i + 1] - t[i] > kBreakGapUs || (flagged && flags[i + 1] != 0);
    breaks[i + 1] = breaks[i] + (brk ? 1 : 0);
  }
  std::vector<double> prefix(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + static_cast<double>(bytes[i]);

  std::vector<double> log_rates;
  for (std::size_t i = 0; i + ks < n; ++i) {
    if (breaks[i] != breaks[i + ks]) continue;
    const std::int64_t d_us = t[i + ks] - t[i];
    if (d_us <= 0) continue;
    // The bytes of sample i arrived before t[i] and stay out of the sum. With k = 4 and i = 0 this
    // is P[5] - P[1], the bytes of samples 1 to 4, over t[4] - t[0]: four deltas of 12500 bytes in
    // 4000 us give 12.5e6 bytes/s.
    const double rate = (prefix[i + ks + 1] - prefix[i + 1]) * kUsPerS / static_cast<double>(d_us);
    if (kept_rate(rate)) log_rates.push_back(std::log10(rate));
  }
  if (log_rates.size() < kMinWindowRates) return {};
  return find_rate_modes(log_rates);
}

std::optional<RateMode> tx_sent_bound(const PollSeries& series) {
  if (series.size() < kMinSentBoundPolls) return std::nullopt;
  const std::vector<RateMode> m4 = windowed_rate_modes(series, series.octets, kShortWindowSamples, series.late);
  const std::vector<RateMode> m8 = windowed_rate_modes(series, series.octets, kLongWindowSamples, series.late);
  // Either list is empty when too few windows survived, and front() below needs an entry in both.
  if (m4.empty() || m8.empty()) return std::nullopt;
  if (!rates_agree(m4.front().rate, m8.front().rate, kWindowAgreement)) return std::nullopt;
  return m4.front();
}

// The ceiling is compared with the value the sent bound has already lowered, so both steps can
// act: value 120, sent 100 and ceiling 90 go to 100, then 90, and both notes are kept. A bound of
// 0 or less switches its step off.
double clamp_tx_pick(double value_Bps, double sent_Bps, double ceiling_Bps, std::string* annotation) {
  std::string text;
  double v = value_Bps;
  if (sent_Bps > 0) {
    if (v > sent_Bps) {
      // The text must be built before v is overwritten, since it quotes the unclamped ACK-clock
      // value.
      text = "  [clamped to m4/m8 sent-bound " + format_mbit(sent_Bps) + "; ACK-clock " + format_mbit(v) +
             " > sent => compression]";
      v = sent_Bps;
    } else if (above_times(sent_Bps, v, kAckedLineFactor)) {
      // Only annotates, v stays as it is: with sent 100, a value of 80 gets the note (80 x 1.15 =
      // 92), a value of 90 does not (103.5).
      text = "  [acked line; raw~" + format_mbit(sent_Bps) + ", gap = loss]";
    }
  }
  if (ceiling_Bps > 0 && ceiling_Bps < v) {
    text += "  [clamped to ballpark ceiling " + format_mbit(ceiling_Bps) + "; host-side " + format_mbit(v) +
            " > path bound => burst/compression]";
    v = ceiling_Bps;
  }
  // Written even when nothing was clamped, so text left from an earlier call is cleared.
  if (annotation != nullptr) *annotation = text;
  return v;
}

std::vector<std::size_t> run_starts(const std::vector<std::int64_t>& times_us, std::int64_t gap_us,
                                    const std::vector<std::uint8_t>& flags) {
  std::vector<std::size_t> starts;
  const std::size_t n = times_us.size();
  if (n == 0) return starts;
  const bool flagged = usable_flags(flags, n);
  starts.push_back(0);
  for (std::size_t i = 1; i < n; ++i) {
    if (times_us[i] - times_us[i - 1] > gap_us || (flagged && flags[i] != 0)) starts.push_back(i);
  }
  return starts;
}

std::vector<double> onset_window_rates(const PollSeries& series, const std::vector<double>& values, int k,
                                       std::int64_t gap_us, std::int64_t span_us,
                                       const std::vector<std::uint8_t>& flags) {
  std::vector<double> out;
  const auto& t = series.t_us;
  const std::size_t n = t.size();
  if (k < 1 || values.size() != n) return out;
  const auto ks = static_cast<std::size_t>(k);
  // Filled in index order, which the binary search for the next flag relies on.
  std::vector<std::size_t> flagged;
  if (usable_flags(flags, n)) {
    for (std::size_t i = 0; i < n; ++i) {
      if (flags[i] != 0) flagged.push_back(i);
    }
  }
  for (const std::size_t s : run_starts(t, gap_us, flags)) {
    const std::int64_t limit_us = t[s] + span_us;
    // Needs ascending times. The end is exclusive: a sample exactly span_us after the run start is
    // left out.
    std::size_t e = static_cast<std::size_t>(std::lower_bound(t.begin() + static_cast<std::ptrdiff_t>(s), t.end(),
                                                              limit_us) -
                                             t.begin());
    // upper_bound looks strictly past s. A flagged sample starts its own run, and finding that
    // same flag here would cut the run to nothing.
    const auto next_flag = std::upper_bound(flagged.begin(), flagged.end(), s);
    if (next_flag != flagged.end() && *next_flag < e) e = *next_flag;
    // e never falls below s, so the unsigned difference cannot wrap.
    const std::size_t len = e - s;
    if (len < ks + 1) continue;
    // Prefix sums local to the run; as in windowed_rate_modes, the first sample of a window gives
    // only its time.
    std::vector<double> q(len + 1, 0.0);
    for (std::size_t j = 0; j < len; ++j) q[j + 1] = q[j] + values[s + j];
    for (std::size_t j = 0; j + ks < len; ++j) {
      const std::int64_t d_us = t[s + j + ks] - t[s + j];
      if (d_us <= 0) continue;
      const double rate = (q[j + ks + 1] - q[j + 1]) * kUsPerS / static_cast<double>(d_us);
      if (kept_rate(rate)) out.push_back(std::log10(rate));
    }
  }
  return out;
}

// Both lengths must pass every test, so one with too few rates or no mode leaves the onset without
// a value. The 4-sample mode is returned, the 8-sample one only confirms it.
std::optional<double> onset_rate(const PollSeries& series, const std::vector<double>& values, std::int64_t gap_us,
                                 std::int64_t span_us, const std::vector<std::uint8_t>& flags) {
  double top[2] = {0, 0};
  const int lengths[2] = {kShortWindowSamples, kLongWindowSamples};
  for (int w = 0; w < 2; ++w) {
    const std::vector<double> rates = onset_window_rates(series, values, lengths[w], gap_us, span_us, flags);
    if (rates.size() < kMinOnsetRates) return std::nullopt;
    const std::vector<RateMode> modes = find_rate_modes(rates);
    if (modes.empty()) return std::nullopt;
    top[w] = modes.front().rate;
  }
  if (!rates_agree(top[0], top[1], kWindowAgreement)) return std::nullopt;
  return top[0];
}

std::optional<double> recent_onset_median(const CandidateHistory& history, double now_s) {
  const std::vector<double> rates = fresh_rates(history, now_s, false);
  if (rates.empty()) return std::nullopt;
  return median(rates);
}

std::optional<double> onset_cluster_median(const CandidateHistory& history, double now_s, std::size_t min_members,
                                           double tolerance) {
  std::vector<double> rates = fresh_rates(history, now_s, true);
  std::sort(rates.begin(), rates.end());
  // The separate empty test matters when min_members is 0, which would otherwise let an empty list
  // through.
  if (rates.size() < min_members || rates.empty()) return std::nullopt;
  // Tries each rate as the cluster's top from the highest down, so the first group large enough is
  // the highest. For 30, 33, 34, 50 with tolerance 0.15 and three members, 50 stands alone, then
  // 34 gathers all three lower rates and the median is 33.
  for (std::size_t top = rates.size(); top-- > 0;) {
    std::vector<double> cluster;
    for (const double g : rates) {
      if (g <= rates[top] && at_most_times(rates[top], g, 1.0 + tolerance)) cluster.push_back(g);
    }
    if (cluster.size() >= min_members) return median(cluster);
  }
  return std::nullopt;
}

// Uses the same filter and membership test as onset_cluster_median, so the reported count matches
// that decision; keep the two in step.
OnsetClusterShortfall onset_cluster_shortfall(const CandidateHistory& history, double now_s, double tolerance) {
  std::vector<double> rates = fresh_rates(history, now_s, true);
  std::sort(rates.begin(), rates.end());
  OnsetClusterShortfall out;
  out.readings = rates.size();
  if (rates.empty()) return out;
  out.low_Bps = rates.front();
  out.high_Bps = rates.back();
  for (std::size_t top = 0; top < rates.size(); ++top) {
    std::size_t n = 0;
    for (const double g : rates) {
      if (g <= rates[top] && at_most_times(rates[top], g, 1.0 + tolerance)) ++n;
    }
    // Keeps the largest group wherever it lies, while the cluster median takes the highest one
    // that is large enough.
    out.agreeing = std::max(out.agreeing, n);
  }
  return out;
}

std::string onset_shortfall_text(const char* dir, const OnsetClusterShortfall& gated, std::size_t diagnostic,
                                 std::size_t needed, double tolerance) {
  char buf[256];
  // Without readings the range is just the zero defaults, so it is not printed.
  if (gated.readings == 0) {
    std::snprintf(buf, sizeof buf, "%s onset-commit: not yet \xe2\x80\x94 no idle-gated reading, %zu needed", dir,
                  needed);
  } else {
    std::snprintf(buf, sizeof buf,
                  "%s onset-commit: not yet \xe2\x80\x94 %zu idle-gated reading%s (%.1f\xe2\x80\x93%.1f Mbit/s), at most "
                  "%zu agree within %.0f %%, %zu needed",
                  dir, gated.readings, gated.readings == 1 ? "" : "s", gated.low_Bps / kBytesPerMbit,
                  gated.high_Bps / kBytesPerMbit, gated.agreeing, tolerance * 100.0, needed);
  }
  std::string out = buf;
  // Appended to the string rather than the fixed buffer, so its length is not bound by the 256
  // bytes.
  if (diagnostic > 0) out += "; " + std::to_string(diagnostic) + " more not idle-gated (diagnostic)";
  return out;
}

}  // namespace lineest
