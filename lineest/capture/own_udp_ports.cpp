/*
 * Decides from periodic reads of the socket tables whether a local UDP port belongs to this
 * process. A query first checks whether a new read is due, then looks the port up in own_, which
 * maps each port and table family to the time of the last read that showed it as ours. A read
 * updates that map in three passes whose order matters: stamp our ports, remove those taken over
 * by others, then expire the old ones.
 */
#include "lineest/capture/own_udp_ports.h"

#include <algorithm>

#include "lineest/os/sock_diag.h"

namespace lineest {

OwnUdpPorts::OwnUdpPorts(Reader reader, Now now, std::int64_t ticks_hz)
    : reader_(std::move(reader)), now_(std::move(now)),
      refresh_ticks_(static_cast<std::int64_t>(kOwnUdpRefresh_s * static_cast<double>(ticks_hz))),
      keep_ticks_(static_cast<std::int64_t>(kOwnUdpKeep_s * static_cast<double>(ticks_hz))) {}

bool OwnUdpPorts::owned(std::uint16_t port, bool v6) const {
  if (own_.count({port, true}) != 0) return true;  // udp6 sockets carry both families
  return !v6 && own_.count({port, false}) != 0;
}

void OwnUdpPorts::refresh(std::int64_t now) {
  // Set before the reader runs, so a failed read also waits for the next interval instead of being
  // repeated for each datagram.
  read_once_ = true;
  last_read_ = now;
  ++reads_;
  const std::optional<UdpPortSnapshot> snap = reader_ ? reader_() : std::nullopt;
  if (!snap) return;  // unreadable: keep what the last read knew
  listed_.clear();
  const auto mine = [&](const os::UdpSocketEntry& row) {
    return std::binary_search(snap->own_inodes.begin(), snap->own_inodes.end(), row.inode);
  };
  for (const os::UdpSocketEntry& row : snap->rows) {
    if (row.inode == 0) continue;
    listed_.insert(row.local_port);
    if (mine(row)) own_[{row.local_port, row.v6}] = now;
  }
  // A port that only another process holds now is no longer ours.
  for (const os::UdpSocketEntry& row : snap->rows) {
    if (row.inode == 0 || mine(row)) continue;
    const auto it = own_.find({row.local_port, row.v6});
    // A port can be shared by our socket and a foreign one. An entry stamped now was seen as ours
    // in this same read, so it stays whatever the order of the rows.
    if (it != own_.end() && it->second != now) own_.erase(it);
  }
  for (auto it = own_.begin(); it != own_.end();)
    it = now - it->second > keep_ticks_ ? own_.erase(it) : std::next(it);
}

bool OwnUdpPorts::is_own(std::uint16_t local_port, bool v6, std::int64_t sample_time) {
  const std::int64_t now = now_ ? now_() : sample_time;
  const std::int64_t age = now - last_read_;
  if (!read_once_ || age >= refresh_ticks_ || age < 0) {
    asked_.clear();
    asked_reads_ = 0;
    refresh(now);
  } else if (listed_.count(local_port) == 0 && sample_time > last_read_ && asked_reads_ < kOwnUdpAskedReads &&
             asked_.insert(local_port).second) {
    // The insert is the last condition tested, so a port is marked as having asked only when a
    // read really follows.
    ++asked_reads_;
    refresh(now);
  }
  return owned(local_port, v6);
}

std::optional<UdpPortSnapshot> read_udp_port_snapshot() {
  auto rows = os::read_udp_sockets();
  if (!rows) return std::nullopt;
  return UdpPortSnapshot{std::move(*rows), os::own_socket_inodes()};
}

}  // namespace lineest
