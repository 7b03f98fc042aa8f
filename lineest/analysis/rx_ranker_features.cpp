/*
 * Reduces a polled series of sample times, octets and packets to candidate rates with one numeric
 * row each, in two stages. rx_rate_series bins octets per window into rate histograms and adds
 * peaks and totals. rx_ranker_features reads only that summary, takes the modes of each histogram,
 * merges near-equal ones and writes the rows. The stages meet through text keys such as "2" or
 * "250", so a window length changed in one must also change in the other. Sample times have to
 * ascend; only the window grouping sorts for itself.
 */
#include "lineest/analysis/rx_ranker_features.h"

#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/stats.h"
#include "lineest/base/units.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lineest {
namespace {

// Window lengths. Fine windows see the line's pacing across the epoch; short
// windows see the head of a flight, before the sender's window limits it.
constexpr std::array<std::int64_t, 4> kFineWindowsMs = {1, 2, 5, 10};
constexpr double kFineMinBytes = 3000;  // two full frames: one frame alone says nothing of a rate
constexpr std::array<std::int64_t, 6> kShortWindowsUs = {25, 50, 100, 250, 500, 1000};
constexpr std::int64_t kShortFallbackUs = 1000;  // counters slower than every short window: 1 ms alone
constexpr double kShortMinBytes = 1500;          // one full frame
constexpr double kShortMinBytesPerUs = 1.5;      // ... or 1.5 bytes per us of window, whichever is more
constexpr std::size_t kPeriodMinSamples = 9;     // fewer gaps give no trustworthy median period

// Flights: where a burst starts, up to its 128th packet, kept from 12 packets.
constexpr std::int64_t kFlightGapUs = 200000;  // a pause this long ends a flight
constexpr double kFlightPackets = 128;         // about one initial-window-growth step of a download
constexpr double kFlightMinPackets = 12;       // fewer packets make no rate worth binning
constexpr double kStallRunOctets = 1e6;        // octets a packet counter cannot miss if it works

// Window rates outside this range are not line rates (bytes/s).
constexpr double kMinWindowRate_Bps = 1000;
constexpr double kMaxWindowRate_Bps = 2e9;  // 16 Gbit/s: beyond any measured link

// Peaks over whole seconds, rounded half up.
constexpr std::int64_t kPeak1sUs = 1000000;
constexpr std::int64_t kPeak2sUs = 2000000;
constexpr std::int64_t kPeak3sUs = 3000000;

// Features.
constexpr std::size_t kModesPerWindow = 5;
// Four fine and six short windows of five modes each give at most 50 candidates, so the cap leaves
// headroom; longer window tables could reach it.
constexpr std::size_t kMaxRows = 64;            // bounds the scoring work
constexpr double kSameRateFactor = 1.05;        // modes within 5 % are one candidate
constexpr double kLogFloor = 1e-12;             // keeps log10 finite for a zero ratio
constexpr double kNoRank = 9;                   // "no 2 ms support": past any real rank (0..4)

std::string key_of(std::int64_t v) { return std::to_string(v); }

// Zero, negative and NaN inputs all come out as -12, because std::max keeps its first argument
// when the comparison with NaN is false.
double log_of(double x) { return std::log10(std::max(kLogFloor, x)); }

// Rounds towards minus infinity, where plain division rounds towards zero. With a divisor of 1000,
// -1 gives -1 and not 0; otherwise window 0 would collect times from -999 to 999 and be almost
// twice as wide as the others.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

const RateHistogram* find_hist(const std::vector<std::pair<std::string, RateHistogram>>& list,
                               const std::string& key) {
  for (const auto& [k, h] : list)
    if (k == key) return &h;
  return nullptr;
}

// The order histogram_modes returns is kept, since a mode's index here later becomes its rank.
std::vector<RateMode> top_modes(const RateHistogram& h) {
  auto modes = histogram_modes(dense_histogram(h));
  if (modes.size() > kModesPerWindow) modes.resize(kModesPerWindow);
  return modes;
}

const ModeSupport* find_support(const std::vector<ModeSupport>& list, const std::string& key) {
  for (const auto& s : list)
    if (s.key == key) return &s;
  return nullptr;
}

// Adds a mode's support to the first candidate within 5 %, or a new candidate.
void merge_mode(std::vector<RxCandidate>& cands, const RateMode& mode, const std::string& key, std::int32_t rank,
                bool fine) {
  // Rates are compared with the mode that created the candidate, which is never averaged or moved,
  // so the order of calls matters. After 100, a mode at 104 joins it, but 108 starts a new
  // candidate although it lies within 5 % of 104.
  for (auto& c : cands) {
    if (!same_candidate_rate(c.rate, mode.rate)) continue;
    auto& list = fine ? c.fine_supports : c.short_supports;
    // A second mode of the same window is dropped, so the list size counts windows and not modes.
    if (find_support(list, key) == nullptr) list.push_back({key, mode.mass, rank});
    return;  // the first match takes it, or keeps the support it has
  }
  RxCandidate c;
  c.rate = mode.rate;
  (fine ? c.fine_supports : c.short_supports).push_back({key, mode.mass, rank});
  cands.push_back(std::move(c));
}

}  // namespace

