/*
 * Keeps one record for each open TCP connection and UDP conversation and turns their counters into
 * byte totals per window, split by LAN, default gateway and other routes. Lifecycle events create,
 * update and end TCP flows, byte entries move their sequence counters on, and UDP samples create
 * and feed UDP flows. A flow that ends in mid-window leaves its amounts in the retired sums, so
 * close_window can add them to the live flows. close_window checks the sums against the interface
 * counters, publishes results and starts the next window; lan_share_census then reads what it
 * published.
 */
#include "lineest/capture/connection_ledger.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace lineest {
namespace {

constexpr std::int64_t kDefaultTicks_hz = 10000000;     // the capture clock's rate when none is given
constexpr std::int64_t kUdpIdleExpiry_s = 30;           // a UDP conversation silent this long has ended
constexpr std::uint64_t kCounterDeltaLimit = 1ULL << 32;  // a larger octet delta is a counter fault, not traffic
constexpr const char* kBelowShareReason = "below the LAN-share threshold";

// The stated length is capped at 45, one less than the array, and the text also ends at the first
// NUL, so a wrong length cannot read past the buffer.
std::string sample_addr_text(const EtwUdpSample& s) {
  const std::size_t n = std::min<std::size_t>(s.addr_text_len, s.addr_text.size() - 1);
  return std::string(s.addr_text.data(), strnlen(s.addr_text.data(), n));
}

std::uint64_t rx_delta(const FlowRecord& f) { return f.rcv_nxt_valid ? seq_delta(f.rcv_nxt_first, f.rcv_nxt_last) : 0; }

// Tells a flow with no counter at all from one that moved 0 bytes; close_window gives only the
// latter a window total.
bool holds_sequence(const FlowRecord& f) {
  return f.rcv_nxt_valid || f.snd_una_valid || f.snd_max_valid || f.seq_no_valid;
}

// A foreign_local flow is classed as excluded, yet its TCP bytes ended at the gateway itself, so
// the byte sums put them on the LAN side.
bool is_lan_side(const FlowRecord& f) { return f.flow_class == FlowClass::lan || f.foreign_local; }

}  // namespace

// Takes the best send counter the flow has: the end of the latest segment, then the peer's
// acknowledgements, then the bare sequence number, which is used only if it did not fall back in
// this window. Empty means not measurable, which callers must not confuse with 0 bytes sent.
std::optional<std::uint64_t> flow_send_measure(const FlowRecord& f) {
  if (f.snd_max_valid) return seq_delta(f.snd_max_first, f.snd_max_last);
  if (f.snd_una_valid) return seq_delta(f.snd_una_first, f.snd_una_last);
  if (f.seq_no_valid && !f.seq_no_broken) return seq_delta(f.seq_no_first, f.seq_no_last);
  return std::nullopt;
}

// hz must be the rate of the event times, since the UDP expiry is computed from it. A rate below 1
// is replaced, which keeps that limit above zero.
ConnectionLedger::ConnectionLedger(std::uint32_t pid, RouteOf route_of, IsGateway is_gateway, std::int64_t hz)
    : own_pid(pid), qpc_hz(hz < 1 ? kDefaultTicks_hz : hz), route_of_(std::move(route_of)),
      is_gateway_(std::move(is_gateway)) {}

// The gateway test keeps the bare cache pointer, so the cache must outlive the ledger. With a null
// cache no peer is a gateway and each route answer is unknown.
std::unique_ptr<ConnectionLedger> make_connection_ledger(std::uint32_t own_pid, RouteAnswerCache* route_cache,
                                                         std::int64_t qpc_hz) {
  ConnectionLedger::IsGateway gw = [route_cache](const EtwEndpoint& ep) {
    return route_cache != nullptr && route_cache->is_gateway(ep.addr);
  };
  ConnectionLedger::RouteOf route = route_cache ? make_route_answer_fn(route_cache)
                                                : ConnectionLedger::RouteOf([](const RemoteAddr&) {
                                                    return RouteAnswer::unknown;
                                                  });
  return std::make_unique<ConnectionLedger>(own_pid, std::move(route), std::move(gw), qpc_hz);
}

// ---- classification ----

void ConnectionLedger::classify(FlowRecord& r) {
  RemoteAddr remote;
  remote.loopback = r.remote.loopback;
  remote.unspecified = r.remote.unspecified;
  remote.link_local = r.remote.link_local;
  remote.gateway = is_gateway_ && is_gateway_(r.remote);
  remote.addr = r.remote.addr;
  bool asked = false;
  RouteAnswer answer = RouteAnswer::unknown;
  // classify_peer may settle a flow without asking for its route. The callback therefore notes
  // that it was asked, so that route_unknown marks only a lookup that gave no answer and not a
  // lookup that was never needed.
  r.flow_class = classify_peer(r.pid, own_pid, remote, [&](const RemoteAddr& peer) {
    asked = true;
    answer = route_of_ ? route_of_(peer) : RouteAnswer::unknown;
    return is_lan_answer(answer);
  });
  r.route_unknown = asked && answer == RouteAnswer::unknown;
  r.route_answer = asked ? answer : RouteAnswer::unknown;
  // Marks traffic of other processes with the gateway's own address, which is excluded from the
  // LAN class but still counted on the LAN side and in the census.
  r.foreign_local = r.flow_class == FlowClass::excluded && remote.gateway && r.pid != own_pid && !remote.loopback &&
                    !remote.unspecified;
}

