// Policy functions shared by the line decisions: predicates, candidate clusters,
// windowed rates and the reconcile of an rx candidate against what was observed.
//   sustained-1s = the 90th percentile of the 1 s windows whose 4 quarters each
//                  carry >= 1/8 of it, each window's span read so it cannot be short
//   peak window  = the most bytes any window of the given length carried
//   reconcile    = the candidate, bounded by max(onset anchor, sustained-1s), or by
//                  sustained-1s alone when the anchor sits within 3 % above it
#include "lineest/base/units.h"
#include "lineest/decisions/commit.h"

#include "lineest/analysis/rate_compare.h"
#include "lineest/analysis/stats.h"

#include <algorithm>
#include <cmath>

namespace lineest {
namespace {

constexpr double kHistoryWindowS = 1800.0;  // candidate histories look back 30 minutes
constexpr std::size_t kHistoryMaxValues = 30;
constexpr double kSelfHealConfidence = 0.85;
constexpr double kLineSourceMax = 10000.0;  // second to fourth sources above this are implausible
constexpr double kSustainedRank = 0.9;      // of the qualifying windows, lowest first
constexpr double kHeldAgree = 1.03;         // an onset this close above the held rate reads the same line

std::vector<std::int64_t> prefix_sums(const std::vector<std::int64_t>& bytes, std::size_t n) {
  std::vector<std::int64_t> p(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) p[i + 1] = p[i] + bytes[i];
  return p;
}

// Index of the first sample at or after t.
std::size_t first_at_or_after(const std::vector<std::int64_t>& times, std::size_t n, std::int64_t t) {
  return static_cast<std::size_t>(std::lower_bound(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n), t) -
                                  times.begin());
}

// The ceiling the epoch observed: the onset reading or the held rate, whichever
// is higher. An onset is a mode of a few polls' windows on 0.02-decade bins and
// may sit a bin's fraction above the line; when the held rate, read over whole
// seconds, agrees with it that closely, the held rate is the sharper reading of
// the same line. An onset further above it is a transfer that stopped filling
// the line after its start, and the onset stands.
double observed_ceiling(double sustained, double onset) {
  if (sustained > 0 && onset > sustained && at_most_times(onset, sustained, kHeldAgree)) return sustained;
  return std::max({sustained, 0.0, onset});
}

}  // namespace

bool ratio_at_least(double a, double b, double c) {
  if (!(b > 0) || !(a >= 0)) return false;
  return at_least_times(a, b, c);
}

bool claim_is_delivery_backed(double claim_Bps, double segments, double frame_bytes, std::int64_t window_us) {
  if (!(claim_Bps > 0) || !(segments >= 0) || !(frame_bytes > 0) || window_us <= 0) return false;
  return segments * frame_bytes >= static_cast<double>(window_us) * claim_Bps / kUsPerS;
}

BppCheck bytes_per_packet_check(const std::vector<std::int64_t>& octets, const std::vector<std::int64_t>& packets,
                                double frame_bytes) {
  BppCheck out;
  const std::size_t n = std::min(octets.size(), packets.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (octets[i] < 0 || packets[i] < 0) continue;
    out.octets += octets[i];
    out.packets += packets[i];
    if (packets[i] > 0) {
      out.largest = std::max(out.largest, static_cast<double>(octets[i]) / static_cast<double>(packets[i]));
    }
  }
  if (out.packets > 0 && frame_bytes > 0) {
    out.average = static_cast<double>(out.octets) / static_cast<double>(out.packets);
    out.exceeds = out.average > frame_bytes;
  }
  return out;
}

LineSource best_line_source(double first, double second, double third, double fourth) {
  if (first > 0) return {first, 1};
  LineSource best;
  const double others[] = {second, third, fourth};
  for (int i = 0; i < 3; ++i) {
    const double v = others[i];
    if (v > 0 && v <= kLineSourceMax && v > best.value) best = {v, i + 2};
  }
  return best;
}

TopCluster recent_top_cluster_median(const CandidateHistory& history, double now, double tol, int n) {
  std::vector<double> values;
  for (const auto& [t, v] : history) {
    if (v > 0 && now - t <= kHistoryWindowS) values.push_back(v);
  }
  if (values.size() > kHistoryMaxValues) values.erase(values.begin(), values.end() - kHistoryMaxValues);
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const double top = values.back();
  std::vector<double> kept;
  for (double g : values) {
    if (at_most_times(top, g, 1.0 + tol)) kept.push_back(g);
  }
  TopCluster out;
  out.enough = static_cast<int>(kept.size()) >= n;
  out.value = median(std::move(kept));
  out.valid = true;
  return out;
}

