// The per-flow tier end to end in the lab: the console driver runs as a member
// of the capture group with the helper installed into a private prefix, while
// the client downloads from the server and copies to a stand-in NAS on its own
// link. The "etw flow:" lines must show per-flow bytes in use, the download's
// bytes matching the interface's payload, the copy's peer counted as LAN,
// held epochs released because the byte lane caught up with them, and the
// kernel's smoothed RTT of the connections through the line offered as a
// full-path minRTT candidate at the line's round trip.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;

constexpr double kDownMbit = 30;
constexpr double kUpMbit = 10;
constexpr const char* kWanPort = "5243";
constexpr const char* kLanPort = "5244";
constexpr const char* kTrafficSeconds = "16";
// The copy at a home NAS's pace: an unpaced copy between two namespaces moves
// gigabytes a second, past what one accounting window's counters may carry.
constexpr const char* kCopyRate = "12M";
constexpr int kDriverSeconds = 90;
constexpr int kEvidenceUploads = 6;
// The flows' bytes against the interface's payload estimate, in percentage points
// of the window's octets (the estimate takes 54 header bytes a frame, the lab's
// frames carry 66, about 0.8 points on full frames).
constexpr int kCoverageTolerancePoints = 2;
// Windows this full of payload come from the download.
constexpr int kDownloadWindowPayloadPercent = 80;
// The lowest smoothed RTT of a connection through the line: the line's delay
// both ways (idle, 30.2 ms measured with TTL-limited probes) plus a few ms
// of queue a sample may have met; never below the delay itself.
constexpr double kSrttBelowLine_ms = 1;
constexpr double kSrttAboveLine_ms = 5;

class FlowTierLabTest : public CaptureHelperLabTest<FlowTierLabTest> {
 public:
  static LabParams lab_params() { return shaped_line(kDownMbit, kUpMbit); }

 protected:
  void SetUp() override {
    CaptureHelperLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    prefix_ = install_.prefix;
    add_stand_in_nas(stand_in_nas_addr());
    // Receive coalescing on the client's link, as on most seats. At the shaped rate frames arrive one a poll,
    // so nothing is coalesced: the offload evidence must find single-segment units ("nomerge").
    gro_ = run_in("client", {"ethtool", "-K", "cli0", "gro", "on"});
  }
  void TearDown() override { run_in("client", {"ethtool", "-K", "cli0", "gro", "off"}); }
  std::string prefix_;
  CommandResult gro_;
};

