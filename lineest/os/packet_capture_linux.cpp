/*
 * Starts the capture helper, reads its records from a pipe, and looks up or changes membership of
 * the group that may run it. Opening spawns the helper with the pipe's write end as descriptor 3
 * and waits for a ready record; the descriptor and pid then go to a CaptureStream, which buffers
 * the bytes, parses whole records and reaps the helper on close. Membership changes take two
 * processes: the unprivileged one starts pkexec, and the elevated one checks the user pkexec names
 * and runs gpasswd. Child processes are awaited by polling, so a stuck one cannot block past its
 * time limit.
 */
#include "lineest/os/packet_capture.h"

#include "lineest/os/env.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

extern char** environ;

namespace lineest::os {
namespace {

// Where the install put the helper: beside the program (its place relative to
// the program's folder, so an install under another prefix than the configured
// one finds it), then under the prefix the build was configured with, then the
// two usual prefixes.
#ifndef TEQO_INSTALLED_CAPTURE_HELPER
#define TEQO_INSTALLED_CAPTURE_HELPER "/usr/local/libexec/teqo-ledrix/teqo-capture"
#endif
#ifndef TEQO_CAPTURE_HELPER_FROM_BINDIR
#define TEQO_CAPTURE_HELPER_FROM_BINDIR "../libexec/teqo-ledrix/teqo-capture"
#endif
constexpr const char* kInstalledHelpers[] = {TEQO_INSTALLED_CAPTURE_HELPER, "/usr/libexec/teqo-ledrix/teqo-capture",
                                             "/usr/local/libexec/teqo-ledrix/teqo-capture"};
constexpr const char* kGpasswdPaths[] = {"/usr/sbin/gpasswd", "/usr/bin/gpasswd", "/sbin/gpasswd"};
constexpr int kHelperChannelFd = 3;  // the helper's fixed descriptor for the pipe's write end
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
  // Looks once before the first sleep, so a timeout of 0 is a single check without waiting. With
  // 2000 it looks at 0, 50 and so on up to 2000 ms.
  for (int waited = 0;; waited += kWaitStep_ms) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Reached for example with ECHILD, when the child was already reaped; the caller sees the same
    // -1 as for a signal.
    if (r < 0 && errno != EINTR) return -1;
    if (waited >= timeout_ms) return -2;
    usleep(kWaitStep_ms * 1000);
  }
}

// Used before a tool is run as root: the file has to belong to root and carry no write bit for
// group or others. stat follows links, so it is the target's owner and mode that count.
bool root_owned_tool(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         (st.st_mode & S_IXUSR) != 0;
}

bool valid_user_name(const char* name) {
  const std::size_t n = std::strlen(name);
  // A name with a leading dash would be read by gpasswd as an option.
  if (n == 0 || n > 32 || name[0] == '-') return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = name[i];
    // The dollar sign is accepted only as the last character: "host$" passes, "a$b" does not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || (c == '$' && i + 1 == n);
    if (!ok) return false;
  }
  return true;
}

