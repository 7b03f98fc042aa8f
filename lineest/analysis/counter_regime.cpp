#include "lineest/analysis/counter_regime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "lineest/analysis/stats.h"

namespace lineest {
namespace {

// History bounds: 8192 samples (about 8 s at 1 kHz) and 60 s of span.
constexpr std::uint64_t kDefaultMaxEntries = 8192;
constexpr std::int64_t kMaxSpanUs = 60'000'000;
// Samples one capture hands to the classifier, idle polls included: more than its
// history ever keeps (kDefaultMaxEntries), so a real capture loses nothing, while a
// record whose times or gap are absurd cannot make the filling run away.
constexpr std::size_t kFilledPollsMax = 65536;
// A batch whose poll period differs from the anchor by more than 2x either way
// no longer describes the same polling.
constexpr double kPeriodChangeRatio = 2.0;
// Cluster tolerance of sizes and gaps.
constexpr double kClusterTolerance = 0.05;
// Octets counted while packets stand still beyond this make the regime 1 (bytes).
constexpr double kSilentOctetsBytes = 1'000'000.0;
// Minimum evidence of the classifier (polls, byte ticks, tick gaps).
constexpr int kMinPolls = 40;
constexpr int kMinByteTicks = 12;
constexpr int kMinTickGaps = 8;
// Lock-step shares: decoupled at or below 20 %, ambiguous below 80 %.
constexpr double kDecoupledLockstep = 0.2;
constexpr double kCoupledLockstep = 0.8;
// Fewer packets than this per quantum tick means packet-by-packet delivery.
constexpr double kMinBatchPkts = 4.0;
// A grid at least this many polls wide is a grid; its lattice needs z >= 4.
constexpr double kMinGridPolls = 3.0;
constexpr double kMinGridZ = 4.0;
// Size lattice: residual spread, tick share and octet share needed.
constexpr double kMaxSizeRcv = 0.15;
constexpr double kMinSizeMass = 0.6;
constexpr double kMinSizeLat = 0.75;
// Gaps beyond 8 medians (and values beyond 8 steps) are not lattice candidates.
constexpr double kShortGapMedians = 8.0;
constexpr double kLatticeMaxSteps = 8.0;
constexpr double kLatticeHalfWidth = 0.25;
// Divisors tried when refining a grid step or a size quantum, and the share of
// values a divisor needs (at least 2).
constexpr int kMaxGridDivisor = 8;
constexpr int kMinQuantumDivisor = 8;
constexpr double kDivisorShare = 0.1;
// Evidence counts at which confidence saturates.
constexpr double kConfidenceCount = 64.0;
// A latch holds a result whose measure reaches this.
constexpr double kLatchMeasure = 2.0;
constexpr double kRcvFloor = 1.5e-10;
constexpr std::size_t kTextBytes = 640;

double clamp01(double x) { return x < 0 ? 0 : (x > 1 ? 1 : x); }

bool within(double v, double a) { return std::fabs(v - a) <= kClusterTolerance * a; }

// The values of a sorted list within 5 % of a form one contiguous run.
std::pair<std::size_t, std::size_t> run_within(const std::vector<double>& sorted, double a) {
  const auto lo = std::partition_point(sorted.begin(), sorted.end(),
                                       [&](double v) { return v < a && !within(v, a); });
  const auto hi = std::partition_point(lo, sorted.end(), [&](double v) { return v <= a || within(v, a); });
  return {static_cast<std::size_t>(lo - sorted.begin()), static_cast<std::size_t>(hi - sorted.begin())};
}

double median_of_range(const std::vector<double>& sorted, std::size_t lo, std::size_t hi) {
  return median(std::vector<double>(sorted.begin() + static_cast<std::ptrdiff_t>(lo),
                                    sorted.begin() + static_cast<std::ptrdiff_t>(hi)));
}

std::size_t count_within(const std::vector<double>& values, double c) {
  return static_cast<std::size_t>(std::count_if(values.begin(), values.end(),
                                                [&](double v) { return within(v, c); }));
}

std::size_t divisor_threshold(std::size_t n) {
  return std::max<std::size_t>(2, static_cast<std::size_t>(std::ceil(kDivisorShare * static_cast<double>(n))));
}

double measure_of(const CounterRegimeResult& r) {
  switch (r.regime) {
    case kRegimeOctetContinuousPktBatched: return r.silent_octets / kSilentOctetsBytes;
    case kRegimeGridBatched: return 0.25 * r.z;
    case kRegimeQuantumSerialized: return kMaxSizeRcv / (r.rcv <= 0 ? kRcvFloor : r.rcv);
    default: return 0.0;
  }
}

}  // namespace

std::optional<double> smallest_recurring_size(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  for (const double a : values) {
    if (a <= 0) return std::nullopt;
    const auto [lo, hi] = run_within(values, a);
    if (hi - lo >= 2) return median_of_range(values, lo, hi);
  }
  return std::nullopt;
}

std::optional<double> largest_cluster_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::optional<double> best;
  std::size_t best_size = 0;
  for (const double a : values) {
    if (a <= 0) continue;
    const auto [lo, hi] = run_within(values, a);
    if (hi - lo >= 2 && hi - lo > best_size) {
      best_size = hi - lo;
      best = median_of_range(values, lo, hi);
    }
  }
  return best;
}

