/*
 * Adds up, per TCP socket, how far the kernel's sent and resent byte counters moved between the
 * first and the newest look since open(). open() empties the tally, see_sockets() counts only
 * while it is open, and totals() can still be read after close().
 */
#include "lineest/netenv/sent_tally.h"

#include <algorithm>

namespace lineest {

void SentTally::open(std::int64_t t_us) {
  open_ = true;
  opened_us_ = t_us;
  sockets_.clear();
}

void SentTally::see_sockets(std::int64_t t_us, const std::vector<os::TcpSocketRow>& rows) {
  if (!open_ || t_us < opened_us_) return;
  for (const os::TcpSocketRow& row : rows) {
    if (!row.progress || !row.progress->bytes_sent || !row.progress->bytes_retrans) continue;
    const os::TcpProgressInfo& p = *row.progress;
    const SocketKey key = socket_key_of(row);
    auto it = sockets_.find(key);
    if (it == sockets_.end()) {
      // At the limit newcomers are passed over, while sockets already held that come later in the
      // same dump still get updated.
      if (sockets_.size() >= kMaxSockets) continue;
      Counted c;
      c.first_sent = c.sent = *p.bytes_sent;
      c.first_resent = c.resent = *p.bytes_retrans;
      c.mss = p.snd_mss;
      sockets_.emplace(key, c);
      continue;
    }
    Counted& c = it->second;
    // A counter that went back is another connection on the same four-tuple:
    // it counts from here.
    if (*p.bytes_sent < c.sent || *p.bytes_retrans < c.resent) {
      c.first_sent = c.sent = *p.bytes_sent;
      c.first_resent = c.resent = *p.bytes_retrans;
    }
    c.sent = *p.bytes_sent;
    c.resent = *p.bytes_retrans;
    c.mss = std::max(c.mss, p.snd_mss);
  }
}

std::optional<SentTally::Totals> SentTally::totals() const {
  Totals t;
  for (const auto& [key, c] : sockets_) {
    const std::uint64_t sent = c.sent - c.first_sent;
    if (sent == 0) continue;
    t.sent_bytes += sent;
    // Capped so that the resent share never exceeds the whole: 1000 sent and 1200 resent count as
    // 1000 resent.
    t.resent_bytes += std::min(sent, c.resent - c.first_resent);
    t.mss = std::max(t.mss, c.mss);
    ++t.sockets;
  }
  if (t.sockets == 0) return std::nullopt;
  return t;
}

}  // namespace lineest