// Sees only the member list of the group entry. A user who has the group as primary group is
// usually not in that list, which is why the facts below also compare pw_gid.
bool listed_in(const group* g, const char* user) {
  for (char** m = g->gr_mem; m && *m; ++m) {
    if (std::strcmp(*m, user) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> capture_helper_candidates() {
  std::vector<std::string> out;
  if (const std::string dir = executable_dir(); !dir.empty() && dir[0] == '/') {
    // With the default relative path, a program in /opt/x/bin gives
    // /opt/x/libexec/teqo-ledrix/teqo-capture. Removing the ".." also lets the comparison below
    // recognise the same place by its text.
    out.push_back(std::filesystem::path(dir + "/" + TEQO_CAPTURE_HELPER_FROM_BINDIR).lexically_normal().string());
  }
  for (const char* p : kInstalledHelpers) {
    // The configured path can equal one of the usual ones, as the default does; each place is
    // listed once, at its earliest position.
    if (std::find(out.begin(), out.end(), p) == out.end()) out.emplace_back(p);
  }
  return out;
}

std::string capture_helper_path() {
  // Only an absolute path overrides the search, and it is returned without looking whether the
  // file exists; a relative value is ignored.
  if (const char* env = std::getenv("TEQO_CAPTURE_HELPER"); env && *env == '/') return env;
  for (const std::string& p : capture_helper_candidates()) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0) return p;
  }
  return kInstalledHelpers[0];
}

namespace {

constexpr std::uint16_t kRecordReady = 1, kRecordFrame = 2, kRecordDrops = 3;
// A record is a 4-byte head, holding a 16-bit kind and a 16-bit body length, followed by the body.
// A frame body is 20 bytes of fields and then the captured header bytes.
constexpr std::size_t kRecordHeadBytes = 4, kFrameFieldBytes = 20, kReadyBytes = 8, kDropsBytes = 4;
constexpr std::uint32_t kRecordVersion = 1;
constexpr std::size_t kStreamBytes = 1U << 18;  // one read takes up to this much of the pipe
constexpr int kHelperEnd_ms = 2000;             // a helper whose pipe closed ends at once

template <typename T>
T field(const std::uint8_t* p) {
  T v;
  // Records follow each other without padding, so a value may be unaligned and has to be copied.
  // The caller makes sure that sizeof(T) bytes are there.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The helper after its pipe closed: reaped, killed when it lingers.
void end_helper(pid_t pid) {
  // A pid of -1 must stop here: waitpid would take it as any child, and kill as every process it
  // may signal.
  if (pid <= 0) return;
  if (wait_child(pid, kHelperEnd_ms) == -2) {
    kill(pid, SIGKILL);
    // SIGKILL alone would leave a zombie; this wait collects it.
    waitpid(pid, nullptr, 0);
  }
}

// Reads exactly n bytes before the deadline: 0, or an errno (EPIPE at the end of the pipe).
int read_exactly(int fd, std::uint8_t* out, std::size_t n, std::int64_t deadline_ns) {
  std::size_t got = 0;
  while (got < n) {
    // The deadline is absolute, so bytes that trickle in do not extend the wait. Less than a whole
    // millisecond left rounds to 0 and counts as timed out.
    const std::int64_t left_ms = (deadline_ns - clock_ns(CLOCK_MONOTONIC)) / 1000000;
    if (left_ms <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left_ms, INT_MAX)));
    if (r < 0 && errno != EINTR) return errno;
    // A time-out or an interrupted poll goes back to the deadline check, which decides whether to
    // go on.
    if (r <= 0) continue;
    // Asks for no more than is missing, so frame records sent right after the ready record stay in
    // the pipe for CaptureStream.
    const ssize_t k = read(fd, out + got, n - got);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k < 0) return errno;
    if (k == 0) return EPIPE;
    got += static_cast<std::size_t>(k);
  }
  return 0;
}

}  // namespace

CaptureOpen open_capture_via_helper(const std::string& helper, const std::string& ifname, int timeout_ms) {
  CaptureOpen out;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    out.step = "spawn";
    out.error = errno;
    return out;
  }
  if (ends[1] == kHelperChannelFd) {  // dup2 onto itself would keep close-on-exec
    // Takes the lowest free descriptor from 4 up, so the spawn action really duplicates onto 3. A
    // failure leaves -1, which is tested before the spawn.
    const int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, kHelperChannelFd + 1);
    ::close(ends[1]);
    ends[1] = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], kHelperChannelFd);  // dup2 clears close-on-exec
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec. Clearing the mask and restoring the defaults keeps,
  // say, a SIGPIPE ignored in this process from being ignored in the helper too.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv = {const_cast<char*>(helper.c_str()), const_cast<char*>("--interface"),
                             const_cast<char*>(ifname.c_str()), nullptr};
  // The helper gets an empty environment, so no variable of this process can influence it.
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = ends[1] < 0 ? errno : posix_spawn(&pid, helper.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent has to drop its copy of the write end. While it is open, the pipe never reports its
  // end, and a helper that died would look like a time-out instead of EPIPE.
  if (ends[1] >= 0) ::close(ends[1]);
  if (rc != 0) {
    ::close(ends[0]);
    out.step = "spawn";
    out.error = rc;
    return out;
  }
  std::uint8_t ready[kRecordHeadBytes + kReadyBytes] = {};
  const int err = read_exactly(ends[0], ready, sizeof ready,
                               clock_ns(CLOCK_MONOTONIC) + static_cast<std::int64_t>(timeout_ms) * 1000000);
  if (err == EPIPE) {  // the helper ended without a record: its exit code says why
    ::close(ends[0]);
    out.helper_exit = wait_child(pid, kHelperEnd_ms);
    if (out.helper_exit == -2) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      out.helper_exit = -1;
    }
    out.step = "helper";
    out.error = EPERM;
    return out;
  }
  if (err != 0) {
    ::close(ends[0]);
    // The helper may still be running without having answered, so it is killed at once instead of
    // being given time to end.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    out.step = "receive";
    out.error = err;
    return out;
  }
  const auto kind = field<std::uint16_t>(ready), length = field<std::uint16_t>(ready + 2);
  // The body starts at byte 4: the version is in bytes 4 to 7 and the snap length in bytes 8 to 11
  // of the 12 read.
  const auto version = field<std::uint32_t>(ready + kRecordHeadBytes);
  const auto snap = field<std::uint32_t>(ready + kRecordHeadBytes + 4);
  // The snap length has to be 1 to 256, the same upper limit the parser sets for the header bytes
  // of a frame.
  if (kind != kRecordReady || length != kReadyBytes || version != kRecordVersion || snap == 0 ||
      snap > kMaxCaptureRecordBytes) {
    ::close(ends[0]);
    end_helper(pid);
    out.step = "reply";
    out.error = EPROTO;
    return out;
  }
  // From here the caller owns both the descriptor and the child; CaptureStream::attach takes them
  // over.
  out.fd = ends[0];
  out.pid = pid;
  out.snap_bytes = snap;
  return out;
}

