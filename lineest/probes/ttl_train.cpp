#include "lineest/probes/ttl_train.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "lineest/analysis/interface_counters.h"
#include "lineest/analysis/stats.h"
#include "lineest/analysis/rate_modes.h"
#include "lineest/base/cancel.h"
#include "lineest/base/flood_host.h"
#include "lineest/os/clock.h"
#include "lineest/os/udp_train.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {

std::atomic<int> ttl_train_port{20000};

namespace {

constexpr int kTrainPortFirst = 20000;     // the counter's start; the first port used is one above
constexpr int kTrainPortLast = 64000;
constexpr double kEarlyStopFactor = 32.0;  // wait for 32 x the train's own spacing after its last answer
constexpr int kGapMinArrivals = 40;        // fewer answers say nothing about a train's spacing
constexpr int kSlowGapMinArrivals = 6;     // on a slow uplink: five gaps of a millisecond or more
constexpr double kSlowTrainGapUs = 1000.0; // large frames this far apart: 12 Mbit/s or slower
constexpr double kLargeWireBytes = 1514;   // a 1472-byte datagram as the interface counts it
constexpr double kSmallWireBytes = 60;     // a 1-byte datagram, padded to the shortest frame
constexpr int kScoutFrames = 12;           // a first train under an allowance, before the rate is known
constexpr int kScoutMinFrames = 7;         // 6 answers at 90 %
constexpr double kBunchBelowUs = 40.0;     // answers counted in one batch
constexpr double kBatchFromUs = 160.0;     // a pause between batches
constexpr double kModeFloorNs = 40000.0;   // a mode below 40 µs is the host's counting, not the line
constexpr double kBatchGapShare = 0.25;    // a gap under this share of a train's usual one: answers stamped in one batch
constexpr std::size_t kRunGaps = 4;        // gaps a late timer's short-long pair spreads over
constexpr std::size_t kSettledRuns = 3;    // runs whose median outvotes one a pause spoiled
constexpr double kUsualGapPercentile = 75; // a train's usual gap: above the batches' short ones, below a pause
constexpr double kAnchoredCoverShare = 0.5;  // anchored stretches must cover this share of a train's gaps,
constexpr double kAnchoredMinGaps = 3;       // or this many: one answer stamped late alone sets no median
constexpr double kSenderGapShare = 0.5;      // a send gap this share of the answers' one: the sender's gap
constexpr double kUnqueuedSlackMs = 1.0;     // answers this close to the quickest round trip: no queue
constexpr double kTrainFillShare = 0.9;    // a k-train needs 90 % of its answers back
constexpr std::size_t kSettledGaps = 3;    // a median of three outvotes one spoiled train
constexpr double kAgreeShare = 0.1;        // two readings this close stand for each other (the ballpark's own goal)
constexpr double kSlowTrainSpanS = 0.15;   // a slow uplink's train: long enough that a shaper's bucket and
                                           // the host's hiccups (a few ms) spoil few of its gaps
constexpr double kQueueFitShare = 0.8;     // a shortened train: 80 % of what a full queue let through
constexpr double kKTrainPauseS = 0.3;
constexpr double kTrainTimeoutS = 1.5;
constexpr int kLargePayload = 1472;        // 1500 bytes at the IP layer
constexpr int kSmallPayload = 1;
constexpr double kSlowRatio = 2.5;         // L > 2.5 S: large frames left one per gap
constexpr double kLargeFrameBytes = 1500.0;
constexpr double kExtraBytes = 1471.0;     // large minus small datagram
constexpr double kMinExtraGapUs = 25.0;    // below this the difference is noise
constexpr double kMaxKTrainBps = 1.4e8;
// A large frame's time at the fastest uplink the trains read (10.8 µs): large
// frames' answers closer than that were stamped in one batch.
constexpr double kLargeFrameFloorUs = kLargeWireBytes / kMaxKTrainBps * 1e6;
constexpr double kFrameTimeNumerator = 1.5e9;  // 1500 bytes in µs at a rate in bytes/s
constexpr double kMarkerTimeoutS = 0.4;
constexpr double kMinDrainMs = 0.3;        // a shorter excess has no readable drain
constexpr double kMaxIdleShare = 0.02;     // a queue idle for more of the excess: the burst left late
// The marker must wait behind a queue for at least this share of its excess
// and this long (a base RTT read on a busy host may be off by half a
// millisecond); a marker that waited for less came about as soon as it was
// sent: the sender, not the line, set the pace, and bytes / excess is the
// sender's rate.
constexpr double kMinMarkerQueueShare = 0.05;
constexpr double kMinMarkerQueueMs = 1.0;
constexpr std::uint16_t kMarkerPort = 33434;
constexpr std::size_t kFrameHeaderBytes = 42;  // UDP 8 + IP 20 + Ethernet 14
constexpr double kUsPerMs = 1000.0;

double round1(double x) { return std::round(x * 10.0) / 10.0; }

}  // namespace

int next_ttl_train_port() {
  for (;;) {
    int cur = ttl_train_port.load();
    int next = cur + 1;
    if (next > kTrainPortLast) next = kTrainPortFirst + 1;
    if (ttl_train_port.compare_exchange_weak(cur, next)) return next;
  }
}

