/*
 * Measures how full a medium was, splits witnessed ICMP messages into own and foreign, and names
 * what limited a window. The credit pool is the only state kept between calls: each call draws
 * from it, ages it and then adds what this interval left unused. The resulting foreign count gives
 * a rate, and that rate gives rho and the contention verdict. Inputs that allow no verdict leave
 * the zero defaults, which the text functions show as "unknown", "undec" or "-".
 */
#include "lineest/decisions/contention_witness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace lineest {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr int kFullDuplex = 1;
constexpr int kHalfDuplex = 2;
// Whole numbers in the text are clamped to what an unsigned 32-bit field holds.
constexpr double kTextFieldMax = 4e9;
constexpr std::size_t kWitnessTextBytes = 192;

// Sticks at the maximum instead of wrapping, so a huge sum can't turn into a small credit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

std::uint64_t pool_total(const CreditPool& pool) {
  std::uint64_t total = 0;
  for (int i = 0; i < pool.n; ++i) total = sat_add(total, pool.entries[i].count);
  return total;
}

// Summed load of the counted directions; false when a counted one is missing.
bool load_of(const MediumSample& s, bool rx_counted, bool tx_counted, double& load) {
  load = 0.0;
  const auto add = [&](bool present, std::uint64_t bytes, std::uint64_t floor, double capacity) {
    if (!present || capacity <= 0) return false;
    // Bytes below the floor count as no load, but the direction still counts as present.
    const double counted = bytes < floor ? 0.0 : static_cast<double>(bytes);
    load += counted / s.seconds / capacity;
    return true;
  };
  if (rx_counted && !add(s.rx_present, s.rx_bytes, s.rx_floor, s.rx_capacity)) return false;
  if (tx_counted && !add(s.tx_present, s.tx_bytes, s.tx_floor, s.tx_capacity)) return false;
  return true;
}

// Clamping comes first because casting a double outside the unsigned range is undefined.
unsigned text_whole(double x) { return static_cast<unsigned>(std::clamp(x, 0.0, kTextFieldMax)); }

}  // namespace

// Half duplex with rx 4 and tx 3 MB/s on capacities of 10 gives a load of 0.4 + 0.3, so both
// directions read 0.7 with 3 MB/s of headroom. If either direction is missing there, neither
// result is valid; on full duplex each stands alone.
MediumUtilisation medium_utilisation(const MediumSample& s) {
  MediumUtilisation mu;
  if (s.seconds <= 0 || (s.duplex != kFullDuplex && s.duplex != kHalfDuplex)) return mu;
  const bool half = s.duplex == kHalfDuplex;
  double load = 0.0;
  if (s.rx_capacity > 0 && load_of(s, true, half, load)) {
    mu.rx_valid = true;
    mu.rx_util = std::min(1.0, load);
    mu.rx_headroom = (1.0 - mu.rx_util) * s.rx_capacity;
  }
  if (s.tx_capacity > 0) {
    if (!load_of(s, half, true, load)) return mu;
    mu.tx_valid = true;
    mu.tx_util = std::min(1.0, load);
    mu.tx_headroom = (1.0 - mu.tx_util) * s.tx_capacity;
  }
  return mu;
}

// Needs some measured use: a rate above the headroom of a medium that read 0 doesn't count as
// filling it.
bool fills_headroom(const MediumUtilisation& mu, int direction, double rate_Bps) {
  if (direction == 0) return mu.rx_valid && rate_Bps > 0 && mu.rx_util > 0 && rate_Bps >= mu.rx_headroom;
  if (direction == 1) return mu.tx_valid && rate_Bps > 0 && mu.tx_util > 0 && rate_Bps >= mu.tx_headroom;
  return false;
}

std::string duplex_name(int duplex) {
  if (duplex == kFullDuplex) return "fd";
  if (duplex == kHalfDuplex) return "hd";
  return "-";
}

std::string occupancy_text(int duplex, const MediumUtilisation& mu) {
  if (!mu.rx_valid && !mu.tx_valid) return "-";
  constexpr double kPercent = 100;
  const auto pct = [](bool valid, double util) {
    return valid ? std::to_string(static_cast<long long>(std::llround(util * kPercent))) : std::string("-");
  };
  return duplex_name(duplex) + ",rx" + pct(mu.rx_valid, mu.rx_util) + ",tx" + pct(mu.tx_valid, mu.tx_util);
}