long parse_capture_records(const std::uint8_t* data, std::size_t size, const std::function<void(const RingFrame&)>& fn,
                           std::uint32_t& drops) {
  std::size_t off = 0;
  // off grows only by records that fit completely, so it never passes size and the unsigned
  // subtraction cannot wrap.
  while (size - off >= kRecordHeadBytes) {
    const std::uint8_t* r = data + off;
    const auto kind = field<std::uint16_t>(r);
    const std::size_t length = field<std::uint16_t>(r + 2);
    switch (kind) {
      case kRecordFrame:
        // Lengths are checked before asking whether the body has arrived, so a malformed head
        // fails right away instead of waiting for bytes that may not come. Frames ahead of it have
        // already gone to fn by then.
        if (length < kFrameFieldBytes || length - kFrameFieldBytes > kMaxCaptureRecordBytes) return -1;
        break;
      case kRecordDrops:
        if (length != kDropsBytes) return -1;
        break;
      case kRecordReady:
        if (length != kReadyBytes) return -1;
        break;
      default:
        return -1;
    }
    // Example: a frame with 54 header bytes has length 74 and takes 78 bytes. Of 100 bytes, 22
    // remain after it; if the next head also says 74, only 18 body bytes are there, so the loop
    // stops and 78 is returned.
    if (size - off - kRecordHeadBytes < length) break;  // the rest comes with the next read
    const std::uint8_t* body = r + kRecordHeadBytes;
    if (kind == kRecordFrame) {
      RingFrame f;
      // Field offsets in the body: wirelen 0, time 4, pkttype 12, protocol 14, hatype 16, data 20.
      // Bytes 13, 18 and 19 are not read.
      f.wirelen = field<std::uint32_t>(body);
      f.time_ns = field<std::int64_t>(body + 4);
      f.pkttype = body[12];
      f.protocol = field<std::uint16_t>(body + 14);
      f.hatype = field<std::uint16_t>(body + 16);
      // Points into the caller's buffer without a copy. read_batch moves that buffer after
      // parsing, so fn must copy whatever it wants to keep.
      f.data = body + kFrameFieldBytes;
      f.caplen = static_cast<std::uint32_t>(length - kFrameFieldBytes);
      if (fn) fn(f);
    } else if (kind == kRecordDrops) {
      drops += field<std::uint32_t>(body);
    }
    off += kRecordHeadBytes + length;
  }
  return static_cast<long>(off);
}

CaptureStream::~CaptureStream() { close(); }

void CaptureStream::attach(const CaptureOpen& opened) {
  // Ends a helper attached earlier before its descriptor and pid are overwritten.
  close();
  fd_ = opened.fd;
  pid_ = opened.pid;
  buf_.assign(kStreamBytes, 0);
  used_ = 0;
  drops_ = 0;
}

int CaptureStream::read_batch(int timeout_ms, const std::function<void(const RingFrame&)>& fn) {
  // Covers a stream that was never attached or is already closed.
  if (fd_ < 0) return -EBADF;
  pollfd p{fd_, POLLIN, 0};
  const int r = poll(&p, 1, timeout_ms);
  if (r < 0) return errno == EINTR ? 0 : -errno;
  if (r == 0) return 0;
  // Appends behind the cut record of the last call. That rest is shorter than one record, at most
  // 4 + 20 + 256 = 280 bytes, so the 262144-byte buffer still has room; a full one would make read
  // return 0 and look like the end of the pipe.
  const ssize_t n = read(fd_, buf_.data() + used_, buf_.size() - used_);
  if (n < 0) return errno == EINTR || errno == EAGAIN ? 0 : -errno;
  if (n == 0) return -EPIPE;
  used_ += static_cast<std::size_t>(n);
  int frames = 0;
  // A return of 0 does not always mean silence: the bytes may have held only a drop count or part
  // of a record.
  const long done = parse_capture_records(
      buf_.data(), used_,
      [&](const RingFrame& f) {
        ++frames;
        fn(f);
      },
      drops_);
  if (done < 0) return -EPROTO;
  // Moves the cut record to the front for the next read. The two ranges can overlap, hence
  // memmove.
  std::memmove(buf_.data(), buf_.data() + done, used_ - static_cast<std::size_t>(done));
  used_ -= static_cast<std::size_t>(done);
  return frames;
}

