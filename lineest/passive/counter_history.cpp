/*
 * Extends 32-bit interface counters to 64-bit totals, keeps a history of such totals, and uses it
 * to judge the LAN share of a time span. CounterTotalsFold checks each poll's steps before adding
 * them, CounterHistory stores stamped totals and subtracts two entries to answer a window, and
 * span_lan_share_allows compares captured LAN bytes with that window. Ring stamps and capture
 * sample stamps must share one time unit.
 */
#include "lineest/passive/counter_history.h"

namespace lineest {
namespace {

constexpr double kTopRate_Bps = 1.25e10;  // 100 Gbit/s without a known link speed
constexpr double kLinkMargin = 1.25;
constexpr double kCounterRange = 4294967296.0;
constexpr double kMinPacketBytes = 64;  // a packet counter's top rate: the octet rate in minimum frames

}  // namespace

bool counter_step_is_traffic(std::uint32_t prev, std::uint32_t now, double dt_s, double top_Bps) {
  // Only a backward step needs the wrap test. At 1.25e10 bytes/s and 0.25 s the reach is 3.125e9:
  // from 4294967000 to 704 is a step of 1000 and passes, while from 5000000 to 1000 would be
  // 4289968296 and counts as a restart.
  if (now >= prev) return true;
  const double reach = top_Bps * (dt_s > 0 ? dt_s : 0);
  const double d = static_cast<std::uint32_t>(now - prev);  // modulo 2^32
  // Once the reach covers the whole counter range, the number of wraps is ambiguous and a backward
  // step is refused.
  return reach < kCounterRange && d <= reach;
}

CounterFold CounterTotalsFold::add(const IfCounters& s, std::int64_t t_us) {
  CounterFold fold;
  if (!s.ok) {
    prev_valid_ = false;
    return fold;
  }
  if (prev_valid_) {
    const std::uint32_t d_rx = s.in_octets - prev_.in_octets;
    const std::uint32_t d_tx = s.out_octets - prev_.out_octets;
    const std::uint32_t d_rp = s.in_pkts - prev_.in_pkts;
    const std::uint32_t d_tp = s.out_pkts - prev_.out_pkts;
    const double dt = static_cast<double>(t_us - prev_t_us_) / 1e6;
    const double top = link_Bps_ > 0 ? link_Bps_ * kLinkMargin : kTopRate_Bps;
    // One restarted counter rejects the whole poll, so octets and packets of both directions keep
    // covering the same polls.
    fold.rebased = !counter_step_is_traffic(prev_.in_octets, s.in_octets, dt, top) ||
                   !counter_step_is_traffic(prev_.out_octets, s.out_octets, dt, top) ||
                   !counter_step_is_traffic(prev_.in_pkts, s.in_pkts, dt, top / kMinPacketBytes) ||
                   !counter_step_is_traffic(prev_.out_pkts, s.out_pkts, dt, top / kMinPacketBytes);
    if (!fold.rebased) {
      totals_.rx_octets += d_rx;
      totals_.tx_octets += d_tx;
      totals_.rx_pkts += d_rp;
      totals_.tx_pkts += d_tp;
    }
  }
  // The base moves on after a rejected poll too; the next step is then measured from the restarted
  // counters.
  prev_ = s;
  prev_t_us_ = t_us;
  prev_valid_ = true;
  return fold;
}

// The link speed is kept, as it describes the link and not the totals.
void CounterTotalsFold::reset() {
  totals_ = {};
  prev_ = {};
  prev_valid_ = false;
}

CounterHistory::CounterHistory(std::int64_t spacing) : spacing_(spacing < 0 ? 0 : spacing), slots_(kCounterHistorySlots) {}

void CounterHistory::clear() {
  head_ = 0;
  count_ = 0;
}

void CounterHistory::push(std::int64_t t, std::uint64_t rx, std::uint64_t tx) {
  if (t <= 0) return;
  if (count_ >= 1) {
    const Entry& newest = at(count_ - 1);
    if (newest.t >= t) return;
    // Totals that fell belong to a new count. The old entries go, because a window across both
    // would underflow its unsigned differences.
    if (rx < newest.rx || tx < newest.tx) {
      head_ = 0;
      count_ = 1;
      slots_[0] = {t, rx, tx};
      return;
    }
  }
  // With spacing 250 and entries at 1000 and 1100, pushes at 1200 and 1300 overwrite the newest
  // slot; the pair is then 300 apart, so 1400 gets a new slot.
  if (count_ >= 2 && at(count_ - 1).t - at(count_ - 2).t < spacing_) {
    at(count_ - 1) = {t, rx, tx};
    return;
  }
  if (count_ == kCounterHistorySlots) {
    head_ = (head_ + 1) % kCounterHistorySlots;
    --count_;
  }
  at(count_) = {t, rx, tx};
  ++count_;
}

CounterWindow CounterHistory::window(std::int64_t t0, std::int64_t t1) const {
  if (t0 <= 0 || t1 <= 0 || t1 < t0 || count_ == 0) return {};
  const Entry* end = nullptr;
  const Entry* start = nullptr;
  // Scanning from the newest back, end settles on the oldest entry at or after t1 and start on the
  // newest at or before t0. Entries at 100, 200 and 300 answer 150 to 250 with the bytes from 100
  // to 300.
  for (std::size_t k = count_; k-- > 0;) {
    const Entry& e = at(k);
    if (e.t >= t1) end = &e;
    if (e.t <= t0) {
      start = &e;
      break;
    }
  }
  if (start == nullptr || end == nullptr) return {};
  return {true, start->t, end->t, end->rx - start->rx, end->tx - start->tx};
}

bool span_lan_share_allows(int kind, int direction, double t0_s, double t1_s, const SpanLanInput& in) {
  const auto [veto_rx, veto_tx] = lan_veto_directions(kind, direction);
  if (!veto_rx && !veto_tx) return true;
  if (!in.per_flow || t1_s < t0_s || in.samples == nullptr || in.samples->empty() || in.ring == nullptr) return true;
  const auto& samples = *in.samples;
  auto duration_s = [&](const LanCaptureSample& s) {
    return in.ticks_per_s > 0 ? static_cast<double>(s.end - s.start) / in.ticks_per_s : 0.0;
  };
  // The oldest sample that still ends at or after t0.
  std::size_t first = samples.size();
  for (std::size_t k = samples.size(); k-- > 0;) {
    if (samples[k].end_s < t0_s) break;
    first = k;
  }
  if (first == samples.size()) return true;
  // The first sample must begin at or before t0, or the start of the span is not covered.
  if (samples[first].end_s - duration_s(samples[first]) > t0_s) return true;
  std::size_t last = samples.size();
  for (std::size_t k = first; k < samples.size(); ++k) {
    if (samples[k].end_s >= t1_s) {
      last = k;
      break;
    }
  }
  if (last == samples.size()) return true;
  std::optional<std::uint64_t> lan_rx = 0, lan_tx = 0;
  for (std::size_t k = first; k <= last; ++k) {
    if (k > first && samples[k].start != samples[k - 1].end) return true;  // a hole in the coverage
    // One sample without a LAN count makes the sum unknown for that direction, rather than too
    // small.
    lan_rx = lan_rx && samples[k].lan_rx ? std::optional<std::uint64_t>(*lan_rx + *samples[k].lan_rx) : std::nullopt;
    lan_tx = lan_tx && samples[k].lan_tx ? std::optional<std::uint64_t>(*lan_tx + *samples[k].lan_tx) : std::nullopt;
  }
  const CounterWindow w = in.ring->window(samples[first].start, samples[last].end);
  if (!w.ok) return true;
  const double span_s = in.ticks_per_s > 0 ? static_cast<double>(w.t_last - w.t_first) / in.ticks_per_s : 0.0;
  auto share = [&](const std::optional<std::uint64_t>& lan, std::uint64_t total, int floor_kbit) {
    LanShare s;
    s.valid = lan.has_value();
    s.lan_bytes = lan.value_or(0);
    s.total_valid = total != 0;
    s.total_bytes = total;
    // 1 kbit/s is 125 bytes/s, so a floor of 200 over 4 s becomes 100000 bytes.
    s.floor_bytes = span_s > 0 ? static_cast<std::uint64_t>(floor_kbit * 125.0 * span_s) : 0;
    return lan_share_verdict(s);
  };
  if (veto_rx && share(lan_rx, w.rx_octets, in.floor_kbit.first) == LanShareVerdict::at_or_above) return false;
  if (veto_tx && share(lan_tx, w.tx_octets, in.floor_kbit.second) == LanShareVerdict::at_or_above) return false;
  return true;
}

}  // namespace lineest
