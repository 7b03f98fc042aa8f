/*
 * Turns rows of the kernel's TCP socket table into statistics samples that carry a smoothed RTT. A
 * poll that is due calls the dump, drops the rows without a usable RTT and keys the rest by
 * connection id; merge_socket_srtts then folds them into the byte table in a separate step. The id
 * is computed from normalised addresses, because a socket and its packets must give the same key
 * for the merge to find the entry.
 */
#include "lineest/capture/socket_rtt_poll.h"

#include <sys/socket.h>

#include <cmath>
#include <cstring>
#include <utility>

#include "lineest/capture/flow_capture.h"

namespace lineest {
namespace {

constexpr std::size_t kMappedPrefixBytes = 12;
constexpr std::uint8_t kMappedPrefix[kMappedPrefixBytes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr std::size_t kIpv4Bytes = 4;

bool ipv4_mapped(const std::array<std::uint8_t, 16>& a) {
  return std::memcmp(a.data(), kMappedPrefix, kMappedPrefixBytes) == 0;
}

}  // namespace

SocketRowEnds socket_row_ends(const os::TcpSocketRow& row) {
  SocketRowEnds e;
  e.v6 = row.family == AF_INET6;
  e.local = row.local.bytes;
  e.remote = row.remote.bytes;
  // Both ends must be mapped before the row becomes IPv4. The address then moves from bytes 12 to
  // 15 to the first four, and the rest is zeroed so that no prefix bytes enter the connection id.
  if (e.v6 && ipv4_mapped(e.local) && ipv4_mapped(e.remote)) {
    e.v6 = false;
    e.local = {};
    e.remote = {};
    std::memcpy(e.local.data(), row.local.bytes.data() + kMappedPrefixBytes, kIpv4Bytes);
    std::memcpy(e.remote.data(), row.remote.bytes.data() + kMappedPrefixBytes, kIpv4Bytes);
  }
  return e;
}

std::uint64_t socket_row_tcb(const os::TcpSocketRow& row) {
  const SocketRowEnds e = socket_row_ends(row);
  return flow_tcb(e.local, row.local_port, e.remote, row.remote_port, e.v6);
}

std::optional<TcpStatsSample> socket_srtt_sample(const os::TcpSocketRow& row, std::int64_t time) {
  if (row.state != os::kTcpEstablished || !row.rtt || row.rtt->rtt_us == 0) return std::nullopt;
  TcpStatsSample s;
  s.tcb = socket_row_tcb(row);
  s.time = time;
  s.srtt = row.rtt->rtt_us;
  s.present = kStatSRtt;
  return s;
}

int merge_socket_srtts(TcbByteTable& table, const std::vector<TcpStatsSample>& samples) {
  int merged = 0;
  for (TcpStatsSample s : samples) {
    // Looked up first because merge_stats would otherwise create an entry for a connection the
    // table does not hold.
    const EtwByteEntry* e = table.entry(s.tcb);
    if (e == nullptr) continue;
    s.time = e->last_time;
    if (table.merge_stats(s)) ++merged;
  }
  return merged;
}

SocketRttPoll::SocketRttPoll(Dump dump, std::int64_t ticks_hz)
    : dump_(std::move(dump)),
      interval_ticks_(static_cast<std::int64_t>(std::llround(kSocketRttPoll_s * static_cast<double>(ticks_hz)))) {}

std::vector<TcpStatsSample> SocketRttPoll::poll(std::int64_t now) {
  std::vector<TcpStatsSample> out;
  if (!dump_) return out;
  // polled_ is needed because last_ starts at 0, which could be a real clock value. The time is
  // stored before the dump, so a failed dump uses up its interval too.
  if (polled_ && now >= last_ && now - last_ < interval_ticks_) return out;
  polled_ = true;
  last_ = now;
  ++polls_;
  const auto rows = dump_();
  if (!rows) {
    ++failures_;  // tried again at the next interval
    return out;
  }
  for (const os::TcpSocketRow& row : *rows) {
    if (auto s = socket_srtt_sample(row, now)) out.push_back(*s);
  }
  return out;
}

void SocketRttPoll::reset() {
  last_ = 0;
  polled_ = false;
  polls_ = 0;
  failures_ = 0;
}

std::optional<std::vector<os::TcpSocketRow>> dump_socket_rtts() {
  std::vector<os::TcpSocketRow> rows;
  bool dumped = false;
  for (int family : {AF_INET, AF_INET6}) {
    auto r = os::dump_tcp_sockets(family, 1U << os::kTcpEstablished, nullptr, os::TcpDumpInfo::rtt);
    // One family failing is tolerated; the result is empty only when both fail. A successful dump
    // without connections gives an empty list instead.
    if (!r.ok()) continue;
    dumped = true;
    rows.insert(rows.end(), r.value.begin(), r.value.end());
  }
  if (!dumped) return std::nullopt;
  return rows;
}

}  // namespace lineest