bool train_wait_over(const std::vector<double>& arrivals_ms, double elapsed_ms) {
  if (arrivals_ms.size() < 2) return false;
  double largest_gap = 0;
  for (std::size_t i = 1; i < arrivals_ms.size(); ++i) {
    largest_gap = std::max(largest_gap, arrivals_ms[i] - arrivals_ms[i - 1]);
  }
  const double s = std::max(arrivals_ms.front(), largest_gap);
  return s > 0 && elapsed_ms - arrivals_ms.back() > kEarlyStopFactor * s;
}

TeTrainGaps te_gap_stats(int arrivals, const std::vector<double>& stamps_ms) {
  TeTrainGaps g;
  if (arrivals < kGapMinArrivals || stamps_ms.size() < 2) return g;
  g.ok = true;
  g.n = arrivals;
  const double span = stamps_ms.back() - stamps_ms.front();
  if (span > 0) {
    g.has_tau = true;
    g.tau_us = span * kUsPerMs / (arrivals - 1);
  }
  std::vector<double> bunch, batch;
  for (std::size_t i = 1; i < stamps_ms.size(); ++i) {
    const double gap = (stamps_ms[i] - stamps_ms[i - 1]) * kUsPerMs;
    if (gap < kBunchBelowUs) bunch.push_back(gap);
    else if (gap >= kBatchFromUs) batch.push_back(gap);
  }
  if (!bunch.empty()) {
    g.has_bunch = true;
    g.bunch_us = round1(median(bunch));
  }
  if (!batch.empty()) {
    g.has_batchgap = true;
    g.batchgap_us = round1(median(batch));
  }
  return g;
}

namespace {

// The kernel's send stamp of the datagram each answer is about (NaN where the
// train gave none): answers name their datagram, or, without names, come in
// the order sent.
std::vector<double> answered_send_ms(const TtlTrainResult& r) {
  std::vector<double> out(r.te_times_ms.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t k = 0; k < out.size(); ++k) {
    const int index = k < r.answered.size() ? r.answered[k] : (r.answered.empty() ? static_cast<int>(k) : -1);
    if (index >= 0 && static_cast<std::size_t>(index) < r.sent_ms.size()) out[k] = r.sent_ms[index];
  }
  return out;
}

// The per-frame gaps of a train read between its anchored answers. The host
// stamps an answer when it gets to it: after a pause (a busy CPU, a coalesced
// interrupt) the answers that waited are stamped together, a few µs apart, the
// gap before them long and the one after them short; a shaper's bucket lets
// the head of a train through at once. A stamp is late, never early, so a gap
// read from a late stamp to an early one is short: a rate read from it is
// high. An answer with a gap under a quarter of the train's usual one (the
// upper quartile of its gaps: batches shorten many gaps, a pause lengthens a
// few), or under the shortest gap its frames can have, on either side belongs
// to such a batch; the others are anchors, and the stretch
// between two anchors, k frames long, gives its mean gap k times (a batch and
// the pause before it average out to the spacing the frames came at).
// A gap the sender made is no gap of the line: where the send stamps show the
// sender held a datagram back for half the answers' gap or more (and for more
// than a batch's gap), the queue may have run empty before it, and the bucket
// filled again; the train is read as two there (each with its own head), no
// stretch across. A lone answer stamped late after a bucket's head thus gives
// no spacing of its own (a 6-frame head and an answer 18 ms behind it read
// 3.1 ms a frame on a 20 Mbit/s uplink).
// Empty when the anchored stretches cover under half of the train's gaps and
// under three of them.
std::vector<double> anchored_gaps_us(const TtlTrainResult& r, double floor_us, bool need_cover = true) {
  const std::vector<double>& stamps_ms = r.te_times_ms;
  const std::size_t n = stamps_ms.size();
  std::vector<double> out;
  if (n < 2) return out;
  std::vector<double> raw;
  for (std::size_t k = 1; k < n; ++k) raw.push_back((stamps_ms[k] - stamps_ms[k - 1]) * kUsPerMs);
  // (A large train stamped mostly in batches has mostly a batch's gaps:
  // there its mean gap, which the batches do not shorten, is the usual one. A
  // small train's gaps are all the hop's and this host's pace.)
  const double mean_us = (stamps_ms.back() - stamps_ms.front()) * kUsPerMs / static_cast<double>(n - 1);
  const double usual_us = std::max(percentile(raw, kUsualGapPercentile), floor_us > 0 ? mean_us : 0.0);
  if (!(usual_us > 0)) return out;
  const double batch_below_us = std::max(kBatchGapShare * usual_us, floor_us);
  const std::vector<double> sent_ms = answered_send_ms(r);
  // cut[k]: the gap before stamp k is the sender's.
  std::vector<bool> cut(n, false);
  // A small train's answers come at the pace of the hop and of this host's
  // sending and counting alike: there the sender's gaps are the spacing read.
  for (std::size_t k = 1; k < n && floor_us > 0; ++k) {
    const double send_gap_us = (sent_ms[k] - sent_ms[k - 1]) * kUsPerMs;  // NaN without both stamps
    if (send_gap_us >= batch_below_us && send_gap_us >= kSenderGapShare * std::max(usual_us, raw[k - 1])) {
      cut[k] = true;
    }
  }
  const auto tiny = [&](std::size_t k) { return raw[k - 1] < batch_below_us; };  // the gap before stamp k
  const auto first = [&](std::size_t k) { return k == 0 || cut[k]; };
  const auto last = [&](std::size_t k) { return k + 1 == n || cut[k + 1]; };
  std::size_t last_anchor = n;  // none yet in this part
  std::size_t covered = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (first(i)) last_anchor = n;
    const bool anchor = (first(i) || !tiny(i)) && (last(i) || !tiny(i + 1));
    if (!anchor) continue;
    if (last_anchor < n) {
      const std::size_t frames = i - last_anchor;
      const double gap = (stamps_ms[i] - stamps_ms[last_anchor]) * kUsPerMs / static_cast<double>(frames);
      out.insert(out.end(), frames, gap);
      covered += frames;
    }
    last_anchor = i;
  }
  if (need_cover && static_cast<double>(covered) < std::min(kAnchoredCoverShare * static_cast<double>(n - 1),
                                                              kAnchoredMinGaps)) {
    out.clear();
  }
  return out;
}

