// teqo-capture: captures the headers of one interface's frames and passes them
// as records through a pipe to the program that started it. It keeps its
// packet socket to itself for its whole life.
//
// Installed root:teqo-capture, mode 0750, with the file capability cap_net_raw,
// so only members of the group teqo-capture can run it. It is the only part of
// TeqoLedrix that holds a privilege, and it keeps the privileged part small:
//
//   teqo-capture --interface <name>
//
// File descriptor 3 must be the write end of a pipe. The helper refuses the
// loopback interface, opens an AF_PACKET socket that sees nothing until it is
// bound, attaches and locks a filter that keeps only the first kSnapBytes of
// every frame, sets up a TPACKET_V3 receive ring, binds to that one interface,
// drops every capability (and stays undumpable, so its owner cannot reach into
// it for the socket) and then, until the program closes its end of the pipe
// or dies, passes each frame cut at the end of its headers. Whoever holds the
// read end gets header records and nothing else: no descriptor, no way to send
// a frame, switch the interface into promiscuous mode or capture elsewhere. It
// reads no environment and no file but the kernel's process list, and takes
// nothing but the interface name from its arguments.
//
// Each helper pins a 4 MiB receive ring in the kernel. A member of the group
// may run at most kMaxHelpersPerUser of them at once (the program needs one,
// and one more for a moment when it checks the tier): a helper that finds as
// many of its user's helpers running already (processes named teqo-capture of
// the same real user, counted from /proc before the ring is made) refuses to
// run. Root, who may open such rings without the helper, is not counted.
//
// The records, in the machine's byte order, each a 4-byte head
//   u16 kind, u16 length (bytes that follow)
// then:
//   kind 1 ready: u32 version (1), u32 snap bytes        -- once, when set up
//   kind 2 frame: u32 wire length, s64 time (CLOCK_MONOTONIC ns), u8 packet
//                 type, u8 0, u16 link protocol, u16 link type (ARPHRD_*),
//                 u16 0, then the frame's header bytes (at most snap bytes)
//   kind 3 drops: u32 frames the ring dropped since the last drops record
//
// Exit codes: 0 the program closed its end; 2 bad arguments; 3 no such
// interface; 4 descriptor 3 is not a pipe's write end; 5 the packet socket
// could not be set up; 6 capabilities could not be dropped; 7 the pipe failed;
// 8 the interface is a loopback; 9 the user runs as many helpers as allowed
// already. A failure prints one line on standard error.
#include <dirent.h>
#include <errno.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <fcntl.h>
#include <arpa/inet.h>

#include "tools/capture/header_cut.h"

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
constexpr int kIdlePoll_ms = 1000;          // drops are reported at least this often
constexpr int kPipeBytes = 1 << 20;         // the pipe's buffer, asked for (the default limit for a user)
constexpr int kLoopbackIfindex = 1;         // "lo" in every network namespace
constexpr uint32_t kRecordVersion = 1;
constexpr uint16_t kReady = 1, kFrame = 2, kDrops = 3;
constexpr size_t kHeadBytes = 4, kFrameFieldBytes = 20;
constexpr size_t kOutBytes = 1U << 16;  // records are written in batches of up to this size
// Helpers of one user at once: the program's own and the tier check's beside it,
// with room for a second program (a console driver beside the widget).
constexpr int kMaxHelpersPerUser = 4;
constexpr const char* kHelperName = "teqo-capture";  // the name every helper gives itself
constexpr size_t kStatusBytes = 4096;                // /proc/PID/status is about 1.5 KiB

