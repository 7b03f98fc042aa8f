// The program's console modes: what each prints and its exit code.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/command_line.h"
#include "lineest/core/driver_command.h"
#include "lineest/probes/tx_exercise.h"
#include "lineest/store/files.h"
#include "tests/support/temp_dir.h"

// Runs the built program as a child process and compares its exit code and printed text with what
// each mode promises. RunArgv starts a command and collects its output; RunProgram and
// RunWidgetWithoutDisplay put wrappers in front of the program that cut it off from the network
// and, for the widget, from the display. Children inherit this process's environment through
// environ, so both sides find the same configuration folder unless a test overrides it. Expected
// help comes from HelpText in the test itself, so test and program must be built from the same
// sources.
extern char** environ;

namespace {

// The exit code stays -1 when the command could not be started or did not exit by itself, a value
// no real exit status can take.
struct RunResult {
  int exit_code = -1;
  std::string out;
};

// Runs argv (no shell), collecting standard output (and standard error with it
// when asked).
RunResult RunArgv(const std::vector<std::string>& args, bool with_stderr = false) {
  RunResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Both streams share one pipe, so their text arrives in the order it was written.
  if (with_stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // The pointers refer to the strings in args, which outlive the call. The spawn interface wants
  // non-const pointers and a null entry at the end.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // This call does not search PATH, so the first argument must be a path; that is why the wrappers
  // are spelled out in full. It returns the error number itself.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before reading starts: while it is open, read
  // never reports the end of the output and the loop below would hang.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  // The child is waited for only after its output is drained. The other way round, a child with
  // more text than the pipe holds would block in write while the parent waits for it.
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and is reported as -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The program in a network namespace of its own: no console mode may reach the real network.
RunResult RunProgram(const std::vector<std::string>& args) {
  // The -r option maps the user to root in a new user namespace, which is what lets an ordinary
  // account create the network namespace. The program replaces unshare, so the exit code is the
  // program's own.
  std::vector<std::string> argv{"/usr/bin/unshare", "-rn", TEQO_HOST_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunArgv(argv);
}

TEST(Entry, ConsoleModesPrintAndExit) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // exact, or "" to skip
  };
  const std::string help = HelpText();
  const std::string not_installed = "veltrac: not installed\n";
  const std::vector<Case> cases = {
      {"help", {"--help"}, 0, help},
      {"help wins over a bad --set-shape", {"--set-shape", "2", "-h"}, 0, help},
      {"--set-shape without a value", {"--set-shape"}, 1, "--set-shape needs a value: on|off\n"},
      {"--set-shape True is no value", {"--set-shape", "True"}, 1, "--set-shape needs a value: on|off\n"},
      {"--shape without the shaper product", {"--shape"}, 1, not_installed},
      {"--set-shape on without the product",
       {"--set-shape", "On"},
       1,
       "veltrac: could not set traffic shaping (Veltrac is not installed)\n" + not_installed},
      {"--shape wins over --tx-exercise", {"--tx-exercise", "--shape"}, 1, not_installed},
      {"--tx-exercise without a target probes nothing", {"--tx-exercise"}, 1, lineest::kToolNeedsHost},
      // Loopback only: the TTL-limited probes draw no Time-Exceeded there, so the baseline fails.
      {"--tx-exercise on loopback",
       {"--tx-exercise", "--host", "127.0.0.1", "--burst-ttl", "2"},
       1,
       "tx-exercise: host 127.0.0.1  probe te  pkt 1472  blast full  target busy 40 ms\n"
       "baseline RTT probe failed (probe=te)\n"},
      {"group change without the privileged helper: silent failure", {"--grant-etw-group", "--help"}, 1, ""},
  };
  for (const Case& c : cases) {
    const RunResult r = RunProgram(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.why;
    // An empty expected text is skipped only when the exit code is 0. The group-change row expects
    // 1, so its empty text is a real demand: nothing on standard output. Standard error is not
    // collected here.
    if (!c.out.empty() || c.exit_code != 0) {
      EXPECT_EQ(r.out, c.out) << c.why;
    }
  }
}

// The widget without a display, in a namespace of its own, given at most 20 s;
// env: NAME=VALUE settings added to its environment.
RunResult RunWidgetWithoutDisplay(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // A widget that did start would run on, so timeout ends it after 20 s with a code of its own and
  // the test fails instead of hanging. Both display variables are removed so that no window opens
  // on a developer's desktop.
  std::vector<std::string> argv{"/usr/bin/timeout", "20", "/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
  // The settings must stand before the command, because env takes the first word that is not an
  // assignment as the program to run.
  argv.insert(argv.end(), env.begin(), env.end());
  for (const char* more : {"/usr/bin/unshare", "-rn", TEQO_HOST_EXE}) argv.emplace_back(more);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunArgv(argv, true);
}

TEST(Entry, WidgetRefusesABadCommandLineWithTheUsageText) {
  const std::string help = HelpText();
  // The values 2147483648 and 2147483647 sit at the edge of a 32-bit int: they must be refused and
  // quoted as typed, not wrapped into something that fits.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--bogus"}, "teqo_ledrix: unknown option: --bogus\n"},
      {{"--no-probes", "now"}, "teqo_ledrix: unknown option: now\n"},
      {{"--trigger-mbit", "abc"}, "teqo_ledrix: option --trigger-mbit takes a number from 0.1 to 100000, not abc\n"},
      {{"--burst", "-1"}, "teqo_ledrix: option --burst takes a number from 0.5 to 60, not -1\n"},
      {{"--base-poll-hz", "2147483648"}, "teqo_ledrix: option --base-poll-hz takes a number from 10 to 10000, not 2147483648\n"},
      {{"--sat-ttls", "2,x"}, "teqo_ledrix: option --sat-ttls takes a comma-separated list of TTLs from 1 to 255, not 2,x\n"},
      {{"--iface", "999999"}, "teqo_ledrix: option --iface takes 0 (automatic) or the index of an interface, not 999999\n"},
      {{"--sat-probe-host", "not-an-ip"}, "teqo_ledrix: option --sat-probe-host takes an IPv4 address, not not-an-ip\n"},
      {{"--max-udp-hops", "2147483647"}, "teqo_ledrix: option --max-udp-hops takes a whole number from 2 to 8, not 2147483647\n"},
      {{"--no-probes", "--burst"}, "teqo_ledrix: option --burst needs a value\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunWidgetWithoutDisplay(c.args);
    // A missing display gives 1, so a 2 shows that the command line was judged first.
    EXPECT_EQ(r.exit_code, 2) << c.says;
    EXPECT_EQ(r.out, c.says + std::string("\n") + help) << c.says;
  }
}

// The path survey's targets come from the environment: a list the console
// driver refuses, the widget refuses in the same words, before any window
// exists; a list that fits goes on to the display check.
TEST(Entry, WidgetRefusesTheSurveyTargetsTheDriverRefuses) {
  lineest::testing_support::TempDir dir;
  const std::string help = HelpText();
  // Kept without the program's name, because the console driver returns the bare sentence while
  // the program prints its name in front.
  const std::string refusal = "TEQO_PATH_PROBE_TARGETS takes comma-separated unicast IPv4 addresses, not ";
  const std::string no_display = "teqo_ledrix: no display to show the widget on (DISPLAY is not set or cannot be "
                                 "opened); the console modes are listed by --help\n";
  const struct {
    const char* targets;
    const char* says;  // after the refusal's first words; empty: the list fits
  } cases[] = {
      {"abc", "\"abc\" (no IPv4 address)"},
      {"127.0.0.1", "\"127.0.0.1\" (loopback)"},
      {"203.0.113.1,abc", "\"abc\" (no IPv4 address)"},
      {"198.18.1.2,,198.18.1.3", "\"\" (an empty entry)"},
      {"198.18.1.2, 198.18.1.3", ""},
      {"", ""},  // no survey target
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targets);
    const RunResult r = RunWidgetWithoutDisplay(
        {"--no-probes"}, {"TEQO_CONFIG_DIR=" + dir.path(), std::string("TEQO_PATH_PROBE_TARGETS=") + c.targets});
    // An empty expectation marks a list that fits, such as one with a space after the comma. The
    // run then gets as far as the missing display, and the refusal checks below do not apply.
    if (*c.says == '\0') {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, no_display);
      continue;
    }
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "teqo_ledrix: " + refusal + c.says + "\n\n" + help);
    // The console driver's check gives the same sentence.
    const lineest::DriverCommand driver =
        lineest::check_driver_command({"--no-probes"}, [&](const char* name) -> std::optional<std::string> {
          // The driver check asks for settings through this function, so the test can supply them
          // without changing its own environment; nullopt stands for a variable that is not set.
          if (std::string_view(name) == "TEQO_CONFIG_DIR") return dir.path();
          if (std::string_view(name) == "TEQO_PATH_PROBE_TARGETS") return c.targets;
          return std::nullopt;
        });
    EXPECT_EQ(driver.action, lineest::DriverCommand::Action::refuse);
    EXPECT_EQ(driver.message, refusal + c.says);
    // So does the console deep calibration, before it sends anything.
    const RunResult deep = RunWidgetWithoutDisplay(
        {"--deep-cal", "--deep-cal-budget-mb", "0"},
        {"TEQO_CONFIG_DIR=" + dir.path(), std::string("TEQO_PATH_PROBE_TARGETS=") + c.targets});
    EXPECT_EQ(deep.exit_code, 2);
    // The deep calibration gives the same sentence but, unlike the widget, no help text after it.
    EXPECT_EQ(deep.out, "teqo_ledrix: " + refusal + c.says + "\n");
  }
}

TEST(Entry, WidgetWithoutADisplaySaysSoAndEnds) {
  // The options are valid, with 8 the highest hop count allowed, so the run passes the command
  // line and fails at the display.
  const RunResult r = RunWidgetWithoutDisplay({"--no-probes", "--sat-probe-host", "127.0.0.1", "--max-udp-hops", "8"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "teqo_ledrix: no display to show the widget on (DISPLAY is not set or cannot be opened); "
                   "the console modes are listed by --help\n");
}

TEST(Entry, DeepCalReportsToConsoleAndTrace) {
  // A budget of 0 selects the default: the start line below reports 300.0MB.
  const RunResult r = RunProgram({"--deep-cal", "--deep-cal-budget-mb", "0"});
  EXPECT_EQ(r.exit_code, 1);
  // Guards the index below, and also the trace search further down, which an empty output would
  // pass trivially.
  ASSERT_GE(r.out.size(), 11u);
  EXPECT_EQ(r.out[0], '[');
  // No route in the test's namespace: the preflight ends the battery, and the report says so.
  EXPECT_NE(r.out.find("] [deepcal] start: v1 budget=300.0MB est=2-4min stages=15\n"), std::string::npos) << r.out;
  // The preflight counts as completed although it ends the run, hence 1 of 15.
  EXPECT_NE(r.out.find("] [deepcal] aborted: no default-route interface (stages completed: 1/15)\n"),
            std::string::npos)
      << r.out;
  const std::string trace = lineest::read_file(lineest::config_dir() + "/trace.txt");
  // The whole output is searched for as one block, so the trace must hold the same lines in the
  // same order with nothing between them.
  EXPECT_NE(trace.find(r.out), std::string::npos) << "the same lines reach trace.txt";
  const std::string report = lineest::read_file(lineest::config_dir() + "/deepcal_report.json");
  EXPECT_NE(report.find("\"aborted\": \"no default-route interface\""), std::string::npos) << report;
}

TEST(Entry, ShapeModesAskTheToolAtItsInstallPath) {
  // A stand-in tool at the fixed install path, seen only inside a private mount
  // namespace (a folder bound over /opt), so the shipped program finds it there.
  lineest::testing_support::TempDir dir;
  const std::string bin = dir.path() + "/veltrac/bin";
  std::filesystem::create_directories(bin);
  {
    // The inner scope closes the stream before the script is run; a file still open for writing
    // could be incomplete or refused by the system as busy.
    std::ofstream tool(bin + "/vtc");
    // The script answers "shape = 1" to the query and to both settings, so switching on appears to
    // work and switching off never does.
    tool << "#!/bin/sh\ncase \"$1 $2\" in\n  'gset shape'|'gset shape=1') echo 'shape = 1' ;;\n"
            "  'gset shape=0') echo 'shape = 1' ;;\nesac\n";
  }
  // A newly written file is not executable, so the permission has to be added.
  std::filesystem::permissions(bin + "/vtc", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec);
  const auto run = [&](const std::string& args) {
    // Only the options are pasted into the shell text, where "--set-shape on" splits into two
    // arguments. The folder and the program arrive as $1 and $2 and need no quoting; the extra
    // "sh" fills $0. With exec the exit code is the program's, and a failed mount keeps it from
    // running.
    return RunArgv({"/usr/bin/unshare", "-rnm", "/bin/sh", "-c", "mount --bind \"$1\" /opt && exec \"$2\" " + args,
                    "sh", dir.path(), TEQO_HOST_EXE});
  };
  const std::string on_line =
      "veltrac: detected, service not running, traffic shaping ON - measured rates reflect the shaper, not the raw line\n";
  RunResult r = run("--shape");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, on_line);
  r = run("--set-shape on");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "veltrac: traffic shaping set to ON and saved\n" + on_line);
  // The state read back after the request is still 1, so the change counts as failed, and the
  // status line below it still says ON.
  r = run("--set-shape off");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "veltrac: could not set traffic shaping (vtc reports shape = 1)\n" + on_line);
}

}  // namespace