double refine_submultiple(const std::vector<double>& values, double x, int m) {
  if (x <= 0 || values.empty()) return x;
  const std::size_t need = divisor_threshold(values.size());
  double result = x;
  for (int i = 2; i <= m; ++i) {
    const double c = x / i;
    if (c <= 0) break;
    if (count_within(values, c) >= need) result = c;
  }
  return result;
}

LatticeFit lattice_fit(const std::vector<double>& values, double step) {
  LatticeFit fit;
  if (step <= 0) return fit;
  double total = 0.0, on_sum = 0.0;
  int count = 0;
  std::vector<double> residuals;
  for (const double v : values) {
    if (v <= 0) continue;
    total += v;
    if (v > kLatticeMaxSteps * step) continue;
    ++fit.considered;
    const int e = static_cast<int>(v / step + 0.5);
    if (e >= 1 && std::fabs(v / step - e) <= kLatticeHalfWidth) {
      ++count;
      on_sum += v;
      residuals.push_back(v - e * step);
    }
  }
  if (fit.considered == 0) return LatticeFit{};
  fit.fraction = static_cast<double>(count) / fit.considered;
  if (total > 0) fit.mass = on_sum / total;
  if (!residuals.empty()) fit.jitter = stddev_of(residuals) / step;
  return fit;
}

void CounterRegimeClassifier::clear_history_and_latches() {
  history.clear();
  has_last = false;
  last_t_us = 0;
  anchor_us = 0.0;
  latch_rx = RegimeLatch{};
  latch_tx = RegimeLatch{};
}

void CounterRegimeClassifier::reset() {
  clear_history_and_latches();
  ++resets;
}

bool CounterRegimeClassifier::reset_on_token(std::uint64_t t) {
  if (t == token) return false;
  token = t;
  reset();
  return true;
}

std::int64_t CounterRegimeClassifier::span_us() const {
  if (history.size() < 2) return 0;
  return history.back().t_us - history.front().t_us;
}

std::size_t CounterRegimeClassifier::ingest(const SampleRing& ring) {
  std::vector<PollSample> batch;
  for (const auto& s : ring)
    if (!has_last || s.t_us > last_t_us) batch.push_back(s);
  if (batch.empty()) return 0;
  std::vector<double> diffs;
  for (std::size_t i = 1; i < batch.size(); ++i) {
    const double d = static_cast<double>(batch[i].t_us - batch[i - 1].t_us);
    if (d > 0) diffs.push_back(d);
  }
  double d = diffs.empty() ? 0.0 : median(diffs);
  if (d <= 0 && !history.empty()) d = static_cast<double>(batch.front().t_us - history.back().t_us);
  if (anchor_us > 0 && d > 0 &&
      (d / anchor_us > kPeriodChangeRatio || d / anchor_us < 1.0 / kPeriodChangeRatio)) {
    history.clear();
    ++period_resets;
    anchor_us = 0.0;
    latch_rx = RegimeLatch{};
    latch_tx = RegimeLatch{};
  }
  if (anchor_us <= 0 && d > 0) anchor_us = d;
  history.insert(history.end(), batch.begin(), batch.end());
  last_t_us = batch.back().t_us;
  has_last = true;
  ingested += batch.size();
  const std::uint64_t cap = max_entries == 0 ? kDefaultMaxEntries : max_entries;
  while (history.size() > cap) history.pop_front();
  while (history.size() > 1 && history.back().t_us - history.front().t_us > kMaxSpanUs) history.pop_front();
  return batch.size();
}