void ConnectionLedger::reclassify_all() {
  // A live flow takes all its bytes of the current window along to its new class, because sums are
  // formed only at the close. Amounts already retired stay where they were booked.
  for (auto& [tcb, f] : tcp_flows_) classify(f);
  for (auto& [key, f] : udp_flows_) classify(f);
}

int ConnectionLedger::lan_routed_flow_count() const {
  int n = 0;
  const auto count = [&](const FlowRecord& f) {
    n += f.flow_class == FlowClass::lan && f.route_answer == RouteAnswer::via_other_router ? 1 : 0;
  };
  for (const auto& [k, f] : tcp_flows_) count(f);
  for (const auto& [k, f] : udp_flows_) count(f);
  return n;
}

int ConnectionLedger::unresolved_flow_count() const {
  int n = 0;
  for (const auto& [k, f] : tcp_flows_) n += f.route_unknown ? 1 : 0;
  for (const auto& [k, f] : udp_flows_) n += f.route_unknown ? 1 : 0;
  return n;
}

int ConnectionLedger::wan_unrouted_flow_count() const {
  int n = 0;
  const auto count = [&](const FlowRecord& f) {
    // Counts any answer other than the gateway, including flows whose route is unknown or was
    // never asked.
    n += f.flow_class == FlowClass::wan && f.route_answer != RouteAnswer::via_gateway ? 1 : 0;
  };
  for (const auto& [k, f] : tcp_flows_) count(f);
  for (const auto& [k, f] : udp_flows_) count(f);
  return n;
}

const FlowRecord* ConnectionLedger::find_tcp_flow(std::uint64_t tcb) const {
  const auto it = tcp_flows_.find(tcb);
  return it == tcp_flows_.end() ? nullptr : &it->second;
}

const FlowRecord* ConnectionLedger::find_udp_flow(const UdpFlowKey& key) const {
  const auto it = udp_flows_.find(key);
  return it == udp_flows_.end() ? nullptr : &it->second;
}

// ---- lifecycle events ----

void ConnectionLedger::make_or_update_tcp(const EtwFlowEvent& e) {
  // Creates the flow on first sight; later events only fill gaps or correct the pid, and leave the
  // byte counters alone.
  const auto it = tcp_flows_.find(e.tcb);
  if (it == tcp_flows_.end()) {
    // When the table is full the connection stays untracked, and its later byte entries are
    // counted in entries_unmatched.
    if (!room_for_flow()) {
      ++flows_refused;
      return;
    }
    FlowRecord f;
    f.udp = 0;
    f.tcb = e.tcb;
    f.pid = e.pid.value_or(0);
    f.local = e.local;
    f.remote = e.remote;
    f.last_time = e.time;
    classify(f);
    tcp_flows_.emplace(e.tcb, std::move(f));
    return;
  }
  FlowRecord& f = it->second;
  // Events may arrive out of order, so the time only ever moves forward.
  f.last_time = std::max(f.last_time, e.time);
  bool changed = false;
  if (e.pid && *e.pid != f.pid) {
    f.pid = *e.pid;
    changed = true;
  }
  // An address is filled in once and not replaced afterwards.
  if (f.remote.addr.empty() && !e.remote.addr.empty()) {
    f.remote = e.remote;
    changed = true;
  }
  // Classification does not look at the local end, so this needs no new one.
  if (f.local.addr.empty() && !e.local.addr.empty()) f.local = e.local;
  if (changed) classify(f);
}