// A train the line let through as fast as it was sent: every answer came
// within kUnqueuedSlackMs of the quickest round trip (its own, or base_ms
// where lower: the small train of its pair), measured from its own datagram's
// send. A shaper's bucket passes a short train so: the answers come at the
// pace of the LAN and the hop, and the train shows nothing of the uplink but
// that its bucket held it. Answers a busy host stamped late come after a
// pause the sends did not have, and their train is not unqueued.
bool unqueued_train(const TtlTrainResult& r, double base_ms) {
  if (r.te_times_ms.size() < 2) return false;
  const std::vector<double> sent_ms = answered_send_ms(r);
  std::vector<double> delay_ms;
  for (std::size_t k = 0; k < r.te_times_ms.size(); ++k) {
    delay_ms.push_back(r.te_times_ms[k] - (std::isfinite(sent_ms[k]) ? sent_ms[k] : 0.0));
  }
  const double quickest = std::min(base_ms, *std::min_element(delay_ms.begin(), delay_ms.end()));
  return *std::max_element(delay_ms.begin(), delay_ms.end()) - quickest <= kUnqueuedSlackMs;
}

// The quickest round trip of a train's answers, from each one's own send (infinity without answers).
double quickest_round_trip_ms(const TtlTrainResult& r) {
  const std::vector<double> sent_ms = answered_send_ms(r);
  double quickest = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < r.te_times_ms.size(); ++k) {
    quickest = std::min(quickest, r.te_times_ms[k] - (std::isfinite(sent_ms[k]) ? sent_ms[k] : 0.0));
  }
  return quickest;
}

}  // namespace

std::optional<double> train_frame_gap_us(int arrivals, const std::vector<double>& stamps_ms, int min_arrivals,
                                         double floor_us) {
  TtlTrainResult r;
  r.te_count = arrivals;
  r.te_times_ms = stamps_ms;
  return train_frame_gap_us(r, min_arrivals, floor_us);
}

std::optional<double> train_frame_gap_us(const TtlTrainResult& r, int min_arrivals, double floor_us) {
  const int arrivals = r.te_count;
  const std::vector<double>& stamps_ms = r.te_times_ms;
  if (arrivals < std::max(2, min_arrivals) || stamps_ms.size() < 2) return std::nullopt;
  const double span = stamps_ms.back() - stamps_ms.front();
  if (span <= 0) return std::nullopt;
  const std::vector<double> gaps = anchored_gaps_us(r, floor_us);
  // Answers stamped mostly in batches show no spacing of their own.
  if (gaps.empty()) return std::nullopt;
  // A short train (a slow uplink's few frames) has too few gaps for a mode:
  // the median anchored gap is the uplink's.
  // Gaps a shaper's late timer or a late stamp shortened come with a longer
  // one beside them; a spacing read from single gaps near the mode keeps the
  // short ones and leaves out the long (1423 us read on a 1514 us uplink under
  // load). The median of the means of runs of four gaps keeps each such pair
  // together, and a pause of the sender (a queue run idle) still falls in one
  // run the median leaves out: the spacing is never read shorter than it.
  std::vector<double> runs;
  for (std::size_t i = 0; i + kRunGaps <= gaps.size(); i += kRunGaps) {
    double sum = 0;
    for (std::size_t j = i; j < i + kRunGaps; ++j) sum += gaps[j];
    runs.push_back(sum / static_cast<double>(kRunGaps));
  }
  const double floor_gap = runs.empty() ? 0.0 : median(runs);
  const auto at_least_runs = [floor_gap](double gap) { return std::max(gap, floor_gap); };
  const double typical = at_least_runs(median(gaps));
  if (arrivals < kGapMinArrivals) return typical;
  // A long train has runs enough for their median to stand alone: a shaper's
  // late timer scatters single gaps from half to one and a half times the
  // uplink's while their runs keep its pace, and the gaps near the strongest
  // mode of so wide a spread read 9 % slow under load (1654 us on a 1514 us
  // uplink, the runs' median 1510 us).
  if (runs.size() >= kSettledRuns) return floor_gap;
  std::vector<double> logs;
  for (double gap : gaps) {
    if (gap > 0) logs.push_back(std::log10(gap * 1000.0));
  }
  if (logs.size() < 2) return typical;
  const std::vector<RateMode> modes = find_rate_modes(logs);
  if (modes.empty()) return typical;
  const auto strongest = std::max_element(modes.begin(), modes.end(),
                                          [](const RateMode& a, const RateMode& b) { return a.mass < b.mass; });
  const double m = strongest->rate;
  if (m < kModeFloorNs) return typical;
  const double half = std::log10(2.0) / 2.0;
  std::vector<double> near;
  for (double gap : gaps) {
    if (gap > 0 && std::fabs(std::log10(gap * 1000.0) - std::log10(m)) <= half) near.push_back(gap);
  }
  if (near.empty()) return typical;
  return at_least_runs(median(near));
}

