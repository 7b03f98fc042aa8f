/*
 * Works out how a receive counter advances from the polls taken during echo bursts. Each burst is
 * first reduced to the polls where the counter moved, with the time since the move before; the
 * classifier then pools these steps over all bursts and tries the laws in a fixed order, from the
 * most specific evidence to the loosest. build_nic_fp does this once for octets and once for
 * packets and notes which counter resolves time more finely. mark_timer_aligned_ticks stands
 * apart: it works on a plain list of polls with a quantum and period handed in.
 */
#include "lineest/probes/counter_law.h"

#include <algorithm>
#include <cmath>

#include "lineest/analysis/stats.h"

namespace lineest {
namespace {

constexpr double kClusterWidth = 0.05;        // relative width of a cluster of equal steps
constexpr double kFullStep = 0.85;            // a full step is at least this share of the quantum
constexpr double kPerPacketPkts = 4;          // fewer packets per step: per-packet counting
constexpr double kQuantizedMaxCv = 0.15;      // largest size cv of a byte-quantized law
constexpr double kQuantizedMinShare = 0.6;    // clustered share of the full-step octets
constexpr double kFlushGapFactor = 2;         // trailing gap at least this many full-step periods
constexpr double kFallbackMinShare = 0.5;     // share of single-frame steps in the fallback
// Eight bursts give full support (8 x 0.125 = 1); with more, the burst term outgrows its weight
// and the clamp on the sum holds the confidence at 1.
constexpr double kConfPerBurst = 0.125;       // confidence per supporting burst
constexpr double kExciseLoFactor = 0.7;       // default flush band around the period
constexpr double kExciseHiFactor = 1.4;
constexpr double kExciseQuickFactor = 0.5;    // the previous poll gap must be below this share of the period
constexpr double kMinSteps = 2;               // a series needs this many steps to count
// Confidence weights: support (bursts) against the shape of the evidence.
constexpr double kPerPacketBurstWeight = 0.6;   // per_packet: bursts, then the share of single-packet steps
constexpr double kPerPacketShapeWeight = 0.4;
constexpr double kQuantizedBurstWeight = 0.4;   // byte_quantized: bursts, clustered share, size spread, flush gap
constexpr double kQuantizedShareWeight = 0.3;
constexpr double kQuantizedCvWeight = 0.15;
constexpr double kQuantizedFlushWeight = 0.15;
constexpr double kFlushLoPercentile = 10;      // the flush band of a byte_quantized law
constexpr double kFlushHiPercentile = 90;
constexpr double kTimerWeight = 0.5;            // timer_batched: bursts, then the regularity of the period

std::vector<double> to_doubles(const std::vector<std::int64_t>& v) {
  std::vector<double> d;
  d.reserve(v.size());
  for (auto x : v) d.push_back(static_cast<double>(x));
  return d;
}

double median_or_zero(const std::vector<double>& v) { return v.empty() ? 0.0 : median_of(v); }

double cv_of(const std::vector<double>& v) {
  const double m = mean_of(v);
  return m > 0 ? stddev_of(v) / m : 0.0;
}

NicLaw unknown_law() {
  NicLaw law;
  law.klass = "unknown";
  return law;
}

std::vector<StepSeries> kept_series(const std::vector<StepSeries>& list) {
  std::vector<StepSeries> kept;
  for (const auto& s : list)
    if (static_cast<double>(s.size()) >= kMinSteps) kept.push_back(s);
  return kept;
}

template <bool kByte>
StepSeries step_series(const TickBurst& burst) {
  StepSeries out;
  double gap = 0;
  std::int64_t pkts = 0;
  bool seen = false;
  for (std::size_t i = 0; i < burst.size(); ++i) {
    const TickRow& r = burst[i];
    // Polls without a change add their time to the next step: two idle polls and a moving one, 100
    // us each, make a gap of 300 us. Time before the first step is discarded, since no earlier
    // step marks its start.
    if (i > 0 && r.has_dt) gap += r.dt_us;
    if constexpr (kByte) pkts += r.d_pkts;
    const std::int64_t size = kByte ? r.d_octets : r.d_pkts;
    if (size > 0) {
      CounterStep s;
      s.size = size;
      // In the octet series, packets counted at polls where the octets stood still are carried
      // into the next octet step. The packet series needs no carry, because there a poll with
      // packets is itself a step.
      s.pkts = kByte ? pkts : r.d_pkts;
      s.has_gap = seen;
      s.gap_us = seen ? gap : 0.0;
      out.push_back(s);
      gap = 0;
      pkts = 0;
      seen = true;
    }
  }
  return out;
}

}  // namespace

StepSeries byte_step_series(const TickBurst& burst) { return step_series<true>(burst); }
StepSeries packet_step_series(const TickBurst& burst) { return step_series<false>(burst); }

bool find_modal_step(const std::vector<std::int64_t>& sizes, double& modal, std::vector<std::int64_t>& cluster) {
  std::vector<std::int64_t> sorted = sizes;
  std::sort(sorted.begin(), sorted.end());
  // Going up from the smallest size makes the first cluster found the smallest recurring one. For
  // 4096, 16000, 16384 and 16384, the 4096 stands alone; 16000 allows 800 either way and gathers
  // three, so modal is 16384. On false, modal and cluster are left untouched.
  for (const std::int64_t v : sorted) {
    std::vector<std::int64_t> c;
    for (const std::int64_t e : sizes)
      if (std::abs(static_cast<double>(e - v)) <= kClusterWidth * static_cast<double>(v)) c.push_back(e);
    if (c.size() >= 2) {
      modal = median_of(to_doubles(c));
      cluster = std::move(c);
      return true;
    }
  }
  return false;
}

double relative_residual(double a, double b) {
  if (b <= 0) return 0.0;
  // The floor of 1 keeps a step smaller than b from matching zero frames with a small residual.
  // For a = 16384 and b = 1514 the ratio 10.82 rounds to 11, and the residual is 270 / 1514, about
  // 0.18.
  const double c = std::max(1.0, std::floor(a / b + 0.5));
  return std::abs(a - c * b) / b;
}

double timer_law_confidence(double n, const std::vector<double>& gaps) {
  // Without gaps r stays 1, fully irregular, so only the burst count adds confidence. Four bursts
  // whose gaps have a cv of 0.2 give 0.25 + 0.4 = 0.65.
  double r = 1.0;
  const double m = gaps.empty() ? 0.0 : mean_of(gaps);
  if (m > 0) r = std::clamp(stddev_of(gaps) / m, 0.0, 1.0);
  return std::clamp(n * kConfPerBurst * kTimerWeight + (1.0 - r) * kTimerWeight, 0.0, 1.0);
}

NicLaw classify_counter_law(const std::vector<StepSeries>& series_list, bool is_byte, double frame_wire,
                            int min_bursts) {
  const std::vector<StepSeries> kept = kept_series(series_list);
  if (static_cast<int>(kept.size()) < min_bursts) return unknown_law();
  int e = 0;
  std::vector<double> V, Y, X, W;
  double J = 0, S = 0;
  for (const StepSeries& s : kept) {
    std::vector<std::int64_t> sizes;
    for (const auto& st : s) sizes.push_back(st.size);
    double m = 0;
    std::vector<std::int64_t> cluster;
    // A burst without a recurring size adds nothing to the pools below, but it stays in kept and
    // so still counts in the fallback and in the single-packet share.
    if (!find_modal_step(sizes, m, cluster)) continue;
    ++e;
    for (auto c : cluster) {
      V.push_back(static_cast<double>(c));
      S += static_cast<double>(c);
    }
    const auto full = [&](const CounterStep& st) { return static_cast<double>(st.size) >= kFullStep * m; };
    for (const auto& st : s) {
      if (std::abs(static_cast<double>(st.size) - m) <= kClusterWidth * m) Y.push_back(static_cast<double>(st.pkts));
      // J takes in outsized full steps that the cluster leaves out, such as two quanta seen in one
      // poll. Four steps of 16384 and one of 32768 give S / J = 65536 / 98304, about 0.67, still
      // above the share asked of a quantized law.
      if (full(st)) J += static_cast<double>(st.size);
    }
    // Only gaps between two full steps in a row measure the fill period; a partial step on either
    // side would mix in the flush delay.
    for (std::size_t i = 1; i < s.size(); ++i)
      if (full(s[i]) && full(s[i - 1]) && s[i].has_gap) X.push_back(s[i].gap_us);
    // Only a partial step that ends the burst counts as a flush. If no burst has one, v is 0 and
    // the law cannot be byte_quantized.
    if (!full(s.back()) && s.back().has_gap) W.push_back(s.back().gap_us);
  }
  if (e < min_bursts) return classify_counter_law_fallback(kept, is_byte, frame_wire);
  const double B = median_of(V);
  const double o = median_or_zero(Y);
  const double cv = cv_of(V);
  const double align = relative_residual(B, frame_wire);
  const double u = median_or_zero(X);
  const double v = median_or_zero(W);
  bool any_pkts = false;
  double steps = 0, single = 0;
  for (const auto& s : kept)
    for (const auto& st : s) {
      any_pkts = any_pkts || st.pkts > 0;
      steps += 1;
      if (st.pkts <= 1) single += 1;
    }
  NicLaw law;
  law.quantum_b = round_tenth(B);
  law.batch_pkts = o;
  law.batch_period_us = round_tenth(u);
  law.size_cv = cv;
  law.align_frac = align;
  // Tested before the other classes. any_pkts is needed because a packet count that never moved
  // gives o = 0, which would otherwise pass for few packets per step.
  if (any_pkts && o < kPerPacketPkts) {
    law.klass = "per_packet";
    const double a = steps > 0 ? single / steps : 0.0;
    law.confidence = std::clamp(e * kConfPerBurst * kPerPacketBurstWeight + a * kPerPacketShapeWeight, 0.0, 1.0);
    return law;
  }
  if (is_byte && cv <= kQuantizedMaxCv && J > 0 && S >= kQuantizedMinShare * J && u > 0 && v >= kFlushGapFactor * u) {
    law.klass = "byte_quantized";
    const double h = std::clamp(v / u - 1.0, 0.0, 1.0);
    // Example: 4 bursts, S / J of 0.9, cv of 0.03 and a flush gap of twice the period give 0.2 +
    // 0.27 + 0.12 + 0.15 = 0.74.
    law.confidence = std::clamp(
        e * kConfPerBurst * kQuantizedBurstWeight + (S / J) * kQuantizedShareWeight +
            (1.0 - cv / kQuantizedMaxCv) * kQuantizedCvWeight + h * kQuantizedFlushWeight,
        0.0, 1.0);
    law.flush_us = round_tenth(v);
    law.flush_lo_us = round_tenth(percentile_of(W, kFlushLoPercentile));
    law.flush_hi_us = round_tenth(percentile_of(W, kFlushHiPercentile));
    return law;
  }
  law.klass = "timer_batched";
  law.confidence = timer_law_confidence(e, X);
  return law;
}

NicLaw classify_counter_law_fallback(const std::vector<StepSeries>& series_list, bool is_byte, double frame_wire) {
  const std::vector<StepSeries> kept = kept_series(series_list);
  std::vector<double> sizes, pkts, gaps;
  for (const auto& s : kept)
    for (const auto& st : s) {
      sizes.push_back(static_cast<double>(st.size));
      pkts.push_back(static_cast<double>(st.pkts));
      if (st.has_gap) gaps.push_back(st.gap_us);
    }
  if (sizes.empty()) return unknown_law();
  const double f = median_or_zero(pkts);
  double match = 0;
  for (const double sz : sizes) {
    // For octets, a step is a single frame when it lies within 5 % of the wire size: 1439 to 1589
    // for a frame of 1514. For packets it is a step of one.
    const bool one = (is_byte && frame_wire > 0) ? std::abs(sz - frame_wire) <= kClusterWidth * frame_wire : sz <= 1;
    if (one) match += 1;
  }
  const double g = match / static_cast<double>(sizes.size());
  const bool any_pkts = std::any_of(pkts.begin(), pkts.end(), [](double p) { return p > 0; });
  // Needs both few packets per step and at least half the steps being single frames; otherwise the
  // steps are tried as timer batches.
  if (any_pkts && f < kPerPacketPkts && g >= kFallbackMinShare) {
    NicLaw law;
    law.klass = "per_packet";
    const double ms = median_of(sizes);
    law.quantum_b = round_tenth(ms);
    law.batch_pkts = f;
    law.batch_period_us = round_tenth(median_or_zero(gaps));
    law.size_cv = cv_of(sizes);
    law.align_frac = relative_residual(ms, frame_wire);
    law.confidence = std::clamp(static_cast<double>(kept.size()) * kConfPerBurst * kPerPacketBurstWeight + g * kPerPacketShapeWeight, 0.0, 1.0);
    return law;
  }
  return classify_timer_batches(kept, frame_wire);
}

NicLaw classify_timer_batches(const std::vector<StepSeries>& series_list, double frame_wire) {
  int batched = 0;
  std::vector<double> sizes, pkts, gaps;
  for (const auto& s : series_list) {
    std::vector<double> sp;
    for (const auto& st : s) {
      sp.push_back(static_cast<double>(st.pkts));
      sizes.push_back(static_cast<double>(st.size));
      pkts.push_back(static_cast<double>(st.pkts));
      if (st.has_gap && st.gap_us > 0) gaps.push_back(st.gap_us);
    }
    // A burst supports batching when its median step carries 4 packets or more. Size, period and
    // packet count are still pooled over all series given, including those that do not support it.
    if (!sp.empty() && median_of(sp) >= kPerPacketPkts) ++batched;
  }
  // The minimum here is kMinLawBursts, whatever min_bursts the classifier was called with.
  if (batched < kMinLawBursts || sizes.empty() || gaps.empty()) return unknown_law();
  NicLaw law;
  law.klass = "timer_batched";
  const double ms = median_of(sizes);
  law.quantum_b = round_tenth(ms);
  law.batch_pkts = median_of(pkts);
  law.batch_period_us = round_tenth(median_of(gaps));
  law.size_cv = cv_of(sizes);
  law.align_frac = relative_residual(ms, frame_wire);
  law.confidence = timer_law_confidence(batched, gaps);
  return law;
}

NicFp build_nic_fp(const std::vector<TickBurst>& bursts, double frame_wire, double payload, double frag_unit_b,
                   double t_s) {
  NicFp fp;
  std::vector<StepSeries> bytes, packets;
  for (const auto& b : bursts) {
    // Counts bursts with at least two polls, whether or not the counter moved in them, so it can
    // exceed the number of bursts a law rests on.
    if (b.size() >= 2) ++fp.n_trials;
    bytes.push_back(byte_step_series(b));
    packets.push_back(packet_step_series(b));
  }
  fp.byte_law = classify_counter_law(bytes, true, frame_wire, kMinLawBursts);
  fp.pkt_law = classify_counter_law(packets, false, frame_wire, kMinLawBursts);
  const double rp = fp.pkt_law.resolution_us();
  const double rb = fp.byte_law.resolution_us();
  // The packet counter must be strictly finer to win; a tie goes to the octet counter. If neither
  // resolution is finite, finest_counter and onset_res_us keep their defaults.
  if (rp < rb) {
    fp.finest_counter = "packet";
    fp.onset_res_us = rp;
  } else if (std::isfinite(rb)) {
    fp.finest_counter = "byte";
    fp.onset_res_us = rb;
  }
  fp.version = kNicFpVersion;
  fp.probe_payload = payload;
  fp.frame_wire = frame_wire;
  fp.frag_unit_b = frag_unit_b;
  fp.t = t_s;
  return fp;
}

std::vector<std::uint8_t> mark_timer_aligned_ticks(const std::vector<std::int64_t>& times_us,
                                                   const std::vector<std::int64_t>& octets, double quantum_b,
                                                   double period_us, double lo_us, double hi_us) {
  if (!(lo_us >= 0)) lo_us = kExciseLoFactor * period_us;
  if (!(hi_us >= 0)) hi_us = kExciseHiFactor * period_us;
  // The result has one flag per time even when octets is shorter; polls past the shorter list stay
  // 0.
  const std::size_t n = std::min(times_us.size(), octets.size());
  std::vector<std::uint8_t> marks(times_us.size(), 0);
  if (n < 3) return marks;
  // Starts at 2 because each decision needs the two gaps before the poll. With a period of 1000
  // us, a quantum of 16384 and the default band of 700 to 1400, polls at 0, 300 and 1300 us mark
  // the third if it brought 5000 octets: it is under 0.85 of the quantum, its gap is 1000, and the
  // gap before, 300, is under 500.
  for (std::size_t i = 2; i < n; ++i) {
    const double gap = static_cast<double>(times_us[i] - times_us[i - 1]);
    const double prev = static_cast<double>(times_us[i - 1] - times_us[i - 2]);
    if (static_cast<double>(octets[i]) < kFullStep * quantum_b && gap >= lo_us && gap <= hi_us &&
        prev < kExciseQuickFactor * period_us)
      marks[i] = 1;
  }
  return marks;
}

}  // namespace lineest