std::int64_t RxRateSeries::window_count(const std::string& key) const {
  const RateHistogram* h = find_hist(fine, key);
  return h ? h->windows : 0;
}

std::int64_t RxRateSeries::peak_rate(const std::string& key) const {
  for (const auto& [k, v] : peak_rates)
    if (k == key) return v;
  return 0;
}

// The log makes the test symmetric in its two arguments, and the limit is strict: a candidate at
// 100 takes modes from just above 95.24 to just below 105.
bool same_candidate_rate(double candidate_rate, double mode_rate) {
  return std::fabs(log_of(candidate_rate / mode_rate)) < std::log10(kSameRateFactor);
}

double feature_value(double v) { return static_cast<double>(static_cast<float>(v)); }

// An idle sample with neither octets nor packets leaves the run as it is, so octets on both sides
// of a pause add up. A run of exactly 1e6 is not yet a stall.
bool packet_counter_stalled(const std::vector<std::int64_t>& octets, const std::vector<std::int64_t>& packets) {
  const std::size_t n = std::min(octets.size(), packets.size());
  double run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (packets[i] >= 1) {
      run = 0;
      continue;
    }
    run += static_cast<double>(octets[i]);
    if (run > kStallRunOctets) return true;
  }
  return false;
}

// Prefix sums give each window's amount as one subtraction, and j only moves forward, so the scan
// is linear. Windows starting near the end are cut short by the data: a series shorter than
// window_us yields its plain total.
double peak_window_amount(const std::vector<std::int64_t>& times, const std::vector<std::int64_t>& amounts,
                          std::int64_t window_us) {
  const std::size_t n = std::min(times.size(), amounts.size());
  if (n == 0) return 0;
  std::vector<double> c(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) c[i + 1] = c[i] + static_cast<double>(amounts[i]);
  double best = 0;
  bool any = false;
  std::size_t j = 0;
  for (std::size_t i = 0; i < n; ++i) {
    j = std::max(j, i);
    while (j < n && times[j] < times[i] + window_us) ++j;
    const double sum = c[j] - c[i];
    // The first sum is taken whatever its sign, so a series of negative amounts reports its
    // largest sum and not 0.
    if (!any || sum > best) best = sum;
    any = true;
  }
  return best;
}

