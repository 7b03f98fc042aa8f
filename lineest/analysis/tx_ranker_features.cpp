/*
 * Turns the counter polls of one epoch into candidate upload rates, each with a feature row for
 * the tree model. tx_ranker_features first asks tx_ack_series for a time-ordered series of ACK
 * amounts; that function hands over to tx_ack_series_bytes when a packet counter has stalled. The
 * series carries its own scale factors, so the rate code handles packets and octets alike. Rates
 * over several lags are reduced to modes, merged into candidates and written out as rows. Stats
 * are filled along the way, so an early return leaves what was known by then, and a result counts
 * only when its valid flag is set.
 */
#include "lineest/analysis/tx_ranker_features.h"

#include "lineest/analysis/ack_frames.h"
#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/rate_modes.h"
#include "lineest/base/units.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lineest {
namespace {

constexpr std::int64_t kBinUs = 500000;         // half-second bins: long enough to hold many ACKs
constexpr std::size_t kMinSamples = 10;         // per side: fewer samples hold no ACK clock
constexpr double kMaxSaneBytesPerPacket = 1e6;  // no frame is this big: the counters disagree
constexpr double kDataBinTwiceBytes = 50000;    // 2 x octets >= 50000: at least 25 kB sent in the bin
constexpr double kMinDataPacket_bytes = 800;    // upload data rides in large frames
constexpr std::int64_t kMinBinAcks = 5;         // fewer ACKs in a bin are no clock
constexpr double kMaxAck_bytes = kLargestAck_bytes;  // pure ACKs (with options, over IPv6) stay below this
constexpr double kMinAckTotal = 40;             // ACKs needed in the whole epoch

// Each lag gets its own rates and modes, so a rate that shows at just one lag can still become a
// candidate.
constexpr std::array<std::size_t, 3> kLags = {1, 2, 4};  // samples per rate window
constexpr std::int64_t kSegmentGapUs = 100000;           // a longer gap breaks the ACK clock
constexpr std::size_t kMinLagRates = 50;                 // fewer rates give no trustworthy modes
constexpr double kMinRate_Bps = 1000;
constexpr double kMaxRate_Bps = 2e9;  // 16 Gbit/s: beyond any measured link
constexpr std::size_t kMaxRows = 40;  // bounds the scoring work
constexpr std::int64_t kPeak1sUs = 1000000;
constexpr std::int64_t kPeak2sUs = 2000000;
constexpr double kPeak2sSeconds = 2;
constexpr double kLogFloor = 1e-12;  // keeps log10 finite for a zero ratio
// Equals log10(0.1), far below any plausible RTT in microseconds or rate in bytes/s, so it does
// not collide with a known value.
constexpr double kUnknownLog = -1;   // feature value of an unknown RTT floor or rx reference

// Zero, negative and NaN inputs all give -12. The argument order matters for NaN: std::max returns
// its first argument when the comparison is false.
double log_of(double x) { return std::log10(std::max(kLogFloor, x)); }

// The three columns may differ in length; an index below this minimum is valid in all of them.
std::size_t len(const PollSeries& s) { return std::min({s.t_us.size(), s.octets.size(), s.pkts.size()}); }

// Sample indices of a series grouped by 0.5 s bin (bin = t / 500000 in integers).
class BinIndex {
 public:
  explicit BinIndex(const PollSeries& s) {
    const std::size_t n = len(s);
    entries_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) entries_.push_back({s.t_us[i] / kBinUs, i});
    // The stable sort keeps series order inside a bin, and the sorted bins are what the binary
    // search in each() and the neighbour test in distinct() depend on.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.bin < b.bin; });
  }
  // Calls f with the index of each sample in the bin; a bin without samples makes no call, so sums
  // over it stay zero.
  template <typename F>
  void each(std::int64_t bin, F&& f) const {
    auto lo = std::lower_bound(entries_.begin(), entries_.end(), bin,
                               [](const Entry& e, std::int64_t b) { return e.bin < b; });
    for (; lo != entries_.end() && lo->bin == bin; ++lo) f(lo->index);
  }
  // Ascending, with empty bins left out. Comparing with the last entry is enough because equal
  // bins are adjacent after the sort.
  std::vector<std::int64_t> distinct() const {
    std::vector<std::int64_t> bins;
    for (const auto& e : entries_)
      if (bins.empty() || bins.back() != e.bin) bins.push_back(e.bin);
    return bins;
  }