TEST_F(FlowTierLabTest, DownloadAttributedLanCopyClassedAndHeldEpochsReleasedByTheLane) {
  const group* g = getgrnam("teqo-capture");
  ASSERT_NE(g, nullptr);
  const std::string config = prefix_ + "/config";
  std::filesystem::create_directories(config);
  const std::vector<std::string> args = {
      "setpriv", "--groups", std::to_string(g->gr_gid), "--", "env", "TEQO_CONFIG_DIR=" + config,
      "TEQO_CAPTURE_HELPER=" + prefix_ + "/libexec/teqo-ledrix/teqo-capture",
      "TEQO_PATH_PROBE_TARGETS=" + lab_addr("server") + "," + lab_addr("isp"), driver_path(), "--driver-seconds",
      std::to_string(kDriverSeconds), "--sat-probe-host", lab_addr("server"), "--flood-host", lab_addr("sink"),
      "--burst", "1", "--cooldown", "0.5"};
  std::future<CommandResult> driver =
      std::async(std::launch::async, [&] { return run_in("client", args, std::chrono::seconds(kDriverSeconds + 60)); });
  ASSERT_TRUE(wait_for_trace(config, "shared-line monitor: started", 70s));
  std::future<CommandResult> wan_sink = std::async(std::launch::async, [] {
    return run_in("server", {"iperf3", "-s", "-1", "-B", lab_addr("server"), "-p", kWanPort}, 60s);
  });
  std::future<CommandResult> lan_sink = std::async(std::launch::async, [] {
    return run_in("router", {"iperf3", "-s", "-1", "-B", stand_in_nas_addr(), "-p", kLanPort}, 60s);
  });
  std::this_thread::sleep_for(1s);
  std::future<CommandResult> copy = std::async(std::launch::async, [] {
    return run_in("client", {"iperf3", "-c", stand_in_nas_addr(), "-p", kLanPort, "-b", kCopyRate, "-t", kTrafficSeconds}, 40s);
  });
  const CommandResult download =
      run_in("client", {"iperf3", "-c", lab_addr("server"), "-p", kWanPort, "-R", "-t", kTrafficSeconds}, 40s);
  EXPECT_TRUE(download.ok()) << download.err;
  EXPECT_TRUE(copy.get().ok());
  wan_sink.wait();
  lan_sink.wait();
  // The download's windows are those traced so far.
  std::ifstream trace_file(config + "/trace.txt");
  const std::string during((std::istreambuf_iterator<char>(trace_file)), std::istreambuf_iterator<char>());
  const std::vector<std::string> download_flow = lines_with(trace_lines(during), "etw flow: ");
  // The run's offload-evidence window opened at the first epoch of the seeded
  // capture; it closes at the first epoch 20 s later and reports 4 s after
  // that. Epochs follow traffic: short uploads keep them coming until it has.
  for (int i = 0; i < kEvidenceUploads; ++i) {
    iperf_transfer("server", lab_addr("server"), kWanPort, "2");
    if (wait_for_trace(config, "etw rsc basis: ", 3s)) break;
  }
  // The download's windows and the evidence window's report are all the rest looks at: once the report's
  // lines are traced the run stops a few seconds later instead of running out its length.
  if (wait_for_trace(config, "etw rsc basis: verdict=", 20s) && wait_for_trace(config, "etw udp offload: ", 20s)) {
    std::this_thread::sleep_for(3s);
    stop_driver(config);
  }
  const CommandResult r = driver.get();
  const std::vector<std::string> lines = trace_lines(r.err);

  EXPECT_TRUE(any_line_has(lines, "etw tier: on (active)")) << r.err;
  const std::vector<std::string> flow = lines_with(lines, "etw flow: ");
  ASSERT_FALSE(flow.empty()) << r.err;
  static const std::regex kCov(R"( bcov=rx(\d+)\[)"), kCap(R"( bcap=rx(\d+) )"), kDefer(R"( defer=\d+/(\d+)/)");
  bool per_flow = false, lan = false, released = false, compared = false;
  for (const std::string& l : flow) {
    per_flow = per_flow || l.find(" src=etw_per_flow") != std::string::npos;
    lan = lan || std::regex_search(l, std::regex(R"( tab_lan=[1-9])"));
    std::smatch m;
    if (std::regex_search(l, m, kDefer) && std::stoi(m[1]) > 0) released = true;
  }
  for (const std::string& l : download_flow) {
    std::smatch cov, cap;
    if (std::regex_search(l, cov, kCov) && std::regex_search(l, cap, kCap) &&
        std::stoi(cap[1]) >= kDownloadWindowPayloadPercent) {
      compared = true;
      std::printf("flow tier: rx flow bytes %s %% of the window's octets, payload estimate %s %%\n", cov[1].str().c_str(),
                  cap[1].str().c_str());
      EXPECT_LE(std::abs(std::stoi(cov[1]) - std::stoi(cap[1])), kCoverageTolerancePoints) << l << "\n" << during;
    }
  }
  // The run's one offload-evidence window, opened once the capture was seeded.
  const std::vector<std::string> basis = lines_with(lines, "etw rsc basis: verdict=");
  ASSERT_FALSE(basis.empty()) << r.err;
  EXPECT_NE(basis[0].find("verdict=nomerge "), std::string::npos) << basis[0];
  EXPECT_TRUE(any_line_has(lines, "etw udp offload: rx=available/5 tx=available/5 win=y lost=-")) << r.err;
  {
    // Byte entries no flow owned, over the whole run (the last line holds the total).
    std::smatch m;
    if (std::regex_search(flow.back(), m, std::regex(R"( bunattr=(\d+))")))
      std::printf("flow tier: unowned byte entries %s\n", m[1].str().c_str());
  }
  for (const std::string& l : lines_with(lines, "etw rsc ")) std::printf("flow tier: %s\n", l.c_str());
  for (const std::string& l : lines_with(lines, "etw udp offload: ")) std::printf("flow tier: %s\n", l.c_str());
  for (const std::string& l : lines_with(lines, "minRTT")) std::printf("flow tier: %s\n", l.c_str());
  {
    // Each candidate line lowers the one before; the lowest stands for the line's round trip.
    static const std::regex kSrtt(R"(minRTT candidate \(etw srtt\) ([0-9.]+) ms \(n=[1-9]\d*, flows=[1-9]\d*\))");
    double lowest_ms = 0;
    for (const std::string& l : lines) {
      std::smatch m;
      if (!std::regex_search(l, m, kSrtt)) continue;
      const double ms = std::stod(m[1]);
      if (lowest_ms == 0 || ms < lowest_ms) lowest_ms = ms;
    }
    const double line_ms = 2 * lab_params().delay_ms;
    EXPECT_GE(lowest_ms, line_ms - kSrttBelowLine_ms) << r.err;
    EXPECT_LE(lowest_ms, line_ms + kSrttAboveLine_ms) << r.err;
    std::printf("flow tier: lowest etw srtt %.1f ms, line round trip %.0f ms\n", lowest_ms, line_ms);
    // The flow line's window figure behind the candidates (smallest SRtt us/samples/flows).
    static const std::regex kWindowSrtt(R"( srtt=(\d+us/\d+/\d+))");
    for (const std::string& l : flow) {
      std::smatch m;
      if (!std::regex_search(l, m, kWindowSrtt)) continue;
      std::printf("flow tier: first window with an srtt: %s\n", m[1].str().c_str());
      break;
    }
    std::smatch bood;
    if (std::regex_search(flow.back(), bood, std::regex(R"( bood=(\d+))")))
      std::printf("flow tier: out-of-order table samples %s\n", bood[1].str().c_str());
  }
  EXPECT_TRUE(per_flow) << r.err;
  EXPECT_TRUE(compared) << "no download window in:\n" << r.err;
  EXPECT_TRUE(lan) << r.err;
  EXPECT_TRUE(released) << r.err;
}

