/*
 * Compares the bytes our own interface moved with those the WAN meter counted over one span, and
 * keeps the history such spans are cut from. OwnByteHistory folds wrapping 32-bit counters into
 * growing totals: add appends a counter read, add_steps appends finer capture polls after it, and
 * bytes_between subtracts two interpolated totals. The comparisons take a WanByteSpan and use the
 * narrow or wide own total, whichever makes their verdict harder to reach. The history's public
 * methods share one mutex, while the comparisons hold no state.
 */
#include "lineest/gateway/wan_byte_span.h"

#include <algorithm>

namespace lineest {
namespace {

// A 32-bit counter step no interface makes in one 0.1 s read: the counter was reset.
constexpr std::uint32_t kResetStep = 0x80000000u;
constexpr std::int64_t kMinStep_ms = 50;
constexpr std::int64_t kMaxGap_ms = 1000;  // no interpolation across a longer silence of the reads

// more - less beyond the floor over the span and one meter step of our own bytes.
bool exceeds(double more, double less, const WanByteSpan& s, double floor_Bps, double own) {
  // With 10 s, floor 1000, a 1 s step and 1000000 own bytes, the difference must pass 10000 +
  // 100000. Callers rule out seconds <= 0 first, since it is the divisor here.
  return more - less > floor_Bps * s.seconds + own * s.step_s / s.seconds;
}

double or_own(double bound, double own) { return bound >= 0 ? bound : own; }

}  // namespace

bool own_bytes_exceed_wan(const WanByteSpan& s, double floor_Bps) {
  if (s.seconds <= 0) return false;
  // The narrow total is the least we can have moved between the router's two counts, so an excess
  // that survives it is not a matter of read timing. The tolerance still uses the total as
  // requested.
  return exceeds(or_own(s.own_rx_narrow, s.own_rx), s.wan_rx, s, floor_Bps, s.own_rx) ||
         exceeds(or_own(s.own_tx_narrow, s.own_tx), s.wan_tx, s, floor_Bps, s.own_tx);
}

std::pair<bool, bool> others_busy_over_span(const WanByteSpan& s, double rx_line, double tx_line, double fraction,
                                            double floor_Bps) {
  if (s.seconds <= 0) return {false, false};
  const auto bar = [&](double line) { return line > 0 ? std::max(line * fraction, floor_Bps) : floor_Bps; };
  return {exceeds(s.wan_rx, or_own(s.own_rx_wide, s.own_rx), s, bar(rx_line), s.own_rx),
          exceeds(s.wan_tx, or_own(s.own_tx_wide, s.own_tx), s, bar(tx_line), s.own_tx)};
}

double others_rate_over_span(const WanByteSpan& s) {
  if (s.seconds <= 0) return 0;
  // No tolerance is taken off here, so this can be above 0 while others_busy_over_span says false
  // for both directions.
  return std::max(std::max(s.wan_rx - or_own(s.own_rx_wide, s.own_rx), 0.0),
                  std::max(s.wan_tx - or_own(s.own_tx_wide, s.own_tx), 0.0)) /
         s.seconds;
}

void OwnByteHistory::add(std::int64_t unix_ms, std::uint32_t in_octets, std::uint32_t out_octets, bool ok) {
  std::lock_guard g(mutex_);
  if (!ok) {
    entries_.clear();
    return;
  }
  // Reads closer than this add nothing a 1 s meter could resolve.
  if (!entries_.empty() && unix_ms - entries_.back().unix_ms < kMinStep_ms) return;
  Entry e{unix_ms, 0, 0};
  if (!entries_.empty()) {
    // Unsigned subtraction carries a counter across its wrap: from 4294967290 to 10 is a step of
    // 16. A fall from 1000 to 900 comes out near 2^32 instead and is taken as a reset.
    const std::uint32_t din = in_octets - last_in_;
    const std::uint32_t dout = out_octets - last_out_;
    if (din >= kResetStep || dout >= kResetStep) {
      // The new entry then starts again from totals of 0. Older entries have to go, or a
      // difference across the reset would be negative.
      entries_.clear();
    } else {
      e.rx = counted_rx_ + din;
      e.tx = counted_tx_ + dout;
    }
  }
  // The early return for close reads skips these updates, so the bytes of a skipped read are
  // counted by the next accepted one.
  last_in_ = in_octets;
  last_out_ = out_octets;
  counted_rx_ = e.rx;
  counted_tx_ = e.tx;
  entries_.push_back(e);
  while (!entries_.empty() && unix_ms - entries_.front().unix_ms > kKeep_ms) entries_.pop_front();
}

void OwnByteHistory::add_steps(const std::vector<OwnByteStep>& steps,
                               std::optional<std::pair<std::uint32_t, std::uint32_t>> base) {
  std::lock_guard g(mutex_);
  if (entries_.empty()) return;
  // Local copies leave the totals of the last counter read alone; the next add counts from that
  // read again, and advancing them here would count the capture's bytes twice.
  double rx = counted_rx_, tx = counted_tx_;
  if (base) {
    // A burst's first bytes arrive between the loop's last read and the
    // capture's first poll: without them every poll's total reads low.
    const std::uint32_t din = base->first - last_in_;
    const std::uint32_t dout = base->second - last_out_;
    if (din < kResetStep && dout < kResetStep) {
      rx += din;
      tx += dout;
    }
  }
  for (const OwnByteStep& s : steps) {
    rx += static_cast<double>(s.rx);
    tx += static_cast<double>(s.tx);
    // A poll too close to the last entry gets no entry, but its bytes stay in the running totals
    // and show up in the next one stored.
    if (s.unix_ms - entries_.back().unix_ms >= kMinStep_ms) entries_.push_back({s.unix_ms, rx, tx});
  }
}

// The caller must already hold mutex_; locking it again here would deadlock, as std::mutex is not
// recursive.
std::optional<OwnByteHistory::Entry> OwnByteHistory::at(std::int64_t t) const {
  if (entries_.empty() || t < entries_.front().unix_ms || t > entries_.back().unix_ms) return std::nullopt;
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    const Entry& a = entries_[i - 1];
    const Entry& b = entries_[i];
    if (t > b.unix_ms) continue;
    if (b.unix_ms - a.unix_ms > kMaxGap_ms) return std::nullopt;
    // Between 0 bytes at 1000 and 5000 bytes at 1100, t = 1040 gives f = 0.4 and 2000 bytes.
    // Stored entries lie at least kMinStep_ms apart, so the divisor is not 0.
    const double f = static_cast<double>(t - a.unix_ms) / static_cast<double>(b.unix_ms - a.unix_ms);
    return Entry{t, a.rx + f * (b.rx - a.rx), a.tx + f * (b.tx - a.tx)};
  }
  return entries_.front();  // a single entry at exactly t
}