 private:
  struct Entry {
    std::int64_t bin;
    std::size_t index;
  };
  std::vector<Entry> entries_;
};

struct BinSums {
  std::int64_t octets = 0;
  std::int64_t packets = 0;
};

// Adds the per-poll amounts, so the series must hold increments, not running counter values.
BinSums bin_sums(const PollSeries& s, const BinIndex& idx, std::int64_t bin) {
  BinSums b;
  idx.each(bin, [&](std::size_t i) {
    b.octets += s.octets[i];
    b.packets += s.pkts[i];
  });
  return b;
}

// 25000 octets give 50000 and pass; 24999 give 49998 and fail.
bool carries_data(std::int64_t tx_octets) { return 2.0 * static_cast<double>(tx_octets) >= kDataBinTwiceBytes; }

// Stable by time, then the series is ascending as the rate windows need.
void sort_by_time(AckSeries& a) {
  // Sorts a permutation rather than the times themselves, so that each value stays paired with its
  // time.
  std::vector<std::size_t> order(a.times.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return a.times[x] < a.times[y]; });
  std::vector<std::int64_t> t;
  std::vector<std::int64_t> v;
  t.reserve(order.size());
  v.reserve(order.size());
  for (const std::size_t i : order) {
    t.push_back(a.times[i]);
    v.push_back(a.values[i]);
  }
  a.times = std::move(t);
  a.values = std::move(v);
}

// When modes of several lags merge, rate stays that of the first one found and mass becomes the
// largest.
struct TxCandidate {
  double rate = 0;
  double mass = 0;
};

}  // namespace

