#include "lineest/gateway/wan_byte_span.h"

namespace lineest {
namespace {

// A 32-bit counter step no interface makes in one 0.1 s read: the counter was reset.
constexpr std::uint32_t kResetStep = 0x80000000u;
constexpr std::int64_t kMinStep_ms = 50;

bool exceeds(double own, double wan, const WanByteSpan& s, double floor_Bps) {
  return own - wan > floor_Bps * s.seconds + own * s.step_s / s.seconds;
}

}  // namespace

bool own_bytes_exceed_wan(const WanByteSpan& s, double floor_Bps) {
  if (s.seconds <= 0) return false;
  return exceeds(s.own_rx, s.wan_rx, s, floor_Bps) || exceeds(s.own_tx, s.wan_tx, s, floor_Bps);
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
    const std::uint32_t din = in_octets - last_in_;
    const std::uint32_t dout = out_octets - last_out_;
    if (din >= kResetStep || dout >= kResetStep) {
      entries_.clear();
    } else {
      e.rx = entries_.back().rx + din;
      e.tx = entries_.back().tx + dout;
    }
  }
  last_in_ = in_octets;
  last_out_ = out_octets;
  entries_.push_back(e);
  while (!entries_.empty() && unix_ms - entries_.front().unix_ms > kKeep_ms) entries_.pop_front();
}

std::optional<OwnByteHistory::Entry> OwnByteHistory::at(std::int64_t t) const {
  if (entries_.empty() || t < entries_.front().unix_ms || t > entries_.back().unix_ms) return std::nullopt;
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    const Entry& a = entries_[i - 1];
    const Entry& b = entries_[i];
    if (t > b.unix_ms) continue;
    const double f = static_cast<double>(t - a.unix_ms) / static_cast<double>(b.unix_ms - a.unix_ms);
    return Entry{t, a.rx + f * (b.rx - a.rx), a.tx + f * (b.tx - a.tx)};
  }
  return entries_.front();  // a single entry at exactly t
}

std::optional<std::pair<double, double>> OwnByteHistory::bytes_between(std::int64_t t0_ms, std::int64_t t1_ms) const {
  std::lock_guard g(mutex_);
  if (t1_ms <= t0_ms) return std::nullopt;
  const auto a = at(t0_ms);
  const auto b = at(t1_ms);
  if (!a || !b) return std::nullopt;
  return std::make_pair(b->rx - a->rx, b->tx - a->tx);
}

}  // namespace lineest
