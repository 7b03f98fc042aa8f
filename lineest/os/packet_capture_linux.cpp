#include "lineest/os/packet_capture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_packet.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace lineest::os {
namespace {

constexpr const char* kInstalledHelpers[] = {"/usr/libexec/teqo-ledrix/teqo-capture",
                                             "/usr/local/libexec/teqo-ledrix/teqo-capture"};
constexpr const char* kGpasswdPaths[] = {"/usr/sbin/gpasswd", "/usr/bin/gpasswd", "/sbin/gpasswd"};
constexpr int kHelperChannelFd = 3;  // the helper's fixed descriptor for the socket pair
constexpr std::size_t kReplyBytes = 64;
constexpr std::uint32_t kMaxBlockBytes = 1U << 24;  // a sane bound on what the helper may ask us to map
constexpr std::uint32_t kMaxBlockCount = 256;
constexpr int kWaitStep_ms = 50;
constexpr int kPkexecDismissed = 126;  // pkexec: the dialog was dismissed or authorisation refused
constexpr int kGrantDone = 0, kGrantDeclined = 1, kGrantFailed = 2;

std::int64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Waits for pid up to timeout_ms; the exit code, -1 for a signal, -2 on a time-out.
int wait_child(pid_t pid, int timeout_ms) {
  for (int waited = 0;; waited += kWaitStep_ms) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    if (waited >= timeout_ms) return -2;
    usleep(kWaitStep_ms * 1000);
  }
}

bool root_owned_tool(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         (st.st_mode & S_IXUSR) != 0;
}

bool valid_user_name(const char* name) {
  const std::size_t n = std::strlen(name);
  if (n == 0 || n > 32 || name[0] == '-') return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || (c == '$' && i + 1 == n);
    if (!ok) return false;
  }
  return true;
}

bool listed_in(const group* g, const char* user) {
  for (char** m = g->gr_mem; m && *m; ++m) {
    if (std::strcmp(*m, user) == 0) return true;
  }
  return false;
}

}  // namespace

std::string capture_helper_path() {
  if (const char* env = std::getenv("TEQO_CAPTURE_HELPER"); env && *env == '/') return env;
  for (const char* p : kInstalledHelpers) {
    struct stat st {};
    if (stat(p, &st) == 0) return p;
  }
  return kInstalledHelpers[0];
}

CaptureOpen open_capture_via_helper(const std::string& helper, const std::string& ifname, int timeout_ms) {
  CaptureOpen out;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
    out.step = "spawn";
    out.error = errno;
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], kHelperChannelFd);  // dup2 clears close-on-exec
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(helper.c_str()), const_cast<char*>("--interface"),
                             const_cast<char*>(ifname.c_str()), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (rc != 0) {
    ::close(pair[0]);
    out.step = "spawn";
    out.error = rc;
    return out;
  }
  out.helper_exit = wait_child(pid, timeout_ms);
  if (out.helper_exit == -2) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    out.helper_exit = -1;
  }
  if (out.helper_exit != 0) {
    ::close(pair[0]);
    out.step = "helper";
    out.error = EPERM;
    return out;
  }
  // The helper has exited; its datagram (if any) waits in the socket.
  char reply[kReplyBytes + 1] = {};
  iovec iov{reply, kReplyBytes};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(pair[0], &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  ::close(pair[0]);
  int fd = -1;
  for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
  }
  if (fd < 0) {
    out.step = "receive";
    out.error = n < 0 ? saved : EPROTO;
    return out;
  }
  unsigned block = 0, count = 0, snap = 0;
  char tail = 0;
  if (std::sscanf(reply, "TQCAP1 %u %u %u%c", &block, &count, &snap, &tail) != 4 || tail != '\n' || block == 0 ||
      block > kMaxBlockBytes || count == 0 || count > kMaxBlockCount || (block % static_cast<unsigned>(getpagesize())) != 0) {
    ::close(fd);
    out.step = "reply";
    out.error = EPROTO;
    return out;
  }
  out.fd = fd;
  out.geometry = {block, count, snap};
  return out;
}

PacketRing::~PacketRing() { close(); }

int PacketRing::map(int fd, const CaptureRingGeometry& geometry) {
  close();
  fd_ = fd;
  geometry_ = geometry;
  map_bytes_ = static_cast<std::size_t>(geometry.block_bytes) * geometry.block_count;
  void* m = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, fd, 0);
  if (m == MAP_FAILED) m = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    const int err = errno;
    close();
    return err;
  }
  map_ = static_cast<std::uint8_t*>(m);
  next_block_ = 0;
  return 0;
}

