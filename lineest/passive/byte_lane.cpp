/*
 * Cuts the capture's byte sums into windows and judges, per direction, how much of the interface
 * traffic the flows explain. Sums pile up through add_drain until step finds the capture caught
 * up; step then closes the ledger's window and saves counter growth, limiter statistics and drain
 * totals. The query methods combine the ledger with what step saved, so both must describe the
 * same window. classify_contamination folds verdicts into running counts, and complete_lan_bytes
 * turns a verdict into a LAN share. Direction 0 is rx, any other value tx.
 */
#include "lineest/passive/byte_lane.h"

#include <algorithm>

namespace lineest {
namespace {

// Below this many interface octets a window says nothing (about 7 full frames).
constexpr double kMinWindowOctets = 10146.666666666668;
// unattributed + LAN bytes at or above this share of the octets: contaminated (15 % of the rest).
constexpr double kContaminatedShare = 0.13043478260869565;
constexpr int kPercent = 100;

// A counter that fell, such as the number of unresolved flows, counts as no growth; a plain
// unsigned subtraction would wrap to a huge value.
std::uint64_t grown(std::uint64_t now, std::uint64_t base) { return now > base ? now - base : 0; }

std::optional<std::uint64_t> lan_of(const ConnectionLedger& l, int d) { return d == 0 ? l.lan_rx() : l.lan_tx(); }
std::optional<std::uint64_t> total_of(const ConnectionLedger& l, int d) { return d == 0 ? l.total_rx() : l.total_tx(); }
std::optional<std::uint64_t> octets_of(const ConnectionLedger& l, int d) {
  return d == 0 ? l.iface_rx_octets() : l.iface_tx_octets();
}
std::optional<std::uint64_t> packets_of(const ConnectionLedger& l, int d) {
  return d == 0 ? l.iface_rx_packets() : l.iface_tx_packets();
}

// Rounds to the nearest whole percent: 12345 of 20000 is 61.7 and gives 62. octets must not be
// zero, which callers ensure through kMinWindowOctets.
int percent_of(double value, double octets) { return static_cast<int>(value * kPercent / octets + 0.5); }

// The order must match the growth array in verdict, which turns an index into a reason. Negative
// counts are raised to 0 before the cast, as they would otherwise become huge.
std::array<std::uint64_t, 4> watched_counts(const ConnectionLedger* l, std::uint64_t table_refusals) {
  if (!l) return {0, table_refusals, 0, 0};
  return {static_cast<std::uint64_t>(std::max(0, l->flows_refused)), table_refusals, l->entries_unmatched,
          static_cast<std::uint64_t>(std::max(0, l->unresolved_flow_count()))};
}

}  // namespace

const char* contamination_class_name(int cls) {
  switch (cls) {
    case 0: return "clean";
    case 1: return "contam";
    case 2: return "unk";
    default: return "-";
  }
}

const char* counter_check_name(int state) {
  switch (state) {
    case 1: return "measured";
    case 2: return "refused";
    default: return "absent";
  }
}

// Half a millisecond is added before the cut: 2500 ticks at 1000000 a second are 2.5 ms and give
// 3. An event newer than t gives a lag of 0.
int lane_ms(std::int64_t a, std::int64_t t, std::int64_t hz) {
  if (a <= 0) return -1;
  if (hz <= 0 || t - a <= 0) return 0;
  return static_cast<int>(static_cast<double>(t - a) / static_cast<double>(hz) * 1000.0 + 0.5);
}

// Sums keep adding up while a window is held open and are cleared only when it closes or on reset;
// entries_forwarded_ runs on across windows.
void ByteLane::add_drain(const DrainSums& sums, std::uint64_t entries) {
  for (std::size_t i = 0; i < sums_.size(); ++i) sums_[i] += sums[i];
  entries_forwarded_ += entries;
}

// The first call only sets the window's start and closes nothing. As the baseline begins stale,
// the first window that does close has no valid interface counters.
bool ByteLane::step(const LaneStepInputs& in, ConnectionLedger* ledger) {
  if (!ledger) return false;
  if (window_start_ <= 0) {
    window_start_ = in.t;
    ++windows_held_;
    limits_.fresh = false;
    return false;
  }
  // Holding leaves the start, sums and baseline alone, so the next close covers the longer span.
  // With start 1000, a step at 2000 whose newest event is 990 holds; a step at 3000 with an event
  // at 2500 closes 1000 to 3000.
  if (in.last_event_time <= 0 || in.last_event_time < window_start_) {
    ++windows_held_;
    limits_.fresh = false;
    return false;
  }
  // 1. Accounting states from the capture's health since the window before.
  const CounterDeltas deltas = counter_deltas(inputs_.has_previous, inputs_.consistent, in.events_lost, inputs_.lost,
                                              in.drops, inputs_.drops, in.keyword_switches, inputs_.switches);
  const auto states = accounting_states(deltas, in.rx_code, in.tx_code);
  // 2. The interface side of the window.
  WindowCounters counters;
  // With a stale baseline the differences would be meaningless, so counters stays marked invalid
  // and the ledger still closes its window.
  if (!baseline_stale_) {
    counters.rx_octets = in.counter_totals[0] - baseline_[0];
    counters.tx_octets = in.counter_totals[1] - baseline_[1];
    counters.rx_packets = in.counter_totals[2] - baseline_[2];
    counters.tx_packets = in.counter_totals[3] - baseline_[3];
    counters.valid = true;
  }
  // This reading becomes the next window's baseline, and last_counters_valid decides whether that
  // window may use it.
  baseline_ = in.counter_totals;
  baseline_stale_ = !in.last_counters_valid;
  // 3. The ledger closes its window.
  ledger->close_window(counters, states);
  // 4. The capture's health at this close.
  inputs_.consistent = inputs_.has_previous && in.events_lost == inputs_.lost && in.drops == inputs_.drops &&
                       in.keyword_switches == inputs_.switches;
  // The old readings are replaced only now, because both counter_deltas and the consistency test
  // above compare against them.
  inputs_.lost = in.events_lost;
  inputs_.drops = in.drops;
  inputs_.switches = in.keyword_switches;
  inputs_.has_previous = true;
  // Both flags latch: once a window sets one, it stays set until reset. The first needs a measured
  // counter check and a direction in state ok with a UDP total; the second needs only an offload
  // state in either direction.
  if (ledger->window_lan_udp_flows > 0) {
    const bool measured = ledger->counter_check() == CounterCheckState::measured;
    if (measured && ledger->direction_state(0) == FlowAccountingState::ok && ledger->udp_rx())
      lan_udp_flags_.first = true;
    if (measured && ledger->direction_state(1) == FlowAccountingState::ok && ledger->udp_tx())
      lan_udp_flags_.first = true;
    if (offload_direction_state(in.rx_code) == FlowAccountingState::offl ||
        offload_direction_state(in.tx_code) == FlowAccountingState::offl)
      lan_udp_flags_.second = true;
  }
  // 5. Timing.
  previous_lag_ms_ = lane_lag_ms_;
  // Must run before window_start_ moves to the new window below.
  window_ms_ = lane_ms(window_start_, in.t, in.ticks_hz);
  lane_lag_ms_ = lane_ms(in.last_event_time, in.t, in.ticks_hz);
  // 6. Growth of the watched counters over the window.
  const std::array<std::uint64_t, 4> now = watched_counts(ledger, in.table_refusals);
  // Growth during held steps falls into the window that finally closes, since the base moves only
  // here. verdict reads deltas_ to decide whether the window can be judged.
  for (std::size_t i = 0; i < now.size(); ++i) {
    deltas_[i] = grown(now[i], delta_base_[i]);
    delta_base_[i] = now[i];
  }
  // 7-8. Limiter statistics of the window.
  limits_.sender_limited = ledger->sender_limited;
  limits_.receiver_limited = ledger->receiver_limited;
  limits_.congestion_limited = ledger->congestion_limited;
  limits_.limited_flows = ledger->limited_flows;
  limits_.rcv_wnd_samples = ledger->rcv_wnd_samples;
  limits_.zero_windows = ledger->zero_windows;
  limits_.window_flows = ledger->window_flows;
  // A held step clears only this flag, so the figures of the last closed window remain readable
  // but are marked old.
  limits_.fresh = true;
  // 9. The drain bytes of the window.
  aggregate_[0] = sums_[0];
  // Takes the first nonzero send-side sum in the order SndMax, SndUna, SeqNo, and does not add
  // them up. Sums of {5000, 0, 4200, 4300} give 5000 for rx and 4200 for tx.
  aggregate_[1] = sums_[1] != 0 ? sums_[1] : sums_[2] != 0 ? sums_[2] : sums_[3];
  aggregate_valid_ = true;
  sums_ = {};
  // 10. The next window starts here.
  last_window_ = {window_start_, in.t};
  // The end of one window is the start of the next, so windows leave no gap; last_window_ has to
  // be saved first.
  window_start_ = in.t;
  ++windows_closed_;
  return true;
}

void ByteLane::reset(const ConnectionLedger* ledger, std::uint64_t table_refusals) {
  *this = ByteLane{};
  // Takes the present counts as the base, so refusals from before the reset do not show up as
  // growth in the first window.
  delta_base_ = watched_counts(ledger, table_refusals);
}

// Stays invalid unless flow bytes, octets and packets are all present. The estimate is signed
// because it can drop below zero: 5000 octets in 100 packets give 5000 - 5400 = -400.
ByteLaneTotals ByteLane::totals(const ConnectionLedger* ledger, int d) const {
  ByteLaneTotals t;
  if (!ledger) return t;
  const auto flow = total_of(*ledger, d);
  const auto octets = octets_of(*ledger, d);
  const auto packets = packets_of(*ledger, d);
  if (!flow || !octets || !packets) return t;
  t.valid = true;
  t.flow_bytes = *flow;
  t.iface_octets = *octets;
  t.iface_packets = *packets;
  t.payload_estimate = static_cast<std::int64_t>(*octets) -
                       static_cast<std::int64_t>(kLanePacketOverhead_bytes) * static_cast<std::int64_t>(*packets);
  return t;
}

// Divides by all octets, headers included, so payload_percent is its ceiling. For 20000 octets in
// 20 packets the payload is 18920: flows of 17000 bytes give 85, and the ceiling is 95. Flow bytes
// above the payload give -1, as do windows too small to judge.
int ByteLane::byte_coverage(const ConnectionLedger* ledger, int d) const {
  const ByteLaneTotals t = totals(ledger, d);
  if (!t.valid || static_cast<double>(t.iface_octets) < kMinWindowOctets || t.iface_packets == 0 ||
      t.payload_estimate < 0 || t.flow_bytes > static_cast<std::uint64_t>(t.payload_estimate))
    return -1;
  return percent_of(static_cast<double>(t.flow_bytes), static_cast<double>(t.iface_octets));
}

int ByteLane::payload_percent(const ConnectionLedger* ledger, int d) const {
  const ByteLaneTotals t = totals(ledger, d);
  if (!t.valid || static_cast<double>(t.iface_octets) < kMinWindowOctets || t.iface_packets == 0 ||
      t.payload_estimate < 0)
    return -1;
  return percent_of(static_cast<double>(t.payload_estimate), static_cast<double>(t.iface_octets));
}

// Uses the drain bytes saved by step instead of the ledger's flow total. They are not checked
// against the payload, so the result can pass 100.
int ByteLane::aggregate_percent(const ConnectionLedger* ledger, int d) const {
  const ByteLaneTotals t = totals(ledger, d);
  if (!t.valid || static_cast<double>(t.iface_octets) < kMinWindowOctets || !aggregate_valid_) return -1;
  return percent_of(static_cast<double>(aggregate_[d == 0 ? 0 : 1]), static_cast<double>(t.iface_octets));
}

// Drops the -1 of an unjudged window. A lowest of -1 means no value yet, so the first value sets
// both ends of the range.
void ByteLane::note_coverage(int d, int value) {
  if (value < 0) return;
  CoverageRange& c = coverage_[d == 0 ? 0 : 1];
  ++c.count;
  if (c.lowest < 0 || c.lowest > value) c.lowest = value;
  if (value > c.highest) c.highest = value;
}

// The class stays unknown until every test has passed; an early return names the first obstacle.
// The test order matters, since later steps divide by packets and by g - 54.
ContaminationVerdict ByteLane::verdict(const ConnectionLedger* ledger, int d) const {
  ContaminationVerdict v;
  v.contamination_class = ContaminationClass::unknown;
  if (!ledger) {
    v.reason = ContaminationReason::missing;
    return v;
  }
  v.lan_bytes = lan_of(*ledger, d);
  v.lan_udp_closed = d == 0 ? ledger->closed_lan_udp_rx : ledger->closed_lan_udp_tx;
  const auto flow = total_of(*ledger, d);
  const auto octets = octets_of(*ledger, d);
  const auto packets = packets_of(*ledger, d);
  if (!v.lan_bytes || !flow || !octets || !packets) {
    v.reason = ContaminationReason::missing;
    return v;
  }
  v.iface_octets = *octets;
  if (*octets == 0 || *packets == 0) {
    v.reason = ContaminationReason::no_traffic;
    return v;
  }
  const double g = static_cast<double>(*octets) / static_cast<double>(*packets);
  if (g <= kLanePacketOverhead_bytes) {
    v.reason = ContaminationReason::tiny_packets;
    return v;
  }
  // Scales flow bytes up by the header share. With 150000 octets in 100 packets, g is 1500, and
  // 130000 flow bytes become about 134855, leaving 15145 unattributed.
  const double expected = static_cast<double>(*flow) * g / (g - kLanePacketOverhead_bytes);
  if (expected > static_cast<double>(*octets)) {
    v.reason = ContaminationReason::flows_exceed;
    return v;
  }
  v.unattributed = static_cast<std::uint64_t>(static_cast<double>(*octets) - expected);
  const ContaminationReason growth[] = {ContaminationReason::flows_refused, ContaminationReason::table_refused,
                                        ContaminationReason::entries_unmatched,
                                        ContaminationReason::routes_unresolved};
  // The first counter that grew gives the reason. The unattributed bytes are kept for
  // complete_lan_bytes, except with unresolved routes, where it uses the epoch total instead.
  for (std::size_t i = 0; i < deltas_.size(); ++i) {
    if (deltas_[i] == 0) continue;
    v.reason = growth[i];
    if (v.reason == ContaminationReason::routes_unresolved) v.unattributed = 0;
    return v;
  }
  v.reason = ContaminationReason::judged;
  // In the example above the limit is about 19565 octets: 5000 LAN bytes make 20145 and
  // contaminated, 4000 make 19145 and clean.
  const double foreign = static_cast<double>(v.unattributed + *v.lan_bytes);
  v.contamination_class = foreign >= static_cast<double>(*octets) * kContaminatedShare
                              ? ContaminationClass::contaminated
                              : ContaminationClass::clean;
  return v;
}

// step does not call this; a second call for the same window would count it twice. per_reason is
// shifted by one because reason 0, judged, has no slot, and mask collects every class seen since
// the reset.
void ByteLane::classify_contamination(const ConnectionLedger* ledger) {
  if (!ledger) return;
  for (int d = 0; d < 2; ++d) {
    const ContaminationVerdict v = verdict(ledger, d);
    WindowClassStats& s = class_[d];
    const int cls = static_cast<int>(v.contamination_class);
    const int reason = static_cast<int>(v.reason);
    ++s.classified;
    s.cls = cls;
    s.reason = reason;
    ++s.per_class[cls];
    if (reason > 0) ++s.per_reason[reason - 1];
    s.mask |= 1 << cls;
  }
}

// Shows the latest class and reason, then all classes seen: an unknown window with reason 4 after
// clean ones reads "unku4[cu]".
std::string ByteLane::window_class_text(int d) const {
  const WindowClassStats& s = class_[d == 0 ? 0 : 1];
  if (s.cls < 0) return "-";
  std::string t = contamination_class_name(s.cls);
  if (s.reason > 0) t += "u" + std::to_string(s.reason);
  return t + "[" + class_flags_text(s.mask) + "]";
}

std::string ByteLane::reason_counts_text(int d) const {
  const WindowClassStats& s = class_[d == 0 ? 0 : 1];
  std::string t;
  for (std::size_t i = 0; i < s.per_reason.size(); ++i) t += (i ? "/" : "") + std::to_string(s.per_reason[i]);
  return t;
}

// 85 with range 70 to 92 gives "85[70-92]"; a missing value keeps the range, as "-[70-92]".
std::string count_pair_text(int value, int lo, int hi) {
  if (value < 0 && lo < 0) return "-";
  std::string t = value < 0 ? "-" : std::to_string(value);
  if (lo >= 0) t += "[" + std::to_string(lo) + "-" + std::to_string(hi) + "]";
  return t;
}

std::string slash_pair_text(int a, int b) {
  if (a < 0 || b < 0) return "-";
  return std::to_string(a) + "/" + std::to_string(b);
}

std::string class_flags_text(int mask) {
  std::string t;
  if (mask & 1) t += "c";
  if (mask & 2) t += "x";
  if (mask & 4) t += "u";
  return t.empty() ? "-" : t;
}

std::string covered_directions_text(const ConnectionLedger* ledger) {
  if (!ledger) return "-";
  const bool rx = ledger->direction_covered(0), tx = ledger->direction_covered(1);
  if (rx && tx) return "rx,tx";
  if (rx) return "rx";
  if (tx) return "tx";
  return "-";
}

char complete_lan_bytes(std::optional<std::uint64_t>& lan, const ContaminationVerdict& v,
                        std::optional<std::uint64_t> epoch_total) {
  // An existing LAN figure is the base; without one, the window's LAN bytes plus its closed LAN
  // UDP bytes stand in.
  const std::uint64_t base = lan ? *lan : v.lan_bytes.value_or(0) + v.lan_udp_closed;
  const int reason = static_cast<int>(v.reason);
  if (v.contamination_class == ContaminationClass::clean && lan) return 'c';
  // These reasons come with a computed unattributed figure. Without an existing LAN figure, only
  // the larger of closed UDP and unattributed is added: 4000 LAN bytes with 300 and 15145 give
  // 19145 and 'r'; with 20000 and 15145 they give 24000 and 'f'.
  if ((reason == 0 || reason == 5 || reason == 6 || reason == 7) && v.lan_bytes) {
    if (lan) {
      if (v.unattributed == 0) return 'c';
      lan = base + v.unattributed;
      return 'r';
    }
    if (v.lan_udp_closed > v.unattributed) {
      lan = *v.lan_bytes + v.lan_udp_closed;
      return 'f';
    }
    lan = *v.lan_bytes + v.unattributed;
    return v.unattributed == 0 ? 'c' : 'r';
  }
  // Packets this small allow no expected figure, so all interface octets are charged to the LAN.
  if (reason == 3 && v.iface_octets != 0) {
    lan = base + v.iface_octets;
    return 'o';
  }
  // No usable split exists here, so the whole epoch total is charged. If it is missing or zero,
  // lan stays as it was, possibly empty, and 'c' is returned.
  if ((reason == 1 || reason == 4 || reason == 8) && epoch_total && *epoch_total != 0) {
    lan = base + *epoch_total;
    return 'b';
  }
  return 'c';
}

}  // namespace lineest
