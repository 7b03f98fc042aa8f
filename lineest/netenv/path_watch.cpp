#include "lineest/netenv/path_watch.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace lineest {
namespace {

// How long before a transfer's first step above its trigger what disturbed the
// path still counts against it: TCP's retransmission that succeeds when the
// path answers again (a time-out of its own) comes before the rest climbs
// through slow start past the trigger and the loop's two steps see it there,
// a few round trips plus 0.2 s; 2 s holds that on paths up to a few hundred ms.
constexpr std::int64_t kLeadMargin_us = 2'000'000;
// After a cut, TCP's next try comes within about the cut's length of the
// return (its back-off doubles from its last try, as a time-out's does; the
// lab measured 1.5-2 s after a 2.2 s cut); the grace adds the loop's steps and
// the slow start that take the rest past its trigger.
constexpr std::int64_t kReturnGrace_us = 1'000'000;
// No return window is longer: a cut that outlasts it has usually had what it
// cut restarted by its user (a transfer of its own, whole), and a longer window
// would keep readings off the line long after it came back.
constexpr std::int64_t kReturnCap_us = 20'000'000;
// Silences seen this close together are one stall (the back-off of one
// silence, the transfer's several connections), kept as one record.
constexpr std::int64_t kStallMerge_us = 1'000'000;
// A socket carries a transfer when this much more was acknowledged or received
// within kCarrySpan_us (128 kbit/s): more than a request, keep-alive chatter
// or a messenger's poll move, less than the slowest line's transfer in 2 s.
constexpr std::uint64_t kCarry_bytes = 32 * 1024;
constexpr std::int64_t kCarrySpan_us = 2'000'000;
// The RTO timer firing this many times with no ACK between: the retry after a
// time-out went unanswered too (one time-out that the retry repairs is a loss
// TCP recovered from, not a silent path).
constexpr unsigned kStallBackoffs = 2;
// A silence no single time-out explains: one time-out and its repaired retry
// take one RTO plus a round trip (under two RTOs); the second firing comes
// three RTOs after the last answer.
constexpr std::int64_t kSilenceRtos = 3;
// ... and never below this: a working line's RTO is rarely above 330 ms (the
// 200 ms floor, the RTT and its variance), and a receiver only knows its own
// RTO, not the sender's.
constexpr std::int64_t kSilenceFloor_us = 1'000'000;
constexpr std::int64_t kUsPerMs = 1000;
constexpr unsigned kMaxBackoffShift = 31;
constexpr double kUsPerS = 1e6;
constexpr std::size_t kReasonBytes = 160;

const char* went_text(PathCut cut) {
  switch (cut) {
    case PathCut::none: return "the path stayed";
    case PathCut::link_down: return "the link went down";
    case PathCut::route_gone: return "the default route went away";
    case PathCut::route_moved: return "the default route moved to another gateway";
  }
  return "the path stayed";
}

const char* back_text(PathCut cut) {
  switch (cut) {
    case PathCut::none: return "the path stayed";
    case PathCut::link_down: return "the link came back";
    case PathCut::route_gone: return "the default route came back";
    case PathCut::route_moved: return "the default route came back to its gateway";
  }
  return "the path stayed";
}

const char* during_text(PathCut cut) {
  switch (cut) {
    case PathCut::none: return "the path stayed";
    case PathCut::link_down: return "the link was down";
    case PathCut::route_gone: return "no default route was left";
    case PathCut::route_moved: return "the default route led through another gateway";
  }
  return "the path stayed";
}

double seconds(std::int64_t us) { return static_cast<double>(us) / kUsPerS; }

std::int64_t ms_us(std::uint32_t ms) { return static_cast<std::int64_t>(ms) * kUsPerMs; }

// The silence that no single time-out of this socket explains.
std::int64_t silence_us(const os::TcpProgressInfo& p) {
  const std::int64_t base_rto_us = static_cast<std::int64_t>(p.rto_us >> std::min<unsigned>(p.backoff, kMaxBackoffShift));
  return std::max(kSilenceFloor_us, kSilenceRtos * base_rto_us);
}

const char* connection_text(bool sending) { return sending ? "the upload's connection" : "the download's connection"; }

}  // namespace

const char* to_string(PathCut cut) {
  switch (cut) {
    case PathCut::none: return "none";
    case PathCut::link_down: return "link_down";
    case PathCut::route_gone: return "route_gone";
    case PathCut::route_moved: return "route_moved";
  }
  return "none";
}

