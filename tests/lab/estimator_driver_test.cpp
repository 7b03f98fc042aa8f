// The console driver in the line lab: the estimator publishes about once a
// second with every Sample key, stops promptly, shows a shaped download's rate
// in last_rx, writes one "burst on" line per captured burst, and pings the
// first hop every second while busy and every ten seconds when idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineest/core/estimator.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;

constexpr double kDownMbit = 20;
constexpr double kUpMbit = 5;
constexpr double kRateTolerance = 0.10;
constexpr std::size_t kSampleKeys = 47;  // "type" + the Sample fields
constexpr const char* kIperfPort = "5231";
// The start-up probes before the main loop: hop survey, saturation gate, the router
// uplink FIFO (its 6 s series on a fresh seat without a measured tx line), k-trains,
// the NIC fingerprint.
constexpr double kStartupProbeS = 32;

std::vector<nlohmann::json> telemetry_of(const std::string& out) {
  std::vector<nlohmann::json> msgs;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == "telemetry") msgs.push_back(std::move(j));
  }
  return msgs;
}

class EstimatorDriverLabTest : public DriverLabTest<EstimatorDriverLabTest> {
 public:
  static LabParams lab_params() { return shaped_line(kDownMbit, kUpMbit); }

 protected:
  std::vector<std::string> driver_args(double seconds) {
    return {driver_path(), "--driver-seconds", std::to_string(seconds), "--sat-probe-host", lab_addr("server"),
            "--flood-host", lab_addr("sink")};
  }
};

TEST_F(EstimatorDriverLabTest, PublishesEverySecondWithEveryKeyAndStopsPromptly) {
  const auto t0 = std::chrono::steady_clock::now();
  const CommandResult r = run_in("client", driver_args(kStartupProbeS + 5.5), 45s);
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_LT(elapsed_s, kStartupProbeS + 9.0);  // start-up probes, 5.5 s of running, a prompt stop
  const auto msgs = telemetry_of(r.out);
  ASSERT_GE(msgs.size(), 5u) << r.out;
  for (const auto& m : msgs) EXPECT_EQ(m.size(), kSampleKeys) << m.dump();
  EXPECT_NE(r.err.find("startup: real line estimator starting (v0.9 build 2112)"), std::string::npos);
  EXPECT_EQ(r.err.find("flood target"), std::string::npos) << "the lab's sink routes through the router";
  EXPECT_GT(msgs.back()["last_ping"].get<double>(), 0.0) << "the first hop answered no idle ping";
}

TEST_F(EstimatorDriverLabTest, FloodSinkOnTheLanIsRefusedAtStart) {
  // A home network numbered from a documentation range: the client itself holds
  // an address in 203.0.113.0/24, so the sink would be a LAN neighbour.
  ASSERT_TRUE(run_in("client", {"ip", "addr", "add", "203.0.113.2/24", "dev", "cli0"}).ok());
  std::vector<std::string> args = driver_args(1);
  args.back() = "203.0.113.9";
  const CommandResult r = run_in("client", args, 30s);
  run_in("client", {"ip", "addr", "del", "203.0.113.2/24", "dev", "cli0"});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.err.find("flood target 203.0.113.9 refused: its route does not leave through the default gateway "
                       "(on the local network); no flood is sent to it"),
            std::string::npos)
      << r.err;
}

TEST_F(EstimatorDriverLabTest, DownloadRateBurstLinesAndPingCadence) {
  const CommandResult ifindex = run_in("client", {"cat", "/sys/class/net/cli0/ifindex"});
  ASSERT_TRUE(ifindex.ok()) << ifindex.err;
  const std::string burst_line = "burst on #" + std::to_string(std::atoi(ifindex.out.c_str())) + " (rx/download)";

  // Short captures and cool-downs so the loop samples during the transfer; a
  // short active-ping time so the idle cadence shows within the run.
  std::vector<std::string> args = driver_args(kStartupProbeS + 26);
  // The shared-line monitor (running once the start-up found the dp TTL) writes its own
  // probes into the same ping log: switched off, the cadence is the main loop's alone.
  for (const char* a : {"--burst", "1", "--cooldown", "0.5", "--ping-active-secs", "2", "--share-idle-secs", "0"}) {
    args.push_back(a);
  }
  // A 6 s bulk download from the server (iperf3 run directly, on a port of this test's own).
  CommandResult traffic;
  std::thread sink([&] {
    run_in("server", {"iperf3", "-s", "-1", "-B", lab_addr("server"), "-p", kIperfPort}, 80s);
  });
  std::thread load([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(kStartupProbeS + 3));  // after the start-up probes
    traffic = run_in("client", {"iperf3", "-c", lab_addr("server"), "-p", kIperfPort, "-R", "-t", "6"}, 30s);
  });
  const CommandResult r = run_in("client", args, 80s);
  load.join();
  sink.join();
  ASSERT_TRUE(r.ok()) << r.err;
  ASSERT_TRUE(traffic.ok()) << traffic.err << traffic.out << " exit " << traffic.exit_code << (traffic.timed_out ? " timed out" : "");

  const auto msgs = telemetry_of(r.out);
  double best_kbps = 0;
  for (const auto& m : msgs) best_kbps = std::max(best_kbps, m["last_rx"].get<double>());
  EXPECT_NEAR(best_kbps, kDownMbit * 1000, kDownMbit * 1000 * kRateTolerance) << r.err;

  // One "burst on" line per capture, each naming the interface and the direction.
  std::size_t bursts = 0;
  std::size_t pos = 0;
  while ((pos = r.err.find("burst on #", pos)) != std::string::npos) {
    EXPECT_EQ(r.err.compare(pos, burst_line.size(), burst_line), 0) << r.err.substr(pos, 60);
    ++bursts;
    ++pos;
  }
  EXPECT_GE(bursts, 1u) << r.err;

  // Ping times: about 1 s apart during the transfer, 10 s apart once idle.
  std::vector<std::int64_t> pings;
  for (const auto& m : msgs) {
    const auto ts = m["last_ping_ts"].get<std::int64_t>();
    if (ts > 0 && (pings.empty() || ts != pings.back())) pings.push_back(ts);
  }
  ASSERT_GE(pings.size(), 4u) << r.out;
  std::vector<double> gaps_s;
  for (std::size_t i = 1; i < pings.size(); ++i) gaps_s.push_back(static_cast<double>(pings[i] - pings[i - 1]) / 1000.0);
  EXPECT_GE(*std::min_element(gaps_s.begin(), gaps_s.end()), 0.9);
  // A capture and its cool-down can stand between two pings of the transfer.
  EXPECT_LE(*std::min_element(gaps_s.begin(), gaps_s.end()), 2.5) << "no 1 s cadence while busy";
  EXPECT_GE(gaps_s.back(), 9.5) << "the idle cadence is 10 s";
  EXPECT_LE(gaps_s.back(), 11.5);
}

}  // namespace
}  // namespace lineest::lab
