// Bucket and peak-class verdicts.
//   super threshold = max(3, max(0, 1 - cir / peak) x 1.15 / 0.15) x hi
//   knee cost = sum over both sides of ((y - mean) / mean)^2
// See the header for the model; this file holds the steps and their constants.
#include "lineest/decisions/bucket_verdicts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/stats.h"
#include "lineest/base/units.h"
#include "lineest/decisions/sent_bound.h"

namespace lineest {
namespace {

// A window dilutes the bucket's extra bytes to within 15 % of itself when it is
// 1.15 / 0.15 times the bucket (the CIR share f of the burst scales that).
constexpr double kDilutionFactor = 1.15 / 0.15;
// Never less than three buckets: below that the head still dominates.
constexpr double kMinSuperBuckets = 3.0;
// Recent lists keep the last 30 entries (pairs and peak rates).
constexpr std::size_t kRecentKept = 30;
// A knee needs 6 pairs, 3 on each side of the split.
constexpr std::size_t kMinPairs = 6;
constexpr std::size_t kMinSidePairs = 3;
// The small windows' rate must exceed the large ones' by 15 % to be a knee.
constexpr double kKneeSeparation = 1.15;
// snprintf cuts the text at this size, so a long method name shortens the line instead of
// overrunning the buffer.
constexpr std::size_t kPeakClassTextBytes = 220;

// Every threshold depends on this check: lo = 0 stands for no known bucket, and a reversed bracket
// is refused.
bool usable(const BucketBracket& b) { return b.lo > 0 && b.lo <= b.hi; }

// The squared relative spread of a group around its mean; 0 for fewer than 2
// values or a mean not above 0.
double relative_spread(const std::vector<double>& ys) {
  if (ys.size() < 2) return 0.0;
  double sum = 0;
  for (double y : ys) sum += y;
  const double mean = sum / static_cast<double>(ys.size());
  if (!(mean > 0)) return 0.0;
  double cost = 0;
  // Dividing by the mean lets a fast and a slow group weigh alike: rates 90, 100, 110 cost 0.02,
  // and so do 9, 10, 11.
  for (double y : ys) cost += ((y - mean) / mean) * ((y - mean) / mean);
  return cost;
}

// How many times hi a window must hold to be super-bucket. With peak 100 and CIR 50, f is 0.5 and
// the factor 3.83; with CIR 80 it would be 1.53, so the minimum of 3 applies. Without usable rates
// f stays 1, which gives the largest factor, about 7.67.
double super_factor(const BucketBracket& b) {
  double f = 1.0;
  if (b.peak_Bps > 0 && b.cir_Bps > 0 && b.peak_Bps > b.cir_Bps) f = 1.0 - b.cir_Bps / b.peak_Bps;
  return std::max(kMinSuperBuckets, std::max(0.0, f) * kDilutionFactor);
}

}  // namespace

const char* to_string(BucketVerdictText text) {
  switch (text) {
    case BucketVerdictText::no_bucket:
      return "no-bucket";
    case BucketVerdictText::no_window:
      return "no-window";
    case BucketVerdictText::all_sub:
      return "all-sub";
    case BucketVerdictText::all_super:
      return "all-super";
    case BucketVerdictText::in_bracket:
      return "in-bracket";
    case BucketVerdictText::mixed:
      return "mixed";
  }
  return "no-bucket";
}

const char* bucket_class_name(BucketClass klass) {
  switch (klass) {
    case BucketClass::all_sub:
      return "sub-bucket";
    case BucketClass::all_super:
      return "super-bucket";
    case BucketClass::indeterminate:
      return "indeterminate";
    case BucketClass::none:
      return "unknown";
  }
  return "unknown";
}

// The numbers are swapped against the enum's own values (all_sub is 1 there, all_super 2), so a
// plain cast would exchange the two classes.
int guard_bucket_class(BucketClass klass) {
  switch (klass) {
    case BucketClass::all_sub:
      return 2;
    case BucketClass::all_super:
      return 1;
    case BucketClass::none:
    case BucketClass::indeterminate:
      return 0;
  }
  return 0;
}

const char* to_string(PairModesText text) {
  switch (text) {
    case PairModesText::ok:
      return "ok";
    case PairModesText::unimodal:
      return "unimodal";
    case PairModesText::too_few:
      return "too-few";
    case PairModesText::no_pairs:
      return "no-pairs";
  }
  return "no-pairs";
}

// Times must be ascending, as the window's end is found by binary search. Mismatched lengths or a
// min_samples of 0 or less give no windows.
std::vector<IdleWindow> from_idle_windows(const std::vector<std::int64_t>& times_us,
                                          const std::vector<std::int64_t>& bytes, std::int64_t gap_us,
                                          std::int64_t window_us, int min_samples,
                                          const std::vector<std::uint8_t>& mask) {
  std::vector<IdleWindow> out;
  const std::size_t n = times_us.size();
  if (n == 0 || bytes.size() != n || min_samples <= 0) return out;
  std::vector<std::size_t> breaks;
  if (mask.size() == n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (mask[i] != 0) breaks.push_back(i);
    }
  }
  // One more than min_samples, because the first sample only marks the start: a minimum of 4 needs
  // 5 samples.
  const auto need = static_cast<std::size_t>(min_samples) + 1;
  for (const std::size_t s : run_starts(times_us, gap_us, mask)) {
    // end is exclusive: a sample exactly window_us after the start is already outside.
    std::size_t end = static_cast<std::size_t>(
        std::lower_bound(times_us.begin() + static_cast<std::ptrdiff_t>(s), times_us.end(), times_us[s] + window_us) -
        times_us.begin());
    // Searches strictly after s, so a mark on the starting sample itself does not cut its own
    // window to nothing.
    const auto next_break = std::upper_bound(breaks.begin(), breaks.end(), s);
    if (next_break != breaks.end() && *next_break < end) end = *next_break;
    if (end - s < need || s + 1 >= end) continue;
    double b = 0;
    // The first sample's bytes arrived before the window's time began, so they are left out to
    // match the duration. Five samples of 1500 bytes, 10 ms apart, give 6000 bytes over 40 ms.
    for (std::size_t i = s + 1; i < end; ++i) b += static_cast<double>(bytes[i]);
    if (!(b > 0)) continue;
    out.push_back({b, times_us[end - 1] - times_us[s]});
  }
  return out;
}