// Books the window's amounts of a flow that is about to be erased. It mirrors steps 1 and 9 of
// close_window, which do the same for live flows; a change to one must be made in the other, or a
// flow would count differently depending on whether it closed before the window did.
void ConnectionLedger::retire_tcp(const FlowRecord& f) {
  const std::uint64_t rx = rx_delta(f);
  const std::uint64_t tx = flow_send_measure(f).value_or(0);
  // The overall sums take flows of every class, excluded ones too, because they are compared with
  // counters of the whole interface.
  retired_.rx += rx;
  retired_.tx += tx;
  if (is_lan_side(f)) {
    retired_.lan_rx += rx;
    retired_.lan_tx += tx;
  } else if (f.flow_class == FlowClass::wan) {
    if (f.route_answer == RouteAnswer::via_gateway) {
      retired_.gateway_rx += rx;
      retired_.gateway_tx += tx;
    } else {
      retired_.other_rx += rx;
      retired_.other_tx += tx;
    }
  }
  // From here on only path statistics follow, and these describe the way through the default
  // gateway.
  if (f.route_answer != RouteAnswer::via_gateway) return;
  if (f.srtt_samples > 0 && f.srtt_min != 0) {
    // 0 stands for no value yet and must not win the minimum.
    retired_.srtt_min = retired_.srtt_min == 0 ? f.srtt_min : std::min(retired_.srtt_min, f.srtt_min);
    retired_.srtt_samples += f.srtt_samples;
    ++retired_.srtt_flows;
  }
  if (f.limited_valid) {
    const std::uint64_t s = f.sender_limited_last - f.sender_limited_first;
    const std::uint64_t r = f.receiver_limited_last - f.receiver_limited_first;
    const std::uint64_t c = f.congestion_limited_last - f.congestion_limited_first;
    retired_.sender_limited += s;
    retired_.receiver_limited += r;
    retired_.congestion_limited += c;
    // A flow counts as limited only if at least one of the three counters moved in this window.
    if (s + r + c != 0) ++retired_.limited_flows;
  }
  if (f.rcv_nxt_valid) {
    retired_.rcv_wnd_samples += f.rcv_wnd_samples;
    retired_.zero_windows += f.zero_window_samples;
    ++retired_.window_flows;
  }
}

void ConnectionLedger::retire_udp(const FlowRecord& f) {
  // Only LAN bytes of UDP are ever summed, so other conversations can go without a trace.
  if (f.flow_class != FlowClass::lan) return;
  closed_lan_udp_rx += f.udp_rx_bytes;
  closed_lan_udp_tx += f.udp_tx_bytes;
}

void ConnectionLedger::on_flow_event(const EtwFlowEvent& e) {
  latest_time = std::max(latest_time, e.time);
  switch (e.kind) {
    case EtwFlowKind::rundown:
      // A rundown must state that the connection is established, while a connect event below may
      // leave the state out.
      if (e.tcb != 0 && e.state && *e.state == kRecordStateEstablished) make_or_update_tcp(e);
      return;
    case EtwFlowKind::connect:
      if (e.tcb == 0 || (e.state && *e.state != kRecordStateEstablished)) return;
      make_or_update_tcp(e);
      return;
    case EtwFlowKind::close: {
      if (e.tcb == 0) return;
      if (tcp_flows_.find(e.tcb) == tcp_flows_.end()) {
        if (e.has_final_entry) ++final_entries_unmatched;
        return;
      }
      // The final entry goes in before the flow is retired; otherwise the bytes since the last
      // drain would be missing from the window.
      if (e.has_final_entry) on_byte_entry(e.tcb, e.final_entry, true);
      const auto it = tcp_flows_.find(e.tcb);
      retire_tcp(it->second);
      tcp_flows_.erase(it);
      return;
    }
    case EtwFlowKind::udp_close: {
      const std::uint32_t pid = e.pid.value_or(0);
      // A close without a usable remote end concerns the whole socket, so each conversation of
      // this pid on that local port ends. The scan starts at the lowest key of the pid and relies
      // on keys being sorted by pid first.
      if (e.remote.addr.empty() || e.remote.unspecified) {
        for (auto it = udp_flows_.lower_bound(UdpFlowKey{pid, 0, {}}); it != udp_flows_.end() && it->first.pid == pid;) {
          if (it->second.local.port == e.local.port) {
            retire_udp(it->second);
            it = udp_flows_.erase(it);
          } else {
            ++it;
          }
        }
        return;
      }
      const auto it = udp_flows_.find(UdpFlowKey{pid, e.remote.port, e.remote.addr});
      if (it == udp_flows_.end()) return;
      retire_udp(it->second);
      udp_flows_.erase(it);
      return;
    }
    case EtwFlowKind::update: {
      // An update never creates a flow; unlike connect, it is dropped when the connection is
      // unknown.
      if (e.tcb == 0 || tcp_flows_.find(e.tcb) == tcp_flows_.end()) return;
      make_or_update_tcp(e);
      return;
    }
    default: return;
  }
}

// ---- UDP samples ----

