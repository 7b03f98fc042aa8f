// Interface counter history: 64-bit running totals built from the 32-bit
// counters of each poll, and a fixed ring of about six minutes of them.
//
// A poll adds each counter's difference to the previous poll, taken modulo 2^32,
// so a wrap between two polls adds the true small difference. A counter that
// went backwards further than a wrap at the link's top rate can explain (the
// interface was re-created, the driver reset its counters, or the pause was so
// long that the counter may have wrapped more than once) starts a new base and
// adds nothing: a reset must never be booked as gigabytes of traffic.
//   raw now < raw prev:  wrap  when (now - prev) mod 2^32 <= top rate x dt < 2^32
//                        else  a new base, nothing added
// The top rate is 1.25 x the link speed when known, else 100 Gbit/s.
// The ring keeps entries at least `spacing` apart (the newest slot slides
// forward until the spacing is reached) and answers byte windows between two
// times, widened outwards to the enclosing entries. Pure; no allocation after
// construction.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "lineest/analysis/interface_counters.h"
#include "lineest/netenv/connection_census.h"

namespace lineest {

// Four 64-bit running totals: rx octets, tx octets, rx packets, tx packets.
struct CounterTotals {
  std::uint64_t rx_octets = 0;
  std::uint64_t tx_octets = 0;
  std::uint64_t rx_pkts = 0;
  std::uint64_t tx_pkts = 0;
};

// Whether a 32-bit counter's step from prev to now, dt_s apart, is traffic
// (true) or a restart of the counter (false).
[[nodiscard]] bool counter_step_is_traffic(std::uint32_t prev, std::uint32_t now, double dt_s, double top_Bps);

// What one poll did to the totals.
struct CounterFold {
  bool rebased = false;  // a counter went backwards: nothing was added
};

class CounterTotalsFold {
 public:
  // Adds an ok poll taken at t_us (monotonic microseconds) to the totals; a
  // failed poll drops the base so the next ok poll only takes a baseline.
  CounterFold add(const IfCounters& sample, std::int64_t t_us);
  // The link speed in bytes per second (0 = unknown) that bounds a plausible wrap.
  void set_link_speed(double Bps) { link_Bps_ = Bps > 0 ? Bps : 0; }
  void reset();
  [[nodiscard]] const CounterTotals& totals() const { return totals_; }
  [[nodiscard]] bool base_valid() const { return prev_valid_; }

 private:
  CounterTotals totals_;
  IfCounters prev_;
  std::int64_t prev_t_us_ = 0;
  bool prev_valid_ = false;
  double link_Bps_ = 0;
};

struct CounterWindow {
  bool ok = false;
  std::int64_t t_first = 0;
  std::int64_t t_last = 0;
  std::uint64_t rx_octets = 0;
  std::uint64_t tx_octets = 0;
};

inline constexpr std::size_t kCounterHistorySlots = 1442;

class CounterHistory {
 public:
  // spacing: the minimum distance between kept entries, in the callers' time unit.
  explicit CounterHistory(std::int64_t spacing);
  void push(std::int64_t t, std::uint64_t rx_total, std::uint64_t tx_total);
  [[nodiscard]] CounterWindow window(std::int64_t t0, std::int64_t t1) const;
  void clear();
  [[nodiscard]] std::size_t size() const { return count_; }

 private:
  struct Entry {
    std::int64_t t = 0;
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
  };
  const Entry& at(std::size_t i) const { return slots_[(head_ + i) % kCounterHistorySlots]; }
  Entry& at(std::size_t i) { return slots_[(head_ + i) % kCounterHistorySlots]; }
  std::int64_t spacing_;
  std::vector<Entry> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// One per-flow capture sample of the LAN byte history.
struct LanCaptureSample {
  std::int64_t start = 0;  // stamps, the ring's time unit
  std::int64_t end = 0;
  double end_s = 0;        // end time in the raise gate's seconds
  std::optional<std::uint64_t> lan_rx;
  std::optional<std::uint64_t> lan_tx;
};

// Inputs of the span check besides the span itself.
struct SpanLanInput {
  bool per_flow = false;                       // the epoch ran on per-flow bytes
  const std::deque<LanCaptureSample>* samples = nullptr;  // oldest first
  const CounterHistory* ring = nullptr;
  double ticks_per_s = 0;                      // the stamps' frequency
  std::pair<int, int> floor_kbit{0, 0};        // the LAN noise floors
};

// True when no LAN-share veto applies over [t0_s, t1_s] for that decision.
// Every condition that makes the check impossible answers true.
[[nodiscard]] bool span_lan_share_allows(int kind, int direction, double t0_s, double t1_s, const SpanLanInput& in);

}  // namespace lineest
