/*
 * Sends one IPv4 echo request and waits for the first answer that belongs to it. The entry point
 * picks a socket and hands it to a single routine that builds the packet, sends it and polls until
 * an answer, the deadline or a cancel. On a datagram socket ICMP errors come through the error
 * queue and replies as ordinary data; on a raw socket both are read as packets and matched by
 * hand. The send times gathered along the way are turned into the round-trip time once an answer
 * is found.
 */
#include "lineest/os/icmp_probe.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "lineest/os/clock.h"
#include "lineest/os/probe_socket_common.h"
#include "lineest/os/unique_fd.h"

namespace lineest::os {
namespace {

namespace pd = probe_detail;

constexpr std::size_t kIcmpHeaderBytes = 8;
constexpr std::size_t kMaxIpHeaderBytes = 60;
// Room after the echoed payload for headers of an error that quotes more than we sent.
constexpr std::size_t kReplySlackBytes = 48;
constexpr std::int64_t kCancelSlice_ms = 50;  // how soon a wait sees a cancel request

// Raw sockets see the ICMP traffic of other probes too, so each raw probe takes the next id.
// Starting from the process id makes it unlikely that two processes use the same ones. Wrapping at
// 16 bits is harmless.
std::atomic<std::uint16_t> g_raw_echo_id{static_cast<std::uint16_t>(::getpid() * 2654435761u >> 16)};


// Errors that mean this kind of socket is not available here, so the raw kind is worth a try.
// Others, such as running out of descriptors, would hit the raw socket as well.
bool refused_by_policy(int err) {
  return err == EACCES || err == EPERM || err == EPROTONOSUPPORT || err == EAFNOSUPPORT ||
         err == ESOCKTNOSUPPORT;
}

struct Waiting {
  std::optional<std::int64_t> tx_stamp_ns;
  std::int64_t tx_stamp_mono_ns = 0;  // the same stamp on the monotonic clock
  std::int64_t sent_mono_ns = 0;
};

void finish_rtt(IcmpAnswer& a, const Waiting& w, std::optional<std::int64_t> rx_stamp_ns,
                std::int64_t recv_mono_ns) {
  a.sent_mono_ns = w.tx_stamp_mono_ns;
  // The stamps come from the real-time clock, which can be set back between them; then the
  // monotonic times are used. A difference of 12,500,000 ns gives 12.5 ms.
  if (w.tx_stamp_ns && rx_stamp_ns && *rx_stamp_ns >= *w.tx_stamp_ns) {
    a.rtt_ms = static_cast<double>(*rx_stamp_ns - *w.tx_stamp_ns) / 1e6;
    a.kernel_stamped = true;
  } else {
    a.rtt_ms = static_cast<double>(recv_mono_ns - w.sent_mono_ns) / 1e6;
  }
}

// Drains the error queue; returns an answer when an ICMP error of ours was there.
std::optional<IcmpAnswer> drain_errors(int fd, Waiting& w) {
  // The queue mixes send stamps with ICMP errors. A stamp is stored in w and the loop goes on, so
  // an error found after it already gets a kernel-based time.
  while (auto e = pd::read_error_queue(fd)) {
    if (e->kind == pd::ErrQueueEntry::Kind::tx_stamp) {
      if (!w.tx_stamp_ns && e->stamp_realtime_ns) {
        w.tx_stamp_ns = e->stamp_realtime_ns;
        // Shifts the stamp by the current gap between the clocks. With real time at 1000 s and
        // monotonic time at 40 s the gap is -960 s, so a stamp of 999.9 s becomes 39.9 s.
        w.tx_stamp_mono_ns = *e->stamp_realtime_ns + (monotonic_ns() - realtime_ns());
      }
      continue;
    }
    if (e->kind != pd::ErrQueueEntry::Kind::icmp) continue;
    IcmpAnswer a;
    a.kind = IcmpAnswerKind::icmp_error;
    a.icmp_type = e->icmp_type;
    a.icmp_code = e->icmp_code;
    a.responder_be = e->offender_be;
    finish_rtt(a, w, e->stamp_realtime_ns, monotonic_ns());
    return a;
  }
  return std::nullopt;
}

// Parses one packet read from a raw ICMP socket (IP header first). An answer when
// it is the reply to, or an ICMP error about, our request (id, sequence, destination).
std::optional<IcmpAnswer> match_raw_packet(const std::uint8_t* p, std::size_t n, std::uint16_t id,
                                           std::uint16_t seq, std::uint32_t dest_be) {
  if (n < 20) return std::nullopt;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with options.
  // Each length is checked before anything behind it is read.
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (ihl < 20 || n < ihl + kIcmpHeaderBytes) return std::nullopt;
  std::uint32_t src_be = 0;
  std::memcpy(&src_be, p + 12, 4);
  const std::uint8_t* icmp = p + ihl;
  const std::uint8_t type = icmp[0];
  const auto id_seq_match = [&](const std::uint8_t* h) {
    std::uint16_t hid = 0, hseq = 0;
    std::memcpy(&hid, h + 4, 2);
    std::memcpy(&hseq, h + 6, 2);
    return ntohs(hid) == id && ntohs(hseq) == seq;
  };
  IcmpAnswer a;
  if (type == ICMP_ECHOREPLY) {
    if (!id_seq_match(icmp) || src_be != dest_be) return std::nullopt;
    a.kind = IcmpAnswerKind::echo_reply;
  } else if (type == ICMP_DEST_UNREACH || type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB ||
             type == ICMP_SOURCE_QUENCH || type == ICMP_REDIRECT) {
    // An error quotes the IP header and at least the first 8 bytes of the packet that caused it.
    // The smallest accepted one is 20 + 8 + 20 + 8 = 56 bytes.
    const std::uint8_t* inner = icmp + kIcmpHeaderBytes;
    const std::size_t left = n - ihl - kIcmpHeaderBytes;
    if (left < 20) return std::nullopt;
    const std::size_t inner_ihl = static_cast<std::size_t>(inner[0] & 0x0f) * 4;
    if (inner_ihl < 20 || left < inner_ihl + kIcmpHeaderBytes) return std::nullopt;
    std::uint32_t inner_dst = 0;
    std::memcpy(&inner_dst, inner + 16, 4);
    const std::uint8_t* inner_icmp = inner + inner_ihl;
    // The quoted destination is compared, not the sender of the error, since that is often a
    // router on the way.
    if (inner[9] != IPPROTO_ICMP || inner_dst != dest_be || inner_icmp[0] != ICMP_ECHO ||
        !id_seq_match(inner_icmp))
      return std::nullopt;
    a.kind = IcmpAnswerKind::icmp_error;
  } else {
    return std::nullopt;
  }
  a.icmp_type = type;
  a.icmp_code = icmp[1];
  a.responder_be = src_be;
  return a;
}

IcmpAnswer run_echo(int fd, IcmpSocketKind kind, const IcmpEchoRequest& req) {
  IcmpAnswer out;
  out.socket_kind = kind;
  const int ttl = req.ttl;
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
    out.error = errno;
    return out;
  }
  // Without IP_RECVERR the datagram socket would not queue ICMP errors with their type, code and
  // sender. A raw socket receives them as normal packets.
  if (kind == IcmpSocketKind::datagram) ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  pd::enable_timestamping(fd);

