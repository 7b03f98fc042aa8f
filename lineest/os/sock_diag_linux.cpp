#include "lineest/os/sock_diag.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "lineest/os/netlink.h"

namespace lineest::os {
namespace {

constexpr std::string_view kSocketLinkPrefix = "socket:[";
constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kIpv6Bytes = 16;

IpAddr addr_from(int family, const __be32 raw[4]) {
  IpAddr a;
  a.family = family;
  std::memcpy(a.bytes.data(), raw, family == AF_INET ? kIpv4Bytes : kIpv6Bytes);
  return a;
}

}  // namespace

std::optional<TcpSocketRow> parse_inet_diag_message(const nlmsghdr& msg) {
  if (msg.nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
  if (msg.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  inet_diag_msg d{};
  std::memcpy(&d, NLMSG_DATA(&msg), sizeof d);
  if (d.idiag_family != AF_INET && d.idiag_family != AF_INET6) return std::nullopt;
  TcpSocketRow row;
  row.family = d.idiag_family;
  row.local = addr_from(d.idiag_family, d.id.idiag_src);
  row.remote = addr_from(d.idiag_family, d.id.idiag_dst);
  row.local_port = ntohs(d.id.idiag_sport);
  row.remote_port = ntohs(d.id.idiag_dport);
  row.state = d.idiag_state;
  row.uid = d.idiag_uid;
  row.inode = d.idiag_inode;
  return row;
}

RtnlResult<std::vector<TcpSocketRow>> dump_tcp_sockets(int family, std::uint32_t state_mask, std::string* record) {
  RtnlResult<std::vector<TcpSocketRow>> out;
  if (family != AF_INET && family != AF_INET6) {
    out.error = EAFNOSUPPORT;
    return out;
  }
  auto sock = NetlinkSocket::open(NETLINK_SOCK_DIAG, &out.error);
  if (!sock) return out;
  sock->record_to(record);
  NetlinkRequest req(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP);
  inet_diag_req_v2 r{};
  r.sdiag_family = static_cast<std::uint8_t>(family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = state_mask;
  req.add_struct(r);
  out.error = sock->transact(req, [&](const nlmsghdr& m) {
    if (auto row = parse_inet_diag_message(m)) out.value.push_back(*row);
    return true;
  });
  if (!out.ok()) out.value.clear();
  return out;
}

RtnlResult<std::vector<TcpSocketRow>> tcp_sockets_from_recording(const std::string& recording) {
  RtnlResult<std::vector<TcpSocketRow>> out;
  out.error = replay_messages(recording, [&](const nlmsghdr& m) {
    if (auto row = parse_inet_diag_message(m)) out.value.push_back(*row);
    return true;
  });
  return out;
}

std::vector<std::uint64_t> own_socket_inodes(const std::string& proc_self) {
  std::vector<std::uint64_t> out;
  const std::string dir = proc_self + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64] = {};
    const std::string path = dir + "/" + e->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (link.substr(0, kSocketLinkPrefix.size()) != kSocketLinkPrefix || link.back() != ']') continue;
    std::uint64_t inode = 0;
    bool digits = link.size() > kSocketLinkPrefix.size() + 1;
    for (const char c : link.substr(kSocketLinkPrefix.size(), link.size() - kSocketLinkPrefix.size() - 1)) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      inode = inode * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) out.push_back(inode);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lineest::os