// Walks the bins twice: once to learn the ACK size from the data bins, once to count ACKs of that
// size. Bin numbers come from the tx series and are used to look up rx polls, so both series must
// share one clock.
AckSeries tx_ack_series(const PollSeries& rx_series, const PollSeries& tx_series, TxRankerStats* stats) {
  TxRankerStats scratch;
  TxRankerStats& st = stats ? *stats : scratch;
  AckSeries out;
  const std::size_t nrx = len(rx_series);
  const std::size_t ntx = len(tx_series);
  st.rx_samples = static_cast<std::uint32_t>(nrx);
  st.tx_samples = static_cast<std::uint32_t>(ntx);
  // Only the two sample counts are in the stats at this point.
  if (nrx < kMinSamples || ntx < kMinSamples) return out;

  const BinIndex tx_bins(tx_series);
  const std::vector<std::int64_t> bins = tx_bins.distinct();
  st.bins = static_cast<std::uint32_t>(bins.size());
  if (packet_counter_stalled(tx_series.octets, tx_series.pkts) ||
      packet_counter_stalled(rx_series.octets, rx_series.pkts))
    return tx_ack_series_bytes(rx_series, tx_series, bins, stats);

  const BinIndex rx_bins(rx_series);
  // The upload's ACK size, learned from the rx polls of the bins that carry data.
  std::vector<std::int64_t> data_pkts;
  std::vector<std::int64_t> data_octets;
  for (const std::int64_t bin : bins) {
    const BinSums tx = bin_sums(tx_series, tx_bins, bin);
    const double s = static_cast<double>(tx.octets) / static_cast<double>(std::max<std::int64_t>(1, tx.packets));
    // Must stay the same test as in the counting loop below, so that the ACK size is learned from
    // the bins it is applied to.
    if (!carries_data(tx.octets) || s < kMinDataPacket_bytes) continue;
    rx_bins.each(bin, [&](std::size_t i) {
      data_pkts.push_back(rx_series.pkts[i]);
      data_octets.push_back(rx_series.octets[i]);
    });
  }
  const std::int64_t ack_bytes = learn_ack_frame_bytes(data_pkts, data_octets, kMaxAck_bytes);
  st.ack_frame_bytes = static_cast<double>(ack_bytes);
  // The program's own exchanges (a UPnP answer with its connection's pure ACKs
  // of the ACK size around it): the rx polls near one are left out with the
  // tx bytes sent meanwhile. The gap they leave breaks the rate windows, and
  // the bytes per ACK are the upload's.
  const UploadAcks acks = upload_acks(rx_series, ack_bytes);
  std::int64_t tx_octets = 0;
  std::int64_t tx_packets = 0;
  std::int64_t data_rx_octets = 0;
  std::int64_t data_rx_packets = 0;
  double min_s = 0;
  double max_s = 0;
  // Lets the first bin seed both extremes; without it the minimum would stay at its initial 0.
  bool any_s = false;
  double ack_total = 0;
  double accepted_tx_octets = 0;
  for (const std::int64_t bin : bins) {
    const BinSums tx = bin_sums(tx_series, tx_bins, bin);
    tx_octets += tx.octets;
    tx_packets += tx.packets;
    // A bin with no packets divides by 1, so 2,000,000 octets without a packet read as 2,000,000
    // bytes per packet and clear sane below.
    const double s = static_cast<double>(tx.octets) / static_cast<double>(std::max<std::int64_t>(1, tx.packets));
    min_s = any_s ? std::min(min_s, s) : s;
    max_s = any_s ? std::max(max_s, s) : s;
    any_s = true;
    if (s > kMaxSaneBytesPerPacket) st.sane = 0;
    // Bins skipped here have already entered the tx totals and the extremes, which therefore
    // describe the whole epoch.
    if (!carries_data(tx.octets) || s < kMinDataPacket_bytes) continue;

    ++st.data_bins;
    const BinSums rx = bin_sums(rx_series, rx_bins, bin);
    data_rx_octets += rx.octets;
    data_rx_packets += rx.packets;
    const double per_packet = rx.packets > 0 ? static_cast<double>(rx.octets) / static_cast<double>(rx.packets) : 0;
    if (rx.packets > 0 && per_packet > kMaxSaneBytesPerPacket) st.sane = 0;
    std::int64_t bin_acks = 0;
    rx_bins.each(bin, [&](std::size_t i) { bin_acks += acks.acks[i]; });
    // The mean covers all rx packets of the bin, so other traffic disqualifies it: 60 ACKs of 66
    // bytes plus 10 frames of 1500 average about 271 bytes.
    if (bin_acks >= kMinBinAcks && per_packet <= kMaxAck_bytes) {
      rx_bins.each(bin, [&](std::size_t i) {
        if (acks.near_exchange[i]) return;
        out.times.push_back(rx_series.t_us[i]);
        out.values.push_back(acks.acks[i]);
      });
      ++st.accepted_bins;
      st.acks += bin_acks;
      ack_total += static_cast<double>(bin_acks);
      tx_bins.each(bin, [&](std::size_t i) {
        if (!acks.near(tx_series.t_us[i])) accepted_tx_octets += static_cast<double>(tx_series.octets[i]);
      });
    }
  }
  if (data_rx_packets > 0)
    st.rx_bytes_per_packet = static_cast<double>(data_rx_octets) / static_cast<double>(data_rx_packets);
  if (tx_packets > 0) st.tx_bytes_per_packet = static_cast<double>(tx_octets) / static_cast<double>(tx_packets);
  st.min_tx_bytes_per_packet = min_s;
  st.max_tx_bytes_per_packet = max_s;
  st.byte_path = 0;
  // Empties the series so a refused result holds no samples; the stats keep the counts that led to
  // the refusal.
  if (ack_total < kMinAckTotal || st.accepted_bins == 0) {
    out.times.clear();
    out.values.clear();
    return out;
  }
  // Bins were visited in ascending order, but polls inside a bin are still in series order.
  sort_by_time(out);
  // With 3,000,000 tx octets and 1000 ACKs one ACK stands for 3000 bytes. The minimum checked
  // above keeps the divisor from being zero.
  out.bytes_per_unit = accepted_tx_octets / ack_total;
  if (ack_bytes > 0) st.tx_bytes_per_ack = out.bytes_per_unit;
  out.units_per_ack = 1.0;
  out.valid = true;
  return out;
}

