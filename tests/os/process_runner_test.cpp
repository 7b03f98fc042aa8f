/*
 * Runs small shell commands through run_process and checks the outcome, the collected output and
 * the time taken. The cases cover a normal exit, a hung tool, too much output, output closed early
 * and a program that cannot start. Each one ends by checking that the test process has no child
 * left, so a run must reap what it started on every path.
 */
#include "lineest/os/process_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace lineest::os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessRunOptions opts(std::chrono::milliseconds timeout, std::size_t cap = 65536) {
  ProcessRunOptions o;
  o.timeout = timeout;
  o.output_cap_bytes = cap;
  return o;
}

// No child of this test process is left unreaped.
void expect_no_children() {
  // With no children waitpid gives -1 and ECHILD; a child still running would give 0, and an
  // unreaped one its pid.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// True once pid is gone or a zombie (killed) within a second.
bool process_ended(const std::string& pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself hold spaces or ')', so the state
    // letter is found from the last one: in "123 (sleep) Z" that is index 10, and the state is at
    // 12.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessRunner, CollectsOutputAndErrorWithStdinFromDevNull) {
  const ProcessRun r = run_process({"/bin/sh", "-c", "cat; echo out; echo err >&2; exit 3"}, opts(3000ms));
  EXPECT_EQ(r.outcome, ProcessRunOutcome::finished);
  EXPECT_EQ(r.output, "out\nerr\n") << "cat read /dev/null and ended at once";
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_FALSE(r.output_cut);
  expect_no_children();
}

TEST(ProcessRunner, HungToolAndItsChildrenAreKilledAtTheTimeOut) {
  testing_support::TempDir dir;
  const std::string pid_file = dir.file("grandchild");
  const auto t0 = Clock::now();
  // The pid is written before the shell waits, so the file is there when the time-out strikes. The
  // grandchild needs this separate check because, once its shell is dead, it is no longer below
  // this process and waitpid cannot see it.
  const ProcessRun r = run_process(
      {"/bin/sh", "-c", "sleep 30 & echo $! > " + pid_file + "; echo partial; wait"}, opts(300ms));
  const auto took = Clock::now() - t0;
  EXPECT_EQ(r.outcome, ProcessRunOutcome::timed_out);
  EXPECT_EQ(r.output, "") << "output of a killed run is dropped";
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  expect_no_children();
  std::ifstream in(pid_file);
  std::string pid;
  ASSERT_TRUE(std::getline(in, pid));
  EXPECT_TRUE(process_ended(pid)) << "the grandchild shares the killed group";
}

TEST(ProcessRunner, MegabytesAreCutAtTheCap) {
  // If reading stopped at the cap, head would block on a full pipe and the run would time out
  // instead of finishing.
  const ProcessRun r = run_process({"/bin/sh", "-c", "head -c 5000000 /dev/zero; echo done >&2"}, opts(5000ms, 65536));
  EXPECT_EQ(r.outcome, ProcessRunOutcome::finished) << "the rest is read and dropped, so the tool never blocks";
  EXPECT_EQ(r.output.size(), 65536u);
  EXPECT_TRUE(r.output_cut);
  expect_no_children();
}

TEST(ProcessRunner, ClosedOutputCountsAsRunAndTheChildIsStillReaped) {
  const auto t0 = Clock::now();
  // The shell sends both outputs to /dev/null and sleeps on, so the pipe reaches its end while the
  // child lives. That end of output, not the child's exit, makes the run finished.
  const ProcessRun r = run_process({"/bin/sh", "-c", "echo answer; exec >/dev/null 2>&1; sleep 30"}, opts(300ms));
  EXPECT_EQ(r.outcome, ProcessRunOutcome::finished);
  EXPECT_EQ(r.output, "answer\n");
  EXPECT_LT(Clock::now() - t0, 2s);
  expect_no_children();
}

TEST(ProcessRunner, MissingProgramIsASpawnFailure) {
  const ProcessRun r = run_process({"/nonexistent/tool"}, opts(1000ms));
  EXPECT_EQ(r.outcome, ProcessRunOutcome::spawn_failed);
  EXPECT_EQ(r.error_code, ENOENT);
  // An empty argument list names no program and is reported in the same way.
  EXPECT_EQ(run_process({}, opts(1000ms)).outcome, ProcessRunOutcome::spawn_failed);
  expect_no_children();
}

}  // namespace
}  // namespace lineest::os
