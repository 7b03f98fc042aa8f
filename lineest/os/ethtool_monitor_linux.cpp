/*
 * Listens for ethtool's feature notifications and turns them into link indices. open first has
 * resolve_family ask the generic netlink controller for the family id and the monitor group, then
 * joins that group on a second socket. take_feature_changes drains this socket and passes each
 * message to parse_features_notification with the stored family id.
 */
#include "lineest/os/ethtool_monitor.h"

#include <linux/ethtool_netlink.h>
#include <linux/genetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lineest/os/netlink.h"

namespace lineest::os {
namespace {

constexpr std::size_t kRecvBuffer_bytes = 16384;  // a notification is a few hundred bytes

// 0 means not found: resolve_family accepts an answer only when both fields are set.
struct FamilyInfo {
  std::uint16_t id = 0;
  std::uint32_t monitor_group = 0;
};

// The ethtool family's id and its monitor group, from the generic netlink controller.
std::optional<FamilyInfo> resolve_family(int* error) {
  auto sock = NetlinkSocket::open(NETLINK_GENERIC, error);
  if (!sock) return std::nullopt;
  NetlinkRequest req(GENL_ID_CTRL, NLM_F_REQUEST);
  genlmsghdr g{};
  g.cmd = CTRL_CMD_GETFAMILY;
  g.version = 1;
  req.add_struct(g);
  const std::string name = ETHTOOL_GENL_NAME;
  // The size includes the terminating zero, which is part of a netlink string attribute.
  req.add_attr(CTRL_ATTR_FAMILY_NAME, name.c_str(), name.size() + 1);
  FamilyInfo info;
  const int err = sock->transact(req, [&](const nlmsghdr& m) {
    if (m.nlmsg_type != GENL_ID_CTRL) return true;
    const NetlinkAttrs attrs(m, GENL_HDRLEN);
    if (const auto id = attrs.value<std::uint16_t>(CTRL_ATTR_FAMILY_ID)) info.id = *id;
    if (const auto groups = attrs.bytes(CTRL_ATTR_MCAST_GROUPS)) {
      const NetlinkAttrs list(groups->data(), groups->size());
      // The groups are nested attributes numbered from 1, so the first missing number ends the
      // list.
      for (std::uint16_t i = 1; const rtattr* a = list.get(i); ++i) {
        const NetlinkAttrs group(RTA_DATA(a), RTA_PAYLOAD(a));
        const auto group_name = group.string(CTRL_ATTR_MCAST_GRP_NAME);
        const auto group_id = group.value<std::uint32_t>(CTRL_ATTR_MCAST_GRP_ID);
        if (group_name && group_id && *group_name == ETHTOOL_MCGRP_MONITOR_NAME) info.monitor_group = *group_id;
      }
    }
    return false;
  });
  if (err != 0 || info.id == 0 || info.monitor_group == 0) {
    // The exchange can succeed and still not yield both ids; that case is reported as ENOENT.
    if (error != nullptr) *error = err != 0 ? err : ENOENT;
    return std::nullopt;
  }
  return info;
}

}  // namespace

std::optional<int> parse_features_notification(const nlmsghdr& msg, std::uint16_t family_id) {
  // The length is checked before the generic netlink header is read, so a message too short to
  // hold one is never read past its end.
  if (msg.nlmsg_type != family_id || msg.nlmsg_len < NLMSG_LENGTH(GENL_HDRLEN)) return std::nullopt;
  const auto* g = static_cast<const genlmsghdr*>(NLMSG_DATA(&msg));
  if (g->cmd != ETHTOOL_MSG_FEATURES_NTF) return std::nullopt;
  const NetlinkAttrs attrs(msg, GENL_HDRLEN);
  const auto header = attrs.bytes(ETHTOOL_A_FEATURES_HEADER);
  if (!header) return std::nullopt;
  const NetlinkAttrs inner(header->data(), header->size());
  const auto index = inner.value<std::uint32_t>(ETHTOOL_A_HEADER_DEV_INDEX);
  // Index 0 is refused because take_feature_changes uses 0 to say that notifications were lost.
  if (!index || *index == 0) return std::nullopt;
  return static_cast<int>(*index);
}

std::unique_ptr<EthtoolMonitor> EthtoolMonitor::open(int* error) {
  const auto family = resolve_family(error);
  if (!family) return nullptr;
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_GENERIC);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return nullptr;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  const std::uint32_t group = family->monitor_group;
  // The bind names no group; the group is joined by number, because the address's group mask only
  // reaches the first 32.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    if (error != nullptr) *error = errno;
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<EthtoolMonitor>(new EthtoolMonitor(fd, family->id));
}

EthtoolMonitor::~EthtoolMonitor() {
  if (fd_ >= 0) close(fd_);
}

std::vector<int> EthtoolMonitor::take_feature_changes() {
  std::vector<int> out;
  std::vector<unsigned char> buf(kRecvBuffer_bytes);
  for (;;) {
    // One recv can bring several messages, so the buffer is walked rather than read as a single
    // one.
    const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Notifications were lost: some link changed, which one is unknown (0).
    if (n < 0 && errno == ENOBUFS) {
      out.push_back(0);
      // Reading goes on after a loss, so a 0 can be followed by the indices of notifications that
      // still wait.
      continue;
    }
    if (n <= 0) break;  // EAGAIN: nothing more waits
    int kernel_error = 0;
    walk_messages(buf.data(), static_cast<std::size_t>(n), [&](const nlmsghdr& m) {
      if (const auto index = parse_features_notification(m, family_)) out.push_back(*index);
      return true;
    }, &kernel_error);
  }
  return out;
}

}  // namespace lineest::os
