// Support for tests that run against the line lab (tools/lab/lab.sh).
//
// The lab is a set of network namespaces (client, router, wire, isp, server)
// joined by a shaped, delayed line; nothing in it routes to the machine's real
// network. Lab tests need root; they skip with a clear message otherwise.
//
// Typical suite (one lab for the whole suite; ctest runs each test in its own
// process, so the suite's guard brings the lab up and down around each test):
//
//   class MyLabTest : public ::testing::Test {
//    protected:
//     static void SetUpTestSuite() {
//       lab::LabParams p;
//       p.down_mbit = 30;                         // whatever the test needs
//       guard_ = std::make_unique<lab::LabGuard>(p);
//     }
//     static void TearDownTestSuite() { guard_.reset(); }
//     void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }   // skips when not usable
//     static inline std::unique_ptr<lab::LabGuard> guard_;
//   };
//
//   TEST_F(MyLabTest, Something) {
//     const std::string server = lab::lab_addr("server");    // never hard-code
//     lab::ScopedNetns in_client("client");                  // this thread joins the client
//     ASSERT_TRUE(in_client.ok()) << in_client.error();
//     ... sockets opened here live in the client namespace; /sys and
//     ... /proc/self/net show the client's interfaces (cli0) ...
//   }                                                        // back in the original namespace
//
// Running code in a namespace: the lab test binary's main (lab_main.cpp) calls
// prepare_process() first, while the process is single-threaded; it gives the
// process a private mount namespace so /sys can be remounted per network
// namespace (as `ip netns exec` does) without touching the machine's /sys.
// enter()/ScopedNetns switch the calling thread's network namespace and
// remount /sys. Rules:
//   - Call enter/leave (or hold ScopedNetns) on the main test thread: /proc/self/net
//     follows the main thread (use /proc/thread-self/net on other threads).
//   - Threads started after enter() inherit the namespace; the /sys remount is
//     process-wide, so do not enter two namespaces from two threads at once.
//   - Child processes inherit the namespace too; to run a program in a lab
//     namespace regardless, use run_in() (it goes through `lab.sh exec`).
//   - Only one LabGuard at a time per process. A guard takes the lab's session
//     lock, so concurrent lab test runs (other worktrees) wait in turn.
//
// Parallel labs: TQLX_LAB_INSTANCE=N (1..15) selects lab instance N, as it does
// for lab.sh (which the tests run with their own environment): its own
// namespaces (prefix "tqlxN-"), run folder and session lock, so runs on
// different instances never wait for each other. Unset, empty or 0 is the
// default lab (prefix "tqlx-"). Any other value is refused.
//
// A test run names its labs apart from labs started by hand: TQLX_LAB_RUN=ID
// (scripts/test.sh sets one for its whole run) makes instance N's names
// "tqlxr<ID>i<N>-..." and /run/tqlxr<ID>i<N>-lab, so a test run and a lab
// someone brought up by hand with the same instance number never take each
// other down. A test process started without it takes a run id of its own
// (begin_own_run) and removes what its lab left at its end (end_own_run).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lineest::lab {

// Why TQLX_LAB_INSTANCE cannot be used, or nullopt when it names a lab
// (unset, empty, 0 or 1..15).
std::optional<std::string> instance_error();

// A pool of labs for parallel test runs: TQLX_LAB_POOL lists lab instances
// ("0 1 2 3 4", see scripts/test.sh). When it is set and TQLX_LAB_INSTANCE is
// not, the process claims the first free lab of the pool (a non-blocking
// flock on claim_lock_path() of that instance, held until the process ends,
// waiting while every lab is claimed) and sets TQLX_LAB_INSTANCE to it, so
// lab.sh and every child use it too. Without a pool nothing changes: the
// tests share the selected lab and take turns on its session lock. Returns
// why no lab could be claimed (a bad pool entry, none free in time), or
// nullopt.
std::optional<std::string> claim_pooled_instance();
// The claim lock of lab instance `instance` ("" or "0" is the default lab).
std::string claim_lock_path(const std::string& instance);
// Without TQLX_LAB_RUN, sets it to a run id of this process's own (eight hex
// digits) and returns true; with one (a test run's), changes nothing.
bool begin_own_run();
// After the tests of a process that took its own run id: its lab is taken down
// and the run folder and lock files of its names are removed (lab.sh purge).
void end_own_run();
// The namespace prefix of the selected lab instance: "tqlx-" or "tqlxN-"
// (lab.sh names each host's namespace PREFIX + host).
std::string namespace_prefix();
// The selected instance's session lock file (see SessionLock).
std::string session_lock_path();