enum Exit {
  kOk = 0, kUsage = 2, kNoInterface = 3, kBadChannel = 4, kSocket = 5, kCaps = 6, kPipe = 7, kLoopback = 8,
  kTooMany = 9
};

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
  if (fstat(kChannelFd, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  const int flags = fcntl(kChannelFd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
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
  // Undumpable: the user who started us may not trace us or take the socket
  // from /proc or pidfd_getfd. A file capability makes it so at exec; this
  // keeps it so whatever started us.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

// The value of "Key:\t" in a /proc/PID/status text, up to the line's end.
bool status_field(const char* text, const char* key, char* out, size_t out_size) {
  const size_t key_len = strlen(key);
  for (const char* line = text; *line != '\0';) {
    const char* end = strchr(line, '\n');
    const size_t len = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
    if (len > key_len && strncmp(line, key, key_len) == 0) {
      const char* v = line + key_len;
      size_t n = len - key_len;
      while (n > 0 && (*v == '\t' || *v == ' ')) ++v, --n;
      if (n >= out_size) n = out_size - 1;
      memcpy(out, v, n);
      out[n] = '\0';
      return true;
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return false;
}

// Other living helpers of this real user (by the name each helper gives itself).
int running_helpers_of(uid_t uid, pid_t self) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  int n = 0;
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/status", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[kStatusBytes];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) continue;
    text[got] = '\0';
    char name[32], state[32], uids[128];
    if (!status_field(text, "Name:", name, sizeof name) || strcmp(name, kHelperName) != 0) continue;
    if (status_field(text, "State:", state, sizeof state) && (state[0] == 'Z' || state[0] == 'X')) continue;
    if (!status_field(text, "Uid:", uids, sizeof uids)) continue;
    if (strtoul(uids, nullptr, 10) == uid) ++n;  // the first of the four is the real uid
  }
  closedir(proc);
  return n;
}

bool is_loopback(int fd, const char* ifname, unsigned ifindex) {
  if (ifindex == kLoopbackIfindex) return true;
  ifreq ifr{};
  memcpy(ifr.ifr_name, ifname, strnlen(ifname, IFNAMSIZ - 1));
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return true;  // unknown counts as refused
  return (ifr.ifr_flags & IFF_LOOPBACK) != 0;
}

struct Ring {
  int fd = -1;
  uint8_t* map = nullptr;
};

int open_ring(const char* ifname, unsigned ifindex, Ring& ring) {
  // Protocol 0: the socket sees no frame of any interface until it is bound
  // to the measured one below.
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return kSocket;
  if (is_loopback(fd, ifname, ifindex)) {
    close(fd);
    errno = 0;
    return kLoopback;
  }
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
    return kSocket;
  }
  // The bound device is the asked one and no loopback (a rename in between
  // cannot slip one in).
  sockaddr_ll bound{};
  socklen_t len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0 || bound.sll_ifindex != static_cast<int>(ifindex) ||
      bound.sll_hatype == ARPHRD_LOOPBACK) {
    close(fd);
    errno = 0;
    return kLoopback;
  }
  void* m = mmap(nullptr, static_cast<size_t>(kBlockBytes) * kBlockCount, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return kSocket;
  }
  ring.fd = fd;
  ring.map = static_cast<uint8_t*>(m);
  return kOk;
}

int64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whole writes to the pipe; false when the program's end is gone.
bool write_all(const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(kChannelFd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

class Out {
 public:
  bool put(uint16_t kind, const void* fields, size_t field_bytes, const uint8_t* bytes, size_t n) {
    const size_t need = kHeadBytes + field_bytes + n;
    if (used_ + need > sizeof buf_ && !flush()) return false;
    const uint16_t length = static_cast<uint16_t>(field_bytes + n);
    memcpy(buf_ + used_, &kind, 2);
    memcpy(buf_ + used_ + 2, &length, 2);
    memcpy(buf_ + used_ + kHeadBytes, fields, field_bytes);
    if (n > 0) memcpy(buf_ + used_ + kHeadBytes + field_bytes, bytes, n);
    used_ += need;
    return true;
  }
  bool flush() {
    const bool ok = write_all(buf_, used_);
    used_ = 0;
    return ok;
  }

 private:
  uint8_t buf_[kOutBytes];
  size_t used_ = 0;
};

Out g_out;

// One ring block's frames as records; false when the pipe is gone.
bool pass_block(const tpacket_block_desc* block) {
  const int64_t offset = clock_ns(CLOCK_MONOTONIC) - clock_ns(CLOCK_REALTIME);  // ring times are wall-clock
  const uint8_t* base = reinterpret_cast<const uint8_t*>(block);
  const uint32_t frames = block->hdr.bh1.num_pkts;
  uint32_t off = block->hdr.bh1.offset_to_first_pkt;
  for (uint32_t i = 0; i < frames; ++i) {
    if (off < sizeof(tpacket_block_desc) || off + sizeof(tpacket3_hdr) > kBlockBytes) break;
    const auto* h = reinterpret_cast<const tpacket3_hdr*>(base + off);
    const size_t ll_off = TPACKET_ALIGN(sizeof(tpacket3_hdr));
    if (static_cast<size_t>(h->tp_mac) + h->tp_snaplen <= kBlockBytes - off &&
        ll_off + sizeof(sockaddr_ll) <= kBlockBytes - off) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(reinterpret_cast<const uint8_t*>(h) + ll_off);
      const uint8_t* data = reinterpret_cast<const uint8_t*>(h) + h->tp_mac;
      const uint32_t caplen = h->tp_snaplen < kSnapBytes ? h->tp_snaplen : kSnapBytes;
      const uint16_t hatype = ll->sll_hatype;
      const uint32_t keep = teqo_capture::header_bytes(data, caplen, hatype);
      uint8_t fields[kFrameFieldBytes] = {};
      const uint32_t wirelen = h->tp_len;
      const int64_t time = static_cast<int64_t>(h->tp_sec) * 1000000000 + h->tp_nsec + offset;
      const uint16_t protocol = ntohs(ll->sll_protocol);
      memcpy(fields, &wirelen, 4);
      memcpy(fields + 4, &time, 8);
      fields[12] = ll->sll_pkttype;
      memcpy(fields + 14, &protocol, 2);
      memcpy(fields + 16, &hatype, 2);
      if (!g_out.put(kFrame, fields, sizeof fields, data, keep)) return false;
    }
    if (h->tp_next_offset == 0) break;
    off += h->tp_next_offset;
  }
  return true;
}

// Drops since the last reading (the kernel zeroes its count on each read).
bool pass_drops(int fd) {
  tpacket_stats_v3 st{};
  socklen_t len = sizeof st;
  if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0 || st.tp_drops == 0) return true;
  const uint32_t drops = st.tp_drops;
  return g_out.put(kDrops, &drops, sizeof drops, nullptr, 0);
}

// Until the program's end of the pipe closes.
int serve(const Ring& ring) {
  uint32_t next = 0;
  for (;;) {
    auto* block = reinterpret_cast<tpacket_block_desc*>(ring.map + static_cast<size_t>(next) * kBlockBytes);
    if ((__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
      // The pipe's write end reports an error once no reader is left.
      pollfd p[2] = {{ring.fd, POLLIN | POLLERR, 0}, {kChannelFd, 0, 0}};
      if (poll(p, 2, kIdlePoll_ms) < 0 && errno != EINTR) return fail(kPipe, "poll");
      if (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return kOk;
      if ((__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
        if (!pass_drops(ring.fd) || !g_out.flush()) return kOk;
        continue;
      }
    }
    const bool passed = pass_block(block);
    __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    next = (next + 1) % kBlockCount;
    if (!passed || !pass_drops(ring.fd) || !g_out.flush()) return kOk;
  }
}

}  // namespace

int main(int argc, char** argv) {
  errno = 0;
  // Capabilities come from the file only: a set-user-id install is refused.
  if (getuid() != geteuid() || getgid() != getegid()) return fail(kUsage, "set-id install refused");
  if (argc != 3 || strcmp(argv[1], "--interface") != 0 || !valid_ifname(argv[2])) {
    fprintf(stderr, "usage: teqo-capture --interface <name>  (descriptor 3: a pipe's write end)\n");
    return kUsage;
  }
  // Every helper carries the same name whatever it was started as (a link
  // with another name counts too), then counts its user's others.
  prctl(PR_SET_NAME, kHelperName, 0, 0, 0);
  if (getuid() != 0 && running_helpers_of(getuid(), getpid()) >= kMaxHelpersPerUser) {
    errno = 0;
    fprintf(stderr, "teqo-capture: %d capture helpers of this user run already; refused\n", kMaxHelpersPerUser);
    return kTooMany;
  }
  const unsigned ifindex = if_nametoindex(argv[2]);
  if (ifindex == 0) return fail(kNoInterface, "no such interface");
  if (!channel_ok()) return fail(kBadChannel, "descriptor 3 is not a pipe's write end");
  signal(SIGPIPE, SIG_IGN);  // a closed pipe is an EPIPE: the program has gone, we end
  Ring ring;
  const int opened = open_ring(argv[2], ifindex, ring);
  if (opened == kLoopback) return fail(kLoopback, "loopback refused");
  if (opened != kOk) return fail(opened, "packet socket");
  if (!drop_capabilities()) return fail(kCaps, "dropping capabilities");
  (void)fcntl(kChannelFd, F_SETPIPE_SZ, kPipeBytes);  // a smaller pipe only blocks sooner
  const uint32_t ready[2] = {kRecordVersion, kSnapBytes};
  if (!g_out.put(kReady, ready, sizeof ready, nullptr, 0) || !g_out.flush()) return fail(kPipe, "writing to the pipe");
  return serve(ring);
}