KTrainBallpark k_train_ballpark(const std::vector<double>& big_gaps_us, const std::vector<double>& small_gaps_us,
                                bool has_tau, double tau_us, double now_s, std::size_t min_gaps) {
  KTrainBallpark b;
  const std::size_t need = std::max<std::size_t>(1, min_gaps);
  if (big_gaps_us.size() < need || small_gaps_us.size() < need) return b;
  // Of two gaps the median is their mean: a short first train a shaper's
  // bucket let run ahead (1351 us on a 1514 us uplink) and a sound one that
  // agrees within 10 % read high. Of two, the reading takes the slower side
  // (the longer large gap, the shorter small one); of three or more, the median.
  const auto pick = [](const std::vector<double>& gaps, bool longer) {
    if (gaps.size() != 2) return median(gaps);
    return longer ? std::max(gaps[0], gaps[1]) : std::min(gaps[0], gaps[1]);
  };
  const double L = pick(big_gaps_us, true);
  const double S = pick(small_gaps_us, false);
  double rate = 0;
  std::string method;
  if (L > kSlowRatio * S) {
    method = "slow";
    rate = kLargeFrameBytes / (L * 1e-6);
  } else {
    method = "fast";
    if (L - S < kMinExtraGapUs) return b;
    rate = kExtraBytes / ((L - S) * 1e-6);
  }
  if (!(rate > 0) || rate > kMaxKTrainBps) return b;
  b.ok = true;
  b.rate_Bps = rate;
  b.method = method;
  b.big_gap_us = round1(L);
  b.small_gap_us = round1(S);
  b.has_tau = has_tau;
  b.tau_us = tau_us;
  b.n_big = static_cast<int>(big_gaps_us.size());
  b.n_small = static_cast<int>(small_gaps_us.size());
  b.t = now_s;
  return b;
}

namespace {

// A train too short for the usual count, from a line slow enough that its few
// gaps say as much as many: at least 6 arrivals, their frames 1 ms or more
// apart (read between anchored answers: a shaper's bucket at the head or a
// batch of late stamps does not make a slow line look fast).
bool slow_train(const TtlTrainResult& r) {
  if (r.te_count < kSlowGapMinArrivals) return false;
  const auto gap_us = train_frame_gap_us(r, kSlowGapMinArrivals, kLargeFrameFloorUs);
  return gap_us && *gap_us >= kSlowTrainGapUs;
}

// Whether a series' gaps make a reading that one spoiled train cannot set:
// three of each kind (the median outvotes it), or two pairs whose own
// readings agree within 10 % (a spoiled train that close is within what a
// ballpark may be off anyway).
bool settled_reading(const std::vector<double>& big, const std::vector<double>& small, bool has_tau, double tau_us) {
  if (big.size() >= kSettledGaps && small.size() >= kSettledGaps) return true;
  if (big.size() < 2 || small.size() < 2) return false;
  const KTrainBallpark a = k_train_ballpark({big[0]}, {small[0]}, has_tau, tau_us, 0, 1);
  const KTrainBallpark b = k_train_ballpark({big[1]}, {small[1]}, has_tau, tau_us, 0, 1);
  if (!a.ok || !b.ok) return false;
  return std::max(a.rate_Bps, b.rate_Bps) <= (1 + kAgreeShare) * std::min(a.rate_Bps, b.rate_Bps);
}

// The uplink rate a large train's answers show: one full frame per gap
// (0 with fewer than two answers or no anchored spacing).
double train_rate_Bps(const TtlTrainResult& r) {
  const std::optional<double> gap_us = train_frame_gap_us(r, 2, kLargeFrameFloorUs);
  return gap_us && *gap_us > 0 ? kLargeWireBytes / (*gap_us * 1e-6) : 0;
}

// The first trains' anchored gaps, pooled: short first trains a busy host
// stamped partly in batches each hold too few anchored gaps for a spacing, but
// the same uplink sets them all.
struct FirstTrainPool {
  std::vector<double> gaps_us;
  int fewest_arrivals = 0;
  // The spacing the pool shows once it holds three gaps (none before).
  std::optional<double> add(const TtlTrainResult& r) {
    const std::vector<double> more = anchored_gaps_us(r, kLargeFrameFloorUs, false);
    if (more.empty()) return std::nullopt;
    gaps_us.insert(gaps_us.end(), more.begin(), more.end());
    fewest_arrivals = fewest_arrivals == 0 ? r.te_count : std::min(fewest_arrivals, r.te_count);
    if (static_cast<double>(gaps_us.size()) < kAnchoredMinGaps) return std::nullopt;
    return median(gaps_us);
  }
};

}  // namespace