// Line parameters, passed to `lab.sh up`; the defaults are the lab's own.
struct LabParams {
  double down_mbit = 40;
  double up_mbit = 8;
  double delay_ms = 15;  // one way
  double buffer_down_ms = 50;
  double buffer_up_ms = 100;
  bool icmp_strict = false;  // true: Linux's default ICMP error rate limits on router and isp
  // A lab profile (tools/lab/profiles/NAME.conf). When set, the profile alone
  // decides the line: the fields above are not passed.
  std::string profile;
  // More `lab.sh up` options, passed last (they override the profile).
  std::vector<std::string> extra_args;
};

// A line shaped to down_mbit and up_mbit, the lab's defaults otherwise.
LabParams shaped_line(double down_mbit, double up_mbit);

// The argument vector for `lab.sh up` with these parameters (after "up").
std::vector<std::string> up_arguments(const LabParams& params);

struct CommandResult {
  int exit_code = -1;  // -1 when it could not start, was killed or timed out
  bool timed_out = false;
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0; }
};

inline constexpr std::chrono::seconds kDefaultCommandTimeout{60};

// Runs a program with an argument vector (never a shell string), stdin from
// /dev/null, capturing stdout and stderr. Killed when the time-out passes.
CommandResult run_command(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = kDefaultCommandTimeout);
// Runs tools/lab/lab.sh with the given arguments.
CommandResult lab_sh(const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = kDefaultCommandTimeout);
// Runs a program inside a lab host's namespace (client, router, wire, isp,
// server; mate and nas when the lab has them).
CommandResult run_in(const std::string& host, const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout = kDefaultCommandTimeout);

// Path of lab.sh: $TEQO_LAB_SH, else the source tree's tools/lab/lab.sh.
std::string lab_sh_path();

// Address of a lab host as lab.sh prints it: client, router (LAN side), isp
// (its line side, the first public hop), server, sink (the flood sink that the
// isp drops), wan (the router's line side), mate, nas. Empty when lab.sh does
// not know the name. Needs no root. A profile may move addresses: a LabGuard
// forgets the ones read before it brought its lab up.
std::string lab_addr(const std::string& name);

// Why lab tests cannot run here (not root, no lab.sh, process not prepared),
// or nullopt when they can.
std::optional<std::string> unavailable_reason();

// Gives the process a private mount namespace (mounts made private), so that
// enter() may remount /sys. Call once at the start of main, single-threaded.
// Returns false with a reason (e.g. not root); enter() then refuses.
bool prepare_process(std::string* error);

// Moves the calling thread into the lab host's network namespace and remounts
// /sys for it. Returns false with a reason when it cannot.
bool enter(const std::string& host, std::string* error = nullptr);
// Returns to the namespace the process started in (and its /sys).
bool leave(std::string* error = nullptr);
// The host entered last, or empty when in the original namespace.
std::string current_host();

// enter() for a scope; leave() at its end.
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& host);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  bool ok_ = false;
  std::string error_;
};

// The lab instance's session lock (session_lock_path()): held while a test
// uses the lab, so two test runs never rebuild the lab under each other.
// Waits up to wait_for.
class SessionLock {
 public:
  explicit SessionLock(std::chrono::seconds wait_for = std::chrono::seconds{300});
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// Brings the lab up with the parameters (under the session lock) and down
// again at the end of its life. Does nothing when unavailable_reason() is set.
class LabGuard {
 public:
  explicit LabGuard(const LabParams& params = {});
  ~LabGuard();
  LabGuard(const LabGuard&) = delete;
  LabGuard& operator=(const LabGuard&) = delete;
  bool up() const { return up_; }
  // Why the lab is not up (empty when it is).
  const std::string& error() const { return error_; }
  const LabParams& params() const { return params_; }

 private:
  LabParams params_;
  std::optional<SessionLock> lock_;
  bool up_ = false;
  std::string error_;
};

}  // namespace lineest::lab

// Skips the current test with a clear message where the lab cannot exist
// (not root, no namespaces); a lab that could exist but did not come up is a
// failure, not a skip, so a run never passes a test it did not run.
#define TEQO_LAB_REQUIRE(guard)                                                   \
  do {                                                                            \
    if (auto teqo_lab_why_ = ::lineest::lab::unavailable_reason())                \
      GTEST_SKIP() << "line lab unavailable: " << *teqo_lab_why_;                 \
    if (!(guard).up()) GTEST_FAIL() << "line lab did not come up: " << (guard).error(); \
  } while (0)