bool self_heal_cluster(CommittedLine& record, CandidateHistory& history, double value, double now, int min_count,
                       double drop_fraction, double tol, double floor) {
  if (!record.set || !(value > 0)) return false;
  if (floor > 0 && floor > value) return false;
  if (at_least_times(value, record.value, 1.0 - drop_fraction)) return false;
  history.emplace_back(now, value);
  history.erase(std::remove_if(history.begin(), history.end(),
                               [&](const auto& e) { return now - e.first > kHistoryWindowS; }),
                history.end());
  std::vector<double> agreeing;
  for (const auto& e : history) {
    if (rates_agree(value, e.second, 1.0 + tol)) agreeing.push_back(e.second);
  }
  if (static_cast<int>(agreeing.size()) < min_count) return false;
  record.value = median(std::move(agreeing));
  record.confidence = kSelfHealConfidence;
  history.clear();
  return true;
}

double peak_window_rate(const std::vector<std::int64_t>& times_us, const std::vector<std::int64_t>& bytes,
                        std::int64_t window_us) {
  const std::size_t n = std::min(times_us.size(), bytes.size());
  if (n == 0 || window_us <= 0) return 0;
  const auto p = prefix_sums(bytes, n);
  std::int64_t best = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = first_at_or_after(times_us, n, times_us[i] + window_us);
    best = std::max(best, p[j] - p[i]);
  }
  return static_cast<double>(best) * kUsPerS / static_cast<double>(window_us);
}

double sustained_share_rate(const std::vector<std::int64_t>& times_us, const std::vector<std::int64_t>& bytes,
                            std::int64_t window_us, int parts, double share, double floor_Bps) {
  const std::size_t n = std::min(times_us.size(), bytes.size());
  if (n < 3 || window_us <= 0 || parts <= 0) return 0;
  const auto p = prefix_sums(bytes, n);
  const std::int64_t f = window_us / parts;
  const double g = std::max(floor_Bps, 0.0) * share * static_cast<double>(f) / kUsPerS;
  std::vector<double> rates;
  // A window counts the entries s..k. Their bytes arrived after the counter read
  // behind entry s-1, which returned after the poll before it: t[s-2] opens the
  // span. They all arrived by t[k]. The span t[k] - t[s-2] is the longest the
  // bytes can have taken, so a poll held up between its read and its clock
  // reading, or a lump released just inside an edge, never shortens it.
  for (std::size_t s = 2; s < n; ++s) {
    const std::int64_t open = times_us[s - 2];
    const std::size_t k = first_at_or_after(times_us, n, open + window_us);
    if (k >= n) break;
    const std::int64_t total = p[k + 1] - p[s];
    if (total <= 0) continue;
    const double u = std::max(g, static_cast<double>(total) * share / parts);
    bool all = true;
    for (int q = 0; q < parts && all; ++q) {
      const std::size_t a = std::max(s, first_at_or_after(times_us, n, open + q * f));
      const std::size_t b = std::max(a, first_at_or_after(times_us, n, open + (q + 1) * f));
      all = static_cast<double>(p[b] - p[a]) >= u;
    }
    if (all) rates.push_back(static_cast<double>(total) * kUsPerS / static_cast<double>(times_us[k] - open));
  }
  if (rates.empty()) return 0;
  // The best of many overlapping windows picks the delivery's noise upward;
  // a high rank among them is the rate the transfer held.
  std::sort(rates.begin(), rates.end());
  const auto rank = static_cast<std::size_t>(kSustainedRank * static_cast<double>(rates.size() - 1));
  return rates[rank];
}

namespace {

// A candidate no higher than the committed line is no raise, but it is no more
// than what the epoch's transfers held for a second either: when it lies above
// that by more than the onset's agreement, the held rate is the reading (a line
// that dropped from 100 to 50 Mbit/s read a 53 candidate over a held 50, beside
// an onset anchor the old line left behind). Only where something showed the
// line held the transfer, or nothing was judged: a page load's six connections
// fetching small objects with pauses hold a second under the line they read.
double at_most_held(double candidate, double sustained, std::string& note) {
  if (!(sustained > 0) || at_most_times(candidate, sustained, kHeldAgree)) return candidate;
  note += "  [no raise, but above what the epoch held for 1 s: " + format_mbit(sustained) + ", candidate " +
          format_mbit(candidate) + "]";
  return sustained;
}

// Under a value in parentheses (a bound or ballpark) a lower candidate says
// nothing of a drop: where the epoch held clearly less than the candidate for
// a second, no transfer filled the line (pages, short fetches) and the epoch
// reads nothing; the held rate would read the fetches, not the line.
double under_a_bound(double candidate, double sustained, std::string& note) {
  if (!(sustained > 0) || at_most_times(candidate, sustained, kHeldAgree)) return candidate;
  note += "  [no reading: the epoch held " + format_mbit(sustained) + " for 1 s, under the candidate " +
          format_mbit(candidate) + " and the value in parentheses: no transfer filled the line]";
  return 0;
}

}  // namespace

