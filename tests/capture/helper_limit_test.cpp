// The capture helper beside its user's others: a user who runs as many helpers
// as allowed (four, each pinning a 4 MiB kernel ring) is refused a fifth before
// any ring is made; helpers that have ended (zombies) and other users' do not
// count. Stand-ins named as helpers name themselves play the running ones; the
// helper runs as a user of this test alone (root only: skipped otherwise).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

#ifdef TEQO_CAPTURE_HELPER_EXE

constexpr int kAllowed = 4;           // the helper's limit per user
constexpr int kRefusedExit = 9;       // its exit code for the refusal
constexpr int kSocketExit = 5;        // no packet socket without the capability: it went past the count
constexpr int kCannotBeUserExit = 126;
constexpr uid_t kUidBase = 200000;    // far above any account of a test machine

uid_t test_uid(int offset) { return kUidBase + static_cast<uid_t>(getpid() % 100000) * 2 + static_cast<uid_t>(offset); }

// A process of uid named as a helper, until killed; dead: it ends at once and
// stays unreaped. Returns once it carries its name and uid.
pid_t stand_in(uid_t uid, bool dead = false) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, "teqo-capture", 0, 0, 0);
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(kCannotBeUserExit);
    const char one = 1;
    (void)write(ready[1], &one, 1);
    if (dead) _exit(0);
    for (;;) pause();
  }
  close(ready[1]);
  char got = 0;
  (void)read(ready[0], &got, 1);
  close(ready[0]);
  return pid;
}

struct HelperRun {
  int exit_code = -1;
  std::string err;
};

// The helper as uid (from helper, a copy every user can run), its pipe on
// descriptor 3, asked for the loopback.
HelperRun run_helper(const std::string& helper, uid_t uid) {
  HelperRun r;
  int channel[2], err[2];
  if (pipe2(channel, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(channel[1], 3);
    dup2(err[1], STDERR_FILENO);
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
      _exit(kCannotBeUserExit);
    execl(helper.c_str(), "teqo-capture", "--interface", "lo", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(channel[1]);
  close(err[1]);
  char buf[512];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(n));
  close(err[0]);
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class HelperLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as a user of its own";
    // The build folder may lie where the test's users cannot reach (a checkout
    // under /root): they run a copy in a folder of this test under /tmp.
    char tmpl[] = "/tmp/tqlx-helper-limit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    helper_ = dir_ + "/teqo-capture";
    std::error_code ec;
    std::filesystem::copy_file(TEQO_CAPTURE_HELPER_EXE, helper_, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(helper_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  void add(uid_t uid, bool dead = false) {
    children_.push_back(stand_in(uid, dead));
    if (dead) {
      // Until it has ended, it still counts.
      siginfo_t info{};
      waitid(P_PID, static_cast<id_t>(children_.back()), &info, WEXITED | WNOWAIT);
    }
  }
  std::vector<pid_t> children_;
  std::string dir_;
  std::string helper_;
};

TEST_F(HelperLimit, AFifthHelperOfOneUserIsRefused) {
  const uid_t user = test_uid(0);
  const uid_t other = test_uid(1);
  for (int i = 0; i < kAllowed - 1; ++i) add(user);
  add(user, true);  // ended: pins nothing
  add(other);       // another user's
  HelperRun r = run_helper(helper_, user);
  if (r.exit_code == kCannotBeUserExit) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(r.exit_code, kSocketExit) << "the fourth runs (and fails only for want of the capability): " << r.err;

  add(user);
  r = run_helper(helper_, user);
  EXPECT_EQ(r.exit_code, kRefusedExit) << r.err;
  EXPECT_EQ(r.err, "teqo-capture: 4 capture helpers of this user run already; refused\n");
  // The other user still gets one.
  EXPECT_EQ(run_helper(helper_, other).exit_code, kSocketExit);
}

#else

TEST(HelperLimit, NeedsTheHelper) { GTEST_SKIP() << "built without the capture helper"; }

#endif

}  // namespace