double OwnByteHistory::recent_peak_Bps(std::int64_t span_ms) const {
  std::lock_guard g(mutex_);
  double peak = 0;
  if (entries_.size() < 2) return peak;
  const std::int64_t newest = entries_.back().unix_ms;
  for (std::size_t i = entries_.size() - 1; i > 0; --i) {
    const Entry& b = entries_[i];
    const Entry& a = entries_[i - 1];
    // A pair counts only if its older end is inside the span too, so a span shorter than the entry
    // spacing yields 0.
    if (newest - a.unix_ms > span_ms) break;
    const double s = static_cast<double>(b.unix_ms - a.unix_ms) / 1000.0;
    if (s <= 0) continue;
    peak = std::max({peak, (b.rx - a.rx) / s, (b.tx - a.tx) / s});
  }
  return peak;
}

OwnPeak OwnByteHistory::peak_between(std::int64_t t0_ms, std::int64_t t1_ms) const {
  std::lock_guard g(mutex_);
  OwnPeak out;
  if (entries_.empty()) {
    out.read = true;
    return out;
  }
  out.read = t1_ms >= t0_ms && entries_.back().unix_ms >= t1_ms;
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    const Entry& a = entries_[i - 1];
    const Entry& b = entries_[i];
    if (b.unix_ms < t0_ms) continue;
    if (a.unix_ms > t1_ms) break;
    // A rate across a long gap is an average that can hide a short burst, so the peak is still
    // reported but not marked as fully read.
    if (b.unix_ms - a.unix_ms > kMaxGap_ms) out.read = false;
    const double s = static_cast<double>(b.unix_ms - a.unix_ms) / 1000.0;
    if (s > 0) out.peak_Bps = std::max({out.peak_Bps, (b.rx - a.rx) / s, (b.tx - a.tx) / s});
  }
  return out;
}

std::optional<std::pair<double, double>> OwnByteHistory::bytes_between(std::int64_t t0_ms, std::int64_t t1_ms) const {
  std::lock_guard g(mutex_);
  if (t1_ms <= t0_ms) return std::nullopt;
  // One lock covers both lookups, so no add can trim or restart the history between them.
  const auto a = at(t0_ms);
  const auto b = at(t1_ms);
  if (!a || !b) return std::nullopt;
  return std::make_pair(b->rx - a->rx, b->tx - a->tx);
}

}  // namespace lineest
