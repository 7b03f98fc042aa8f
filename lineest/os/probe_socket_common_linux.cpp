/*
 * Has the kernel stamp a socket's datagrams with the time, and gets those stamps and ICMP errors
 * back out of the control messages of a received message. enable_timestamping has to run on the
 * descriptor first, so that the kernel attaches software stamps and numbers the sent datagrams.
 * read_error_queue takes one message per call, asks control_stamp_ns for its stamp, then walks the
 * same controls again to tell an ICMP error from a send stamp. Times are nanoseconds of the
 * realtime clock, so kernel stamps and realtime_now_ns can be compared.
 */
#include "lineest/os/probe_socket_common.h"

#include <time.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace lineest::os::probe_detail {

bool enable_timestamping(int fd) {
  const int flags = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                    SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY |
                    SOF_TIMESTAMPING_OPT_ID;
  return ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

std::int64_t realtime_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Widened before the product so that it is computed in 64 bits: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::optional<std::int64_t> control_stamp_ns(const void* msghdr_ptr) {
  auto* msg = static_cast<msghdr*>(const_cast<void*>(msghdr_ptr));
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_TIMESTAMPING && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);  // slot 0: software stamp
      // A zero slot means no software stamp was taken; the walk then goes on to the next control.
      if (ts.tv_sec != 0 || ts.tv_nsec != 0)
        return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    } else if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
  }
  return std::nullopt;
}

std::optional<ErrQueueEntry> read_error_queue(int fd) {
  ErrQueueEntry entry;
  alignas(cmsghdr) unsigned char control[512];
  iovec iov{entry.payload, sizeof entry.payload};
  sockaddr_in from{};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = -1;
  do {
    n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // An empty queue and a real receive error look the same to the caller.
  if (n < 0) return std::nullopt;
  // At most the 64 bytes of the payload buffer; the rest of a longer datagram is dropped. A send
  // stamp carries no data because of TSONLY.
  entry.payload_len = static_cast<std::size_t>(n);
  entry.kind = ErrQueueEntry::Kind::other;
  entry.stamp_realtime_ns = control_stamp_ns(&msg);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    const bool recverr = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR);
    if (!recverr || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
    sock_extended_err ee{};
    // Copied out, because the control bytes need not be aligned for the struct.
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    if (ee.ee_origin == SO_EE_ORIGIN_ICMP) {
      entry.kind = ErrQueueEntry::Kind::icmp;
      entry.icmp_type = ee.ee_type;
      entry.icmp_code = ee.ee_code;
      // An ICMP error names the datagram it is about by that datagram's destination.
      if (msg.msg_namelen >= sizeof from && from.sin_family == AF_INET) entry.original_port = ntohs(from.sin_port);
      // The offender address follows the extended error inside the same control.
      if (c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in))) {
        sockaddr_in off{};
        std::memcpy(&off, CMSG_DATA(c) + sizeof(sock_extended_err), sizeof off);
        if (off.sin_family == AF_INET) entry.offender_be = off.sin_addr.s_addr;
      }
    } else if (ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING) {
      entry.kind = ErrQueueEntry::Kind::tx_stamp;
      // OPT_ID counts the datagrams from 0, so the third one sent after enabling reports 2.
      entry.stamp_id = ee.ee_data;
    }
  }
  return entry;
}

}  // namespace lineest::os::probe_detail