std::vector<double> from_idle_window_bytes(const std::vector<std::int64_t>& times_us,
                                           const std::vector<std::int64_t>& bytes, std::int64_t gap_us,
                                           std::int64_t window_us, int min_samples,
                                           const std::vector<std::uint8_t>& mask) {
  std::vector<double> out;
  for (const IdleWindow& w : from_idle_windows(times_us, bytes, gap_us, window_us, min_samples, mask)) {
    out.push_back(w.bytes);
  }
  return out;
}

// With hi = 100,000 bytes, peak 100 and CIR 50, the threshold is about 383,333 bytes.
double super_bucket_threshold(const BucketBracket& bracket) {
  if (!usable(bracket)) return 0.0;
  return super_factor(bracket) * bracket.hi;
}

// For hi = 100,000 this gives about 766,667 bytes, the same as super_bucket_threshold when the
// rates are unknown.
double super_bucket_threshold_plain(const BucketBracket& bracket) {
  if (!usable(bracket)) return 0.0;
  return bracket.hi * kDilutionFactor;
}

// Counts the windows on each side of the bracket and names a class only when all counted windows
// agree. An unusable bracket returns the default verdict, with count 0 even if windows were given.
BucketBracketVerdict bucket_bracket_verdict(const std::vector<double>& window_bytes, const BucketBracket& bracket) {
  BucketBracketVerdict v;
  if (!(bracket.lo > 0) || bracket.hi < bracket.lo) return v;
  const double factor = super_factor(bracket);
  int sub = 0;
  int super = 0;
  double largest_sub = 0;
  double smallest_super = 0;
  for (const double e : window_bytes) {
    // Empty windows are not counted, so they cannot turn a unanimous verdict into a mixed one.
    if (!(e > 0)) continue;
    ++v.count;
    if (e <= bracket.lo) {
      ++sub;
      largest_sub = std::max(largest_sub, e);
    } else if (at_least_times(e, bracket.hi, factor)) {
      // super == 0 marks the first such window, so the minimum must be taken before the counter
      // goes up.
      smallest_super = super == 0 ? e : std::min(smallest_super, e);
      ++super;
    }
  }
  if (v.count == 0) {
    v.text = BucketVerdictText::no_window;
  } else if (sub == v.count) {
    v.klass = BucketClass::all_sub;
    // The value kept is the window nearest to the bracket, the one that came closest to changing
    // the class.
    v.value = largest_sub;
    v.text = BucketVerdictText::all_sub;
  } else if (super == v.count) {
    v.klass = BucketClass::all_super;
    v.value = smallest_super;
    v.text = BucketVerdictText::all_super;
  } else {
    v.klass = BucketClass::indeterminate;
    // With lo = 100, hi = 120 and unknown rates, super starts at 920: a lone window of 500 is
    // in-bracket, while 80 and 500 together are mixed.
    v.text = sub == 0 && super == 0 ? BucketVerdictText::in_bracket : BucketVerdictText::mixed;
  }
  return v;
}