std::string raise_bounded_note(double candidate, double bound, double ceiling) {
  if (candidate <= bound) return "";
  return "  [raise bounded by observed ceiling " + format_mbit(ceiling) + "; candidate " + format_mbit(candidate) +
         " was within tolerance but above it]";
}

double reconcile_rx(const ReconcileRxInput& in, std::string& note, bool& anchored) {
  const double C = in.candidate, S = in.sustained, G = in.committed_value;
  const double band = 1.0 + in.tol;
  double capv = 0;
  if (in.wan_cap > 0) capv = in.wan_cap;
  if (in.link > 0) capv = capv > 0 ? std::min(capv, in.link) : in.link;
  const std::string cap_note = capv > 0 ? "  [capped to wan/phy " + format_mbit(capv) + "]" : "";
  double result = 0;
  bool done = false;
  anchored = false;
  note.clear();

  if (in.anchor > 0) {
    const double ceiling = observed_ceiling(S, in.anchor);
    if (at_most_times(C, ceiling, band)) {
      std::string held_note;
      const double r = !(G > 0 && G >= C)     ? std::min(ceiling, C)
                       : in.committed_measured ? (in.line_unheld ? C : at_most_held(C, S, held_note))
                                               : under_a_bound(C, S, held_note);
      if (capv > 0 && above_times(C, capv, band)) {
        note = cap_note;
        result = std::min(capv, r);
      } else {
        note = held_note.empty() ? raise_bounded_note(C, r, ceiling) : held_note;
        result = r;
      }
      anchored = true;
      done = true;
    } else if (in.anchor_corroborated || at_most_times(C, ceiling, in.weak_band)) {
      result = capv > 0 ? std::min(capv, ceiling) : ceiling;
      note = "  [clamped to observed ceiling" + std::string(in.anchor_corroborated ? "" : " (weak onset)") + " " +
             format_mbit(ceiling) + "; rx mode " + format_mbit(C) + " > onset/sustained-1s => host-side coalescing burst]";
      anchored = true;
      done = true;
    }
  }
  if (!done) {
    if (!in.committed && in.fresh_ceiling_valid && in.fresh_ceiling > 0) {
      const double ceiling = observed_ceiling(S, in.fresh_ceiling);
      if (at_most_times(C, ceiling, band)) {
        const double f = (G > 0 && G >= C) ? C : std::min(ceiling, C);
        if (capv > 0 && above_times(C, capv, band)) {
          note = cap_note;
          result = std::min(capv, f);
        } else {
          note = "  [fresh seat: candidate agrees with observed ceiling " + format_mbit(ceiling) +
                 " (diag onset/sustained); acquired]" + raise_bounded_note(C, f, ceiling);
          result = f;
        }
        anchored = true;
        done = true;
      }
    }
  }
  if (!done) {
    if (in.wan_cap > 0 && above_times(C, in.wan_cap, band)) {
      note = "  [no valid ceiling; capped to per-gateway WAN line " + format_mbit(capv) + "]";
      result = std::min(C, capv);
    } else if (in.link > 0 && above_times(C, in.link, band)) {
      note = "  [no valid ceiling; candidate " + format_mbit(C) + " exceeds PHY " + format_mbit(in.link) + " -> PHY]";
      result = in.link;
    } else {
      note = "  [HELD: no valid ceiling and no binding cap -- candidate " + format_mbit(C) + " unverifiable]";
      result = 0;
    }
    anchored = false;
  }
  // Weak-anchor guard: a single uncorroborated onset does not raise a measured line.
  if (G > 0 && result > G && in.committed_measured && !in.anchor_corroborated && !(S > 0 && result <= S)) {
    note += "  [weak anchor: raise to " + format_mbit(result) + " withheld, incumbent " + format_mbit(G) +
            " stands, epoch commits nothing (single-epoch onset, no sustained-1s corroboration)]";
    result = 0;
  }
  return result;
}

}  // namespace lineest
