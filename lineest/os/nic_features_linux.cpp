/*
 * Reads an interface's offload features through ethtool ioctls and its GSO size limit through
 * rtnetlink. The feature read makes three requests on one socket: the count, which sizes both
 * later buffers, then the names, then the state bits, and joins names to bits by index. A failed
 * step ends it with an errno in the result, so an empty map says nothing until that error is
 * checked. The GSO read sends one link request and passes the replies to a parser that needs no
 * socket of its own.
 */
#include "lineest/os/nic_features.h"

#include <linux/ethtool.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lineest/os/netlink.h"
#include "lineest/os/unique_fd.h"

namespace lineest::os {
namespace {

constexpr std::uint32_t kBitsPerBlock = 32;
// Far above any kernel's feature count (about 70 today); guards a broken answer.
constexpr std::uint32_t kMaxFeatures = 1024;


int ethtool(int fd, const char* name, void* data) {
  ifreq ifr{};
  // Copies at most 15 characters, so the zeroed ifr_name keeps its terminator.
  std::memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
  ifr.ifr_data = static_cast<char*>(data);
  while (ioctl(fd, SIOCETHTOOL, &ifr) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

RtnlResult<NicFeatureMap> read_nic_features(int ifindex) {
  RtnlResult<NicFeatureMap> out;
  char name[IF_NAMESIZE] = {};
  if (ifindex <= 0 || if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr) {
    out.error = ENODEV;
    return out;
  }
  const UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    out.error = errno;
    return out;
  }
  // How many features, then their names, then their bits.
  std::vector<unsigned char> sset(sizeof(ethtool_sset_info) + sizeof(std::uint32_t), 0);
  // The kernel writes one 32-bit count after the struct for each bit set in sset_mask; one bit is
  // set, so there is room for one.
  auto* info = reinterpret_cast<ethtool_sset_info*>(sset.data());
  info->cmd = ETHTOOL_GSSET_INFO;
  info->sset_mask = 1ULL << ETH_SS_FEATURES;
  if ((out.error = ethtool(sock.get(), name, info)) != 0) return out;
  std::uint32_t count = 0;
  std::memcpy(&count, sset.data() + sizeof(ethtool_sset_info), sizeof count);
  // The kernel clears the mask bit of a string set the device does not offer, and the count then
  // means nothing.
  if ((info->sset_mask & (1ULL << ETH_SS_FEATURES)) == 0 || count == 0 || count > kMaxFeatures) {
    out.error = EOPNOTSUPP;
    return out;
  }
  std::vector<unsigned char> strings(sizeof(ethtool_gstrings) + count * ETH_GSTRING_LEN, 0);
  auto* gs = reinterpret_cast<ethtool_gstrings*>(strings.data());
  gs->cmd = ETHTOOL_GSTRINGS;
  gs->string_set = ETH_SS_FEATURES;
  gs->len = count;
  if ((out.error = ethtool(sock.get(), name, gs)) != 0) return out;
  // Rounds up to whole blocks: 70 features need (70 + 31) / 32 = 3.
  const std::uint32_t blocks = (count + kBitsPerBlock - 1) / kBitsPerBlock;
  std::vector<unsigned char> feats(sizeof(ethtool_gfeatures) + blocks * sizeof(ethtool_get_features_block), 0);
  auto* gf = reinterpret_cast<ethtool_gfeatures*>(feats.data());
  gf->cmd = ETHTOOL_GFEATURES;
  gf->size = blocks;
  if ((out.error = ethtool(sock.get(), name, gf)) != 0) return out;
  // The kernel writes len back; the smaller of the two keeps the index inside both buffers.
  const std::uint32_t names = std::min(count, gs->len);
  for (std::uint32_t i = 0; i < names; ++i) {
    const char* s = reinterpret_cast<const char*>(strings.data() + sizeof(ethtool_gstrings) + i * ETH_GSTRING_LEN);
    const std::string feature(s, strnlen(s, ETH_GSTRING_LEN));
    if (feature.empty()) continue;
    ethtool_get_features_block b{};
    // Feature 37 is in block 37 / 32 = 1 at bit 37 % 32 = 5. The copy avoids relying on the
    // alignment of the byte buffer.
    std::memcpy(&b, feats.data() + sizeof(ethtool_gfeatures) + (i / kBitsPerBlock) * sizeof b, sizeof b);
    const std::uint32_t bit = 1u << (i % kBitsPerBlock);
    out.value[feature] = {(b.available & bit) != 0, (b.requested & bit) != 0, (b.active & bit) != 0,
                          (b.never_changed & bit) != 0};
  }
  return out;
}

std::optional<std::uint32_t> parse_gso_max_size(const nlmsghdr& msg, int ifindex) {
  // The length must cover the whole ifinfomsg before it is copied out below.
  if (msg.nlmsg_type != RTM_NEWLINK || msg.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return std::nullopt;
  ifinfomsg ifi{};
  std::memcpy(&ifi, NLMSG_DATA(&msg), sizeof ifi);
  if (ifi.ifi_index != ifindex) return std::nullopt;
  return NetlinkAttrs(msg, sizeof(ifinfomsg)).value<std::uint32_t>(IFLA_GSO_MAX_SIZE);
}

std::optional<std::uint32_t> read_gso_max_size(int ifindex) {
  if (ifindex <= 0) return std::nullopt;
  auto sock = NetlinkSocket::open(NETLINK_ROUTE);
  if (!sock) return std::nullopt;
  NetlinkRequest req(RTM_GETLINK, 0);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  req.add_struct(ifi);
  std::optional<std::uint32_t> out;
  const int err = sock->transact(req, [&](const nlmsghdr& m) {
    // A reply for another link or without the attribute leaves out as it was.
    if (auto v = parse_gso_max_size(m, ifindex)) out = v;
    return !out;
  });
  return err == 0 ? out : std::nullopt;
}

}  // namespace lineest::os
