// The gateway WAN meter against the lab router's miniupnpd: discovery by SSDP
// on the client's interface finds the router's IGD, and its WAN byte counters
// agree with the router's own wan0 counters, also while a shaped download
// runs; the console driver's trace shows the meter found and polling.
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lineest/estimator/estimator_wan_meter.h"
#include "lineest/gateway/gateway_wan_meter.h"
#include "lineest/gateway/igd_client.h"
#include "lineest/os/clock.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;

constexpr double kDownMbit = 40;
constexpr const char* kClientIf = "cli0";
constexpr const char* kRouterWanRx = "/sys/class/net/wan0/statistics/rx_bytes";
constexpr std::uint64_t kCounter32Mask = 0xFFFFFFFFull;
constexpr int kTrafficSeconds = 6;
// The download's WAN bytes/s: the isp's tbf shapes whole frames at 40 Mbit/s;
// between slow start and a poll's jitter the rate read lies within these shares.
constexpr double kRateLowShare = 0.6;
constexpr double kRateHighShare = 1.15;
// Idle WAN traffic around the download (ARP, nothing else routes): a few KB at most.
constexpr std::uint64_t kIdleSlackBytes = 16384;

std::optional<std::uint64_t> router_wan_rx() {
  const CommandResult r = run_in("router", {"cat", kRouterWanRx});
  if (!r.ok()) return std::nullopt;
  return std::stoull(r.out);
}

class WanMeterLabTest : public DriverLabTest<WanMeterLabTest> {
 public:
  static LabParams lab_params() {
    LabParams p;
    p.down_mbit = kDownMbit;
    return p;
  }
};

TEST_F(WanMeterLabTest, CountersMatchTheRouterWanInterfaceDuringADownload) {
  const std::string router = lab_addr("router");
  ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const int ifindex = static_cast<int>(if_nametoindex(kClientIf));
  ASSERT_GT(ifindex, 0);

  GatewayWanMeterView view(wan_meter_config(router, ifindex));
  GatewayWanMeter& meter = view.meter();
  meter.start();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!meter.counters_available() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(50ms);
  std::vector<std::string> lines = meter.take_log_lines();
  std::string all_lines;
  for (const auto& l : lines) all_lines += l + "\n";
  ASSERT_TRUE(meter.counters_available()) << "no IGD found (is miniupnpd installed?)\n" << all_lines;
  EXPECT_NE(all_lines.find("    shared-line monitor: gateway WAN meter via UPnP IGD at " + router), std::string::npos)
      << all_lines;
  EXPECT_NE(all_lines.find("gateway WAN meter: counters via GetTotalBytesSent/Received (32-bit)"), std::string::npos)
      << all_lines;
  EXPECT_NE(all_lines.find("gateway WAN Layer-1 (label only): down "), std::string::npos) << all_lines;
  EXPECT_EQ(meter.control().host, router);
  EXPECT_FALSE(meter.identity().friendly_name.empty());
  const IgdControl control = meter.control();

  // Bracket one SOAP read between two reads of the router's own counter.
  auto bracket = [&](std::uint64_t* before, std::uint64_t* igd, std::uint64_t* after) {
    const auto r1 = router_wan_rx();
    const std::string body = soap_call({}, control.host, control.port, control.path, control.service_type,
                                       "GetTotalBytesReceived", 1500);
    const auto r2 = router_wan_rx();
    if (!r1 || !r2 || body.empty()) return false;
    *before = *r1;
    *igd = leading_decimal(xml_tag_text(body, "NewTotalBytesReceived"));
    *after = *r2;
    return true;
  };
  std::uint64_t b = 0, g = 0, a = 0;
  ASSERT_TRUE(bracket(&b, &g, &a));
  // The fresh lab's counters are far below 4 GiB: the 32-bit value is the counter itself.
  ASSERT_LT(a, kCounter32Mask);
  EXPECT_GE(g, b);
  EXPECT_LE(g, a);

  const auto idle_before = router_wan_rx();
  const std::int64_t t_before = unix_time_ms();
  ASSERT_TRUE(idle_before.has_value());
  std::this_thread::sleep_for(1200ms);  // a poll after the mark
  CommandResult traffic;
  std::thread runner([&traffic] { traffic = lab_sh({"traffic", "down", std::to_string(kTrafficSeconds)}, 60s); });
  std::this_thread::sleep_for(std::chrono::seconds(kTrafficSeconds / 2 + 1));
  const double rx_rate_Bps = meter.rx_rate();
  const bool bracketed = bracket(&b, &g, &a);
  runner.join();
  ASSERT_TRUE(traffic.ok()) << traffic.err << traffic.out;
  ASSERT_TRUE(bracketed);
  EXPECT_GT(a, b) << "the download did not cross the router's WAN";
  EXPECT_GE(g, b);
  EXPECT_LE(g, a);
  const double line_Bps = kDownMbit * 1e6 / 8;
  RecordProperty("wan_rx_rate_mbit", std::to_string(rx_rate_Bps * 8 / 1e6));
  EXPECT_GE(rx_rate_Bps, line_Bps * kRateLowShare);
  EXPECT_LE(rx_rate_Bps, line_Bps * kRateHighShare);

  std::this_thread::sleep_for(2500ms);  // idle again, and polled after the mark
  const std::int64_t t_after = unix_time_ms();
  const auto idle_after = router_wan_rx();
  ASSERT_TRUE(idle_after.has_value());
  std::this_thread::sleep_for(1200ms);
  const WanDelta d = meter.window_delta(t_before, t_after);
  view.stop();
  ASSERT_TRUE(d.ok);
  const std::uint64_t router_delta = *idle_after - *idle_before;
  RecordProperty("router_wan_rx_bytes", std::to_string(router_delta));
  RecordProperty("meter_wan_rx_bytes", std::to_string(d.rx));
  EXPECT_GT(router_delta, 1'000'000u);
  EXPECT_LE(d.rx, router_delta + kIdleSlackBytes);
  EXPECT_GE(d.rx + kIdleSlackBytes, router_delta);
}

TEST_F(WanMeterLabTest, EstimatorTraceShowsTheMeterFoundAndPolling) {
  const CommandResult r = run_in("client",
                                 {driver_path(), "--driver-seconds", "45", "--sat-probe-host", lab_addr("server"),
                                  "--flood-host", lab_addr("sink")},
                                 90s);  // up to ~35 s of start-up probes, then the loop starts the meter
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string trace = r.out + r.err;
  // The loop writes the meter's lines with their leading blanks removed.
  EXPECT_NE(trace.find("shared-line monitor: gateway WAN meter via UPnP IGD at " + lab_addr("router")),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("gateway WAN meter: counters via GetTotalBytesSent/Received (32-bit)"), std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("    gateway WAN meter"), std::string::npos);
}

}  // namespace
}  // namespace lineest::lab