// Example: a pool of 3, own 2, seen 6 and creditable 4 give own_avail 5, credited 4 and foreign 2.
// The draw takes 3 from the pool and 1 of the own requests, and the last one enters the pool at
// age 0.
ContentionWitness credit_foreign_messages(const WitnessSample& s, CreditPool& pool) {
  ContentionWitness w;
  w.own_avail = sat_add(pool_total(pool), s.own);
  // The smaller count caps the credit, so credited never exceeds seen and the subtraction for
  // foreign can't wrap.
  const std::uint64_t m = std::min(s.seen, s.creditable);
  w.own_exceeds = m < w.own_avail;
  w.credited = std::min(m, w.own_avail);
  w.foreign = s.seen - w.credited;
  // Draw the credit, oldest entry first, then from this interval's own requests.
  std::uint64_t need = w.credited;
  for (int i = 0; i < pool.n && need > 0; ++i) {
    const std::uint64_t take = std::min(need, pool.entries[i].count);
    pool.entries[i].count -= take;
    need -= take;
  }
  const std::uint64_t own_used = std::min(need, s.own);
  // Age the pool: spent entries go, old ones expire, the rest keep their order.
  CreditPool aged;
  // Ageing follows the draw, so a credit can still be used in the step that would expire it. An
  // age equal to max_age survives.
  for (int i = 0; i < pool.n; ++i) {
    CreditPool::Entry e = pool.entries[i];
    if (e.count == 0) continue;
    e.age += std::max(s.seconds, 0.0);
    if (s.max_age <= 0 || e.age > s.max_age) {
      w.credit_expired = sat_add(w.credit_expired, e.count);
      continue;
    }
    aged.entries[aged.n++] = e;
  }
  const std::uint64_t unused = s.own - own_used;
  if (unused != 0) {
    if (s.max_age <= 0) {
      w.credit_expired = sat_add(w.credit_expired, unused);
    } else {
      // A full pool merges its two oldest entries to make room. The sum keeps the older age: 5 at
      // 3.5 s and 2 at 3.0 s become 7 at 3.5 s, so no credit is lost but the younger part expires
      // sooner.
      if (aged.n == kCreditPoolEntries) {
        aged.entries[0].count = sat_add(aged.entries[0].count, aged.entries[1].count);
        for (int i = 1; i + 1 < aged.n; ++i) aged.entries[i] = aged.entries[i + 1];
        --aged.n;
      }
      // Appending at the end keeps the oldest entry first, the order the draw relies on.
      aged.entries[aged.n++] = CreditPool::Entry{unused, 0.0};
    }
  }
  pool = aged;
  w.credit_left = pool_total(pool);
  // An interval of zero seconds stops here with cont 0, which also avoids the division by zero.
  if (s.seconds > 0 && s.link_rate > 0 && s.frame_bytes > 0 && s.period_us > 0) {
    w.q_us = s.period_us;
    w.foreign_rate = static_cast<double>(w.foreign) / s.seconds;
    w.ser_us = s.frame_bytes * 1e6 / s.link_rate;
    w.foreign_in_period = w.foreign_rate * s.period_us * 1e-6;
    // A 1500-byte frame at 12.5e6 bytes/s takes 120 us, so 500 foreign messages/s give rho 0.06
    // (covered) and 10000 give 1.2 (contended).
    w.rho = w.foreign_rate * w.ser_us * 1e-6;
    w.cont = w.rho < 1.0 ? 1 : 2;
  }
  return w;
}

std::string contention_witness_text(const ContentionWitness& w) {
  char buf[kWitnessTextBytes];
  // rho is printed in thousandths, so 0.06 shows as 60pm. The leading space lets the text follow
  // another witness text directly.
  std::snprintf(buf, sizeof buf, " fgn=%llu own=%llu cred=%llu cexp=%llu oex=%d rho=%upm ser=%uus q=%uus cont=%s",
                static_cast<unsigned long long>(w.foreign), static_cast<unsigned long long>(w.own_avail),
                static_cast<unsigned long long>(w.credit_left), static_cast<unsigned long long>(w.credit_expired),
                w.own_exceeds ? 1 : 0, text_whole(w.rho * 1000.0 + 0.5), text_whole(w.ser_us + 0.5),
                text_whole(w.q_us + 0.5), contention_name(w.cont).c_str());
  return buf;
}

// These words also go into the step's summary key, so each verdict needs a distinct one.
std::string contention_name(int cont) {
  if (cont == 1) return "covered";
  if (cont == 2) return "contended";
  return "unknown";
}

// The receiver flag wins when both are set; the window flag alone gives a basis but no limiter.
LimiterVerdict rx_limiter_verdict(bool window_flag, bool receiver_flag) {
  if (receiver_flag) return {2, 1};
  if (window_flag) return {0, 1};
  return {0, 0};
}

// One share must exceed the other two together: 6, 3, 1 names the sender, while 5, 3, 2 stays
// undecided but keeps basis 2.
LimiterVerdict tx_limiter_verdict(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  if (a + b + c == 0) return {0, 0};
  if (c > a + b) return {3, 2};
  if (a > b + c) return {1, 2};
  if (b > a + c) return {2, 2};
  return {0, 2};
}

std::string limiter_name(int limiter) {
  switch (limiter) {
    case 1: return "sender";
    case 2: return "receiver";
    case 3: return "line";
    default: return "undec";
  }
}

std::string window_limit_name(int basis) {
  if (basis == 1) return "rcvwnd";
  if (basis == 2) return "split";
  return "-";
}

}  // namespace lineest
