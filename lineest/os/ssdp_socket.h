// The UDP socket of an SSDP search: M-SEARCH datagrams go to the SSDP
// multicast group out of one chosen interface only (IP_MULTICAST_IF by index,
// multicast TTL 1 so they never leave the link), and unicast answers come back
// to the socket's ephemeral port. Nothing here throws, prints or exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lineest::os {

enum class SsdpReceiveKind {
  datagram,  // one datagram arrived (text and source set)
  timeout,   // nothing within the time-out
  failed,    // the receive failed (error holds the errno)
};
std::string_view to_string(SsdpReceiveKind kind);

struct SsdpDatagram {
  SsdpReceiveKind kind = SsdpReceiveKind::failed;
  std::string text;         // at most max_bytes of the datagram
  std::string source_ipv4;  // the sender's address text
  int error = 0;
};

class SsdpSocket {
 public:
  SsdpSocket() = default;
  ~SsdpSocket();
  SsdpSocket(const SsdpSocket&) = delete;
  SsdpSocket& operator=(const SsdpSocket&) = delete;

  // Opens the socket with multicast sends bound to the interface (index > 0;
  // 0 leaves the kernel's choice). Returns 0 or an errno.
  [[nodiscard]] int open(int ifindex);
  // Sends one datagram to group:port. Returns 0 or an errno.
  [[nodiscard]] int send_to(const std::string& group_ipv4, std::uint16_t port, std::string_view text);
  // Waits up to timeout_ms for one datagram and keeps at most max_bytes of it.
  [[nodiscard]] SsdpDatagram receive(int timeout_ms, std::size_t max_bytes);
  void close();
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace lineest::os