KTrainBallpark run_k_trains(ActiveProber& prober, const std::string& destination, int ttl, bool has_tau,
                            double tau_us, int frames, int pairs, const KTrainAllowance& allowance) {
  std::vector<double> big, small;
  int min_arrivals = kGapMinArrivals;
  double sent_bytes = 0;
  double rate_seen = 0;  // the uplink as the large trains showed it (0: not yet)
  int first_frames = 0;
  bool budget_stop = false;
  std::vector<double> small_spacing;  // the mean answer spacing of each filled small train
  FirstTrainPool first_pool;
  int batched = 0;
  std::string trains_text;
  // A train with 90 % of its answers back reads; on a slow uplink (the first
  // train showed few answers a millisecond or more apart) so does a large one
  // that lost its tail: the queue let its head through one frame per gap.
  const auto judged = [&](int sent, const TtlTrainResult& r, std::vector<double>& into, bool large,
                          bool unqueued) {
    const bool filled = sent > 0 && r.te_count >= kTrainFillShare * sent;
    const bool slow_head = large && min_arrivals == kSlowGapMinArrivals && slow_train(r);
    std::optional<double> gap;
    if (filled || slow_head) gap = train_frame_gap_us(r, min_arrivals, large ? kLargeFrameFloorUs : 0);
    if (gap) into.push_back(*gap);
    if (!large && filled && r.te_times_ms.size() >= 2) {
      small_spacing.push_back((r.te_times_ms.back() - r.te_times_ms.front()) * kUsPerMs /
                              static_cast<double>(r.te_times_ms.size() - 1));
    }
    char part[64];
    if (gap) {
      std::snprintf(part, sizeof part, "%s%c %d/%d %.0f us", trains_text.empty() ? "" : ", ", large ? 'L' : 'S',
                    r.te_count, sent, *gap);
    } else {
      const bool spaced = train_frame_gap_us(r, 2, large ? kLargeFrameFloorUs : 0).has_value();
      const char* why = !(filled || slow_head) ? "short" : spaced ? "few" : unqueued ? "unqueued" : "batched";
      if ((filled || slow_head) && !spaced && !unqueued) ++batched;
      std::snprintf(part, sizeof part, "%s%c %d/%d %s", trains_text.empty() ? "" : ", ", large ? 'L' : 'S',
                    r.te_count, sent, why);
    }
    trains_text += part;
  };
  // A short first train under an allowance that gave no gap (a fast line) is
  // not one of the series' pairs.
  for (int i = 0, used = 0; used < pairs; ++i, ++used) {
    if (prober.cancelled()) return {};
    int count = frames;
    const bool scout = allowance && rate_seen == 0;
    const bool slow_uplink_series = i > 0 && min_arrivals == kSlowGapMinArrivals;
    // The first train leaves room for a second pair of its size on the slowest
    // uplink served: before it has shown the rate, the line may be that slow.
    if (scout) {
      const int half =
          static_cast<int>(allowance(kSlowestUplinkBps) / (2 * (kLargeWireBytes + kSmallWireBytes)));
      count = std::min({count, kScoutFrames, std::max(half, kScoutMinFrames)});
    }
    if (allowance) {
      const bool reading = settled_reading(big, small, has_tau, tau_us);
      // A slow uplink's gaps read exactly: once its reading is settled, more
      // trains only load the line; until then its trains need only span
      // kSlowTrainSpanS of it (the first readable one's length at least).
      if (slow_uplink_series) {
        if (reading) {
          budget_stop = true;
          break;
        }
        if (!scout && rate_seen > 0) {
          const int span = static_cast<int>(std::ceil(kSlowTrainSpanS * rate_seen / kLargeWireBytes));
          count = std::min(count, std::max(span, first_frames));
        }
      }
      // The pair must fit what the series may still send at the rate seen so
      // far; once its reading is settled it stops instead of shrinking (with
      // two gaps that disagree, one train a busy host or a shaper's burst
      // spoiled sets half the median).
      const double left = allowance(rate_seen) - sent_bytes;
      const double per_frame = kLargeWireBytes + kSmallWireBytes;
      if (count * per_frame > left) {
        count = static_cast<int>(left / per_frame);
        const int needed = rate_seen > 0 ? static_cast<int>(std::ceil(min_arrivals / kTrainFillShare))
                                         : kSlowGapMinArrivals;
        if (reading || count < needed) {
          budget_stop = true;
          break;
        }
      }
    }
    if (i == 0) first_frames = count;
    const TtlTrainResult large = prober.send_ttl_train(destination, ttl, count, kLargePayload, kTrainTimeoutS, true);
    sent_bytes += count * kLargeWireBytes;
    // The first train that shows a rate tells a slow uplink; first trains a
    // busy host stamped partly in batches pool their anchored gaps until
    // these show it (each is a first train again, a scout under an allowance).
    double shown_Bps = train_rate_Bps(large);
    if (rate_seen == 0) {
      bool slow = large.te_count < kGapMinArrivals && slow_train(large);
      if (!(shown_Bps > 0)) {
        if (const auto pooled_us = first_pool.add(large)) {
          shown_Bps = kLargeWireBytes / (*pooled_us * 1e-6);
          slow = first_pool.fewest_arrivals >= kSlowGapMinArrivals && first_pool.fewest_arrivals < kGapMinArrivals &&
                 *pooled_us >= kSlowTrainGapUs;
        }
      }
      if (slow) min_arrivals = kSlowGapMinArrivals;
    }
    if (shown_Bps > 0 && (rate_seen == 0 || shown_Bps < rate_seen)) rate_seen = shown_Bps;
    const std::size_t big_before = big.size();
    const int large_count = count;
    const bool short_scout = scout && count < frames;
    // A first train that lost its tail with too few answers for a gap: the queue
    // (or the hop) cannot hold a train at all, and the others would only load
    // the line for nothing. A first train cut short by the allowance and
    // answered in full held everything it carried.
    const bool whole = large.te_count >= kTrainFillShare * count;
    if (i == 0 && large.te_count < min_arrivals && !(whole && count < frames)) {
      judged(large_count, large, big, true, false);
      break;
    }
    // A router queue shorter than the train drops its tail every time: the next
    // trains fit in what came back, with room to spare.
    if (!whole && large.te_count >= min_arrivals) {
      frames = std::max(min_arrivals, static_cast<int>(large.te_count * kQueueFitShare));
      count = std::min(count, frames);
    }
    prober.sleep_s(kKTrainPauseS);
    const TtlTrainResult small_train =
        prober.send_ttl_train(destination, ttl, count, kSmallPayload, kTrainTimeoutS, true);
    sent_bytes += count * kSmallWireBytes;
    // A large train with no spacing whose answers all came about as soon as
    // its pair's small ones (the unqueued round trip): the shaper's bucket let
    // it through whole, at the pace it was sent. That pace is what the uplink
    // showed so far (the bucket's peak, as a short train shows it), and the
    // series goes on with trains sized to it, which outrun the bucket; such a
    // train is no busy host's batch (a 20 Mbit/s uplink's 4 ms bucket passes 7
    // frames at once, and a series that took each for one read nothing).
    const bool unqueued = large.te_count == large_count && !(shown_Bps > 0) &&
                          unqueued_train(large, quickest_round_trip_ms(small_train));
    if (unqueued && rate_seen == 0) {
      const double span_us = (large.te_times_ms.back() - large.te_times_ms.front()) * kUsPerMs;
      rate_seen = kLargeWireBytes * (large.te_count - 1) / (std::max(span_us, 1.0) * 1e-6);
    }
    judged(large_count, large, big, true, unqueued);
    if (short_scout && big.size() == big_before) --used;
    judged(count, small_train, small, false, false);
    prober.sleep_s(kKTrainPauseS);
  }
  const bool slow_uplink = min_arrivals == kSlowGapMinArrivals;
  KTrainBallpark b = k_train_ballpark(big, small, has_tau, tau_us, prober.unix_now_s(),
                                      slow_uplink && budget_stop ? 1 : 2);
  // A slow uplink whose allowance held one pair, its small train unread (its
  // answers stamped in one batch, or cut short): the large gap reads it alone.
  // Small frames go at most 60/1514 of a large frame's gap apart at the line,
  // far under the share where the method would turn to the gaps' difference,
  // so the small gap could not change the reading (a 0.25 Mbit/s uplink's
  // press spent its 11 KB, a 28th of an upload test, and gave no value).
  if (!b.ok && slow_uplink && budget_stop && !big.empty() && small.empty() &&
      *std::min_element(big.begin(), big.end()) >= kSlowTrainGapUs) {
    b = k_train_ballpark(big, {0.0}, has_tau, tau_us, prober.unix_now_s(), 1);
    b.n_small = 0;
  }
  b.sent_bytes = sent_bytes;
  b.budget_stop = budget_stop;
  b.trains = trains_text;
  b.batched_trains = batched;
  if (!small_spacing.empty()) b.answer_spacing_us = median(small_spacing);
  return b;
}

