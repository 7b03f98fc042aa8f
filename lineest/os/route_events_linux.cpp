/*
 * Listens on a non-blocking rtnetlink socket for link and IPv4 route messages and reduces them to
 * two flags. open() must succeed before there is an object to drain; drain() then receives until
 * the queue is empty and hands each message to note_route_event. That function sets flags and does
 * not clear them, so the order of messages within one drain does not matter.
 */
#include "lineest/os/route_events.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>

#include "lineest/os/netlink.h"

namespace lineest::os {
namespace {

// Links report their carrier as IFF_LOWER_UP (linux/if.h; net/if.h predates it).
constexpr unsigned kIffLowerUp = 1u << 16;
constexpr std::size_t kReceiveBytes = 64 * 1024;
// SO_RCVBUF is capped by net.core.rmem_max, and open() carries on with whatever size it gets.
constexpr int kQueueBytes = 1 << 20;  // announcements of a loop held up for seconds

}  // namespace

void note_route_event(const nlmsghdr& msg, int ifindex, RouteEventsSeen& seen) {
  if (msg.nlmsg_type == RTM_DELROUTE) {
    if (msg.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    rtmsg rt{};
    std::memcpy(&rt, NLMSG_DATA(&msg), sizeof rt);
    // Prefix length 0 marks a default route; a /24 has length 24 and is passed over.
    if (rt.rtm_family != AF_INET || rt.rtm_dst_len != 0 || rt.rtm_type != RTN_UNICAST) return;
    const NetlinkAttrs attrs(msg, sizeof(rtmsg));
    // rtm_table is one byte, so table numbers above 255 need RTA_TABLE, which wins when present.
    const std::uint32_t table = attrs.value<std::uint32_t>(RTA_TABLE).value_or(rt.rtm_table);
    if (table != RT_TABLE_MAIN) return;
    const auto oif = attrs.value<std::int32_t>(RTA_OIF);
    if (ifindex > 0 && oif && *oif != ifindex) return;
    seen.route_gone = true;
  } else if (msg.nlmsg_type == RTM_NEWLINK || msg.nlmsg_type == RTM_DELLINK) {
    if (msg.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    ifinfomsg info{};
    std::memcpy(&info, NLMSG_DATA(&msg), sizeof info);
    if (ifindex <= 0 || info.ifi_index != ifindex) return;  // without a measured interface only routes tell
    // A pulled cable clears only the carrier bit and leaves IFF_UP set, so both are tested.
    const bool carries = (info.ifi_flags & IFF_UP) && (info.ifi_flags & kIffLowerUp);
    if (msg.nlmsg_type == RTM_DELLINK || !carries) seen.link_down = true;
  }
}

std::unique_ptr<RouteEvents> RouteEvents::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kQueueBytes, sizeof kQueueBytes);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  // The constructor is private, which rules out make_unique; from here the object owns fd and
  // closes it.
  return std::unique_ptr<RouteEvents>(new RouteEvents(fd));
}

RouteEvents::RouteEvents(int fd) : fd_(fd), buf_(kReceiveBytes) {}

RouteEvents::~RouteEvents() {
  if (fd_ >= 0) ::close(fd_);
}

RouteEventsSeen RouteEvents::drain(int ifindex) {
  RouteEventsSeen seen;
  for (;;) {
    const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n < 0) {
      // ENOBUFS: the kernel dropped announcements of a full queue; what is
      // still queued is read on.
      if (errno == EINTR || errno == ENOBUFS) continue;
      break;  // EAGAIN: drained
    }
    if (n == 0) break;
    int error = 0;
    (void)walk_messages(buf_.data(), static_cast<std::size_t>(n), [&](const nlmsghdr& msg) {
      note_route_event(msg, ifindex, seen);
      return true;
    }, &error);
  }
  return seen;
}

}  // namespace lineest::os