namespace {

// One direction's per-poll deltas: octets and packets clamped at zero, and
// whether the packet delta was negative (a counter step back breaks a silent run).
struct DirectionSeries {
  std::vector<double> t;
  std::vector<double> o;
  std::vector<double> p;
  std::vector<bool> neg;
  std::size_t size() const { return t.size(); }
};

DirectionSeries direction_series(const std::deque<PollSample>& history, bool rx) {
  const std::size_t n = history.size();
  DirectionSeries s{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n), std::vector<bool>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const auto& h = history[i];
    const std::int64_t od = rx ? h.rx_octets : h.tx_octets;
    const std::int64_t pd = rx ? h.rx_pkts : h.tx_pkts;
    s.t[i] = static_cast<double>(h.t_us);
    s.o[i] = static_cast<double>(std::max<std::int64_t>(od, 0));
    s.p[i] = static_cast<double>(std::max<std::int64_t>(pd, 0));
    s.neg[i] = pd < 0;
  }
  return s;
}

// The largest run of octets counted while the packet counter stood still.
void measure_silent_octets(const DirectionSeries& s, CounterRegimeResult& r) {
  double run = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.p[i] > 0 || s.neg[i]) {
      run = 0.0;
    } else {
      run += s.o[i];
      r.silent_octets = std::max(r.silent_octets, run);
    }
  }
}

// The poll period (median gap) and its spread.
void measure_poll_period(const DirectionSeries& s, CounterRegimeResult& r) {
  std::vector<double> poll_gaps;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (s.t[i] - s.t[i - 1] > 0) poll_gaps.push_back(s.t[i] - s.t[i - 1]);
  r.poll_us = median(poll_gaps);
  const double poll_mean = mean_of(poll_gaps);
  r.poll_cv = poll_mean > 0 ? stddev_of(poll_gaps) / poll_mean : 0.0;
}

// Which polls saw octets or packets move, and how often both moved together.
// Returns the byte ticks (indices of polls whose octets moved).
std::vector<std::size_t> measure_activity(const DirectionSeries& s, CounterRegimeResult& r) {
  std::vector<std::size_t> ticks;
  int coupled = 0;
  double octet_sum = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.o[i] > 0) ticks.push_back(i);
    if (s.p[i] > 0) ++r.pkt_ticks;
    if (s.o[i] > 0 || s.p[i] > 0) ++r.active_polls;
    if (s.o[i] > 0 && s.p[i] > 0) ++coupled;
    octet_sum += s.o[i];
  }
  r.byte_ticks = static_cast<std::int32_t>(ticks.size());
  r.lockstep = r.active_polls > 0 ? static_cast<double>(coupled) / r.active_polls : 0.0;
  r.octets_per_pkt_poll = r.pkt_ticks > 0 ? octet_sum / r.pkt_ticks : 0.0;
  return ticks;
}

// The size quantum of the byte ticks, its rigidity and how much of the octets
// sit on its lattice.
void measure_size_quantum(const DirectionSeries& s, const std::vector<std::size_t>& ticks,
                          CounterRegimeResult& r) {
  std::vector<double> sizes;
  sizes.reserve(ticks.size());
  for (const auto i : ticks) sizes.push_back(s.o[i]);
  const auto smallest = smallest_recurring_size(sizes);
  if (!smallest) return;
  const double L = *smallest;
  const double N = largest_cluster_median(sizes).value_or(L);
  const int m = N > 0 ? std::max(kMinQuantumDivisor, static_cast<int>(std::ceil(L / N))) : kMinQuantumDivisor;
  r.q_bytes = refine_submultiple(sizes, L, m);
  std::vector<double> on_q, pkts_on_q;
  for (const auto i : ticks) {
    if (std::fabs(s.o[i] - r.q_bytes) <= kClusterTolerance * r.q_bytes) {
      on_q.push_back(s.o[i]);
      pkts_on_q.push_back(s.p[i]);
    }
  }
  if (!on_q.empty()) {
    const double mean = mean_of(on_q);
    r.q_cv = mean > 0 ? stddev_of(on_q) / mean : 0.0;
    r.batchpkts = median(pkts_on_q);
  }
  const LatticeFit fit = lattice_fit(sizes, r.q_bytes);
  r.sizelat = fit.fraction;
  r.size_mass = fit.mass;
  r.rcv = fit.jitter;
}