// Subtracts the head's bytes and time from the window's. For 1,000,000 bytes at 500,000 B/s with a
// head of 200,000 at 1,000,000 B/s, 800,000 bytes remain over 1.8 s, about 444,444 B/s; an instant
// head would give 400,000.
double tail_rate_after_head(double bytes, double rate_Bps, double head_bytes, double head_rate_Bps) {
  if (!(head_bytes > 0) || !(bytes > head_bytes) || !(rate_Bps > 0)) return 0.0;
  double head_s = 0;
  if (head_rate_Bps > 0) {
    // The window beat its own head's rate: nothing is left for a slower tail.
    if (rate_Bps > head_rate_Bps) return 0.0;
    head_s = head_bytes / head_rate_Bps;
  }
  const double tail_s = bytes / rate_Bps - head_s;
  return tail_s > 0 ? (bytes - head_bytes) / tail_s : 0.0;
}

void push_positive_pair(BytesRatePairs& list, double x, double y) {
  // Written as !(x > 0) so that NaN is refused along with zero and negative values.
  if (!(x > 0) || !(y > 0)) return;
  list.emplace_back(x, y);
  if (list.size() > kRecentKept) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kRecentKept));
}

// Tries each allowed split of the pairs sorted by bytes, keeps the one with the tightest groups,
// then asks whether the small windows were clearly faster. The list is copied first, so the
// caller's order stays oldest first.
PairModes find_pair_modes(const BytesRatePairs& list) {
  PairModes modes;
  BytesRatePairs pairs;
  for (const auto& p : list) {
    if (p.first > 0 && p.second > 0) pairs.push_back(p);
  }
  if (pairs.empty()) return modes;  // no-pairs
  if (pairs.size() < kMinPairs) {
    modes.text = PairModesText::too_few;
    return modes;
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t n = pairs.size();

  bool found = false;
  std::size_t best = 0;
  double best_cost = 0;
  double best_left = 0;
  double best_right = 0;
  // i is the first pair of the right group. Six pairs allow only i = 3; eight allow 3, 4 and 5.
  for (std::size_t i = kMinSidePairs; i + kMinSidePairs <= n; ++i) {
    // Equal sizes cannot be divided between the groups, which keeps x_lo strictly below x_hi.
    if (!(pairs[i].first > pairs[i - 1].first)) continue;
    std::vector<double> left;
    std::vector<double> right;
    for (std::size_t j = 0; j < n; ++j) (j < i ? left : right).push_back(pairs[j].second);
    const double l = median(left);
    const double r = median(right);
    if (!(l > 0) || !(r > 0)) continue;
    const double cost = relative_spread(left) + relative_spread(right);
    // On equal cost the earlier split stays, the one with fewer small windows.
    if (!found || cost < best_cost) {
      found = true;
      best = i;
      best_cost = cost;
      best_left = l;
      best_right = r;
    }
  }
  modes.text = PairModesText::unimodal;
  // Large windows that are faster than small ones fail here too and stay unimodal, since a bucket
  // can only speed up the short ones.
  if (!found || !above_times(best_left, best_right, kKneeSeparation)) return modes;
  modes.ok = true;
  modes.left_median = best_left;
  modes.right_median = best_right;
  // Three pairs of 10 to 30 KB at rate 100 and three of 200 to 400 KB at rate 50 split with ratio
  // 2, putting the bucket between 30 and 200 KB.
  modes.x_lo = pairs[best - 1].first;
  modes.x_hi = pairs[best].first;
  modes.n_left = static_cast<int>(best);
  modes.n_right = static_cast<int>(n - best);
  modes.ratio = best_left / best_right;
  modes.text = PairModesText::ok;
  return modes;
}

std::string rx_peak_class_text(const RxPeak& peak) {
  // The accumulated rate wins; the knee fit's peak is only a fallback, and source and n below
  // follow the same choice.
  const double rate = peak.bps > 0 ? peak.bps : peak.fit_peak_bps;
  if (!(rate > 0)) return {};
  std::string source;
  int n = 0;
  if (!(peak.bps > 0)) {
    source = "passive-fit";
    n = peak.fit_pairs;
  } else {
    source = peak.method.empty() ? "accumulated" : peak.method;
    n = static_cast<int>(peak.hist.size());
  }
  // The record's bps fields hold bytes per second, hence the factor of bits per byte.
  const double mbit = rate * kBitsPerByte / kBitsPerMbit;
  char buf[kPeakClassTextBytes];
  if (peak.knee_b.lo > 0 && peak.knee_b.lo <= peak.knee_b.hi) {
    std::snprintf(buf, sizeof buf, "rx peak class: ~%.0f Mbit/s (%s, n=%d) \u2014 bucket B in [%.0f, %.0f] KB", mbit,
                  source.c_str(), n, peak.knee_b.lo / kBytesPerKiB, peak.knee_b.hi / kBytesPerKiB);
  } else {
    std::snprintf(buf, sizeof buf, "rx peak class: ~%.0f Mbit/s (%s, n=%d) \u2014 bucket depth unknown", mbit,
                  source.c_str(), n);
  }
  return buf;
}

RxPeak append_recent_rate(const RxPeak& peak, double rate_Bps, double now_s, const std::string& method) {
  RxPeak out = peak;
  // A refused rate leaves the time and method untouched as well, so the record does not look
  // fresher than it is.
  if (!(rate_Bps > 0)) return out;
  out.hist.push_back(rate_Bps);
  if (out.hist.size() > kRecentKept) {
    out.hist.erase(out.hist.begin(), out.hist.end() - static_cast<std::ptrdiff_t>(kRecentKept));
  }
  // The median keeps a single odd reading from moving the peak much; for 90, 100 and 300 it is
  // 100.
  out.bps = median(out.hist);
  out.t = now_s;
  out.method = method;
  return out;
}

RxPeak with_bucket_bracket(const RxPeak& peak, const PairModes& modes, double now_s) {
  RxPeak out = peak;
  // Without a knee the earlier fit stays in the record, bracket and time included.
  if (!modes.ok) return out;
  // The fit goes into its own fields; bps and the recent rates are left as they were.
  out.fit_peak_bps = modes.left_median;
  out.fit_cir_bps = modes.right_median;
  out.knee_b.lo = modes.x_lo;
  out.knee_b.hi = modes.x_hi;
  out.fit_pairs = modes.n_left + modes.n_right;
  out.fit_t = now_s;
  return out;
}

// Turns the stored estimate into lo and hi, in order of preference: the band's low end for
// "bound", a well-ordered band for other methods, then the single cbs_bytes value. With none of
// these, all fields stay 0.
BucketBracket tx_cbs_bracket(const TxCbs& cbs) {
  BucketBracket b;
  if (cbs.method.empty() || cbs.method == "queue_always") return b;
  if (cbs.method == "bound" && cbs.band.lo > 0) {
    b.lo = b.hi = cbs.band.lo;
  } else if (cbs.method != "bound" && cbs.band.lo > 0 && cbs.band.lo <= cbs.band.hi) {
    b.lo = cbs.band.lo;
    b.hi = cbs.band.hi;
  } else if (cbs.cbs_bytes > 0) {
    b.lo = b.hi = cbs.cbs_bytes;
  } else {
    return b;
  }
  // Both rates are set together or not at all. Left at 0, they make super_factor use its largest
  // dilution factor.
  if (cbs.peak_method == "value" && cbs.peak_bps > 0 && cbs.drain_bps > 0) {
    b.peak_Bps = cbs.peak_bps;
    b.cir_Bps = cbs.drain_bps;
  }
  return b;
}

double tx_cbs_point(const TxCbs& cbs) {
  if (cbs.method == "bound") return 0.0;
  const BucketBracket b = tx_cbs_bracket(cbs);
  // Takes the upper end of a band, so a band of 100 to 120 bytes gives 120.
  return usable(b) ? b.hi : 0.0;
}

}  // namespace lineest
