// Single-instance lock and command socket on Linux: flock + AF_UNIX datagrams.
#include "lineest/os/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "lineest/os/env.h"

namespace lineest::os {
namespace {

constexpr int kCommandMaxBytes = 64;       // "activate" / "close"; longer datagrams are cut
constexpr int kConnectRetryStepMs = 50;    // pause between connection attempts
constexpr mode_t kPrivateDirMode = 0700;

// lstat judges a symbolic link itself instead of its target, so a link is refused. The mask
// rejects any group or other permission: 0700 passes, while 0750 leaves 0050 and fails.
bool private_dir_ok(const std::string& dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0077) == 0;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminator must fit too: with the 108 bytes Linux gives sun_path, a path of 107 characters
  // passes and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time left back into ts, so a signal only interrupts the pause and the
  // loop sleeps the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::string instance_runtime_dir() {
  if (const auto xdg = env_value("XDG_RUNTIME_DIR"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    if (private_dir_ok(*xdg)) return *xdg;
  }
  const std::string dir = "/tmp/teqo_ledrix-" + std::to_string(getuid());
  // EEXIST is no failure, but it says nothing about who owns the folder or its mode, so
  // private_dir_ok decides for a new and an existing folder alike.
  if (mkdir(dir.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return {};
  return private_dir_ok(dir) ? dir : std::string();
}

const char* to_string(InstanceClaim claim) {
  switch (claim) {
    case InstanceClaim::first: return "first";
    case InstanceClaim::already_running: return "already_running";
    case InstanceClaim::failed: return "failed";
  }
  return "?";
}

// The lock is taken before the socket path is touched, and each later failure closes lock_fd,
// which also gives the lock up. out is filled only once everything has succeeded.
InstanceClaim claim_single_instance(const std::string& dir, const std::string& name, InstanceLock& out) {
  out = InstanceLock{};
  if (dir.empty() || name.empty()) return InstanceClaim::failed;
  const std::string lock_path = dir + "/" + name + ".lock";
  // A flock lasts as long as any descriptor of the same open file, so without O_CLOEXEC a program
  // started from here could keep the lock after this process ends.
  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return InstanceClaim::failed;
  int rc;
  do {
    rc = flock(lock_fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved because close() may overwrite errno, which here tells a lock held elsewhere from a
    // real failure.
    const int err = errno;
    close(lock_fd);
    return err == EWOULDBLOCK ? InstanceClaim::already_running : InstanceClaim::failed;
  }
  // The lock is ours: a socket file left by an earlier run is stale.
  const std::string socket_path = dir + "/" + name + ".sock";
  sockaddr_un addr{};
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sock < 0 || !fill_address(socket_path, addr)) {
    if (sock >= 0) close(sock);
    close(lock_fd);
    return InstanceClaim::failed;
  }
  // bind fails on a path that already exists. Removing it without holding the lock could cut off a
  // running instance.
  unlink(socket_path.c_str());
  const int one = 1;
  // SO_PASSCRED makes the kernel attach the sender's credentials, without which
  // receive_instance_command drops the datagram.
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
    close(sock);
    close(lock_fd);
    return InstanceClaim::failed;
  }
  out.lock_fd = lock_fd;
  out.socket_fd = sock;
  out.socket_path = socket_path;
  return InstanceClaim::first;
}

bool send_instance_command(const std::string& dir, const std::string& name, const std::string& command,
                           int retry_ms) {
  sockaddr_un addr{};
  if (dir.empty() || !fill_address(dir + "/" + name + ".sock", addr)) return false;
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  bool sent = false;
  // Tries first and waits afterwards, so a retry_ms of 0 still gives one attempt. With 120 the
  // attempts come after 0, 50, 100 and 150 ms of pauses, since the limit is checked only between
  // steps.
  for (int waited_ms = 0;; waited_ms += kConnectRetryStepMs) {
    if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ssize_t n;
      do {
        n = send(sock, command.data(), command.size(), 0);
      } while (n < 0 && errno == EINTR);
      // A failed send is retried like a failed connect. The next round connects again by path and
      // so reaches a socket that was bound there in the meantime.
      sent = n == static_cast<ssize_t>(command.size());
      if (sent) break;
    }
    if (waited_ms >= retry_ms) break;
    sleep_ms(kConnectRetryStepMs);
  }
  close(sock);
  return sent;
}

std::optional<std::string> receive_instance_command(int socket_fd) {
  char data[kCommandMaxBytes];
  // Room for one credentials record with its padding, aligned because the CMSG macros access the
  // headers in place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(socket_fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  // Starts as false, so a datagram that arrives without credentials is refused as well.
  bool same_user = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      same_user = cred.uid == getuid();
    }
  }
  if (!same_user) return std::nullopt;
  // A zero-length datagram from the same user gives an empty string, which differs from the empty
  // optional for nothing pending.
  return std::string(data, static_cast<std::size_t>(n));
}

// The socket file is removed while the lock is still held. In the other order a new instance could
// bind its socket in between and lose it to this unlink. The final reset makes a second call
// harmless.
void release_single_instance(InstanceLock& lock) {
  if (lock.socket_fd >= 0) {
    close(lock.socket_fd);
    if (!lock.socket_path.empty()) unlink(lock.socket_path.c_str());
  }
  if (lock.lock_fd >= 0) close(lock.lock_fd);
  lock = InstanceLock{};
}

}  // namespace lineest::os