// The time grid of the byte ticks: its step (the modal short gap, refined to a
// recurring submultiple), its width in polls and the significance of its lattice.
void measure_grid(const DirectionSeries& s, const std::vector<std::size_t>& ticks, CounterRegimeResult& r) {
  std::vector<double> gaps;
  for (std::size_t j = 1; j < ticks.size(); ++j) {
    const double g = s.t[ticks[j]] - s.t[ticks[j - 1]];
    if (g > 0) gaps.push_back(g);
  }
  r.tick_gaps = static_cast<std::int32_t>(gaps.size());
  if (gaps.empty()) return;
  const double limit = kShortGapMedians * median(gaps);
  std::vector<double> short_gaps;
  for (const double g : gaps)
    if (g <= limit) short_gaps.push_back(g);
  r.short_gaps = static_cast<std::int32_t>(short_gaps.size());
  r.long_gap_frac = 1.0 - static_cast<double>(short_gaps.size()) / static_cast<double>(gaps.size());
  if (short_gaps.empty()) return;
  const auto modal = largest_cluster_median(short_gaps);
  if (!modal) return;
  r.grid_us = refine_submultiple(short_gaps, *modal, kMaxGridDivisor);
  if (r.poll_us > 0) r.grid_polls = r.grid_us / r.poll_us;
  const LatticeFit fit = lattice_fit(short_gaps, r.grid_us);
  r.lat = fit.fraction;
  const double sd = fit.considered > 0 ? std::sqrt(0.25 / fit.considered) : 0.0;
  r.z = (fit.considered > 0 && sd > 0) ? (r.lat - 0.5) / sd : 0.0;
}

CounterRegimeResult refuse(CounterRegimeResult r, std::int32_t reason) {
  r.regime = kRegimeUnknown;
  r.reason = reason;
  r.conf = 0.0;
  return r;
}

CounterRegimeResult accept(CounterRegimeResult r, std::int32_t regime, double conf) {
  r.regime = regime;
  r.reason = kRegimeReasonOk;
  r.conf = conf;
  return r;
}

// The verdict over the measures, tests in the order of the model.
CounterRegimeResult decide(const CounterRegimeResult& r) {
  if (r.silent_octets > kSilentOctetsBytes) {
    return accept(r, kRegimeOctetContinuousPktBatched,
                  clamp01(std::min(static_cast<double>(r.polls) / kConfidenceCount, 1.0) *
                          clamp01(0.5 + 0.5 * std::log10(r.silent_octets / kSilentOctetsBytes))));
  }
  if (r.polls < kMinPolls) return refuse(r, 1);
  if (r.poll_us <= 0) return refuse(r, 2);
  if (r.byte_ticks < kMinByteTicks) return refuse(r, 3);
  if (r.lockstep <= kDecoupledLockstep) return refuse(r, 4);
  if (r.lockstep < kCoupledLockstep) return refuse(r, 5);
  if (r.q_bytes <= 0) return refuse(r, 6);
  if (r.batchpkts < kMinBatchPkts) return refuse(r, kRegimeReasonPerPacketDelivery);
  if (r.tick_gaps < kMinTickGaps) return refuse(r, 8);
  if (r.grid_us <= 0) return refuse(r, 9);
  if (r.grid_polls >= kMinGridPolls) {
    if (r.short_gaps < kMinTickGaps) return refuse(r, 8);
    if (r.z < kMinGridZ) return refuse(r, 10);
    return accept(r, kRegimeGridBatched,
                  clamp01(std::min(r.short_gaps / kConfidenceCount, 1.0) * clamp01(0.5 + 0.5 * std::log10(0.25 * r.z))));
  }
  if (r.rcv > kMaxSizeRcv) return refuse(r, 11);
  if (r.size_mass < kMinSizeMass) return refuse(r, 13);
  if (r.sizelat < kMinSizeLat) return refuse(r, 12);
  return accept(r, kRegimeQuantumSerialized,
                clamp01(std::min(r.byte_ticks / kConfidenceCount, 1.0) * clamp01(1.0 - r.rcv / kMaxSizeRcv) *
                        r.sizelat));
}

}  // namespace

CounterRegimeResult CounterRegimeClassifier::classify(int direction) const {
  CounterRegimeResult r;
  const DirectionSeries s = direction_series(history, direction == 0);
  r.polls = static_cast<std::int32_t>(s.size());
  measure_silent_octets(s, r);
  measure_poll_period(s, r);
  const std::vector<std::size_t> ticks = measure_activity(s, r);
  measure_size_quantum(s, ticks, r);
  measure_grid(s, ticks, r);
  return decide(r);
}