std::string burst_speed_class(double rate_Bps, double tau_us) {
  if (!(rate_Bps > 0) || !(tau_us > 0)) return {};
  return kSlowRatio * tau_us > kFrameTimeNumerator / rate_Bps ? "fast" : "slow";
}

double k_train_regime_tau_us(const KTrainBallpark& k, double gate_tau_us) {
  if (!(gate_tau_us > 0)) return 0;
  return k.answer_spacing_us > 0 ? std::min(gate_tau_us, k.answer_spacing_us) : gate_tau_us;
}

// ---- the real prober ----

TtlTrainResult send_ttl_train(const std::string& destination, int ttl, int count, int payload_bytes,
                              double timeout_s, bool early_stop) {
  RealActiveProber prober{RealActiveProber::FloodPermit{}};
  return prober.send_ttl_train(destination, ttl, count, payload_bytes, timeout_s, early_stop);
}

TtlTrainResult RealActiveProber::send_ttl_train(const std::string& destination, int ttl, int count,
                                                int payload_bytes, double timeout_s, bool early_stop) {
  TtlTrainResult out;
  os::UdpTrainRequest req;
  req.destination_be = ipv4_from_text(destination);
  if (req.destination_be == 0 || count <= 0) return out;
  req.ttl = ttl;
  req.count = count;
  req.payload_bytes = static_cast<std::size_t>(std::max(0, payload_bytes));
  req.timeout_s = timeout_s;
  req.next_port = [] { return static_cast<std::uint16_t>(next_ttl_train_port()); };
  if (early_stop) req.wait_over = train_wait_over;
  req.cancelled = [] { return cancel_requested(); };
  os::UdpTrainAnswer a = os::send_udp_train(req);
  granted_send_buffer_ = a.granted_send_buffer;
  out.te_times_ms = std::move(a.arrivals_ms);
  out.te_count = static_cast<int>(out.te_times_ms.size());
  out.answered = std::move(a.answered);
  out.read_ms = std::move(a.read_ms);
  out.sent_ms = std::move(a.sent_ms);
  return out;
}

