// Child processes with posix_spawn, a capped pipe and a killed-at-time-out group.
#include "lineest/os/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace lineest::os {
namespace {

// How often the child's exit is checked while it prints nothing: bounds the
// latency of noticing an exit that leaves the pipe open (a grandchild holds it).
constexpr std::chrono::milliseconds kExitCheck{20};
constexpr std::size_t kReadChunkBytes = 4096;

using SteadyClock = std::chrono::steady_clock;

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Waits for pid; retries EINTR. The exit code, or -1 for a signal.
int reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when pid has ended (and is reaped); exit code in *code.
bool reap_if_ended(pid_t pid, int* code) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return false;
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  reap_blocking(pid);
}

// Reads what is available now. False at the end of the output (or a read error).
bool read_available(int fd, ProcessRun& run, std::size_t cap) {
  char buf[kReadChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = cap > run.output.size() ? cap - run.output.size() : 0;
      const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      run.output.append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) run.output_cut = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

ProcessRun run_process(const std::vector<std::string>& argv, const ProcessRunOptions& options) {
  ProcessRun run;
  if (argv.empty()) {
    run.outcome = ProcessRunOutcome::spawn_failed;
    run.error_code = EINVAL;
    return run;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.outcome = ProcessRunOutcome::pipe_failed;
    run.error_code = errno;
    return run;
  }
  const int rfd = fds[0];
  const int wfd = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, wfd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, wfd, STDERR_FILENO);
  // Nothing of ours but the three standard descriptors reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so a time-out kills its children too
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int spawn_error = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(wfd);  // the read end sees the end of the output once the child's copies close
  if (spawn_error != 0) {
    close_fd(rfd);
    run.outcome = ProcessRunOutcome::spawn_failed;
    run.error_code = spawn_error;
    return run;
  }
  ::fcntl(rfd, F_SETFL, ::fcntl(rfd, F_GETFL) | O_NONBLOCK);

  const auto deadline = SteadyClock::now() + options.timeout;
  bool ended = false;
  for (;;) {
    const auto now = SteadyClock::now();
    if (now > deadline) {
      close_fd(rfd);
      kill_group_and_reap(pid);
      run = ProcessRun{};
      run.outcome = ProcessRunOutcome::timed_out;
      return run;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd p{rfd, POLLIN, 0};
    const int wait_ms = static_cast<int>(std::min(left, kExitCheck).count()) + 1;
    const int pr = ::poll(&p, 1, wait_ms);
    if (pr < 0 && errno != EINTR) break;
    if (pr > 0) {
      if (!read_available(rfd, run, options.output_cap_bytes)) break;  // end of the output
      continue;
    }
    if (reap_if_ended(pid, &run.exit_status)) {
      ended = true;
      read_available(rfd, run, options.output_cap_bytes);  // what it left in the pipe
      break;
    }
  }
  close_fd(rfd);
  if (!ended) {
    // The output is closed; give the child the rest of the time to exit, then
    // stop its group. Either way it counts as having run.
    for (;;) {
      if (reap_if_ended(pid, &run.exit_status)) break;
      if (SteadyClock::now() > deadline) {
        kill_group_and_reap(pid);
        run.exit_status = -1;
        break;
      }
      ::poll(nullptr, 0, static_cast<int>(kExitCheck.count()));
    }
  }
  run.outcome = ProcessRunOutcome::finished;
  return run;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

TrustedReadOutcome read_root_owned_file(const std::string& path, std::size_t max_bytes, std::string& out) {
  out.clear();
  if (path.empty()) return TrustedReadOutcome::missing;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? TrustedReadOutcome::missing : TrustedReadOutcome::failed;
  struct stat st {};
  TrustedReadOutcome outcome = TrustedReadOutcome::read;
  if (::fstat(fd, &st) != 0) {
    outcome = TrustedReadOutcome::failed;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    outcome = TrustedReadOutcome::untrusted;
  } else if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    outcome = TrustedReadOutcome::too_large;
  } else {
    char buf[kReadChunkBytes];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        outcome = TrustedReadOutcome::failed;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (out.size() > max_bytes) {
        outcome = TrustedReadOutcome::too_large;
        break;
      }
    }
  }
  ::close(fd);
  if (outcome != TrustedReadOutcome::read) out.clear();
  return outcome;
}

}  // namespace lineest::os
