/*
 * Asks the kernel over rtnetlink about routes, neighbours and link addresses and turns its reply
 * messages into plain rows. A live read opens a fresh socket, sends one request through transact
 * and gives each message to a parser, which skips what is not its kind; replayed recordings go
 * through the same parsers. Failures travel as errno values in RtnlResult. The higher calls build
 * on the lower ones: default_routes filters dump_routes, neighbour_mac searches dump_neighbours,
 * and resolve_neighbour_mac sends a datagram with provoke_resolution before it polls
 * neighbour_mac. No state is kept between calls.
 */
#include "lineest/os/rtnl_tables.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "lineest/os/netlink.h"

namespace lineest::os {
namespace {

constexpr std::uint16_t kDiscardPort = 9;      // RFC 863: nobody answers, nothing is started
constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kIpv6Bytes = 16;
constexpr std::size_t kMaxHardwareAddrBytes = 32;  // above every link type's address length
constexpr int kResolvePollMs = 20;  // an ARP answer on a LAN takes well under a millisecond
// Incomplete and failed entries are left out. Stale stays in: its address is still known, only not
// recently confirmed.
constexpr std::uint16_t kUsableNudStates =
    NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT | NUD_NOARP;

// The 0 for other families doubles as the test for an unsupported or empty address throughout this
// code.
std::size_t family_bytes(int family) {
  if (family == AF_INET) return kIpv4Bytes;
  if (family == AF_INET6) return kIpv6Bytes;
  return 0;
}

// An address attribute of the family, checked for its exact length.
IpAddr addr_attr(const NetlinkAttrs& attrs, std::uint16_t type, int family) {
  IpAddr out;
  const auto b = attrs.bytes(type);
  const std::size_t n = family_bytes(family);
  // A wrong length gives an empty address, not a partial copy. For IPv4 the 12 bytes behind the
  // address stay zero, which operator== needs because it compares all 16.
  if (!b || n == 0 || b->size() != n) return out;
  out.family = family;
  std::memcpy(out.bytes.data(), b->data(), n);
  return out;
}

// RTA_MULTIPATH: the first next hop's interface and gateway (ECMP default routes).
void first_nexthop(const rtattr* mp, int family, RouteEntry& route) {
  // rta_len counts its own 4-byte header. A single hop with an IPv4 gateway has rta_len 20: 4 for
  // the header, 8 for the rtnexthop and 8 for the gateway attribute, so total is 16.
  const std::size_t total = mp->rta_len - RTA_LENGTH(0);
  const auto* p = static_cast<const unsigned char*>(RTA_DATA(mp));
  if (total < sizeof(rtnexthop)) return;
  rtnexthop nh{};
  std::memcpy(&nh, p, sizeof nh);
  // rtnh_len covers the hop and its attributes. Bounding it on both sides keeps the attribute walk
  // below inside the payload and its length from wrapping.
  if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > total) return;
  // An interface or gateway given by the route itself takes precedence; the hop only fills gaps.
  if (route.ifindex == 0) route.ifindex = static_cast<std::uint32_t>(nh.rtnh_ifindex);
  const NetlinkAttrs inner(p + RTNH_ALIGN(sizeof(rtnexthop)),
                           nh.rtnh_len > RTNH_ALIGN(sizeof(rtnexthop))
                               ? nh.rtnh_len - RTNH_ALIGN(sizeof(rtnexthop))
                               : 0);
  if (route.gateway.empty()) route.gateway = addr_attr(inner, RTA_GATEWAY, family);
}

// Copies the fixed struct behind the netlink header, after checking that the message holds all of
// it. For the 12-byte rtmsg, nlmsg_len must be at least 16 + 12 = 28.
template <typename T>
bool fixed_header(const nlmsghdr& msg, T& out) {
  if (msg.nlmsg_len < NLMSG_LENGTH(sizeof(T))) return false;
  std::memcpy(&out, NLMSG_DATA(&msg), sizeof(T));
  return true;
}

std::optional<NetlinkSocket> open_route_socket(int* err) {
  return NetlinkSocket::open(NETLINK_ROUTE, err);
}

}  // namespace

// ---- IpAddr ----

bool IpAddr::is_v4() const { return family == AF_INET; }

std::uint32_t IpAddr::v4_be() const {
  if (family != AF_INET) return 0;
  std::uint32_t v = 0;
  // The copy keeps memory order: bytes 1, 2, 3, 4 read as 0x04030201 on a little-endian machine,
  // so use ntohl before comparing magnitudes.
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

bool IpAddr::is_unspecified() const {
  const std::size_t n = family_bytes(family);
  // An empty address is not the unspecified one; callers that accept neither must test both.
  if (n == 0) return false;
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                     [](std::uint8_t b) { return b == 0; });
}