namespace {

// A burst of frames to the flood target with its end marker to marker_target;
// none when either address is no IPv4 address.
std::optional<os::OverflowBurstRequest> overflow_burst_request(const std::string& marker_target, int marker_ttl,
                                                               int frames, const std::string& flood_target,
                                                               int flood_port, bool batched) {
  os::OverflowBurstRequest req;
  req.flood_be = ipv4_from_text(flood_target);
  req.marker_be = ipv4_from_text(marker_target);
  if (req.flood_be == 0 || req.marker_be == 0) return std::nullopt;
  req.flood_port = static_cast<std::uint16_t>(flood_port);
  req.frames = frames;
  req.payload_bytes = kLargePayload;
  req.marker_ttl = marker_ttl;
  req.marker_port = kMarkerPort;
  req.marker_timeout_s = kMarkerTimeoutS;
  req.batched = batched;
  req.cancelled = [] { return cancel_requested(); };
  return req;
}

}  // namespace

OverflowProbeResult RealActiveProber::burst_overflow_probe(const std::string& marker_target, int marker_ttl,
                                                           int ifindex, int frames, double base_rtt_ms,
                                                           const std::string& flood_target, int flood_port) {
  OverflowProbeResult out;
  if (!is_documentation_flood_host(flood_target) || !flood_permitted_ || !flood_permitted_(flood_target)) return out;
  if (ifindex <= 0) return out;
  std::optional<os::OverflowBurstRequest> request =
      overflow_burst_request(marker_target, marker_ttl, frames, flood_target, flood_port, batched_bursts_);
  if (!request) return out;
  const os::OverflowBurstRequest& req = *request;
  const IfCounters before = read_if_counters(static_cast<std::uint32_t>(ifindex));
  os::OverflowBurstAnswer a = os::send_overflow_burst(req);
  const IfCounters after = read_if_counters(static_cast<std::uint32_t>(ifindex));
  granted_send_buffer_ = a.granted_send_buffer;
  if (!a.ok || !a.marker_ms || !before.ok || !after.ok) return out;
  OverflowTiming t;
  t.marker_ms = *a.marker_ms;
  t.first_tx_ms = a.first_tx_ms;
  t.sent_ms = std::move(a.sent_ms);
  const std::uint32_t counted = after.out_octets - before.out_octets;  // modulo 2^32
  return read_overflow_burst(t, base_rtt_ms, burst_tx_octets(counted, a.frames_sent, req.payload_bytes, a.batched));
}