CounterRegimeResult CounterRegimeClassifier::classify_latched(int direction) {
  CounterRegimeResult r = classify(direction);
  RegimeLatch& latch = direction == 0 ? latch_rx : latch_tx;
  const double u = measure_of(r);
  const bool passes = u >= kLatchMeasure;
  if (!latch.latched) {
    if (passes) latch = RegimeLatch{true, r.regime, r.reason, u};
    return r;
  }
  if (r.regime != kRegimeUnknown && r.regime != latch.regime && passes) {
    latch = RegimeLatch{true, r.regime, r.reason, u};
    return r;
  }
  if (r.regime == latch.regime) {
    latch.measure = std::max(latch.measure, u);
    return r;
  }
  CounterRegimeResult held = r;
  held.pooled_regime = r.regime;
  held.pooled_reason = r.reason;
  held.regime = latch.regime;
  held.reason = kRegimeReasonOk;
  held.latched = true;
  return held;
}

SampleRing regime_samples_from_capture(const PacedPoll& capture) {
  std::map<std::int64_t, PollSample> by_time;
  for (std::size_t i = 0; i < capture.rx.size(); ++i) {
    PollSample& s = by_time[capture.rx.t_us[i]];
    s.t_us = capture.rx.t_us[i];
    s.rx_octets += capture.rx.octets[i];
    s.rx_pkts += capture.rx.pkts[i];
  }
  for (std::size_t i = 0; i < capture.tx.size(); ++i) {
    PollSample& s = by_time[capture.tx.t_us[i]];
    s.t_us = capture.tx.t_us[i];
    s.tx_octets += capture.tx.octets[i];
    s.tx_pkts += capture.tx.pkts[i];
  }
  SampleRing ring;
  const double gap = capture.median_gap_us;
  for (const auto& [t, s] : by_time) {
    if (!ring.empty() && gap > 0) {
      const double span = static_cast<double>(t) - static_cast<double>(ring.back().t_us);
      // The count comes from the capture's own times: a damaged or crafted record
      // may ask for any number, so it is capped before it is converted or used.
      // A gap longer than the classifier's whole window is not filled at all.
      const double wanted = std::min(std::round(span / gap) - 1.0, static_cast<double>(kFilledPollsMax));
      const auto missing =
          (wanted > 0 && span <= static_cast<double>(kMaxSpanUs)) ? static_cast<std::int64_t>(wanted) : std::int64_t{0};
      const std::int64_t base = ring.back().t_us;
      for (std::int64_t k = 1; k <= missing; ++k) {
        PollSample idle;
        idle.t_us = base + static_cast<std::int64_t>(std::llround(static_cast<double>(k) * span /
                                                                   static_cast<double>(missing + 1)));
        ring.push_back(idle);
      }
    }
    ring.push_back(s);
    while (ring.size() > kFilledPollsMax) ring.pop_front();  // the classifier keeps the newest
  }
  return ring;
}

std::string counter_regime_name(std::int32_t regime) {
  switch (regime) {
    case 1: return "octet_continuous_pkt_batched";
    case 2: return "grid_batched";
    case 3: return "quantum_serialized";
    default: return "unknown";
  }
}

std::string counter_regime_reason_name(std::int32_t reason) {
  static const char* const kNames[] = {
      "ok",          "too_few_polls",       "no_poll_period", "too_few_byte_ticks", "fields_decoupled",
      "ambiguous",   "no_modal_step",       "per_packet_delivery", "too_few_gaps", "no_modal_gap",
      "no_grid_lattice", "size_not_rigid", "no_size_lattice", "no_lattice_mass",
  };
  if (reason < 0 || reason > 13) return "?";
  return kNames[reason];
}

std::string counter_regime_text(const CounterRegimeResult& r) {
  char buf[kTextBytes];
  const int n = std::snprintf(
      buf, sizeof buf,
      "regime=%s (%s) conf=%.2f poll=%.0fus grid=%.0fus (%.2f polls, lat=%.2f z=%.1f) Q=%.0fB rcv=%.3f "
      "sizelat=%.2f lockstep=%.2f batchpkts=%.1f ticks=%d/%d",
      counter_regime_name(r.regime).c_str(), counter_regime_reason_name(r.reason).c_str(), r.conf, r.poll_us,
      r.grid_us, r.grid_polls, r.lat, r.z, r.q_bytes, r.rcv, r.sizelat, r.lockstep, r.batchpkts, r.byte_ticks,
      r.pkt_ticks);
  if (r.latched && n >= 1 && n < static_cast<int>(sizeof buf)) {
    std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), " [latched %s; pooled classify=%s(%s)]",
                  counter_regime_name(r.regime).c_str(), counter_regime_name(r.pooled_regime).c_str(),
                  counter_regime_reason_name(r.pooled_reason).c_str());
  }
  return buf;
}

}  // namespace lineest