  // For a datagram socket the kernel fills in its own id, so 0 is only a placeholder there.
  const std::uint16_t id =
      kind == IcmpSocketKind::raw ? g_raw_echo_id.fetch_add(1, std::memory_order_relaxed) : 0;
  std::vector<std::uint8_t> packet(kIcmpHeaderBytes + req.payload.size(), 0);
  packet[0] = ICMP_ECHO;
  const std::uint16_t id_be = htons(id), seq_be = htons(req.sequence);
  std::memcpy(&packet[4], &id_be, 2);
  std::memcpy(&packet[6], &seq_be, 2);
  if (!req.payload.empty()) std::memcpy(&packet[8], req.payload.data(), req.payload.size());
  // Must come after all other fields are set, with the checksum bytes still zero. On a datagram
  // socket the kernel computes it.
  if (kind == IcmpSocketKind::raw) {
    const std::uint16_t sum = internet_checksum(packet.data(), packet.size());
    std::memcpy(&packet[2], &sum, 2);  // already in network order
  }

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = req.destination_be;
  Waiting w;
  w.sent_mono_ns = monotonic_ns();
  // A time-out of 0 or less puts the deadline at the send time: the request still leaves, but the
  // loop below ends at once with a time-out.
  const std::int64_t deadline_ns =
      w.sent_mono_ns + static_cast<std::int64_t>(req.timeout_ms > 0 ? req.timeout_ms : 0) * 1'000'000;
  ssize_t sent = -1;
  if (req.before_send) req.before_send();
  do {
    sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    out.error = errno;
    return out;
  }