MarkedBurst RealActiveProber::marked_burst(const std::string& marker_target, int marker_ttl, int ifindex,
                                           const MarkedBurstPlan& plan, const std::string& flood_target,
                                           int flood_port) {
  const int frames = plan.frames;
  const std::vector<int>& positions = plan.positions;
  MarkedBurst out;
  if (!is_documentation_flood_host(flood_target) || !flood_permitted_ || !flood_permitted_(flood_target)) return out;
  if (positions.empty() || frames <= 0 || ifindex <= 0) return out;
  std::optional<os::OverflowBurstRequest> request =
      overflow_burst_request(marker_target, marker_ttl, frames, flood_target, flood_port, batched_bursts_);
  if (!request) return out;
  os::OverflowBurstRequest& req = *request;
  req.pace_after = plan.pace_after;
  req.pace_Bps = plan.pace_Bps;
  // The last position is the burst's end, which the end marker takes.
  for (const int p : positions) {
    if (p < frames) req.inner_markers.push_back(p);
  }
  const IfCounters before = read_if_counters(static_cast<std::uint32_t>(ifindex));
  const os::OverflowBurstAnswer a = os::send_overflow_burst(req);
  const IfCounters after = read_if_counters(static_cast<std::uint32_t>(ifindex));
  granted_send_buffer_ = a.granted_send_buffer;
  if (!a.ok) return out;
  out.ok = true;
  out.frames = a.frames_sent;
  out.paced_from = plan.pace_after;
  const double start = a.first_tx_ms && *a.first_tx_ms >= 0 ? *a.first_tx_ms : 0.0;
  const auto from_start = [start](const std::optional<double>& t) -> std::optional<double> {
    if (!t) return std::nullopt;
    return *t - start;
  };
  for (std::size_t i = 0; i < req.inner_markers.size(); ++i) {
    out.positions.push_back(req.inner_markers[i]);
    out.arrival_ms.push_back(i < a.inner_marker_ms.size() ? from_start(a.inner_marker_ms[i]) : std::nullopt);
    out.sent_ms.push_back(i < a.inner_sent_ms.size() ? a.inner_sent_ms[i] - start : 0.0);
  }
  out.positions.push_back(a.frames_sent);
  out.arrival_ms.push_back(from_start(a.marker_ms));
  out.sent_ms.push_back(a.sent_ms.empty() ? 0.0 : a.sent_ms.back() - start);
  // The answer's send times: every flood frame, then the end marker.
  const std::size_t frames_timed = std::min(a.sent_ms.size(), static_cast<std::size_t>(std::max(a.frames_sent, 0)));
  out.frame_sent_ms.reserve(frames_timed);
  for (std::size_t i = 0; i < frames_timed; ++i) out.frame_sent_ms.push_back(a.sent_ms[i] - start);
  out.pace_stalls = a.pace_stalls;
  if (before.ok && after.ok) out.tx_octets = after.out_octets - before.out_octets;  // modulo 2^32
  return out;
}

std::uint32_t burst_tx_octets(std::uint32_t counter_octets, int frames_sent, std::size_t datagram_bytes,
                              bool batched) {
  if (!batched || frames_sent <= 0) return counter_octets;
  const double own = static_cast<double>(frames_sent) * static_cast<double>(datagram_bytes + kFrameHeaderBytes);
  return own > counter_octets ? static_cast<std::uint32_t>(own) : counter_octets;
}

OverflowProbeResult read_overflow_burst(const OverflowTiming& t, double base_rtt_ms, std::uint32_t tx_octets) {
  OverflowProbeResult out;
  out.incomplete = false;
  // A send stamp after the marker's answer is no start of this burst.
  const double start = t.first_tx_ms && *t.first_tx_ms >= 0 && *t.first_tx_ms <= t.marker_ms ? *t.first_tx_ms : 0.0;
  out.excess_ms = t.marker_ms - start - base_rtt_ms;
  out.has_excess = true;
  if (!(out.excess_ms > kMinDrainMs)) return out;
  out.rate_Bps = static_cast<double>(tx_octets) / (out.excess_ms / kUsPerMs);
  out.has_rate = true;
  if (t.sent_ms.size() < 2 || !(out.rate_Bps > 0)) return out;
  // The queue as the sends fed it: each datagram (the counted octets shared
  // out evenly) takes its wire time at the read rate; it arrives no later than
  // its send returned. The time the queue stood empty between arrivals is
  // added to the marker's wait, and the reading is too slow by it.
  const double per_send_ms = static_cast<double>(tx_octets) / static_cast<double>(t.sent_ms.size()) /
                             out.rate_Bps * kUsPerMs;
  double busy_until = start + per_send_ms;  // the first frame entered at the start
  double idle = 0;
  for (std::size_t i = 1; i < t.sent_ms.size(); ++i) {
    const double arrived = t.sent_ms[i];
    if (arrived > busy_until) {
      idle += arrived - busy_until;
      busy_until = arrived;
    }
    busy_until += per_send_ms;
  }
  out.idle_ms = idle;
  // The queue as the idle test above reads it drains at the read rate. A burst
  // a shaper's bucket passes whole, or a host that sends slower than the line,
  // builds no queue: the marker answers right after its own send, every send
  // arrives in time for a queue draining at that (the sender's) rate, and no
  // idle shows. What the marker waited beyond its own send tells them apart.
  const double marker_wait = out.excess_ms - (t.sent_ms.back() - start);
  if (marker_wait < std::max(kMinMarkerQueueMs, kMinMarkerQueueShare * out.excess_ms)) {
    out.sender_paced = true;
    out.has_rate = false;
    out.rate_Bps = 0;
    return out;
  }
  if (idle > kMaxIdleShare * out.excess_ms) {
    out.late_send = true;
    out.has_rate = false;
    out.rate_Bps = 0;
  }
  return out;
}

TtlSeriesResult RealActiveProber::ttl_probe_series(const std::string& destination, const std::vector<int>& ttls,
                                                   int count) {
  return lineest::ttl_probe_series(destination, ttls, count);
}

void RealActiveProber::sleep_s(double seconds) {
  if (seconds > 0) os::sleep_until_monotonic_ns(os::monotonic_ns() + static_cast<std::int64_t>(seconds * 1e9));
}

bool RealActiveProber::cancelled() { return cancel_requested(); }

double RealActiveProber::unix_now_s() { return unix_time_s(); }

double RealActiveProber::steady_s() { return steady_now_s(); }

}  // namespace lineest
