// teqo-capture: opens a headers-only packet ring on one interface and hands
// its descriptor to the program that started it, then exits.
//
// Installed root:teqo-capture, mode 0750, with the file capability cap_net_raw,
// so only members of the group teqo-capture can run it. It is the only part of
// TeqoLedrix that holds a privilege, and it keeps the privileged part small:
//
//   teqo-capture --interface <name>
//
// File descriptor 3 must be a connected Unix socket (the caller's end of a
// socket pair). The helper opens an AF_PACKET socket, attaches a filter that
// keeps only the first kSnapBytes of every frame, locks it, sets up a
// TPACKET_V3 receive ring, binds to the interface, drops every capability,
// checks the drop, and sends the descriptor with one line
//   "TQCAP1 <block bytes> <block count> <snap bytes>\n"
// over descriptor 3 (SCM_RIGHTS). It reads no environment and no file, and
// takes nothing but the interface name from its arguments.
//
// Exit codes: 0 sent; 2 bad arguments; 3 no such interface; 4 descriptor 3 is
// not a Unix socket; 5 the packet socket could not be set up; 6 capabilities
// could not be dropped; 7 the descriptor could not be sent. A failure prints
// one line on standard error.
#include <errno.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <arpa/inet.h>

namespace {

constexpr int kChannelFd = 3;
// Ethernet (14) + two VLAN tags (8) + IPv6 with a fragment header (48) + TCP
// with full options (60) = 130: every header we decode fits in 128 bytes but
// for IPv6 with options, where the ports and sequence numbers still do.
constexpr unsigned kSnapBytes = 128;
constexpr unsigned kBlockBytes = 1U << 18;  // 256 KiB: about 1300 cut frames a block
constexpr unsigned kBlockCount = 16;        // 4 MiB in all: over a second of 1 Gbit/s at 1500-byte frames
constexpr unsigned kFrameBytes = 2048;      // TPACKET_V3 ignores it for reading but checks it
constexpr unsigned kBlockTimeout_ms = 50;   // a quiet block is handed over after 50 ms

enum Exit { kOk = 0, kUsage = 2, kNoInterface = 3, kBadChannel = 4, kSocket = 5, kCaps = 6, kSend = 7 };

int fail(int code, const char* what) {
  fprintf(stderr, "teqo-capture: %s: %s\n", what, errno ? strerror(errno) : "refused");
  return code;
}

bool valid_ifname(const char* name) {
  const size_t n = strnlen(name, IFNAMSIZ);
  if (n == 0 || n >= IFNAMSIZ) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= ' ' || c >= 0x7F || c == '/' || c == ':') return false;
  }
  return true;
}

bool channel_ok() {
  struct stat st {};
  if (fstat(kChannelFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int domain = 0;
  socklen_t len = sizeof domain;
  return getsockopt(kChannelFd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

bool drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capset, &header, data) != 0) return false;
  __user_cap_data_struct check[2] = {};
  if (syscall(SYS_capget, &header, check) != 0) return false;
  for (const auto& d : check) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return false;
  }
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

int open_ring(unsigned ifindex) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);  // protocol 0: nothing arrives before bind
  if (fd < 0) return -1;
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, kSnapBytes)};
  sock_fprog prog{1, code};
  const int one = 1;
  const int version = TPACKET_V3;
  tpacket_req3 req{};
  req.tp_block_size = kBlockBytes;
  req.tp_block_nr = kBlockCount;
  req.tp_frame_size = kFrameBytes;
  req.tp_frame_nr = kBlockBytes / kFrameBytes * kBlockCount;
  req.tp_retire_blk_tov = kBlockTimeout_ms;
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(ifindex);
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool send_fd(int fd) {
  char line[64];
  const int n = snprintf(line, sizeof line, "TQCAP1 %u %u %u\n", kBlockBytes, kBlockCount, kSnapBytes);
  iovec iov{line, static_cast<size_t>(n)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t sent;
  do {
    sent = sendmsg(kChannelFd, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == n;
}

}  // namespace

int main(int argc, char** argv) {
  errno = 0;
  // Capabilities come from the file only: a set-user-id install is refused.
  if (getuid() != geteuid() || getgid() != getegid()) return fail(kUsage, "set-id install refused");
  if (argc != 3 || strcmp(argv[1], "--interface") != 0 || !valid_ifname(argv[2])) {
    fprintf(stderr, "usage: teqo-capture --interface <name>  (descriptor 3: a Unix socket)\n");
    return kUsage;
  }
  const unsigned ifindex = if_nametoindex(argv[2]);
  if (ifindex == 0) return fail(kNoInterface, "no such interface");
  if (!channel_ok()) return fail(kBadChannel, "descriptor 3 is not a Unix socket");
  const int fd = open_ring(ifindex);
  if (fd < 0) return fail(kSocket, "packet socket");
  if (!drop_capabilities()) return fail(kCaps, "dropping capabilities");
  if (!send_fd(fd)) return fail(kSend, "sending the descriptor");
  return kOk;
}