  // Holds the outer IP and ICMP headers, the quoted ones, the payload and the slack: 184 bytes
  // plus payload, so 240 for a 56-byte payload.
  std::vector<std::uint8_t> buf(kMaxIpHeaderBytes + kIcmpHeaderBytes + req.payload.size() +
                                kReplySlackBytes + kMaxIpHeaderBytes + kIcmpHeaderBytes);
  for (;;) {
    const std::int64_t now = monotonic_ns();
    if (now >= deadline_ns) break;
    if (req.cancelled && req.cancelled()) break;
    pollfd pfd{fd, POLLIN, 0};
    // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and make the loop spin
    // until the deadline.
    std::int64_t wait_ms = (deadline_ns - now + 999'999) / 1'000'000;
    if (req.cancelled) wait_ms = std::min(wait_ms, kCancelSlice_ms);
    const int pr = ::poll(&pfd, 1, static_cast<int>(wait_ms));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    if (pr == 0) continue;  // the deadline or the next look at cancelled
    // poll reports a filled error queue even though only POLLIN was asked for. It has to be
    // emptied first, or the next poll would return immediately again.
    if (auto err = drain_errors(fd, w)) {
      err->socket_kind = kind;
      return *err;
    }
    if ((pfd.revents & POLLIN) == 0) continue;
    alignas(cmsghdr) unsigned char control[256];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    const std::int64_t recv_mono = monotonic_ns();
    // Nothing to read after all; the deadline check at the top still bounds the loop.
    if (n < 0) continue;
    const auto rx_stamp = pd::control_stamp_ns(&msg);
    std::optional<IcmpAnswer> a;
    if (kind == IcmpSocketKind::datagram) {
      // The kernel delivers only this socket's replies (by echo id): check type and sequence.
      std::uint16_t seq = 0;
      // Data from an ICMP datagram socket starts at the ICMP header, without an IP header, so the
      // type is at 0 and the sequence at 6.
      if (n >= static_cast<ssize_t>(kIcmpHeaderBytes) && buf[0] == ICMP_ECHOREPLY) {
        std::memcpy(&seq, &buf[6], 2);
        if (ntohs(seq) == req.sequence) {
          IcmpAnswer r;
          r.kind = IcmpAnswerKind::echo_reply;
          r.responder_be = req.destination_be;
          a = r;
        }
      }
    } else {
      a = match_raw_packet(buf.data(), static_cast<std::size_t>(n), id, req.sequence,
                           req.destination_be);
    }
    if (!a) continue;
    // The result is ignored because the reply is already in hand; only the stamp stored in w
    // matters.
    if (!w.tx_stamp_ns) drain_errors(fd, w);  // the send stamp may still be queued
    a->socket_kind = kind;
    finish_rtt(*a, w, rx_stamp, recv_mono);
    return *a;
  }
  out.kind = IcmpAnswerKind::timeout;
  return out;
}

}  // namespace

std::string_view to_string(IcmpSocketKind kind) {
  switch (kind) {
    case IcmpSocketKind::none: return "none";
    case IcmpSocketKind::datagram: return "datagram";
    case IcmpSocketKind::raw: return "raw";
  }
  return "none";
}

std::string_view to_string(IcmpAnswerKind kind) {
  switch (kind) {
    case IcmpAnswerKind::echo_reply: return "echo_reply";
    case IcmpAnswerKind::icmp_error: return "icmp_error";
    case IcmpAnswerKind::timeout: return "timeout";
    case IcmpAnswerKind::failed: return "failed";
  }
  return "failed";
}

std::uint16_t internet_checksum(const std::uint8_t* data, std::size_t len) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  // Adds big-endian 16-bit words, an odd last byte counting as the high half of a word. Carries
  // are folded back in: 0x10001 becomes 0x0002. The bytes 08 00 00 00 00 01 00 02 sum to 0x0803,
  // and the complement is 0xF7FC.
  for (; i + 1 < len; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < len) sum += static_cast<std::uint32_t>(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum & 0xffff));
}

// A zero destination returns failed with error 0 before a socket is opened. Otherwise the guard
// closes the socket after run_echo returns.
IcmpAnswer send_icmp_echo(const IcmpEchoRequest& request) {
  IcmpAnswer out;
  if (request.destination_be == 0) return out;
  int first_error = 0;
  if (request.policy != IcmpSocketPolicy::raw_only) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd >= 0) {
      UniqueFd guard(fd);
      return run_echo(fd, IcmpSocketKind::datagram, request);
    }
    first_error = errno;
    if (request.policy == IcmpSocketPolicy::datagram_only || !refused_by_policy(first_error)) {
      out.error = first_error;
      return out;
    }
  }
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  if (fd < 0) {
    // When both kinds were tried, the datagram error is the one reported; the raw error shows only
    // under raw_only.
    out.error = first_error != 0 ? first_error : errno;
    return out;
  }
  UniqueFd guard(fd);
  return run_echo(fd, IcmpSocketKind::raw, request);
}

}  // namespace lineest::os