void ConnectionLedger::on_udp_sample(const EtwUdpSample& s) {
  latest_time = std::max(latest_time, s.time);
  const bool attributable =
      (s.flags & kUdpFlagRemoteValid) != 0 && s.addr_text_len != 0 && (s.flags & kUdpFlagUnspecified) == 0;
  // The bytes of such a datagram belong to no flow. The window counter makes close_window doubt
  // its UDP sums, while the _total counter keeps running across windows.
  if (!attributable) {
    ++unattributed_samples;
    ++unattributed_samples_total;
    return;
  }
  UdpFlowKey key{s.pid, s.remote_port, sample_addr_text(s)};
  auto it = udp_flows_.find(key);
  if (it != udp_flows_.end()) {
    it->second.last_time = std::max(it->second.last_time, s.time);
  } else {
    // A conversation refused for lack of room also counts as unattributed, since its bytes are
    // lost to this window just the same.
    if (!room_for_flow()) {
      ++flows_refused;
      ++unattributed_samples;
      ++unattributed_samples_total;
      return;
    }
    FlowRecord f;
    f.udp = 1;
    f.pid = s.pid;
    f.local.port = s.local_port;
    f.remote.addr = key.addr;
    f.remote.port = s.remote_port;
    f.remote.is_v6 = (s.flags & kUdpFlagV6) != 0;
    f.remote.loopback = (s.flags & kUdpFlagLoopback) != 0;
    f.remote.unspecified = (s.flags & kUdpFlagUnspecified) != 0;
    f.remote.link_local = (s.flags & kUdpFlagLinkLocal) != 0;
    f.last_time = s.time;
    classify(f);
    it = udp_flows_.emplace(std::move(key), std::move(f)).first;
  }
  FlowRecord& f = it->second;
  if (s.bytes != 0) {
    ((s.flags & kUdpFlagSend) != 0 ? f.udp_tx_bytes : f.udp_rx_bytes) += s.bytes;
  } else {
    ++zero_byte_samples;
    ++zero_byte_samples_total;
  }
  // Each conversation is counted once per window: three datagrams to one LAN peer raise
  // lan_udp_flows by 1. close_window clears the mark.
  if (!f.udp_counted) {
    f.udp_counted = true;
    if (f.flow_class == FlowClass::lan) ++lan_udp_flows;
  }
}

// Time here is the newest event time seen, not a clock reading, so nothing expires while no events
// arrive.
void ConnectionLedger::advance_clock() { expire_udp_flows(latest_time); }

