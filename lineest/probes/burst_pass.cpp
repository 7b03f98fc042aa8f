/*
 * Times the counter steps of a probe's bursts to get the rate at which the line lets a short burst
 * through, folds that rate into the ones kept for the line, and words the result for a reader. The
 * steps come from byte_step_series, and the law found for the octet counter decides which of them
 * can be timed. A law of another class, or bursts with too few usable steps, give back a default
 * BurstPass.
 */
#include "lineest/probes/burst_pass.h"

#include <cmath>
#include <cstdio>

#include "lineest/analysis/stats.h"
#include "lineest/probes/counter_law.h"

namespace lineest {
namespace {

constexpr double kFullStep = 0.85;           // a full step is at least this share of the quantum
constexpr std::size_t kHistoryMax = 5;       // burst-pass rates kept per line
constexpr std::size_t kPerPacketMinSteps = 3;
constexpr double kTolerantFactor = 1.5;      // bursts pass this much faster than the line: tolerant
constexpr double kShapedFactor = 1.2;        // at most this much faster: shaped
constexpr double kUsPerS = 1e6;
constexpr double kBitsPerMbitByte = 8.0 / 1e6;
constexpr std::size_t kTextMax = 199;
constexpr double kLoPercentile = 10;         // the spread of the pooled rates
constexpr double kHiPercentile = 90;

}  // namespace

BurstPass burst_pass_from_bursts(const std::vector<TickBurst>& bursts, const NicLaw& byte_law, double probe_bytes,
                                 double t_s) {
  std::vector<StepSeries> kept;
  for (const auto& b : bursts) {
    StepSeries s = byte_step_series(b);
    if (s.size() >= 2) kept.push_back(std::move(s));
  }
  std::vector<double> pool;
  // Octets per second, the unit of bps, lo_bps and hi_bps alike: a step of 16384 octets after 1000
  // us gives 16384000, which burst_pass_text shows as 131 Mbit/s.
  const auto rate = [](const CounterStep& st) { return static_cast<double>(st.size) / (st.gap_us / kUsPerS); };
  const double q = byte_law.quantum_b;
  if ((byte_law.klass == "byte_quantized" || byte_law.klass == "timer_batched") && q > 0) {
    for (const auto& s : kept) {
      std::vector<double> rates;
      for (std::size_t i = 1; i < s.size(); ++i) {
        const CounterStep& st = s[i];
        if (st.has_gap && st.gap_us > 0 && static_cast<double>(st.size) >= kFullStep * q &&
            static_cast<double>(s[i - 1].size) >= kFullStep * q)
          rates.push_back(rate(st));
      }
      // The first rate is dropped per burst, before pooling, so a burst with one usable rate adds
      // nothing and one with three adds two.
      if (rates.size() >= 2) pool.insert(pool.end(), rates.begin() + 1, rates.end());
    }
  } else if (byte_law.klass == "per_packet") {
    for (const auto& s : kept) {
      if (s.size() < kPerPacketMinSteps) continue;
      // The first step has no gap and the last may hold only the train's remainder, so three steps
      // leave one rate.
      for (std::size_t i = 1; i + 1 < s.size(); ++i)
        if (s[i].has_gap && s[i].gap_us > 0) pool.push_back(rate(s[i]));
    }
  }
  BurstPass bp;
  if (pool.empty()) return bp;
  // Written as a negation so that a NaN size also falls back to the bursts' own totals.
  if (!(probe_bytes > 0)) {
    std::vector<double> totals;
    for (const auto& s : kept) {
      double sum = 0;
      for (const auto& st : s) sum += static_cast<double>(st.size);
      totals.push_back(sum);
    }
    probe_bytes = std::round(median_of(totals));
  }
  bp.bps = round_tenth(median_of(pool));
  bp.lo_bps = round_tenth(percentile_of(pool, kLoPercentile));
  bp.hi_bps = round_tenth(percentile_of(pool, kHiPercentile));
  bp.probe_bytes = std::floor(probe_bytes);
  bp.t = t_s;
  return bp;
}

BurstPass merge_burst_pass(const BurstPass& old, const BurstPass& fresh) {
  // Spread, probe size and time stay those of the newest pass; the rate becomes the median over
  // the history.
  BurstPass r = fresh;
  std::vector<double> hist = old.hist;
  // A record with a rate but no history counts as a history of one.
  if (hist.empty() && old.bps > 0) hist.push_back(old.bps);
  hist.push_back(fresh.bps);
  if (hist.size() > kHistoryMax) hist.erase(hist.begin(), hist.end() - static_cast<std::ptrdiff_t>(kHistoryMax));
  r.hist = hist;
  r.bps = round_tenth(median_of(hist));
  // A knee closes the download burst on this line for good, and one ladder's
  // knee can be its scatter: it counts once the ladder before showed one too.
  r.knee_unconfirmed_b = 0;
  // A first knee of 60000 is parked in knee_unconfirmed_b with knee_b at 0; if the next pass shows
  // 58000, that one stands as knee_b. A pass without a knee in between clears the parked one, and
  // the count starts again.
  if (fresh.knee_b > 0 && !(old.knee_b > 0) && !(old.knee_unconfirmed_b > 0)) {
    r.knee_unconfirmed_b = fresh.knee_b;
    r.knee_b = 0;
    r.peak_bps = 0;
    r.cir_bps = 0;
  }
  return r;
}

std::string burst_pass_text(const BurstPass& bp, double line_Bps) {
  if (!(bp.bps > 0)) return {};
  const int n = bp.hist.empty() ? 1 : static_cast<int>(bp.hist.size());
  const char* suffix = n == 1 ? "" : "s";
  char buf[256];
  if (line_Bps > 0) {
    // Against a line of 100 Mbit/s, 150 and up is tolerant, 120 and down is shaped, and the band
    // between stays unknown.
    const char* klass = bp.bps >= kTolerantFactor * line_Bps ? "tolerant"
                        : bp.bps <= kShapedFactor * line_Bps ? "shaped"
                                                             : "unknown";
    std::snprintf(buf, sizeof buf, "line burst-pass: ~%.0f Mbit/s cold (median of %d probe%s; %s; line %.0f)",
                  bp.bps * kBitsPerMbitByte, n, suffix, klass, line_Bps * kBitsPerMbitByte);
  } else {
    std::snprintf(buf, sizeof buf, "line burst-pass: ~%.0f Mbit/s cold (median of %d probe%s; no line estimate yet)",
                  bp.bps * kBitsPerMbitByte, n, suffix);
  }
  std::string s(buf);
  if (s.size() > kTextMax) s.resize(kTextMax);
  return s;
}

}  // namespace lineest
