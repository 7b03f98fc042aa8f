// Cost of the capture helper (run by hand with --gtest_also_run_disabled_tests;
// never in CI): the per-flow capture runs on the client's link through the
// helper while iperf3 moves data to and from the router at a few paced rates
// and unpaced, and with 64-byte UDP datagrams. Printed per rate: the frames the interface counted, the records
// the capture received a second, the frames the helper's ring dropped, and the
// CPU share of one core taken by the helper (its utime + stime) and by the
// program's consumer thread.
#include <grp.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lineest/capture/flow_capture.h"
#include "lineest/os/if_counters.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIperfPort = "5241";
constexpr int kSeconds = 5;

// CPU seconds (user + system) of a process.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process's child running the helper.
pid_t helper_child() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.find("(teqo-capture)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    if (ppid == getpid()) return std::stoi(name);
  }
  return -1;
}

class CaptureHelperBench : public CaptureHelperLabTest<CaptureHelperBench> {
 public:
  static LabParams lab_params() { return LabParams{}; }
};

TEST_F(CaptureHelperBench, DISABLED_RecordsPerSecondAndHelperCpu) {
  ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  testing_support::ScopedEnv env("TEQO_CAPTURE_HELPER", install_.helper.c_str());
  const int ifindex = static_cast<int>(if_nametoindex("cli0"));
  CaptureGroupMember member;
  ASSERT_TRUE(member.ok());
  auto cap = EtwFlowCapture::create();
  EtwFlowCapture::set_interface(cap, "cli0");
  ASSERT_TRUE(EtwFlowCapture::start(cap)) << EtwFlowCapture::status(cap).failed_step.value_or("?");
  const pid_t helper = helper_child();
  ASSERT_GT(helper, 0);
  const std::string router = lab_addr("router");
  // TCP at paced rates and unpaced (the veth hands on offload units: few, long frames), then
  // small UDP datagrams for many frames a second.
  struct Row {
    const char* rate;
    bool udp;
  };
  for (const Row row : {Row{"100M", false}, Row{"500M", false}, Row{"1G", false}, Row{"0", false},
                        Row{"20M", true}, Row{"60M", true}}) {
    const char* rate = row.rate;
    for (const bool reverse : {true, false}) {
      std::future<CommandResult> sink = std::async(std::launch::async, [&] {
        return run_in("router", {"iperf3", "-s", "-1", "-B", router, "-p", kIperfPort}, 60s);
      });
      std::this_thread::sleep_for(1s);
      os::LinkCounters before, after;
      ASSERT_EQ(os::read_link_counters(ifindex, before), 0);
      const std::uint64_t events_before = EtwFlowCapture::status(cap).events;
      const std::uint32_t lost_before = EtwFlowCapture::status(cap).events_lost;
      const double cpu_before = cpu_seconds(helper);
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<std::string> args = {"iperf3", "-c", router, "-p", kIperfPort, "-b", rate, "-t",
                                       std::to_string(kSeconds)};
      if (reverse) args.push_back("-R");
      if (row.udp) args.insert(args.end(), {"-u", "-l", "64"});
      const CommandResult run = run_in("client", args, 60s);
      ASSERT_TRUE(run.ok()) << run.out << run.err;
      std::this_thread::sleep_for(300ms);
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ASSERT_EQ(os::read_link_counters(ifindex, after), 0);
      const EtwCaptureStatus st = EtwFlowCapture::status(cap);
      const double helper_cpu = (cpu_seconds(helper) - cpu_before) / elapsed;
      const auto frames = static_cast<double>((after.rx_packets - before.rx_packets) + (after.tx_packets - before.tx_packets));
      std::printf("capture helper: %s %s %-4s frames %.0f/s records %.0f/s lost %u helper cpu %.1f %% consumer cpu %.1f %%\n",
                  row.udp ? "udp64" : "tcp", reverse ? "down" : "up", rate, frames / elapsed,
                  static_cast<double>(st.events - events_before) / elapsed, st.events_lost - lost_before,
                  100 * helper_cpu, 100 * st.consumer_cpu);
      sink.wait();
    }
  }
  EtwFlowCapture::stop(cap);
}

}  // namespace
}  // namespace lineest::lab