const char* to_string(DisturbanceKind kind) {
  switch (kind) {
    case DisturbanceKind::cut: return "cut";
    case DisturbanceKind::stall: return "stall";
    case DisturbanceKind::rest_after_cut: return "rest_after_cut";
    case DisturbanceKind::rest_after_stall: return "rest_after_stall";
  }
  return "cut";
}

PathCut attachment_cut(const LineIdentity& measured, const LineIdentity& now, bool link_carries, bool iface_given) {
  if (!link_carries) return PathCut::link_down;
  if (now.gateway_ip.empty()) return PathCut::route_gone;
  if (now.gateway_ip != measured.gateway_ip || (!iface_given && now.ifindex != measured.ifindex))
    return PathCut::route_moved;
  return PathCut::none;
}

std::string no_reading_text(std::string_view reason) {
  return "epoch discarded, no reading: " + std::string(reason);
}

void PathWatch::see_attachment(std::int64_t t_us, PathCut cut) {
  if (open_) {
    cuts_.back().to_us = t_us;
    if (cut == PathCut::none) {
      open_ = false;
      // The connections that carried into the cut go on as its rest.
      for (auto& [key, s] : sockets_) {
        if (!s.in_cut) continue;
        s.in_cut = false;
        s.crossed = Crossed{t_us, cuts_.back().cut};
      }
    }
    return;
  }
  if (cut == PathCut::none) return;
  if (cuts_.size() >= kMaxCuts) cuts_.pop_front();
  cuts_.push_back({cut, t_us, t_us});
  open_ = true;
  for (auto& [key, s] : sockets_)
    if (s.carried_us >= 0 && t_us - s.carried_us <= kLeadMargin_us) s.in_cut = true;
}

void PathWatch::see_sockets(std::int64_t t_us, const std::vector<os::TcpSocketRow>& rows) {
  for (const os::TcpSocketRow& row : rows) {
    if (!row.progress || !os::tcp_state_opened(row.state)) continue;
    track_socket(t_us, row, *row.progress);
  }
  std::erase_if(sockets_, [t_us](const auto& entry) { return entry.second.seen_us != t_us; });
}

