// Line lab test support: lab.sh calls by argument vector, namespace switching
// for the test process, and the lab session lock. See lab_support.h.
#include "tests/lab/lab_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

// Runs the lab script as a child process, moves the test process between network namespaces, and
// keeps test runs apart with flock files. File, lock and namespace names all come from one stem,
// computed afresh from two environment variables on each call, so those variables must be settled
// before the first lock is opened. Switching namespaces depends on process-wide state that
// prepare_process() fills once and enter() and leave() then use. LabGuard joins the parts: it
// checks availability, takes the session lock, brings the lab up, and on destruction takes it down
// before the lock is released.
extern char** environ;

namespace lineest::lab {
namespace {

constexpr const char* kNetnsDir = "/run/netns/";
constexpr const char* kInstanceVariable = "TQLX_LAB_INSTANCE";
constexpr const char* kPoolVariable = "TQLX_LAB_POOL";
constexpr const char* kRunVariable = "TQLX_LAB_RUN";
constexpr const char* kDefaultStem = "tqlx";
constexpr int kMaxInstance = 15;
constexpr std::size_t kRunIdMaxChars = 12;
constexpr int kOwnRunIdBytes = 4;  // eight hex digits: a run's names never meet another's
constexpr int kPipeReadChunkBytes = 4096;
// How often the session lock is retried while another run holds it.
constexpr std::chrono::milliseconds kLockRetry{200};
// How long a test waits for a lab of the pool: scripts/test.sh runs no more
// lab tests at once than the pool has labs, so a wait means a lab is held by
// something else (a stuck test, a second test run on the same pool).
constexpr std::chrono::seconds kClaimWait{300};
// `up` takes about a second; `down` waits up to 2 s per stubborn namespace.
constexpr std::chrono::seconds kUpDownTimeout{60};

// One instance serves the whole process. prepared turns true only after the private mount
// namespace is complete, and original_fd then stays open because leave() needs it to find the way
// back.
struct NetnsState {
  bool prepared = false;
  std::string prepare_error = "prepare_process() was not called (lab test main missing)";
  int original_fd = -1;
  std::string current;  // host entered, empty in the original namespace
};

NetnsState& netns_state() {
  static NetnsState state;
  return state;
}

// Reads errno, so call it before close() or any other call that may overwrite the value.
std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Default stream formatting drops trailing zeros and keeps six significant digits: 40.0 gives "40"
// and 2.5 gives "2.5".
std::string format_number(double v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// enter() builds a path from the name, so only these exact names pass. "sink" and "wan" are
// addresses for lab_addr(), not namespaces to enter.
bool is_lab_host(const std::string& host) {
  return host == "client" || host == "router" || host == "wire" || host == "isp" ||
         host == "server" || host == "mate" || host == "nas";
}

// sysfs shows the devices of the network namespace that mounted it: remount it
// after each switch (only ever inside our private mount namespace).
bool remount_sys(const std::string& source, std::string* error) {
  // EINVAL is accepted because it means nothing is mounted on /sys. The lazy detach works even
  // while files below /sys are still open.
  if (umount2("/sys", MNT_DETACH) != 0 && errno != EINVAL) {
    if (error) *error = errno_text("umount /sys");
    return false;
  }
  // The source is just a label in the mount table. The calling thread's network namespace decides
  // which devices appear, so setns() has to come first.
  if (mount(source.c_str(), "/sys", "sysfs", 0, nullptr) != 0) {
    if (error) *error = errno_text("mount sysfs on /sys");
    return false;
  }
  return true;
}

// lab_addr's answers; cleared when a LabGuard brings a lab up.
std::mutex& addr_cache_mutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::string>& addr_cache() {
  static std::map<std::string, std::string> cache;
  return cache;
}

std::string run_id() {
  const char* v = std::getenv(kRunVariable);
  return v == nullptr ? std::string() : std::string(v);
}

bool valid_run_id(const std::string& run) {
  return !run.empty() && run.size() <= kRunIdMaxChars && run.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// As lab.sh names them: "tqlx" for the default lab, "tqlxN" for instance N, and
// "tqlxr<run>i<N>" for instance N of a test run (TQLX_LAB_RUN); empty when a
// variable holds anything else (instance_error() says why).
std::string stem_of(const std::string& n) {
  // The two-character limit keeps std::stoi from throwing on long input, and the leading-zero test
  // gives each instance one spelling. "12" passes, while "07", "16" and "1a" yield an empty stem.
  const bool default_lab = n.empty() || n == "0";
  const bool digits = n.size() <= 2 && n.find_first_not_of("0123456789") == std::string::npos && n[0] != '0';
  if (!default_lab && (!digits || std::stoi(n) > kMaxInstance)) return {};
  const std::string run = run_id();
  // With run "ab12cd34", instance "3" gives "tqlxrab12cd34i3" and the default lab gives
  // "tqlxrab12cd34i0".
  if (!run.empty()) return valid_run_id(run) ? "tqlxr" + run + "i" + (default_lab ? "0" : n) : std::string();
  return default_lab ? kDefaultStem : kDefaultStem + n;
}

// True only when this process made up its run id. end_own_run() checks it so that a run id
// inherited from the environment is not cleaned up here.
bool& own_run() {
  static bool taken = false;
  return taken;
}

std::string instance_text() {
  const char* v = std::getenv(kInstanceVariable);
  return v == nullptr ? std::string() : std::string(v);
}

std::string lab_stem() { return stem_of(instance_text()); }

}  // namespace

std::optional<std::string> instance_error() {
  // stem_of() is the single judge of validity; the rest only finds which variable to blame. The
  // run id is tested first, so once it is empty or valid the instance must be the bad one.
  if (!lab_stem().empty()) return std::nullopt;
  if (const std::string run = run_id(); !run.empty() && !valid_run_id(run))
    return std::string(kRunVariable) + " must be 1 to " + std::to_string(kRunIdMaxChars) + " characters of 0-9a-f, got '" +
           run + "'";
  const char* v = std::getenv(kInstanceVariable);
  return std::string(kInstanceVariable) + " must be empty, 0 or a number from 1 to " +
         std::to_string(kMaxInstance) + ", got '" + (v == nullptr ? "" : v) + "'";
}

// The instance must already be known to be valid: an invalid one has an empty stem, and the path
// would then name no particular lab.
std::string claim_lock_path(const std::string& instance) {
  return "/run/" + stem_of(instance) + "-lab.claim.lock";
}

std::optional<std::string> claim_pooled_instance() {
  const char* own = std::getenv(kInstanceVariable);
  // An explicit instance wins over the pool, and that includes "0". An empty value counts as
  // unset.
  if (own != nullptr && *own != '\0') return std::nullopt;
  const char* pool_text = std::getenv(kPoolVariable);
  if (pool_text == nullptr) return std::nullopt;
  std::vector<std::string> pool;
  std::istringstream split(pool_text);
  for (std::string n; split >> n;) {
    if (stem_of(n).empty())
      return std::string(kPoolVariable) + " lists '" + n + "', not a lab instance (0 to " +
             std::to_string(kMaxInstance) + ")";
    pool.push_back(n);
  }
  if (pool.empty()) return std::nullopt;
  std::vector<int> fds;
  // fds runs parallel to pool, index by index. Passing -1 closes every descriptor, since no open
  // one is negative.
  auto close_all = [&fds](int keep) {
    for (int fd : fds)
      if (fd != keep) close(fd);
  };
  for (const std::string& n : pool) {
    const std::string path = claim_lock_path(n);
    // A flock lasts as long as any copy of its descriptor, so O_CLOEXEC keeps a child program from
    // holding the claim after this process ends. O_NOFOLLOW refuses a symbolic link at that path.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      const std::string why = errno_text(("open " + path).c_str());
      close_all(-1);
      return why;
    }
    fds.push_back(fd);
  }
  const auto deadline = std::chrono::steady_clock::now() + kClaimWait;
  for (;;) {
    for (std::size_t i = 0; i < pool.size(); ++i) {
      if (flock(fds[i], LOCK_EX | LOCK_NB) == 0) {
        // The claim's descriptor stays open (and the lab claimed) until the
        // process ends.
        close_all(fds[i]);
        // From here on lab_stem() names the claimed lab, and children started by run_command()
        // inherit the variable.
        setenv(kInstanceVariable, pool[i].c_str(), 1);
        return std::nullopt;
      }
      // EWOULDBLOCK means another process holds this lab and EINTR means a signal came in; both
      // just move on to the next lab. Other errors end the search.
      if (errno != EWOULDBLOCK && errno != EINTR) {
        const std::string why = errno_text("flock lab claim");
        close_all(-1);
        return why;
      }
    }
    // Checked after a full pass, so each lab is tried at least once before giving up.
    if (std::chrono::steady_clock::now() >= deadline) {
      close_all(-1);
      return "no lab of " + std::string(kPoolVariable) + " ('" + pool_text + "') came free within " +
             std::to_string(kClaimWait.count()) + " s";
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

// Call this before claim_pooled_instance(): the claim lock paths contain the run id, so setting it
// later would change the names after the claim.
bool begin_own_run() {
  if (!run_id().empty()) return false;
  unsigned char bytes[kOwnRunIdBytes] = {};
  std::FILE* f = std::fopen("/dev/urandom", "rb");
  const bool got = f != nullptr && std::fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
  if (f != nullptr) std::fclose(f);
  if (!got) {
    // Without random bytes, the clock mixed with the process id still tells processes apart. The
    // low four bytes are taken lowest first, so a value ending in 0x12345678 becomes "78563412".
    const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   static_cast<std::uint64_t>(getpid());
    for (int i = 0; i < kOwnRunIdBytes; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  char id[2 * kOwnRunIdBytes + 1];
  // Each call writes two digits and a terminator, which the next call overwrites. The last
  // terminator lands in the ninth byte.
  for (int i = 0; i < kOwnRunIdBytes; ++i) std::snprintf(id + 2 * i, 3, "%02x", bytes[i]);
  setenv(kRunVariable, id, 1);
  own_run() = true;
  return true;
}

void end_own_run() {
  if (!own_run() || unavailable_reason()) return;
  const std::string run_dir = "/run/" + lab_stem() + "-lab";
  bool left = false;
  // Looks for leftovers first, so the script is not started when there is nothing to remove.
  for (const std::string& p : {run_dir, run_dir + ".lock", session_lock_path(), claim_lock_path(instance_text())})
    left = left || access(p.c_str(), F_OK) == 0;
  if (left) (void)lab_sh({"purge"}, kUpDownTimeout);
  // The claim files a pool claim made for the labs it did not take.
  if (const char* pool = std::getenv(kPoolVariable)) {
    std::istringstream split(pool);
    // These names carry this process's own run id, so no other run's claims are touched. Invalid
    // entries are skipped because they have no usable path.
    for (std::string n; split >> n;)
      if (!stem_of(n).empty()) unlink(claim_lock_path(n).c_str());
  }
}

std::string namespace_prefix() { return lab_stem() + "-"; }

std::string session_lock_path() { return "/run/" + lab_stem() + "-lab.session.lock"; }

LabParams shaped_line(double down_mbit, double up_mbit) {
  LabParams p;
  p.down_mbit = down_mbit;
  p.up_mbit = up_mbit;
  return p;
}

std::vector<std::string> up_arguments(const LabParams& p) {
  // A profile replaces the numeric options and the ICMP flag. In both branches extra_args go last,
  // so they can override what precedes them.
  if (!p.profile.empty()) {
    std::vector<std::string> args = {"--profile", p.profile};
    args.insert(args.end(), p.extra_args.begin(), p.extra_args.end());
    return args;
  }
  std::vector<std::string> args = {
      "--down-mbit",      format_number(p.down_mbit),      "--up-mbit",       format_number(p.up_mbit),
      "--delay-ms",       format_number(p.delay_ms),       "--buffer-down-ms", format_number(p.buffer_down_ms),
      "--buffer-up-ms",   format_number(p.buffer_up_ms)};
  if (p.icmp_strict) args.push_back("--icmp-strict");
  args.insert(args.end(), p.extra_args.begin(), p.extra_args.end());
  return args;
}

// exit_code keeps its initial -1 unless the child exits by itself in time, so ok() is false for a
// failed start, a signal or a time-out.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult result;
  if (argv.empty()) {
    result.err = "empty command";
    return result;
  }
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 places on
  // stdout and stderr do not carry the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.err = errno_text("pipe");
    return result;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = errno_text("pipe");
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number directly instead of setting errno, hence strerror(spawn_rc) below. A
  // name without a slash is looked up in PATH.
  const int spawn_rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawn_rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "cannot start " + argv[0] + ": " + std::strerror(spawn_rc);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[kPipeReadChunkBytes];
  // Both pipes are drained together, because a child blocked on a full stderr pipe would never
  // finish its stdout. The loop ends when every holder of the write ends has closed them, so a
  // background process that keeps one open uses up the time-out too.
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Rounds down to whole milliseconds, so under 1 ms left counts as expired. This also keeps a
    // negative value, which means wait forever, away from poll().
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const int r = poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll() ignores negative descriptors, so a closed pipe is skipped. Any event leads to a
      // read, since a hang-up can arrive without POLLIN and the read then reports end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // The child is reaped after a time-out as well, so it does not stay behind as a zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

std::string lab_sh_path() {
  if (const char* p = std::getenv("TEQO_LAB_SH"); p != nullptr && *p != '\0') return p;
#ifdef TEQO_SOURCE_DIR
  return std::string(TEQO_SOURCE_DIR) + "/tools/lab/lab.sh";
#else
  return "tools/lab/lab.sh";
#endif
}

CommandResult lab_sh(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {lab_sh_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, timeout);
}

CommandResult run_in(const std::string& host, const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout) {
  std::vector<std::string> args = {"exec", host};
  args.insert(args.end(), argv.begin(), argv.end());
  return lab_sh(args, timeout);
}

std::string lab_addr(const std::string& name) {
  // Held across the script call, so threads asking for the same name at once start the script once
  // and share its answer.
  std::lock_guard<std::mutex> lock(addr_cache_mutex());
  auto& cache = addr_cache();
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  CommandResult r = lab_sh({"addr", name});
  // A failure is not cached, so a later call asks again, for example once the lab is up.
  if (!r.ok()) return {};
  std::string addr = r.out;
  while (!addr.empty() && (addr.back() == '\n' || addr.back() == ' ')) addr.pop_back();
  cache[name] = addr;
  return addr;
}

std::optional<std::string> unavailable_reason() {
  if (auto why = instance_error()) return why;
  if (geteuid() != 0)
    return std::string("the line lab needs root (network namespaces, tc, AF_PACKET); "
                       "run the lab tests as root, e.g. sudo ctest -L lab");
  if (access(lab_sh_path().c_str(), X_OK) != 0)
    return "lab script not found or not executable: " + lab_sh_path();
  const NetnsState& st = netns_state();
  if (!st.prepared) return "cannot switch namespaces: " + st.prepare_error;
  return std::nullopt;
}

// A repeated call after success changes nothing; after a failure it tries again from the start.
bool prepare_process(std::string* error) {
  NetnsState& st = netns_state();
  if (st.prepared) return true;
  auto fail = [&](const std::string& why) {
    st.prepare_error = why;
    if (error) *error = why;
    return false;
  };
  // The open descriptor pins the starting network namespace, so it must be taken before any
  // enter().
  const int fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text("open /proc/self/ns/net"));
  // Only the calling thread moves to the new mount namespace. Threads that already exist would
  // keep the machine's mounts, which is why this has to run before any are started.
  if (unshare(CLONE_NEWNS) != 0) {
    const std::string why = errno_text("unshare(CLONE_NEWNS)");
    close(fd);
    return fail(why);
  }
  // From here on no mount change may reach the machine's own mount table.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    const std::string why = errno_text("make mounts private");
    close(fd);
    return fail(why);
  }
  st.original_fd = fd;
  st.prepared = true;
  st.prepare_error.clear();
  return true;
}

// Entering does not nest: a second enter() replaces the first, and leave() goes to the original
// namespace, not the previous host.
bool enter(const std::string& host, std::string* error) {
  NetnsState& st = netns_state();
  if (!st.prepared) {
    if (error) *error = "process not prepared: " + st.prepare_error;
    return false;
  }
  if (!is_lab_host(host)) {
    if (error) *error = "unknown lab host '" + host + "'";
    return false;
  }
  if (auto why = instance_error()) {
    if (error) *error = *why;
    return false;
  }
  const std::string ns_name = namespace_prefix() + host;
  const std::string path = std::string(kNetnsDir) + ns_name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno_text(("open " + path + " (is the lab up?)").c_str());
    return false;
  }
  const int rc = setns(fd, CLONE_NEWNET);
  // close() may change errno, so the setns() error is kept for the message.
  const int saved = errno;
  close(fd);
  if (rc != 0) {
    errno = saved;
    if (error) *error = errno_text("setns");
    return false;
  }
  // Recorded before the remount: if that fails, the thread has already moved, and current_host()
  // must say so for cleanup to bring it back.
  st.current = host;
  return remount_sys(ns_name, error);
}

bool leave(std::string* error) {
  NetnsState& st = netns_state();
  if (!st.prepared) {
    if (error) *error = "process not prepared: " + st.prepare_error;
    return false;
  }
  if (setns(st.original_fd, CLONE_NEWNET) != 0) {
    if (error) *error = errno_text("setns back");
    return false;
  }
  st.current.clear();
  return remount_sys("sysfs", error);
}

std::string current_host() { return netns_state().current; }

ScopedNetns::ScopedNetns(const std::string& host) { ok_ = enter(host, &error_); }

ScopedNetns::~ScopedNetns() {
  // Tests the actual namespace rather than ok_, because enter() can fail at the remount after the
  // switch was made. With nested scopes the inner one already returns to the original namespace
  // and the outer one finds nothing to do.
  if (!current_host().empty()) leave();
}

SessionLock::SessionLock(std::chrono::seconds wait_for) {
  if (auto why = instance_error()) {
    error_ = *why;
    return;
  }
  const std::string path = session_lock_path();
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = errno_text(("open " + path).c_str());
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait_for;
  // The lock is tried before the deadline is checked, so a wait of zero still makes one attempt.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error_ = errno_text("flock session lock");
      close(fd);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = "another lab session held " + path + " for too long";
      close(fd);
      return;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
  // Set only once the lock is taken, so held() cannot be true for a file that was merely opened.
  fd_ = fd;
}

SessionLock::~SessionLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the flock
}

LabGuard::LabGuard(const LabParams& params) : params_(params) {
  if (auto why = unavailable_reason()) {
    error_ = *why;
    return;
  }
  // Created only after the availability check, so a skipped suite neither waits for the lock nor
  // creates its file. An empty lock_ also tells the destructor to do nothing.
  lock_.emplace();
  if (!lock_->held()) {
    error_ = lock_->error();
    return;
  }
  std::vector<std::string> args = {"up"};
  const std::vector<std::string> opts = up_arguments(params_);
  args.insert(args.end(), opts.begin(), opts.end());
  // A bring-up can run out of time on a loaded machine: tear down what it
  // left and try once more before giving up.
  CommandResult r;
  for (int attempt = 0; attempt < 2; ++attempt) {
    r = lab_sh(args, kUpDownTimeout);
    if (r.ok()) break;
    lab_sh({"down"}, kUpDownTimeout);
  }
  if (!r.ok()) {
    error_ = "lab.sh up failed twice (exit " + std::to_string(r.exit_code) + "): " + r.err;
    return;
  }
  up_ = true;
  // Addresses cached before this bring-up may belong to another profile, so lab_addr() has to ask
  // the script again.
  std::lock_guard<std::mutex> addr_lock(addr_cache_mutex());
  addr_cache().clear();
}

LabGuard::~LabGuard() {
  // Depends on the lock, not on up_, so a lab that came up only partly is taken down too. lock_ is
  // a member and is destroyed after this body, so the teardown finishes before another run can
  // take the lab.
  if (!lock_ || !lock_->held()) return;
  // Child processes inherit the thread's namespace, so the thread goes back first and the script
  // does not run inside a namespace it is about to remove.
  if (!current_host().empty()) leave();
  lab_sh({"down"}, kUpDownTimeout);
}

}  // namespace lineest::lab
