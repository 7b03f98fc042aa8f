/*
 * Lists the host's TCP sockets through the kernel's netlink socket diagnosis and finds the
 * processes that hold them through /proc. A live dump and a replayed recording both feed their
 * messages to parse_inet_diag_message, which builds one row and hands the tcp_info attribute to
 * two parsers that accept payloads of differing length. The inode number joins the two halves: a
 * row carries it, and the /proc walkers read the same number from the fd links. No state is kept
 * between calls.
 */
#include "lineest/os/sock_diag.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lineest/os/netlink.h"

namespace lineest::os {
namespace {

constexpr std::string_view kSocketLinkPrefix = "socket:[";
constexpr std::size_t kIpv4Bytes = 4;
constexpr std::size_t kIpv6Bytes = 16;
// Byte offsets of the fields read from the kernel's struct tcp_info (an ABI
// that only grows at its end). The C library's copy of the struct stops before
// tcpi_bytes_acked, so the offsets are spelled out and checked against it.
constexpr std::size_t kTcpInfoRetransmitsOffset = 2;
constexpr std::size_t kTcpInfoBackoffOffset = 4;
constexpr std::size_t kTcpInfoRtoOffset = 8;
constexpr std::size_t kTcpInfoSndMssOffset = 16;
constexpr std::size_t kTcpInfoUnackedOffset = 24;
constexpr std::size_t kTcpInfoLastDataSentOffset = 44;
constexpr std::size_t kTcpInfoLastDataRecvOffset = 52;
constexpr std::size_t kTcpInfoLastAckRecvOffset = 56;
constexpr std::size_t kTcpInfoRttOffset = 68;
constexpr std::size_t kTcpInfoRttVarOffset = 72;
constexpr std::size_t kTcpInfoBytesAckedOffset = 120;
constexpr std::size_t kTcpInfoBytesReceivedOffset = 128;
constexpr std::size_t kTcpInfoMinRttOffset = 148;
constexpr std::size_t kTcpInfoBytesSentOffset = 200;     // u64, Linux 4.19
constexpr std::size_t kTcpInfoBytesRetransOffset = 208;  // u64, Linux 4.19
constexpr std::size_t kTcpInfoTotalRtoOffset = 240;      // u16, Linux 6.7
constexpr std::size_t kTcpInfoTotalRtoTimeOffset = 244;  // u32 ms, Linux 6.7
constexpr std::size_t kTcpInfoField = 4;
constexpr std::size_t kTcpInfoWideField = 8;
static_assert(offsetof(tcp_info, tcpi_retransmits) == kTcpInfoRetransmitsOffset);
static_assert(offsetof(tcp_info, tcpi_backoff) == kTcpInfoBackoffOffset);
static_assert(offsetof(tcp_info, tcpi_rto) == kTcpInfoRtoOffset);
static_assert(offsetof(tcp_info, tcpi_unacked) == kTcpInfoUnackedOffset);
static_assert(offsetof(tcp_info, tcpi_last_data_sent) == kTcpInfoLastDataSentOffset);
static_assert(offsetof(tcp_info, tcpi_last_data_recv) == kTcpInfoLastDataRecvOffset);
static_assert(offsetof(tcp_info, tcpi_last_ack_recv) == kTcpInfoLastAckRecvOffset);
static_assert(offsetof(tcp_info, tcpi_rtt) == kTcpInfoRttOffset);
static_assert(offsetof(tcp_info, tcpi_rttvar) == kTcpInfoRttVarOffset);

// An IPv4 address fills only the first of the four words, so 4 bytes are copied for AF_INET and
// all 16 otherwise. The bytes stay in network order.
IpAddr addr_from(int family, const __be32 raw[4]) {
  IpAddr a;
  a.family = family;
  std::memcpy(a.bytes.data(), raw, family == AF_INET ? kIpv4Bytes : kIpv6Bytes);
  return a;
}

// The u32 at off when the payload reaches past it.
std::optional<std::uint32_t> info_field(const unsigned char* p, std::size_t len, std::size_t off) {
  // The whole field must lie inside the payload: at offset 68 a length of 72 gives a value and 71
  // gives none. A kernel with a shorter struct thus yields "absent", not stray bytes.
  if (len < off + kTcpInfoField) return std::nullopt;
  std::uint32_t v = 0;
  // Copied bytewise because p + off need not be aligned for a 32-bit load.
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

// The same rule for 8-byte counters: offset 120 needs a payload of at least 128 bytes.
std::optional<std::uint64_t> info_wide_field(const unsigned char* p, std::size_t len, std::size_t off) {
  if (len < off + kTcpInfoWideField) return std::nullopt;
  std::uint64_t v = 0;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

}  // namespace

// The first 60 bytes (offset 56 plus 4) are required, so the value_or(0) fallbacks below are not
// reached; a 0 there is the kernel's own value. Later fields depend on the kernel's struct length
// and are filled only when present.
std::optional<TcpProgressInfo> parse_tcp_info_progress(const void* data, std::size_t len) {
  if (data == nullptr || len < kTcpInfoLastAckRecvOffset + kTcpInfoField) return std::nullopt;
  const auto* p = static_cast<const unsigned char*>(data);
  TcpProgressInfo out;
  out.retransmits = p[kTcpInfoRetransmitsOffset];
  out.backoff = p[kTcpInfoBackoffOffset];
  out.rto_us = info_field(p, len, kTcpInfoRtoOffset).value_or(0);
  out.unacked = info_field(p, len, kTcpInfoUnackedOffset).value_or(0);
  out.snd_mss = info_field(p, len, kTcpInfoSndMssOffset).value_or(0);
  out.last_data_sent_ms = info_field(p, len, kTcpInfoLastDataSentOffset).value_or(0);
  out.last_data_recv_ms = info_field(p, len, kTcpInfoLastDataRecvOffset).value_or(0);
  out.last_ack_recv_ms = info_field(p, len, kTcpInfoLastAckRecvOffset).value_or(0);
  out.bytes_acked = info_wide_field(p, len, kTcpInfoBytesAckedOffset);
  out.bytes_received = info_wide_field(p, len, kTcpInfoBytesReceivedOffset);
  const auto sent = info_wide_field(p, len, kTcpInfoBytesSentOffset);
  const auto resent = info_wide_field(p, len, kTcpInfoBytesRetransOffset);
  // The two counters are set as a pair or not at all. A payload of 208 bytes holds the first but
  // not the second, which needs 216, so both stay unset and no difference is taken from half the
  // data.
  if (sent && resent) {
    out.bytes_sent = sent;
    out.bytes_retrans = resent;
  }
  // The time field at 244 lies behind the 16-bit count at 240, so its presence proves at least 248
  // bytes and the copy of the count needs no length test of its own.
  if (const auto rto_time = info_field(p, len, kTcpInfoTotalRtoTimeOffset)) {
    std::uint16_t rtos = 0;
    std::memcpy(&rtos, p + kTcpInfoTotalRtoOffset, sizeof rtos);
    out.total_rto = rtos;
    out.total_rto_time_ms = *rto_time;
  }
  return out;
}

// Needs both the RTT and its variation, so at least 76 bytes; the minimum RTT is optional and
// needs 152. A payload of 60 to 75 bytes therefore gives progress data but no RTT.
std::optional<TcpRttInfo> parse_tcp_info_rtt(const void* data, std::size_t len) {
  if (data == nullptr) return std::nullopt;
  const auto* p = static_cast<const unsigned char*>(data);
  const auto rtt = info_field(p, len, kTcpInfoRttOffset);
  const auto var = info_field(p, len, kTcpInfoRttVarOffset);
  if (!rtt || !var) return std::nullopt;
  TcpRttInfo out;
  out.rtt_us = *rtt;
  out.rtt_var_us = *var;
  out.min_rtt_us = info_field(p, len, kTcpInfoMinRttOffset);
  return out;
}

// Turns one netlink message into a row, or nothing for another message type, a short message or a
// family other than IPv4 and IPv6; both callers skip such messages. The length test relies on
// nlmsg_len, so the caller must make sure that many bytes are readable behind msg.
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
  // Ports arrive in network byte order and are converted; the state, uid and inode come in host
  // order.
  row.local_port = ntohs(d.id.idiag_sport);
  row.remote_port = ntohs(d.id.idiag_dport);
  row.state = d.idiag_state;
  row.uid = d.idiag_uid;
  row.inode = d.idiag_inode;
  // Attributes start after the fixed inet_diag_msg, so its size tells the reader how much to step
  // over.
  const NetlinkAttrs attrs(msg, sizeof(inet_diag_msg));
  // Without this attribute the row is still returned, with rtt and progress left at their
  // defaults.
  if (const auto info = attrs.bytes(INET_DIAG_INFO)) {
    row.rtt = parse_tcp_info_rtt(info->data(), info->size());
    row.progress = parse_tcp_info_progress(info->data(), info->size());
  }
  return row;
}

RtnlResult<std::vector<TcpSocketRow>> dump_tcp_sockets(int family, std::uint32_t state_mask, std::string* record,
                                                       TcpDumpInfo info) {
  RtnlResult<std::vector<TcpSocketRow>> out;
  if (family != AF_INET && family != AF_INET6) {
    out.error = EAFNOSUPPORT;
    return out;
  }
  auto sock = NetlinkSocket::open(NETLINK_SOCK_DIAG, &out.error);
  if (!sock) return out;
  // Set before the exchange so that the recording can cover its replies.
  sock->record_to(record);
  NetlinkRequest req(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP);
  inet_diag_req_v2 r{};
  r.sdiag_family = static_cast<std::uint8_t>(family);
  r.sdiag_protocol = IPPROTO_TCP;
  // One bit per TCP state number: established is 1, so its bit is 1 << 1 = 2, and listening is 10,
  // so its bit is 0x400.
  r.idiag_states = state_mask;
  // Extension bits count from the attribute number less one: INET_DIAG_INFO is 2, so bit 1 (value
  // 2) asks for tcp_info.
  if (info != TcpDumpInfo::none) r.idiag_ext = static_cast<std::uint8_t>(1U << (INET_DIAG_INFO - 1));
  req.add_struct(r);
  out.error = sock->transact(req, [&](const nlmsghdr& m) {
    if (auto row = parse_inet_diag_message(m)) out.value.push_back(*row);
    return true;
  });
  // A dump that broke off half-way would pass for a full list, so its rows are dropped. The replay
  // below keeps the rows it parsed next to its error.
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

namespace {

// The inodes of the "socket:[N]" links in one fd/ folder, in folder order.
template <typename Fn>
void for_each_socket_inode(const std::string& fd_dir, Fn&& fn) {
  // A folder that cannot be opened, such as that of a process that has ended or belongs to another
  // user, simply yields no inodes.
  DIR* d = opendir(fd_dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64] = {};
    const std::string path = fd_dir + "/" + e->d_name;
    // readlink adds no terminator, so only the n bytes it reports are used. The longest socket
    // link has 8 + 20 + 1 = 29 characters and fits.
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (link.substr(0, kSocketLinkPrefix.size()) != kSocketLinkPrefix || link.back() != ']') continue;
    std::uint64_t inode = 0;
    // "socket:[]" has 9 characters and fails this test, so an empty number is not reported as
    // inode 0.
    bool digits = link.size() > kSocketLinkPrefix.size() + 1;
    // Only the part between the brackets is read: for "socket:[4711]" (13 characters) that is 4
    // characters from position 8. The bracket test above rules out a link of just the prefix, so
    // the length cannot wrap below zero.
    for (const char c : link.substr(kSocketLinkPrefix.size(), link.size() - kSocketLinkPrefix.size() - 1)) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      inode = inode * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) fn(inode);
  }
  closedir(d);
}

bool all_digits(const char* s) {
  if (*s == 0) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

// Sorted ascending; an inode appears once per descriptor, so a duplicated descriptor gives a
// repeated entry.
std::vector<std::uint64_t> own_socket_inodes(const std::string& proc_self) {
  std::vector<std::uint64_t> out;
  for_each_socket_inode(proc_self + "/fd", [&](std::uint64_t inode) { out.push_back(inode); });
  std::sort(out.begin(), out.end());
  return out;
}

// Maps each wanted inode to a process that holds it. When several processes share a socket,
// emplace keeps the first one met in folder order. Inodes without a readable owner are missing
// from the result.
std::map<std::uint64_t, std::uint32_t> socket_owners(const std::vector<std::uint64_t>& inodes,
                                                     const std::string& proc_root) {
  std::map<std::uint64_t, std::uint32_t> out;
  if (inodes.empty()) return out;
  std::vector<std::uint64_t> wanted(inodes);
  std::sort(wanted.begin(), wanted.end());
  // Sorting serves the binary search, and removing duplicates serves the early stop: {7, 7, 9}
  // must count as 2, since the map can never hold 3 entries for it.
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  DIR* d = opendir(proc_root.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    if (!all_digits(e->d_name)) continue;
    const auto pid = static_cast<std::uint32_t>(std::strtoul(e->d_name, nullptr, 10));
    for_each_socket_inode(proc_root + "/" + e->d_name + "/fd", [&](std::uint64_t inode) {
      if (std::binary_search(wanted.begin(), wanted.end(), inode)) out.emplace(inode, pid);
    });
    // Once each wanted inode has an owner, the remaining processes need not be scanned.
    if (out.size() == wanted.size()) break;
  }
  closedir(d);
  return out;
}

}  // namespace lineest::os