void PathWatch::track_socket(std::int64_t t_us, const os::TcpSocketRow& row, const os::TcpProgressInfo& p) {
  if (!p.bytes_acked) return;  // a kernel without the byte counters: no socket is known to carry
  const std::uint64_t acked = *p.bytes_acked;
  const std::uint64_t received = p.bytes_received.value_or(0);
  const SocketKey key = socket_key_of(row);
  auto it = sockets_.find(key);
  // Counts below the last look: the same ends are a new connection.
  if (it != sockets_.end() && (acked < it->second.acked || received < it->second.received)) {
    sockets_.erase(it);
    it = sockets_.end();
  }
  if (it == sockets_.end()) {
    if (sockets_.size() >= kMaxSockets) {
      // Room goes to the new socket: the one that carried longest ago (or never) is let go.
      const auto oldest = std::min_element(sockets_.begin(), sockets_.end(), [](const auto& a, const auto& b) {
        return std::pair(a.second.carried_us, a.second.seen_us) < std::pair(b.second.carried_us, b.second.seen_us);
      });
      sockets_.erase(oldest);
    }
    Tracked fresh;
    fresh.acked = fresh.mark_acked = acked;
    fresh.received = fresh.mark_received = received;
    fresh.mark_us = t_us;
    fresh.seen_us = t_us;
    fresh.unacked_since_us = p.unacked > 0 ? t_us : -1;
    fresh.first_us = t_us;
    sockets_.emplace(key, fresh);
    return;  // a base
  }
  Tracked& s = it->second;
  const bool received_grew = received > s.received;
  s.acked = acked;
  s.received = received;
  s.seen_us = t_us;
  if (p.unacked == 0) {
    s.unacked_since_us = -1;
  } else if (s.unacked_since_us < 0) {
    s.unacked_since_us = t_us;
  }
  // Carrying: enough more bytes within the span (slow growth never adds up).
  const std::uint64_t sent_more = acked - s.mark_acked;
  const std::uint64_t got_more = received - s.mark_received;
  const bool in_span = t_us - s.mark_us <= kCarrySpan_us;
  if (in_span && sent_more + got_more >= kCarry_bytes) {
    s.carried_us = t_us;
    s.sending = sent_more >= got_more;
  }
  if (!in_span || sent_more + got_more >= kCarry_bytes) {
    s.mark_acked = acked;
    s.mark_received = received;
    s.mark_us = t_us;
  }
  // A connection that carried into a cut or a stall and carries again after
  // the path came back sends the rest of that transfer, however late a
  // capture of it starts.
  if (s.crossed && s.carried_us == t_us && t_us > s.crossed->back_us) {
    if (t_us - s.crossed->back_us > kReturnCap_us) {
      s.crossed.reset();
    } else {
      note_rest(s.crossed->back_us, t_us, s.crossed->cut, s.sending);
    }
  }
  const std::int64_t silence = silence_us(p);
  if (s.carried_us < 0 || t_us - s.carried_us > kCarryMemory_us) {
    s.rx_silent_from_us = -1;
    // Time-outs of a connection that carries nothing are none of a
    // transfer's (once it has been watched long enough to be no new one).
    if (s.carried_us >= 0 || t_us - s.first_us > kCarryMemory_us) {
      s.rtos_seen = p.total_rto.value_or(0);
      s.rto_ms_seen = p.total_rto_time_ms.value_or(0);
    }
    return;  // not the transfer's
  }
  // Time-outs since the last look that took the path a silence to answer:
  // a stall the looks did not catch while it lasted.
  if (p.total_rto && p.total_rto_time_ms) {
    const std::uint32_t rtos = static_cast<std::uint16_t>(*p.total_rto - s.rtos_seen);
    const std::int64_t recovering_us = static_cast<std::int64_t>(*p.total_rto_time_ms - s.rto_ms_seen) * kUsPerMs;
    if (rtos >= kStallBackoffs && recovering_us >= silence) {
      stalled(s, t_us - recovering_us, t_us, s.sending);
    }
    s.rtos_seen = *p.total_rto;
    s.rto_ms_seen = *p.total_rto_time_ms;
  }
  // The sender's data in flight went unanswered: since the last ACK, or since
  // the data went out after an idle spell (an old ACK is no silence then).
  if (p.unacked > 0) {
    const std::int64_t unanswered_from_us = std::max(t_us - ms_us(p.last_ack_recv_ms), s.unacked_since_us);
    if (p.backoff >= kStallBackoffs || t_us - unanswered_from_us >= silence) {
      stalled(s, std::min(unanswered_from_us, t_us), t_us, true);
    }
  }
  // The receiver's data stopped mid-transfer and came again unasked.
  const std::int64_t last_data_us = t_us - ms_us(p.last_data_recv_ms);
  if (received_grew) {
    const bool unasked = t_us - ms_us(p.last_data_sent_ms) <= s.rx_silent_from_us;
    if (s.rx_silent_from_us >= 0 && unasked) {
      stalled(s, s.rx_silent_from_us, last_data_us, false);
    }
    s.rx_silent_from_us = -1;
  } else if (!s.sending && t_us - last_data_us >= silence && s.rx_silent_from_us < 0) {
    s.rx_silent_from_us = last_data_us;
  }
}

void PathWatch::note_stall(std::int64_t from_us, std::int64_t to_us, bool sending) {
  to_us = std::max(from_us, to_us);
  for (Stall& st : stalls_) {
    if (from_us > st.to_us + kStallMerge_us || to_us + kStallMerge_us < st.from_us) continue;
    st.from_us = std::min(st.from_us, from_us);
    st.to_us = std::max(st.to_us, to_us);
    return;
  }
  if (stalls_.size() >= kMaxStalls) stalls_.pop_front();
  // Kept in the order of their start.
  const auto at = std::upper_bound(stalls_.begin(), stalls_.end(), from_us,
                                   [](std::int64_t from, const Stall& st) { return from < st.from_us; });
  stalls_.insert(at, Stall{from_us, to_us, sending});
}

void PathWatch::stalled(Tracked& s, std::int64_t from_us, std::int64_t to_us, bool sending) {
  note_stall(from_us, to_us, sending);
  s.crossed = Crossed{to_us, PathCut::none};  // what it carries after the answer is the rest
}

void PathWatch::note_rest(std::int64_t back_us, std::int64_t t_us, PathCut cut, bool sending) {
  for (Rest& r : rests_) {
    if (r.back_us != back_us || r.cut != cut) continue;
    r.to_us = std::max(r.to_us, t_us);
    return;
  }
  if (rests_.size() >= kMaxStalls) rests_.pop_front();
  rests_.push_back(Rest{back_us, t_us, t_us, cut, sending});
}