std::string IpAddr::to_string() const {
  if (family_bytes(family) == 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // INET6_ADDRSTRLEN is 46 with the terminating null, so text of up to 45 characters passes.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a null-terminated string, which a string_view does not promise.
  const std::string s(text);
  IpAddr out;
  if (::inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

IpAddr IpAddr::v4_from_be(std::uint32_t addr_be) {
  IpAddr out;
  out.family = AF_INET;
  std::memcpy(out.bytes.data(), &addr_be, sizeof addr_be);
  return out;
}

bool NeighbourEntry::usable() const {
  // A valid state without an address is no use to a caller that wants the MAC, so both are
  // required.
  return !mac.empty() && (state & kUsableNudStates) != 0;
}

// ---- parsers ----

std::optional<RouteEntry> parse_route_message(const nlmsghdr& msg) {
  if (msg.nlmsg_type != RTM_NEWROUTE) return std::nullopt;
  rtmsg rt{};
  if (!fixed_header(msg, rt)) return std::nullopt;
  if (rt.rtm_family != AF_INET && rt.rtm_family != AF_INET6) return std::nullopt;
  const NetlinkAttrs attrs(msg, sizeof(rtmsg));
  RouteEntry r;
  r.family = rt.rtm_family;
  r.dst_prefix_len = rt.rtm_dst_len;
  r.type = rt.rtm_type;
  r.protocol = rt.rtm_protocol;
  r.scope = rt.rtm_scope;
  // The one-byte rtm_table cannot hold a table number above 255; RTA_TABLE carries the full 32
  // bits.
  r.table = attrs.value<std::uint32_t>(RTA_TABLE).value_or(rt.rtm_table);
  r.dst = addr_attr(attrs, RTA_DST, r.family);
  r.gateway = addr_attr(attrs, RTA_GATEWAY, r.family);
  r.pref_src = addr_attr(attrs, RTA_PREFSRC, r.family);
  r.ifindex = attrs.value<std::uint32_t>(RTA_OIF).value_or(0);
  // A route without RTA_PRIORITY has metric 0 and so sorts ahead of one with metric 100.
  r.priority = attrs.value<std::uint32_t>(RTA_PRIORITY).value_or(0);
  // This comes last because first_nexthop looks at the interface and gateway already set above.
  if (const rtattr* mp = attrs.get(RTA_MULTIPATH)) first_nexthop(mp, r.family, r);
  return r;
}

std::optional<NeighbourEntry> parse_neighbour_message(const nlmsghdr& msg) {
  if (msg.nlmsg_type != RTM_NEWNEIGH) return std::nullopt;
  ndmsg nd{};
  if (!fixed_header(msg, nd)) return std::nullopt;
  if (nd.ndm_family != AF_INET && nd.ndm_family != AF_INET6) return std::nullopt;
  const NetlinkAttrs attrs(msg, sizeof(ndmsg));
  NeighbourEntry n;
  n.addr = addr_attr(attrs, NDA_DST, nd.ndm_family);
  // A row without a valid address could never match a lookup, so it is dropped.
  if (n.addr.empty()) return std::nullopt;
  n.state = nd.ndm_state;
  n.flags = nd.ndm_flags;
  n.ifindex = nd.ndm_ifindex > 0 ? static_cast<std::uint32_t>(nd.ndm_ifindex) : 0;
  // A missing or overlong address leaves mac empty but keeps the row; usable() then answers false.
  if (const auto ll = attrs.bytes(NDA_LLADDR); ll && ll->size() <= kMaxHardwareAddrBytes) {
    n.mac.assign(ll->begin(), ll->end());
  }
  return n;
}

std::optional<std::vector<std::uint8_t>> parse_link_mac(const nlmsghdr& msg,
                                                        std::uint32_t ifindex) {
  if (msg.nlmsg_type != RTM_NEWLINK) return std::nullopt;
  ifinfomsg ifi{};
  if (!fixed_header(msg, ifi)) return std::nullopt;
  // Index 0 accepts any link, so a caller after one particular link must not pass it.
  if (ifindex != 0 && static_cast<std::uint32_t>(ifi.ifi_index) != ifindex) return std::nullopt;
  const NetlinkAttrs attrs(msg, sizeof(ifinfomsg));
  std::vector<std::uint8_t> mac;
  if (const auto a = attrs.bytes(IFLA_ADDRESS); a && a->size() <= kMaxHardwareAddrBytes) {
    mac.assign(a->begin(), a->end());
  }
  // An empty vector means the link was found but has no usable address attribute; nullopt means
  // the message was not about that link. link_mac relies on the difference.
  return mac;
}

RtnlResult<std::vector<RouteEntry>> routes_from_recording(std::string_view recording) {
  RtnlResult<std::vector<RouteEntry>> out;
  // Rows parsed before an error stay in value here, unlike in the live reads, so check ok() before
  // using them.
  out.error = replay_messages(recording, [&](const nlmsghdr& m) {
    if (auto r = parse_route_message(m)) out.value.push_back(*r);
    return true;
  });
  return out;
}

RtnlResult<std::vector<NeighbourEntry>> neighbours_from_recording(std::string_view recording) {
  RtnlResult<std::vector<NeighbourEntry>> out;
  out.error = replay_messages(recording, [&](const nlmsghdr& m) {
    if (auto n = parse_neighbour_message(m)) out.value.push_back(*n);
    return true;
  });
  return out;
}

std::vector<RouteEntry> default_routes_of(const std::vector<RouteEntry>& routes, int family) {
  std::vector<RouteEntry> out;
  for (const RouteEntry& r : routes) {
    // The family must match exactly, so kFamilyAny selects no rows. Blackhole defaults and those
    // of other tables are passed over.
    if (r.family == family && r.is_default() && r.type == RTN_UNICAST &&
        r.table == RT_TABLE_MAIN) {
      out.push_back(r);
    }
  }
  // Stability keeps kernel order among equal metrics: 100, 0, 100 becomes 0, then the first 100,
  // then the second.
  std::stable_sort(out.begin(), out.end(), [](const RouteEntry& a, const RouteEntry& b) {
    return a.priority < b.priority;
  });
  return out;
}

// ---- live reads ----

RtnlResult<std::vector<RouteEntry>> dump_routes(int family, std::string* record) {
  RtnlResult<std::vector<RouteEntry>> out;
  auto sock = open_route_socket(&out.error);
  if (!sock) return out;
  sock->record_to(record);
  NetlinkRequest req(RTM_GETROUTE, NLM_F_DUMP);
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(family);
  req.add_struct(rt);
  out.error = sock->transact(req, [&](const nlmsghdr& m) {
    if (auto r = parse_route_message(m)) out.value.push_back(*r);
    return true;
  });
  // A dump that broke off halfway would look like a short but complete table, so its rows are
  // discarded.
  if (!out.ok()) out.value.clear();
  return out;
}

RtnlResult<std::vector<RouteEntry>> default_routes(int family, std::string* record) {
  auto all = dump_routes(family, record);
  RtnlResult<std::vector<RouteEntry>> out;
  out.error = all.error;
  if (all.ok()) out.value = default_routes_of(all.value, family);
  return out;
}

RtnlResult<RouteLookup> lookup_route(const IpAddr& dst, std::uint32_t oif, std::string* record) {
  RtnlResult<RouteLookup> out;
  const std::size_t n = family_bytes(dst.family);
  if (n == 0) {
    out.error = EAFNOSUPPORT;
    return out;
  }
  auto sock = open_route_socket(&out.error);
  if (!sock) return out;
  sock->record_to(record);
  NetlinkRequest req(RTM_GETROUTE, 0);
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(dst.family);
  // The full prefix length, 32 or 128 bits, asks about one host and not a network.
  rt.rtm_dst_len = static_cast<unsigned char>(n * 8);
  req.add_struct(rt);
  req.add_attr(RTA_DST, dst.bytes.data(), n);
  if (oif != 0) req.add_attr_value<std::uint32_t>(RTA_OIF, oif);
  // Tells a real reply from a transaction that ended without error but brought no route; the
  // latter becomes ENOENT below.
  bool answered = false;
  out.error = sock->transact(req, [&](const nlmsghdr& m) {
    if (auto r = parse_route_message(m)) {
      // The destination is the one asked for, not one read from the reply.
      out.value.dst = dst;
      out.value.gateway = r->gateway;
      out.value.pref_src = r->pref_src;
      out.value.ifindex = r->ifindex;
      out.value.type = r->type;
      answered = true;
      return false;
    }
    return true;
  });
  if (out.ok() && !answered) out.error = ENOENT;
  if (!out.ok()) out.value = RouteLookup{};
  return out;
}

RtnlResult<std::vector<NeighbourEntry>> dump_neighbours(int family, std::uint32_t ifindex,
                                                        std::string* record) {
  RtnlResult<std::vector<NeighbourEntry>> out;
  auto sock = open_route_socket(&out.error);
  if (!sock) return out;
  sock->record_to(record);
  NetlinkRequest req(RTM_GETNEIGH, NLM_F_DUMP);
  ndmsg nd{};
  nd.ndm_family = static_cast<unsigned char>(family);
  req.add_struct(nd);
  out.error = sock->transact(req, [&](const nlmsghdr& m) {
    if (auto n = parse_neighbour_message(m)) {
      // The request names only the family, so the choice of link is made here on the returned
      // rows.
      if (ifindex == 0 || n->ifindex == ifindex) out.value.push_back(std::move(*n));
    }
    return true;
  });
  if (!out.ok()) out.value.clear();
  return out;
}

RtnlResult<std::vector<std::uint8_t>> neighbour_mac(const IpAddr& addr, std::uint32_t ifindex) {
  RtnlResult<std::vector<std::uint8_t>> out;
  if (family_bytes(addr.family) == 0) {
    out.error = EAFNOSUPPORT;
    return out;
  }
  const auto table = dump_neighbours(addr.family, ifindex);
  out.error = table.error;
  // After a failed dump the table is empty, so the loop finds nothing and only the error is passed
  // on. The first usable match wins when several links know the address.
  for (const NeighbourEntry& n : table.value) {
    if (n.addr == addr && n.usable()) {
      out.value = n.mac;
      break;
    }
  }
  return out;
}

RtnlResult<std::vector<std::uint8_t>> link_mac(std::uint32_t ifindex, std::string* record) {
  RtnlResult<std::vector<std::uint8_t>> out;
  // Refused up front because parse_link_mac would take 0 as any link and return an arbitrary
  // address.
  if (ifindex == 0) {
    out.error = ENODEV;
    return out;
  }
  auto sock = open_route_socket(&out.error);
  if (!sock) return out;
  sock->record_to(record);
  NetlinkRequest req(RTM_GETLINK, 0);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(ifindex);
  req.add_struct(ifi);
  bool answered = false;
  out.error = sock->transact(req, [&](const nlmsghdr& m) {
    if (auto mac = parse_link_mac(m, ifindex)) {
      out.value = std::move(*mac);
      answered = true;
      return false;
    }
    return true;
  });
  // A reply with an empty address counts as answered, so a link without one succeeds and only a
  // missing reply gives ENODEV.
  if (out.ok() && !answered) out.error = ENODEV;
  if (!out.ok()) out.value.clear();
  return out;
}

RtnlResult<std::vector<std::uint8_t>> resolve_neighbour_mac(const IpAddr& addr,
                                                            std::uint32_t ifindex, int wait_ms) {
  auto found = neighbour_mac(addr, ifindex);
  // A stale entry already counts as found, so no datagram is sent for it. With wait_ms at 0 or
  // below this is a plain table lookup.
  if (!found.ok() || !found.value.empty() || wait_ms <= 0) return found;
  const int send_error = provoke_resolution(addr, ifindex);
  if (send_error != 0) {
    found.error = send_error;
    return found;
  }
  // The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Sleeping before the read gives the kernel time to act, and the wait may overrun: with
    // wait_ms 50, reads come at about 20, 40 and 60 ms, since the deadline is tested before each
    // sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(kResolvePollMs));
    found = neighbour_mac(addr, ifindex);
    if (!found.ok() || !found.value.empty()) return found;
  }
  // Running out of time is not an error: the value is empty and error is 0.
  return found;
}

int provoke_resolution(const IpAddr& addr, std::uint32_t ifindex) {
  if (family_bytes(addr.family) == 0 || addr.is_unspecified()) return EINVAL;
  const int fd = ::socket(addr.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  const char payload = 0;
  iovec iov{const_cast<char*>(&payload), sizeof payload};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  // Both addresses and the control buffer live at function scope because mh keeps pointers to them
  // until sendmsg. The buffer is sized for the larger in6_pktinfo, so the IPv4 in_pktinfo fits
  // too.
  sockaddr_in sin{};
  sockaddr_in6 sin6{};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  if (addr.family == AF_INET) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(kDiscardPort);
    std::memcpy(&sin.sin_addr, addr.bytes.data(), kIpv4Bytes);
    mh.msg_name = &sin;
    mh.msg_namelen = sizeof sin;
    if (ifindex != 0) {
      // IP_PKTINFO picks the outgoing link without privilege.
      mh.msg_control = control;
      mh.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      // msg_control and msg_controllen must be set first: CMSG_FIRSTHDR gives null when the length
      // cannot hold a header.
      cmsghdr* c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      // Left zero, ipi_spec_dst lets the kernel choose the source address.
      in_pktinfo pi{};
      pi.ipi_ifindex = static_cast<int>(ifindex);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    }
  } else {
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(kDiscardPort);
    std::memcpy(&sin6.sin6_addr, addr.bytes.data(), kIpv6Bytes);
    // A link-local address is ambiguous without its link, which the scope id names; 0 leaves it
    // unset.
    sin6.sin6_scope_id = ifindex;
    mh.msg_name = &sin6;
    mh.msg_namelen = sizeof sin6;
  }
  int err = 0;
  for (;;) {
    if (::sendmsg(fd, &mh, MSG_NOSIGNAL) >= 0) break;
    if (errno == EINTR) continue;
    // Saved before the close below, which may overwrite errno.
    err = errno;
    break;
  }
  ::close(fd);
  return err;
}

}  // namespace lineest::os