// Uses packet counts only as totals over many bins, to get a mean ACK size; single bins are then
// judged by octets. Values stay in rx octets, and units_per_ack tells the caller how to convert
// them.
AckSeries tx_ack_series_bytes(const PollSeries& rx_series, const PollSeries& tx_series,
                              const std::vector<std::int64_t>& bins, TxRankerStats* stats) {
  TxRankerStats scratch;
  TxRankerStats& st = stats ? *stats : scratch;
  AckSeries out;
  const BinIndex tx_bins(tx_series);
  const BinIndex rx_bins(rx_series);
  std::int64_t tx_octets = 0;
  std::int64_t tx_packets = 0;
  std::int64_t data_rx_octets = 0;
  std::int64_t data_rx_packets = 0;
  std::int32_t data_bins = 0;
  for (const std::int64_t bin : bins) {
    const BinSums tx = bin_sums(tx_series, tx_bins, bin);
    tx_octets += tx.octets;
    tx_packets += tx.packets;
    if (!carries_data(tx.octets)) continue;
    ++data_bins;
    const BinSums rx = bin_sums(rx_series, rx_bins, bin);
    data_rx_octets += rx.octets;
    data_rx_packets += rx.packets;
  }
  // The tx mean covers all given bins, the rx mean only those that carry data.
  const double b = tx_packets >= 1 ? static_cast<double>(tx_octets) / static_cast<double>(tx_packets) : 0;
  const double a =
      data_rx_packets >= 1 ? static_cast<double>(data_rx_octets) / static_cast<double>(data_rx_packets) : 0;
  // Set before the checks, so that a refusal still leaves both means and the path in the stats.
  st.sane = 0;
  st.byte_path = 1;
  st.data_bins = data_bins;
  st.tx_bytes_per_packet = b;
  st.rx_bytes_per_packet = a;
  // a <= 0 (ACK packets without octets) would divide by zero below.
  if (data_rx_packets < 1 || tx_packets < 1 || a > kMaxAck_bytes || b < kMinDataPacket_bytes || !(a > 0)) return out;

  double rx_total = 0;
  double accepted_tx_octets = 0;
  for (const std::int64_t bin : bins) {
    const BinSums tx = bin_sums(tx_series, tx_bins, bin);
    if (!carries_data(tx.octets)) continue;
    const BinSums rx = bin_sums(rx_series, rx_bins, bin);
    // At a mean of 66 bytes a bin needs 330 rx octets to count as five ACKs.
    if (static_cast<double>(rx.octets) / a < static_cast<double>(kMinBinAcks)) continue;
    rx_bins.each(bin, [&](std::size_t i) {
      out.times.push_back(rx_series.t_us[i]);
      out.values.push_back(rx_series.octets[i]);
    });
    ++st.accepted_bins;
    accepted_tx_octets += static_cast<double>(tx.octets);
    rx_total += static_cast<double>(rx.octets);
  }
  const double ack_total = rx_total / a;
  st.acks = std::llround(ack_total);
  // Tests the unrounded total: 39.6 ACKs are reported as 40 in the stats yet refused here.
  if (ack_total < kMinAckTotal || out.times.empty()) {
    out.times.clear();
    out.values.clear();
    return out;
  }
  sort_by_time(out);
  // Tx octets per rx octet: 3,000,000 over 66,000 is about 45.5, which times a 66-byte ACK is
  // again 3000 bytes per ACK.
  out.bytes_per_unit = accepted_tx_octets / rx_total;
  out.units_per_ack = a;
  out.valid = true;
  return out;
}