void ConnectionLedger::expire_udp_flows(std::int64_t now) {
  // With a clock of 1000000000 ticks a second the limit is 30000000000 ticks; a flow silent for
  // exactly that long still stays.
  const std::int64_t limit = kUdpIdleExpiry_s * qpc_hz;
  for (auto it = udp_flows_.begin(); it != udp_flows_.end();) {
    if (now - it->second.last_time > limit) {
      // Retired before it is erased, so LAN bytes of the current window survive the expiry.
      retire_udp(it->second);
      it = udp_flows_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- TCP byte accounting ----

void ConnectionLedger::store_seq_no(FlowRecord& f, std::uint32_t v) {
  // The first number sets both ends of the span, so it counts no bytes by itself.
  if (!f.seq_no_valid) {
    f.seq_no_valid = true;
    f.seq_no_first = v;
    f.seq_no_last = v;
    return;
  }
  // A number that falls back makes the span useless as a byte count for the rest of the window. It
  // matters for the totals only if the flow has no better send counter; tx_unmeasurable then makes
  // close_window refuse the whole window.
  if (seq_before(f.seq_no_last, v)) {
    f.seq_no_broken = true;
    ++seq_no_breaks;
    if (!f.snd_max_valid && !f.snd_una_valid) ++tx_unmeasurable;
  }
  f.seq_no_last = v;
}

void ConnectionLedger::recompute_window_bytes(FlowRecord& f) const {
  if (f.rcv_nxt_valid) f.rx_bytes = seq_delta(f.rcv_nxt_first, f.rcv_nxt_last);
  const std::optional<std::uint64_t> send = flow_send_measure(f);
  if (send) {
    // With neither a send measure nor a broken sequence, the earlier value is left as it is.
    f.tx_bytes = send;
  } else if (f.seq_no_valid && f.seq_no_broken) {
    f.tx_bytes.reset();
  }
}

// Joins an entry to the flow's own span. The flow keeps its first value and takes over the entry's
// last: with a span of 1000 to 1500, an entry of 1600 to 2000 gives 1000 to 2000, so the 100 bytes
// between the two entries are counted as well.
void ConnectionLedger::on_byte_entry(std::uint64_t tcb, const EtwByteEntry& e, bool final) {
  if (tcb == 0) return;
  const auto it = tcp_flows_.find(tcb);
  if (it == tcp_flows_.end()) {
    ++entries_unmatched;
    return;
  }
  FlowRecord& f = it->second;

  struct Field {
    bool in_entry;
    std::uint32_t first, last;
    bool* valid;
    std::uint32_t* flow_first;
    std::uint32_t* flow_last;
    bool rx;
  };
  Field fields[] = {
      {e.rcv_nxt_valid, e.rcv_nxt_first, e.rcv_nxt_last, &f.rcv_nxt_valid, &f.rcv_nxt_first, &f.rcv_nxt_last, true},
      {e.snd_una_valid, e.snd_una_first, e.snd_una_last, &f.snd_una_valid, &f.snd_una_first, &f.snd_una_last, false},
      {e.snd_max_valid, e.snd_max_first, e.snd_max_last, &f.snd_max_valid, &f.snd_max_first, &f.snd_max_last, false},
  };
  bool started = false, advanced = false;
  for (Field& x : fields) {
    if (!x.in_entry) continue;
    // A flow that already has this counter is judged against its own last value, a new one against
    // the start of the entry.
    const std::uint32_t base = *x.valid ? *x.flow_last : x.first;
    if (seq_before(base, x.last)) {
      // An entry behind the flow is ignored. If it holds a single value it may just be a late
      // repeat, so it counts as a regression only when final or when it spans a range.
      if (final || x.first != x.last) ++regressions;
      continue;
    }
    // The span starts at the entry's first value, so bytes moved within the very first entry are
    // counted too.
    if (!*x.valid) {
      *x.valid = true;
      *x.flow_first = x.first;
      *x.flow_last = x.first;
      started = true;
      (x.rx ? rx_covered_ : tx_covered_) = true;
    }
    *x.flow_last = x.last;
    advanced = true;
    (x.rx ? rx_covered_ : tx_covered_) = true;
  }
  // Sequence numbers go through store_seq_no, which notices a fall between entries. Entries that
  // fell back within themselves are handled at the end.
  if (e.seq_no_valid && !e.seq_no_backwards) {
    if (!f.seq_no_valid) {
      store_seq_no(f, e.seq_no_first);
      started = true;
    }
    store_seq_no(f, e.seq_no_last);
    advanced = true;
    tx_covered_ = true;
  }
  if (e.seq_no_valid && e.seq_no_backwards) ++entry_seq_backwards;
  if (started) {
    latest_time = std::max(latest_time, e.first_time);
    f.last_time = std::max(f.last_time, e.first_time);
  }
  if (advanced) {
    latest_time = std::max(latest_time, e.last_time);
    f.last_time = std::max(f.last_time, e.last_time);
  }
  // Marks that the window has something to check; without it close_window reports the check as
  // absent.
  if (started || advanced) {
    window_has_entries = true;
    recompute_window_bytes(f);
  }

  // Further statistics.
  if (e.srtt_samples > 0 && e.srtt_min != 0) {
    f.srtt_min = f.srtt_samples > 0 && f.srtt_min != 0 ? std::min(f.srtt_min, e.srtt_min) : e.srtt_min;
    f.srtt_samples += e.srtt_samples;
  }
  // The samples are signed in the entry and unsigned here, so a negative count is cut to 0 before
  // it could turn into a huge one.
  f.rcv_wnd_samples += static_cast<std::uint32_t>(std::max(0, e.rcv_wnd_samples));
  f.zero_window_samples += static_cast<std::uint32_t>(std::max(0, e.zero_window_samples));
  if (e.limited_valid) {
    const std::uint64_t s0 = f.limited_valid ? f.sender_limited_last : e.sender_limited_first;
    const std::uint64_t r0 = f.limited_valid ? f.receiver_limited_last : e.receiver_limited_first;
    const std::uint64_t c0 = f.limited_valid ? f.congestion_limited_last : e.congestion_limited_first;
    // The three times are accepted together or not at all, so that their shares always refer to
    // the same span.
    if (e.sender_limited_last >= s0 && e.receiver_limited_last >= r0 && e.congestion_limited_last >= c0) {
      if (!f.limited_valid) {
        f.sender_limited_first = e.sender_limited_first;
        f.receiver_limited_first = e.receiver_limited_first;
        f.congestion_limited_first = e.congestion_limited_first;
      }
      f.sender_limited_last = e.sender_limited_last;
      f.receiver_limited_last = e.receiver_limited_last;
      f.congestion_limited_last = e.congestion_limited_last;
      f.limited_valid = true;
    } else if (final || e.sender_limited_first != e.sender_limited_last ||
               e.receiver_limited_first != e.receiver_limited_last ||
               e.congestion_limited_first != e.congestion_limited_last) {
      ++regressions;
    }
  }

  // A SeqNo that went backwards inside the entry: the send side restarts there.
  if (e.seq_no_valid && e.seq_no_backwards) {
    // The broken flag rules the sequence number out as a send measure until the window closes.
    // Storing the latest number gives the next window a valid point to start from.
    if (!f.seq_no_valid) {
      f.seq_no_valid = true;
      f.seq_no_first = e.seq_no_last;
    }
    f.seq_no_last = e.seq_no_last;
    f.seq_no_broken = true;
    tx_covered_ = true;
    if (!f.snd_max_valid && !f.snd_una_valid) ++tx_unmeasurable;
    window_has_entries = true;
    recompute_window_bytes(f);
  }
}

// ---- census ----

void ConnectionLedger::lan_share_census(LanShareCensus& census, const LanPolicy* policy) const {
  // Sorts each live flow into LAN, WAN, excluded or ignored. Byte sums and window_bytes come from
  // the last close_window, so before the first close the census has flows but no bytes.
  census = LanShareCensus{};
  const auto judge = [&](const FlowRecord& f) {
    LanVerdict rule = LanVerdict::count;
    LanRuleId rule_id = LanRuleId::no_rule;
    // Without a policy each flow keeps the verdict count, and the share test still applies to LAN
    // flows.
    if (policy) {
      const LanEndpoint ep{f.remote.addr, f.local.addr, f.remote.port};
      rule = evaluate_lan_rules(ep, *policy, 0, &rule_id);
    }
    bool vetoed_outside = false;
    const CensusBucket bucket = census_class(f.flow_class, rule, &vetoed_outside);
    bool below_share = false;
    // The share test is only for LAN flows that the rules simply count; any other verdict stands
    // without it.
    if (bucket == CensusBucket::lan && rule == LanVerdict::count) {
      LanShare share;
      share.lan_bytes = f.window_bytes.value_or(0);
      // A missing total is passed on as invalid and not as 0 bytes. This is the case for UDP
      // flows, whose window_bytes stay empty.
      share.valid = f.window_bytes.has_value();
      share.total_bytes = iface_total_.value_or(0);
      share.total_valid = iface_total_.has_value();
      below_share = lan_share_verdict(share) == LanShareVerdict::below;
    }
    if (bucket == CensusBucket::lan && !below_share) {
      ++census.lan;
      if (vetoed_outside) ++census.vetoed_outside_lan;
      const auto& s = census.lan_samples;
      // LAN samples list each address once, while the ignored samples below may repeat one, since
      // each carries its own reason.
      if (s.size() < kCensusSampleCap && !f.remote.addr.empty() &&
          std::find(s.begin(), s.end(), f.remote.addr) == s.end())
        census.lan_samples.push_back(f.remote.addr);
      return;
    }
    if (bucket == CensusBucket::wan) {
      ++census.wan;
      return;
    }
    if (bucket == CensusBucket::excluded) {
      if (f.foreign_local) ++census.gateway_flows;
      return;
    }
    // Ignored flows are split without overlap, so the two reason counters add up to this one.
    ++census.ignored;
    if (below_share) ++census.ignored_below_share;
    else ++census.ignored_by_rule;
    if (census.ignored_samples.size() < kCensusSampleCap && !f.remote.addr.empty())
      census.ignored_samples.push_back(f.remote.addr + " (" +
                                       (below_share ? std::string(kBelowShareReason) : lan_rule_name(rule_id)) + ")");
  };
  for (const auto& [k, f] : tcp_flows_) judge(f);
  for (const auto& [k, f] : udp_flows_) judge(f);
  census.lan_tcp_rx = lan_rx_;
  census.lan_tcp_tx = lan_tx_;
  census.lan_udp_rx = udp_rx_;
  census.lan_udp_tx = udp_tx_;
  census.counter_check = static_cast<int>(counter_check_);
  census.lan_udp_flows = lan_udp_flow_count_;
  census.rx_covered = rx_covered_;
  census.tx_covered = tx_covered_;
}

// ---- windows ----

void ConnectionLedger::clear_results() {
  // Empties the results instead of zeroing them: an empty result means not measured, 0 means
  // measured and nothing moved.
  lan_rx_.reset(), lan_tx_.reset(), udp_rx_.reset(), udp_tx_.reset();
  wan_gateway_rx_.reset(), wan_gateway_tx_.reset(), wan_other_rx_.reset(), wan_other_tx_.reset();
  total_rx_.reset(), total_tx_.reset();
  iface_rx_octets_.reset(), iface_tx_octets_.reset(), iface_rx_packets_.reset(), iface_tx_packets_.reset();
  iface_total_.reset();
}

void ConnectionLedger::close_window(const WindowCounters& counters,
                                   std::pair<FlowAccountingState, FlowAccountingState> states) {
  // 1. Sums over the retired and the live TCP flows.
  std::uint64_t rx = retired_.rx, tx = retired_.tx, lan_rx = retired_.lan_rx, lan_tx = retired_.lan_tx;
  // The retired sums are the starting values, so flows that closed during the window are included.
  std::uint64_t gw_rx = retired_.gateway_rx, gw_tx = retired_.gateway_tx;
  std::uint64_t other_rx = retired_.other_rx, other_tx = retired_.other_tx;
  for (const auto& [k, f] : tcp_flows_) {
    const std::uint64_t r = rx_delta(f);
    const std::uint64_t t = flow_send_measure(f).value_or(0);
    rx += r;
    tx += t;
    if (is_lan_side(f)) {
      lan_rx += r;
      lan_tx += t;
    } else if (f.flow_class == FlowClass::wan) {
      (f.route_answer == RouteAnswer::via_gateway ? gw_rx : other_rx) += r;
      (f.route_answer == RouteAnswer::via_gateway ? gw_tx : other_tx) += t;
    }
  }
  // 2. The counter check.
  CounterCheckState check = CounterCheckState::absent;
  if (window_has_entries) {
    // Flow bytes are part of what the interface carried, so they cannot exceed its octets: 5000
    // received bytes against 4800 octets refuse the window. One flow with an unmeasurable send
    // side refuses it too, because the sent sum would be too small.
    const bool fits = tx_unmeasurable == 0 && counters.valid && counters.rx_octets < kCounterDeltaLimit &&
                      counters.tx_octets < kCounterDeltaLimit && counters.rx_octets >= rx && counters.tx_octets >= tx;
    check = fits ? CounterCheckState::measured : CounterCheckState::refused;
    if (!fits) ++counter_refusals;
  }
  const bool measured = check == CounterCheckState::measured;
  // 3. Direction states.
  const bool udp_doubt = zero_byte_samples > 0 || unattributed_samples > 0;
  // Doubt can only lower an ok to undec; every other state passes unchanged.
  const auto judged = [&](FlowAccountingState s) {
    return s == FlowAccountingState::ok && udp_doubt ? FlowAccountingState::undec : s;
  };
  direction_states_ = {judged(states.first), judged(states.second)};
  // 4. LAN UDP sums.
  std::uint64_t udp_rx = closed_lan_udp_rx, udp_tx = closed_lan_udp_tx;
  for (const auto& [k, f] : udp_flows_) {
    if (f.flow_class != FlowClass::lan) continue;
    udp_rx += f.udp_rx_bytes;
    udp_tx += f.udp_tx_bytes;
  }
  // 5. Check state and LAN UDP counts.
  counter_check_ = check;
  window_lan_udp_flows = lan_udp_flows;
  const bool both_ok =
      direction_states_.first == FlowAccountingState::ok && direction_states_.second == FlowAccountingState::ok;
  // With both directions ok the UDP bytes are known and no flow is left in doubt, hence 0.
  // window_lan_udp_flows keeps the plain count.
  lan_udp_flow_count_ = both_ok ? 0 : lan_udp_flows;
  // 6-7. Results.
  clear_results();
  lan_udp_rx_sum = 0;
  lan_udp_tx_sum = 0;
  if (measured) {
    lan_udp_rx_sum = udp_rx;
    lan_udp_tx_sum = udp_tx;
    // Without a LAN conversation or an unattributed datagram the LAN UDP bytes are 0 whatever the
    // state says. Zero-byte samples need no test here, since one from a LAN peer has already
    // raised lan_udp_flows.
    const bool no_udp_doubt = lan_udp_flows == 0 && unattributed_samples == 0;
    // Coverage stays set once an entry has carried this direction, until reset_measurements. A
    // quiet window can thus report 0 instead of nothing.
    if (rx_covered_) {
      lan_rx_ = lan_rx;
      wan_gateway_rx_ = gw_rx;
      wan_other_rx_ = other_rx;
      total_rx_ = rx;
    }
    if (tx_covered_) {
      lan_tx_ = lan_tx;
      wan_gateway_tx_ = gw_tx;
      wan_other_tx_ = other_tx;
      total_tx_ = tx;
    }
    if (direction_states_.first == FlowAccountingState::ok) udp_rx_ = udp_rx;
    else if (no_udp_doubt) udp_rx_ = 0;
    if (direction_states_.second == FlowAccountingState::ok) udp_tx_ = udp_tx;
    else if (no_udp_doubt) udp_tx_ = 0;
    if (counters.valid) {
      iface_rx_octets_ = counters.rx_octets;
      iface_tx_octets_ = counters.tx_octets;
      iface_rx_packets_ = counters.rx_packets;
      iface_tx_packets_ = counters.tx_packets;
    }
    if (rx_covered_ && tx_covered_) iface_total_ = counters.rx_octets + counters.tx_octets;
  }
  // 8. Per-flow window totals for the LAN-share test.
  const bool both_covered = measured && rx_covered_ && tx_covered_;
  // Sent and received bytes are added, as the interface total they are compared with covers both
  // directions: 3000 sent and 1000 received give 4000.
  for (auto& [k, f] : tcp_flows_) {
    if (both_covered && holds_sequence(f)) f.window_bytes = flow_send_measure(f).value_or(0) + rx_delta(f);
    else f.window_bytes.reset();
  }
  for (auto& [k, f] : udp_flows_) f.window_bytes.reset();
  // 9. Path statistics of the flows through the default gateway.
  srtt_min = retired_.srtt_min;
  // Path statistics are published even when the counter check refused the window, because they do
  // not depend on the byte sums.
  srtt_samples = retired_.srtt_samples;
  srtt_flows = retired_.srtt_flows;
  sender_limited = retired_.sender_limited;
  receiver_limited = retired_.receiver_limited;
  congestion_limited = retired_.congestion_limited;
  limited_flows = retired_.limited_flows;
  rcv_wnd_samples = retired_.rcv_wnd_samples;
  zero_windows = retired_.zero_windows;
  window_flows = retired_.window_flows;
  for (const auto& [k, f] : tcp_flows_) {
    if (f.route_answer != RouteAnswer::via_gateway) continue;
    if (f.srtt_samples > 0 && f.srtt_min != 0) {
      srtt_min = srtt_min == 0 ? f.srtt_min : std::min(srtt_min, f.srtt_min);
      srtt_samples += f.srtt_samples;
      ++srtt_flows;
    }
    if (f.limited_valid) {
      const std::uint64_t s = f.sender_limited_last - f.sender_limited_first;
      const std::uint64_t r = f.receiver_limited_last - f.receiver_limited_first;
      const std::uint64_t c = f.congestion_limited_last - f.congestion_limited_first;
      sender_limited += s;
      receiver_limited += r;
      congestion_limited += c;
      if (s + r + c != 0) ++limited_flows;
    }
    if (f.rcv_nxt_valid) {
      rcv_wnd_samples += f.rcv_wnd_samples;
      zero_windows += f.zero_window_samples;
      ++window_flows;
    }
  }
  // 10. The next window starts where this one ended.
  for (auto& [k, f] : tcp_flows_) {
    // Has to come after all the steps above, which still read the span from first to last of the
    // old window.
    start_next_window(f);
    // A fall in the old window no longer matters, so the sequence number may serve as send measure
    // again.
    f.seq_no_broken = false;
    // Flows with a counter start at 0 bytes; those without one stay unmeasured.
    if (f.rcv_nxt_valid) f.rx_bytes = 0;
    if (f.snd_max_valid || f.snd_una_valid || f.seq_no_valid) f.tx_bytes = 0;
  }
  for (auto& [k, f] : udp_flows_) {
    f.udp_counted = false;
    f.udp_rx_bytes = 0;
    f.udp_tx_bytes = 0;
  }
  // Only window amounts are cleared here. Running counters such as regressions, flows_refused and
  // the _total ones go on, as do the coverage flags.
  retired_ = Retired{};
  closed_lan_udp_rx = 0;
  closed_lan_udp_tx = 0;
  zero_byte_samples = 0;
  unattributed_samples = 0;
  lan_udp_flows = 0;
  window_has_entries = false;
  tx_unmeasurable = 0;
}

// Forgets all that was measured but keeps the flows, so later entries still find their connection
// and begin a new span at their own first value. No window is closed, and the amounts gathered so
// far are dropped.
void ConnectionLedger::reset_measurements() {
  const auto forget = [](FlowRecord& f) {
    // Fields not copied here fall back to their defaults. A new field that identifies or
    // classifies a flow must be added to the list, or it is lost at each reset.
    FlowRecord kept;
    kept.udp = f.udp;
    kept.tcb = f.tcb;
    kept.pid = f.pid;
    kept.local = f.local;
    kept.remote = f.remote;
    kept.last_time = f.last_time;
    kept.flow_class = f.flow_class;
    kept.route_unknown = f.route_unknown;
    kept.route_answer = f.route_answer;
    kept.foreign_local = f.foreign_local;
    f = std::move(kept);
  };
  for (auto& [k, f] : tcp_flows_) forget(f);
  for (auto& [k, f] : udp_flows_) forget(f);
  retired_ = Retired{};
  clear_results();
  counter_check_ = CounterCheckState::absent;
  direction_states_ = {FlowAccountingState::none, FlowAccountingState::none};
  lan_udp_flow_count_ = 0;
  zero_byte_samples = 0;
  unattributed_samples = 0;
  lan_udp_flows = 0;
  closed_lan_udp_rx = 0;
  closed_lan_udp_tx = 0;
  window_has_entries = false;
  tx_unmeasurable = 0;
  // Unlike close_window, a reset also withdraws coverage, so byte results stay empty until new
  // entries arrive.
  rx_covered_ = false;
  tx_covered_ = false;
  lan_udp_rx_sum = 0;
  lan_udp_tx_sum = 0;
  window_lan_udp_flows = 0;
  srtt_min = 0;
  srtt_samples = 0;
  srtt_flows = 0;
  sender_limited = receiver_limited = congestion_limited = 0;
  limited_flows = 0;
  rcv_wnd_samples = zero_windows = 0;
  window_flows = 0;
}

}  // namespace lineest