// Windows lie on multiples of window_us, not on the first sample. With 2000 us, times 4100 and
// 5900 share window 2 while 6000 opens window 3; 5000 bytes in one window make 2.5e6 bytes/s.
RateHistogram window_rate_histogram(const std::vector<std::int64_t>& times, const std::vector<std::int64_t>& amounts,
                                    std::int64_t window_us, double min_bytes) {
  RateHistogram h;
  const std::size_t n = std::min(times.size(), amounts.size());
  if (n == 0 || window_us <= 0) return h;
  std::vector<std::pair<std::int64_t, double>> w(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = {floor_div(times[i], window_us), static_cast<double>(amounts[i])};
  auto by_window = [](const auto& a, const auto& b) { return a.first < b.first; };
  // The loop below sums neighbouring entries only, so samples of one window must be adjacent;
  // otherwise it would be counted in pieces.
  if (!std::is_sorted(w.begin(), w.end(), by_window)) std::stable_sort(w.begin(), w.end(), by_window);

  std::array<std::int64_t, kRateModeBins> counts{};
  for (std::size_t i = 0; i < n;) {
    double total = 0;
    std::size_t j = i;
    for (; j < n && w[j].first == w[i].first; ++j) total += w[j].second;
    // Has to advance before the two checks below, whose continue would otherwise repeat the same
    // window forever.
    i = j;
    if (total < min_bytes) continue;
    const double rate = total * kUsPerS / static_cast<double>(window_us);
    if (!(rate >= kMinWindowRate_Bps && rate <= kMaxWindowRate_Bps)) continue;
    // The range check above keeps the logarithm finite. A rate beyond the ends of the bin table is
    // counted in the end bin instead of indexing outside counts.
    const auto bin = static_cast<int>((std::log10(rate) - kRateModeLogMin) / kRateModeBinDecades);
    ++counts[static_cast<std::size_t>(std::clamp(bin, 0, kRateModeBins - 1))];
    ++h.windows;
  }
  for (int b = 0; b < kRateModeBins; ++b)
    if (counts[static_cast<std::size_t>(b)] > 0) h.bins.emplace_back(b, counts[static_cast<std::size_t>(b)]);
  return h;
}

// Cuts the series into flights, keeps the head of each and bins all heads together. Times stay
// absolute, so heads of different flights cannot share a window as long as window_us is no longer
// than the gap that separates them.
RateHistogram flight_rate_histogram(const std::vector<std::int64_t>& times, const std::vector<std::int64_t>& octets,
                                    const std::vector<std::int64_t>& packets, std::int64_t window_us,
                                    double min_bytes) {
  const std::size_t n = std::min({times.size(), octets.size(), packets.size()});
  if (n < 2) return {};
  // Cumulative packets; with a stalled counter, estimated from octets at the
  // series' mean packet size.
  std::vector<double> p(n + 1, 0.0);
  if (!packet_counter_stalled(octets, packets)) {
    for (std::size_t i = 0; i < n; ++i) p[i + 1] = p[i] + static_cast<double>(packets[i]);
  } else {
    double total_octets = 0;
    double total_packets = 0;
    for (std::size_t i = 0; i < n; ++i) {
      total_octets += static_cast<double>(octets[i]);
      total_packets += static_cast<double>(packets[i]);
    }
    if (total_packets <= 0) return {};
    // For example 3,000,000 octets over 2,000 counted packets give 1500 per packet, so a sample of
    // 6000 octets counts as 4 packets. With no packet counted at all there is no mean size, hence
    // the empty result above.
    const double b = total_octets / total_packets;
    for (std::size_t i = 0; i < n; ++i) p[i + 1] = p[i] + static_cast<double>(octets[i]) / b;
  }
  std::vector<std::int64_t> ft;
  std::vector<std::int64_t> fo;
  for (std::size_t m = 0; m < n;) {
    // One past the flight's last sample; a pause of exactly 200 ms still belongs to the flight.
    std::size_t e = m + 1;
    while (e < n && times[e] - times[e - 1] <= kFlightGapUs) ++e;
    // p[d] counts the packets before sample d, so the sample that reaches 128 is kept whole: at 50
    // packets per sample the head is three samples with 150 packets.
    std::size_t d = m;
    while (d <= e && p[d] < p[m] + kFlightPackets) ++d;  // e + 1 when never reached
    const std::size_t stop = std::min(std::max(m + 1, d), e);
    if (p[stop] - p[m] >= kFlightMinPackets) {
      ft.insert(ft.end(), times.begin() + static_cast<std::ptrdiff_t>(m), times.begin() + static_cast<std::ptrdiff_t>(stop));
      fo.insert(fo.end(), octets.begin() + static_cast<std::ptrdiff_t>(m), octets.begin() + static_cast<std::ptrdiff_t>(stop));
    }
    // Resumes at the end of the flight, not at stop, so the tail beyond the head is skipped and
    // not taken for a new flight.
    m = e;
  }
  if (ft.empty()) return {};
  return window_rate_histogram(ft, fo, window_us, min_bytes);
}

std::vector<std::int64_t> dense_histogram(const RateHistogram& h) {
  std::vector<std::int64_t> d(kRateModeBins, 0);
  for (const auto& [bin, count] : h.bins)
    if (bin >= 0 && bin < kRateModeBins) d[static_cast<std::size_t>(bin)] += count;
  return d;
}

const std::vector<RateMode>* find_window_modes(const WindowModeLists& lists, const std::string& key) {
  for (const auto& [k, modes] : lists)
    if (k == key) return &modes;
  return nullptr;
}

RxRateSeries rx_rate_series(const PollSeries& series, double period_us) {
  RxRateSeries s;
  const std::size_t n = std::min({series.t_us.size(), series.octets.size(), series.pkts.size()});
  const std::vector<std::int64_t> t(series.t_us.begin(), series.t_us.begin() + static_cast<std::ptrdiff_t>(n));
  const std::vector<std::int64_t> o(series.octets.begin(), series.octets.begin() + static_cast<std::ptrdiff_t>(n));
  const std::vector<std::int64_t> k(series.pkts.begin(), series.pkts.begin() + static_cast<std::ptrdiff_t>(n));

  for (const std::int64_t w : kFineWindowsMs)
    s.fine.emplace_back(key_of(w), window_rate_histogram(t, o, w * kUsPerMsInt, kFineMinBytes));

  // A positive period_us wins. Otherwise the median gap is used, which a few long pauses barely
  // move, unlike a mean.
  double period = 0;  // 0: unknown
  if (period_us > 0) {
    period = period_us;
  } else if (n >= kPeriodMinSamples) {
    std::vector<double> gaps;
    gaps.reserve(n - 1);
    for (std::size_t i = 1; i < n; ++i) gaps.push_back(static_cast<double>(t[i] - t[i - 1]));
    const double m = median(std::move(gaps));
    if (m > 0) period = m;
  }
  // A window shorter than the sampling period would credit octets gathered over a longer time to
  // itself and overstate the rate. A period of 80 us leaves 100, 250, 500 and 1000.
  std::vector<std::int64_t> lengths;
  for (const std::int64_t u : kShortWindowsUs)
    if (period <= 0 || static_cast<double>(u) >= period) lengths.push_back(u);
  if (lengths.empty()) lengths.push_back(kShortFallbackUs);
  for (const std::int64_t u : lengths) {
    // Comes to 1500 for all lengths up to 1000 us, where both terms meet; the per-us term decides
    // only for longer windows.
    const double min_bytes = std::max(kShortMinBytes, std::round(kShortMinBytesPerUs * static_cast<double>(u)));
    s.short_.emplace_back(key_of(u), flight_rate_histogram(t, o, k, u, min_bytes));
  }

  auto half_up = [](double x) { return static_cast<std::int64_t>(std::floor(x + 0.5)); };
  s.peak_1s_bytes = half_up(peak_window_amount(t, o, kPeak1sUs));
  // The divisor is the full window even if the series is shorter: 1,000,000 bytes within one
  // second give 500,000 for "2".
  for (const std::int64_t u : {kPeak2sUs, kPeak3sUs})
    s.peak_rates.emplace_back(key_of(u / kPeak1sUs),
                              half_up(peak_window_amount(t, o, u) * kUsPerS / static_cast<double>(u)));
  for (std::size_t i = 0; i < n; ++i) {
    s.total_octets += o[i];
    s.total_packets += k[i];
  }
  return s;
}

// An early return leaves valid false and both vectors empty; a valid result has at least one row.
RankerRows rx_ranker_features(const RxRateSeries& s) {
  RankerRows out;
  if (s.window_count("2") < kRxMinTwoMsWindows) return out;

  WindowModeLists fine_modes;
  for (const std::int64_t w : kFineWindowsMs) {
    const RateHistogram* h = find_hist(s.fine, key_of(w));
    if (h == nullptr || h->bins.empty()) continue;
    auto modes = top_modes(*h);
    // Empty lists stay out because front() is called on the 2 ms list below.
    if (!modes.empty()) fine_modes.emplace_back(key_of(w), std::move(modes));
  }
  const std::vector<RateMode>* two = find_window_modes(fine_modes, "2");
  if (two == nullptr) return out;
  const double top2 = two->front().rate;

  std::vector<RxCandidate> cands;
  // The 2 ms modes go first and so set the rates of the candidates that other windows join. The
  // first candidate therefore has exactly the rate top2, and its log ratio to top2 is 0.
  for (const char* key : {"2", "1", "5", "10"}) {
    const std::vector<RateMode>* modes = find_window_modes(fine_modes, key);
    if (modes == nullptr) continue;
    for (std::size_t j = 0; j < modes->size(); ++j)
      merge_mode(cands, (*modes)[j], key, static_cast<std::int32_t>(j), true);
  }
  for (const std::int64_t u : kShortWindowsUs) {
    const RateHistogram* h = find_hist(s.short_, key_of(u));
    if (h == nullptr || h->bins.empty()) continue;
    const auto modes = top_modes(*h);
    for (std::size_t j = 0; j < modes.size(); ++j)
      merge_mode(cands, modes[j], key_of(u), static_cast<std::int32_t>(j), false);
  }
  if (cands.empty()) return out;

  // Raising these to at least 1 keeps the divisions below finite when a peak or total is 0.
  const double p1 = std::max(1.0, static_cast<double>(s.peak_1s_bytes));
  const double p2 = std::max(1.0, static_cast<double>(s.peak_rate("2")));
  const double p3 = std::max(1.0, static_cast<double>(s.peak_rate("3")));
  const double total_o = std::max(1.0, static_cast<double>(s.total_octets));
  const double total_k = std::max(1.0, static_cast<double>(s.total_packets));
  const std::size_t rows = std::min(kMaxRows, cands.size());
  out.rows.reserve(rows * kRxFeatureCount);
  out.rates.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const RxCandidate& c = cands[i];
    auto fine_mass = [&](const char* key) {
      const ModeSupport* sp = find_support(c.fine_supports, key);
      return sp ? sp->mass : 0.0;
    };
    const ModeSupport* s2 = find_support(c.fine_supports, "2");
    double short_max = 0;
    for (const auto& sp : c.short_supports) short_max = std::max(short_max, sp.mass);
    const double r = c.rate;
    // The position of a value is its meaning to the reader of the rows, so the order must stay
    // fixed. Leaving out an entry would still compile and put a 0 in the last slot.
    const std::array<double, kRxFeatureCount> f = {
        fine_mass("1"),
        fine_mass("2"),
        fine_mass("5"),
        fine_mass("10"),
        log_of(r),
        log_of(r / top2),
        log_of(r / p1),
        static_cast<double>(c.fine_supports.size()),
        s2 ? static_cast<double>(s2->rank) : kNoRank,
        fine_mass("1") - fine_mass("10"),
        log_of(p1),
        log_of(total_o),
        log_of(total_o / total_k),
        log_of(r / p2),
        log_of(r / p3),
        static_cast<double>(c.short_supports.size()),
        short_max,
    };
    // Row i starts at i * kRxFeatureCount. Only the features are rounded; the rate keeps double
    // precision.
    for (const double v : f) out.rows.push_back(feature_value(v));
    out.rates.push_back(r);
  }
  out.valid = true;
  return out;
}

}  // namespace lineest