std::optional<PathDisturbance> PathWatch::disturbance(std::int64_t start_us, std::int64_t end_us) const {
  if (auto cut = cut_disturbance(start_us, end_us)) return cut;
  if (auto stall = stall_disturbance(start_us, end_us)) return stall;
  // A connection that crossed a cut or a stall carried within the transfer.
  for (const Rest& r : rests_) {
    if (r.from_us > end_us || r.to_us < start_us - kLeadMargin_us || r.back_us >= start_us) continue;
    char buf[kReasonBytes];
    if (r.cut != PathCut::none) {
      std::snprintf(buf, sizeof buf, "it began %.1f s after %s, on a connection the cut broke: the rest of a cut "
                                     "transfer",
                    seconds(start_us - r.back_us), back_text(r.cut));
      return PathDisturbance{DisturbanceKind::rest_after_cut, buf};
    }
    std::snprintf(buf, sizeof buf, "it began %.1f s after %s %s, on that connection: the rest of a stalled transfer",
                  seconds(start_us - r.back_us), connection_text(r.sending),
                  r.sending ? "was answered again" : "received again");
    return PathDisturbance{DisturbanceKind::rest_after_stall, buf};
  }
  return std::nullopt;
}

std::optional<PathDisturbance> PathWatch::cut_disturbance(std::int64_t start_us, std::int64_t end_us) const {
  char buf[kReasonBytes];
  // A cut within the transfer (or going on when it began): the earliest one.
  for (std::size_t i = 0; i < cuts_.size(); ++i) {
    const Cut& c = cuts_[i];
    const bool open = open_ && i + 1 == cuts_.size();
    const std::int64_t to_us = open ? std::numeric_limits<std::int64_t>::max() : c.to_us;
    if (c.from_us > end_us || to_us < start_us) continue;
    if (c.from_us >= start_us) {
      std::snprintf(buf, sizeof buf, "%s %.1f s into the transfer", went_text(c.cut), seconds(c.from_us - start_us));
    } else {
      std::snprintf(buf, sizeof buf, "%s when the transfer began", during_text(c.cut));
    }
    return PathDisturbance{DisturbanceKind::cut, buf};
  }
  // The rest of a cut transfer: it began soon after the newest cut before it ended.
  for (auto it = cuts_.rbegin(); it != cuts_.rend(); ++it) {
    const bool open = open_ && it == cuts_.rbegin();
    if (open || it->to_us >= start_us) continue;
    const std::int64_t window_us =
        std::max(kLeadMargin_us, std::min(it->to_us - it->from_us + kReturnGrace_us, kReturnCap_us));
    if (start_us - it->to_us > window_us) break;
    std::snprintf(buf, sizeof buf, "it began %.1f s after %s: the rest of a cut transfer",
                  seconds(start_us - it->to_us), back_text(it->cut));
    return PathDisturbance{DisturbanceKind::rest_after_cut, buf};
  }
  return std::nullopt;
}

std::optional<PathDisturbance> PathWatch::stall_disturbance(std::int64_t start_us, std::int64_t end_us) const {
  const Stall* within = nullptr;  // the first one that reached into the transfer
  const Stall* before = nullptr;  // the newest one that ended before it began
  for (const Stall& s : stalls_) {
    // What TCP sends once the path answers again goes out like the rest of a
    // cut transfer: within about the silence's length of its end (a capture
    // that starts late, behind a busy loop, still meets it there).
    const std::int64_t window_us =
        std::max(kLeadMargin_us, std::min(s.to_us - s.from_us + kReturnGrace_us, kReturnCap_us));
    if (s.to_us < start_us - window_us || s.from_us > end_us) continue;
    if (s.to_us >= start_us) {
      if (within == nullptr) within = &s;
    } else if (before == nullptr || s.to_us > before->to_us) {
      before = &s;
    }
  }
  char buf[kReasonBytes];
  if (within != nullptr) {
    const double silent_s = seconds(within->to_us - within->from_us);
    if (within->sending) {
      std::snprintf(buf, sizeof buf, "%s went unanswered for %.1f s (the path stopped answering)",
                    connection_text(true), silent_s);
    } else {
      std::snprintf(buf, sizeof buf, "%s received nothing for %.1f s mid-transfer (the path stopped answering)",
                    connection_text(false), silent_s);
    }
    return PathDisturbance{DisturbanceKind::stall, buf};
  }
  if (before == nullptr) return std::nullopt;
  std::snprintf(buf, sizeof buf, "it began %.1f s after %s %s: the rest of a stalled transfer",
                seconds(start_us - before->to_us), connection_text(before->sending),
                before->sending ? "was answered again" : "received again");
  return PathDisturbance{DisturbanceKind::rest_after_stall, buf};
}

void PathWatch::reset() {
  cuts_.clear();
  open_ = false;
  stalls_.clear();
  rests_.clear();
  sockets_.clear();
}

}  // namespace lineest
