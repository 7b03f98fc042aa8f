/*
 * Asks the kernel for addresses over rtnetlink and turns its replies into IfAddress values.
 * dump_addresses sends one request and passes each reply message to parse_address_message, which
 * gives either a filled entry or nothing, so a message that does not fit is skipped without
 * failing the dump. A failed exchange does fail it, and the entries gathered until then are
 * dropped.
 */
#include "lineest/os/if_addresses.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "lineest/os/netlink.h"

namespace lineest::os {
namespace {

IpAddr addr_of(const NetlinkAttrs& attrs, std::uint16_t type, int family) {
  const std::size_t need = family == AF_INET ? 4 : 16;
  IpAddr out;
  const auto raw = attrs.bytes(type);
  // A missing attribute or one of the wrong length leaves the default IpAddr, which the caller
  // detects with empty().
  if (!raw || raw->size() != need) return out;
  out.family = family;
  std::memcpy(out.bytes.data(), raw->data(), need);
  return out;
}

}  // namespace

std::optional<IfAddress> parse_address_message(const nlmsghdr& msg) {
  if (msg.nlmsg_type != RTM_NEWADDR) return std::nullopt;
  if (msg.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return std::nullopt;
  ifaddrmsg ifa{};
  std::memcpy(&ifa, NLMSG_DATA(&msg), sizeof ifa);
  if (ifa.ifa_family != AF_INET && ifa.ifa_family != AF_INET6) return std::nullopt;
  const NetlinkAttrs attrs(msg, sizeof(ifaddrmsg));
  IfAddress out;
  // On a point-to-point link IFA_ADDRESS is the peer's address, so IFA_LOCAL has to be tried
  // first.
  out.addr = addr_of(attrs, IFA_LOCAL, ifa.ifa_family);
  if (out.addr.empty()) out.addr = addr_of(attrs, IFA_ADDRESS, ifa.ifa_family);
  if (out.addr.empty()) return std::nullopt;
  out.ifindex = ifa.ifa_index;
  out.prefix_len = ifa.ifa_prefixlen;
  out.scope = ifa.ifa_scope;
  return out;
}

RtnlResult<std::vector<IfAddress>> dump_addresses(int family, std::string* record) {
  RtnlResult<std::vector<IfAddress>> out;
  auto sock = NetlinkSocket::open(NETLINK_ROUTE, &out.error);
  if (!sock) return out;
  sock->record_to(record);
  NetlinkRequest req(RTM_GETADDR, NLM_F_DUMP);
  ifaddrmsg ifa{};
  ifa.ifa_family = static_cast<unsigned char>(family);
  req.add_struct(ifa);
  out.error = sock->transact(req, [&](const nlmsghdr& m) {
    if (auto a = parse_address_message(m)) out.value.push_back(*a);
    return true;
  });
  if (!out.ok()) out.value.clear();
  return out;
}

}  // namespace lineest::os