// The capture sees no process behind a datagram. The client runs nothing but
// the program here, so every flow the census finds is the program's own (the
// IGD's SSDP search to the multicast group and the router's answers, the
// probe trains) or the router's own announcements to the SSDP group. None of
// ours may count as a LAN flow of another program.
TEST_F(FlowTierLabTest, OwnDiscoveryAndProbesAreNoLanFlowOfAnotherProgram) {
  const group* g = getgrnam("teqo-capture");
  ASSERT_NE(g, nullptr);
  const std::string config = prefix_ + "/config-own-udp";
  std::filesystem::create_directories(config);
  const std::vector<std::string> args = {
      "setpriv", "--groups", std::to_string(g->gr_gid), "--", "env", "TEQO_CONFIG_DIR=" + config,
      "TEQO_CAPTURE_HELPER=" + prefix_ + "/libexec/teqo-ledrix/teqo-capture",
      "TEQO_PATH_PROBE_TARGETS=" + lab_addr("server") + "," + lab_addr("isp"), driver_path(), "--driver-seconds",
      "60", "--sat-probe-host", lab_addr("server"), "--flood-host", lab_addr("sink"), "--burst", "1", "--cooldown",
      "0.5"};
  std::future<CommandResult> driver =
      std::async(std::launch::async, [&] { return run_in("client", args, 120s); });
  // A download soon after the discovery: its epoch takes the census while
  // the discovery's UDP flows are still in the ledger (30 s).
  const bool found = wait_for_trace(config, "gateway WAN meter via UPnP IGD", 80s);
  if (found) iperf_transfer("server", lab_addr("server"), kWanPort, "5", {"-R"});
  const CommandResult r = driver.get();
  ASSERT_TRUE(r.ok()) << r.err;
  ASSERT_TRUE(found) << r.err;
  const std::vector<std::string> lines = trace_lines(r.err);
  ASSERT_TRUE(any_line_has(lines, "etw tier: on (active)")) << r.err;
  const std::vector<std::string> census = lines_with(lines, "lan-flows: ");
  ASSERT_FALSE(census.empty()) << r.err;
  for (const std::string& l : census) {
    EXPECT_NE(l.find("lan-flows: none present"), std::string::npos) << l;
    std::printf("own udp: %s\n", l.c_str());
  }
  // The flow line's count of the ledger's LAN flows.
  for (const std::string& l : lines_with(lines, "etw flow: "))
    EXPECT_FALSE(std::regex_search(l, std::regex(R"( tab_lan=[1-9])"))) << l;
}

}  // namespace
}  // namespace lineest::lab