// Rows and rates run in parallel: candidate i has its rate at rates[i] and its features from
// rows[i * kTxFeatureCount].
RankerRows tx_ranker_features(const PollSeries& rx_series, const PollSeries& tx_series, double rtt_floor_us,
                              double rx_reference, TxRankerStats* stats) {
  RankerRows out;
  const AckSeries s = tx_ack_series(rx_series, tx_series, stats);
  if (!s.valid) return out;

  const std::size_t n = s.times.size();
  // Prefix sums: c[i] is the total of the first i values, so any window's amount is one
  // subtraction.
  std::vector<double> c(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) c[i + 1] = c[i] + static_cast<double>(s.values[i]);
  std::vector<std::size_t> g(n, 0);
  // Numbers the unbroken stretches: times 0, 2000, 150000, 152000 give 0, 0, 1, 1. A window is
  // usable when both ends have the same number.
  for (std::size_t i = 1; i < n; ++i) g[i] = g[i - 1] + (s.times[i] - s.times[i - 1] > kSegmentGapUs ? 1 : 0);

  std::vector<TxCandidate> cands;
  std::vector<double> logs;
  for (const std::size_t l : kLags) {
    if (n < l + 1) continue;
    logs.clear();
    // Sample u only marks the start, since its own count built up before that time. For l = 2,
    // values 1, 2, 3 at 0, 2000 and 4000 us and 3000 bytes per unit, the rate is 5 x 3000 x 1e6 /
    // 4000 = 3,750,000 bytes/s.
    for (std::size_t u = 0; u + l < n; ++u) {
      const std::int64_t dt = s.times[u + l] - s.times[u];
      if (g[u] != g[u + l] || dt <= 0) continue;
      // The ACKs of samples u+1 .. u+l, as tx bytes, over the time they span.
      const double rate = (c[u + l + 1] - c[u + 1]) * s.bytes_per_unit * kUsPerS / static_cast<double>(dt);
      // The lower bound also drops windows without ACKs, whose logarithm would be infinite.
      if (rate >= kMinRate_Bps && rate <= kMaxRate_Bps) logs.push_back(std::log10(rate));
    }
    if (logs.size() < kMinLagRates) continue;
    for (const RateMode& m : find_rate_modes(logs)) {
      // Compares with the rate kept from the first mode, so a candidate does not drift as further
      // modes merge into it.
      auto hit = std::find_if(cands.begin(), cands.end(),
                              [&](const TxCandidate& k) { return same_candidate_rate(k.rate, m.rate); });
      if (hit != cands.end()) hit->mass = std::max(hit->mass, m.mass);
      else cands.push_back({m.rate, m.mass});
    }
  }
  if (cands.empty()) return out;

  // Covers the whole tx series, while the ACKs below come only from accepted bins; q can thus
  // differ from the series' bytes per ACK.
  double x = 0;
  for (std::size_t i = 0; i < len(tx_series); ++i) x += static_cast<double>(tx_series.octets[i]);
  double acks = 0;
  for (const std::int64_t v : s.values) acks += static_cast<double>(v);
  // Brings both paths to ACKs: a division by 1 for packets, by the mean ACK size for octets.
  acks /= s.units_per_ack;
  const double q = x / std::max(1.0, acks);
  const std::size_t ntx = len(tx_series);
  const std::vector<std::int64_t> tt(tx_series.t_us.begin(), tx_series.t_us.begin() + static_cast<std::ptrdiff_t>(ntx));
  const std::vector<std::int64_t> to(tx_series.octets.begin(),
                                     tx_series.octets.begin() + static_cast<std::ptrdiff_t>(ntx));
  const double p1 = std::max(1.0, peak_window_amount(tt, to, kPeak1sUs));
  // Halved to be per second like p1: 5,000,000 bytes in 2 s become 2,500,000. The floor of 1 on
  // both keeps the ratios below finite.
  const double p2 = std::max(1.0, peak_window_amount(tt, to, kPeak2sUs) / kPeak2sSeconds);
  // The heaviest candidate is sought among all of them, including those past the row limit; on
  // equal mass the earliest wins.
  double top = cands.front().rate;
  double top_mass = cands.front().mass;
  for (const auto& k : cands)
    if (k.mass > top_mass) {
      top_mass = k.mass;
      top = k.rate;
    }

  // Beyond 40 the candidates found last are dropped, in order of discovery from the shortest lag
  // on, not by mass.
  const std::size_t rows = std::min(kMaxRows, cands.size());
  out.rows.reserve(rows * kTxFeatureCount);
  out.rates.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const double gr = cands[i].rate;
    // Trees address features by position, so the order is part of the model's contract. An unknown
    // rx reference gives 0 in the last place, the same as a rate equal to the reference; the -1
    // just before it tells the two apart.
    const std::array<double, kTxFeatureCount> f = {
        cands[i].mass,
        log_of(gr),
        log_of(gr / top),
        log_of(gr / p1),
        log_of(std::max(1.0, x)),
        log_of(std::max(1.0, acks)),
        rtt_floor_us > 0 ? log_of(rtt_floor_us) : kUnknownLog,
        log_of(std::max(1.0, q)),
        log_of(gr / p2),
        rx_reference > 0 ? log_of(rx_reference) : kUnknownLog,
        rx_reference > 0 ? log_of(gr / rx_reference) : 0.0,
    };
    for (const double v : f) out.rows.push_back(feature_value(v));
    out.rates.push_back(feature_value(gr));
  }
  out.valid = true;
  return out;
}

}  // namespace lineest