std::uint32_t CaptureStream::take_drops() { return std::exchange(drops_, 0U); }

void CaptureStream::close() {
  // The pipe has to close before the wait, because that is what tells the helper to end; in the
  // other order the wait would run its full two seconds and finish with a kill. Repeating the call
  // does nothing, as both members are -1 by then.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  end_helper(pid_);
  pid_ = -1;
  used_ = 0;
}

std::string first_capture_interface() {
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return {};
  std::string found;
  unsigned best = 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The list ends with an entry of index 0. Without a socket the flags cannot be read, so the loop
  // is skipped and the result stays empty.
  for (const struct if_nameindex* i = list; fd >= 0 && i->if_index != 0; ++i) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, i->if_name, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags & IFF_LOOPBACK) != 0 || (ifr.ifr_flags & IFF_UP) == 0) continue;
    if (found.empty() || i->if_index < best) {
      // Copies the name, since the list is freed before the return.
      found = i->if_name;
      best = i->if_index;
    }
  }
  if (fd >= 0) ::close(fd);
  if_freenameindex(list);
  return found;
}

std::int64_t thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }

namespace {

// An executable regular file of that name in a folder of PATH (as posix_spawnp finds it).
bool found_on_path(const char* name) {
  const char* path = getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // Using <= lets a trailing colon count as one more, empty entry: "/bin:" is searched as /bin and
  // then as the current folder.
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
  // Without the group there is nothing to compare, so both membership flags stay false. On success
  // g points into buf, which has to live as long as g is used.
  if (getgrnam_r(group_name.c_str(), &gbuf, buf.data(), buf.size(), &g) != 0 || g == nullptr) return f;
  f.group_exists = true;
  const gid_t gid = g->gr_gid;
  const int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(n, 0)));
  // The first call gave the count. If the list has grown since, this one fails with -1, and the
  // max below turns that into an empty range.
  const int got = n > 0 ? getgroups(n, groups.data()) : 0;
  // getgroups need not include the effective group, so it is compared separately. This is what the
  // process holds now; the account lookup below can already say yes after a grant while a running
  // session still lacks the group.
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
  // Ten digits hold every 32-bit id, the largest being 4294967295.
  if (uid_text == nullptr || *uid_text == '\0' || std::strlen(uid_text) > 10) return false;
  for (const char* p = uid_text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  const unsigned long uid = std::strtoul(uid_text, nullptr, 10);
  // 4294967295 is (uid_t)-1, which stands for "no id"; 4294967294 is the highest value let
  // through.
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
  // Nothing to do when a listed user is to be added or an unlisted one removed, so repeating a
  // request succeeds without running gpasswd.
  if (listed_in(g, user.c_str()) == add) return true;  // already as asked
  const char* tool = nullptr;
  for (const char* p : kGpasswdPaths) {
    if (root_owned_tool(p)) {
      tool = p;
      break;
    }
  }
  if (tool == nullptr) return false;
  // Runs as "gpasswd -a user group" or "gpasswd -d user group", without a shell, so the names are
  // passed as they are.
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
  // tool is a full path and posix_spawn does not search PATH, so the file started is the one
  // checked above.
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
  // The path has to be absolute, so that it names the same program whatever folder it is started
  // from.
  if (self_exe.empty() || self_exe[0] != '/') return kGrantFailed;
  std::vector<char*> argv = {const_cast<char*>("pkexec"), const_cast<char*>(self_exe.c_str()),
                             const_cast<char*>(grant ? "--grant-capture-group" : "--revoke-capture-group"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // Looks pkexec up along PATH, the same search found_on_path imitates for elevation_found.
  const int rc = posix_spawnp(&pid, "pkexec", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return kGrantFailed;
  const int code = wait_child(pid, timeout_ms);
  if (code == -2) return kGrantFailed;  // left running; the next computation shows what it reached
  if (code == 0) return kGrantDone;
  // Any other code, including -1 for a signal, counts as failed.
  return code == kPkexecDismissed ? kGrantDeclined : kGrantFailed;
}

std::string own_executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminator and cuts silently, so a result that fills the buffer is taken as
  // incomplete and dropped.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace lineest::os