int PacketRing::read_block(int timeout_ms, const std::function<void(const RingFrame&)>& fn) {
  if (!map_) return -EBADF;
  auto* block = reinterpret_cast<tpacket_block_desc*>(map_ + static_cast<std::size_t>(next_block_) * geometry_.block_bytes);
  if ((__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
    pollfd p{fd_, POLLIN | POLLERR, 0};
    const int r = poll(&p, 1, timeout_ms);
    if (r < 0) return errno == EINTR ? 0 : -errno;
    if ((__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) return 0;
  }
  // Ring times are wall-clock; the capture clock is monotonic.
  const std::int64_t offset = clock_ns(CLOCK_MONOTONIC) - clock_ns(CLOCK_REALTIME);
  const std::uint32_t frames = block->hdr.bh1.num_pkts;
  std::uint32_t off = block->hdr.bh1.offset_to_first_pkt;
  const std::uint32_t block_bytes = geometry_.block_bytes;
  for (std::uint32_t i = 0; i < frames; ++i) {
    if (off < sizeof(tpacket_block_desc) || off + sizeof(tpacket3_hdr) > block_bytes) break;
    const auto* h = reinterpret_cast<const tpacket3_hdr*>(reinterpret_cast<const std::uint8_t*>(block) + off);
    RingFrame f;
    if (h->tp_mac + h->tp_snaplen <= block_bytes - off) {
      f.data = reinterpret_cast<const std::uint8_t*>(h) + h->tp_mac;
      f.caplen = h->tp_snaplen;
      f.wirelen = h->tp_len;
      f.time_ns = static_cast<std::int64_t>(h->tp_sec) * 1000000000 + h->tp_nsec + offset;
      const std::size_t ll_off = TPACKET_ALIGN(sizeof(tpacket3_hdr));
      if (ll_off + sizeof(sockaddr_ll) <= block_bytes - off) {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(reinterpret_cast<const std::uint8_t*>(h) + ll_off);
        f.pkttype = ll->sll_pkttype;
        f.protocol = ntohs(ll->sll_protocol);
        f.hatype = ll->sll_hatype;
      }
      fn(f);
    }
    if (h->tp_next_offset == 0) break;
    off += h->tp_next_offset;
  }
  __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
  next_block_ = (next_block_ + 1) % geometry_.block_count;
  return static_cast<int>(frames);
}

std::uint32_t PacketRing::take_drops() {
  if (fd_ < 0) return 0;
  tpacket_stats_v3 st{};
  socklen_t len = sizeof st;
  if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return 0;
  return st.tp_drops;
}

void PacketRing::close() {
  if (map_) munmap(map_, map_bytes_);
  map_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::int64_t thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }

namespace {

// An executable regular file of that name in a folder of PATH (as posix_spawnp finds it).
bool found_on_path(const char* name) {
  const char* path = getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = end > start ? folders.substr(start, end - start) : std::string(".");
    const std::string file = folder + "/" + name;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

CaptureGroupFacts read_capture_group_facts(const std::string& helper, const std::string& group_name) {
  CaptureGroupFacts f;
  struct stat st {};
  f.helper_installed = stat(helper.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  f.elevation_found = found_on_path("pkexec");
  group gbuf{};
  std::vector<char> buf(1 << 16);
  group* g = nullptr;
  if (getgrnam_r(group_name.c_str(), &gbuf, buf.data(), buf.size(), &g) != 0 || g == nullptr) return f;
  f.group_exists = true;
  const gid_t gid = g->gr_gid;
  const int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(n, 0)));
  const int got = n > 0 ? getgroups(n, groups.data()) : 0;
  f.process_in_group = getegid() == gid || std::find(groups.begin(), groups.begin() + std::max(got, 0), gid) !=
                                               groups.begin() + std::max(got, 0);
  passwd pbuf{};
  std::vector<char> pb(1 << 14);
  passwd* pw = nullptr;
  if (getpwuid_r(getuid(), &pbuf, pb.data(), pb.size(), &pw) == 0 && pw != nullptr) {
    f.account_in_group = pw->pw_gid == gid || listed_in(g, pw->pw_name);
  }
  return f;
}

bool change_capture_group_membership(bool add, const std::string& group_name) {
  if (geteuid() != 0) return false;
  // The user comes from pkexec alone: PKEXEC_UID, digits only.
  const char* uid_text = std::getenv("PKEXEC_UID");
  if (uid_text == nullptr || *uid_text == '\0' || std::strlen(uid_text) > 10) return false;
  for (const char* p = uid_text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  const unsigned long uid = std::strtoul(uid_text, nullptr, 10);
  if (uid > UINT32_MAX - 1) return false;
  passwd pbuf{};
  std::vector<char> pb(1 << 14);
  passwd* pw = nullptr;
  if (getpwuid_r(static_cast<uid_t>(uid), &pbuf, pb.data(), pb.size(), &pw) != 0 || pw == nullptr) return false;
  const std::string user = pw->pw_name;
  if (!valid_user_name(user.c_str())) return false;
  group gbuf{};
  std::vector<char> gb(1 << 16);
  group* g = nullptr;
  if (getgrnam_r(group_name.c_str(), &gbuf, gb.data(), gb.size(), &g) != 0 || g == nullptr) return false;
  if (listed_in(g, user.c_str()) == add) return true;  // already as asked
  const char* tool = nullptr;
  for (const char* p : kGpasswdPaths) {
    if (root_owned_tool(p)) {
      tool = p;
      break;
    }
  }
  if (tool == nullptr) return false;
  std::vector<char*> argv = {const_cast<char*>("gpasswd"), const_cast<char*>(add ? "-a" : "-d"),
                             const_cast<char*>(user.c_str()), const_cast<char*>(group_name.c_str()), nullptr};
  char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char lang_env[] = "LC_ALL=C";
  char* envp[] = {path_env, lang_env, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, tool, &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  constexpr int kToolTimeout_ms = 30000;  // gpasswd rewrites two small files
  const int code = wait_child(pid, kToolTimeout_ms);
  if (code == -2) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
  }
  return code == 0;
}

int relaunch_for_capture_group(bool grant, const std::string& self_exe, int timeout_ms) {
  if (self_exe.empty() || self_exe[0] != '/') return kGrantFailed;
  std::vector<char*> argv = {const_cast<char*>("pkexec"), const_cast<char*>(self_exe.c_str()),
                             const_cast<char*>(grant ? "--grant-etw-group" : "--revoke-etw-group"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "pkexec", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return kGrantFailed;
  const int code = wait_child(pid, timeout_ms);
  if (code == -2) return kGrantFailed;  // left running; the next computation shows what it reached
  if (code == 0) return kGrantDone;
  return code == kPkexecDismissed ? kGrantDeclined : kGrantFailed;
}

std::string own_executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace lineest::os
