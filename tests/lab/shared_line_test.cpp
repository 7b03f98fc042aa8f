// The shared-line monitor on the line lab: from the client it learns the idle
// data-path RTT to the isp hop (UDP at TTL 2 towards the server, which expires at
// the isp, and echoes to the isp itself), then an upload fills the router's
// uplink queue and the monitor declares the line shared. The upload stands in
// for a housemate: the monitor is given no own-traffic inputs. Every target is a
// lab address.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "lineest/gateway/shared_line_monitor.h"
#include "lineest/probes/probe_primitives.h"
#include "tests/lab/lab_support.h"

namespace lineest {
namespace {

using namespace std::chrono_literals;

constexpr int kIspHopTtl = 2;            // hop 1 is the router, hop 2 the isp
// A housemate's upload lasts (a backup, a cloud sync, a call): a verdict needs
// the rise in two confirmation rounds, each a 5 s UDP burst and a 5 s echo
// burst, so it comes about 20 s after the upload starts.
constexpr const char* kUploadSeconds = "50";
constexpr auto kBaselineWait = 20s;      // 20 UDP probes and 20 echoes at 5 Hz take 8 s
constexpr auto kVerdictWait = 40s;       // a probe per second, then the two confirmation rounds

class SharedLineLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { guard_ = std::make_unique<lab::LabGuard>(lab::LabParams{}); }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }
  static inline std::unique_ptr<lab::LabGuard> guard_;
};

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  return done();
}

TEST_F(SharedLineLabTest, UploadInflatesTheRttAndTheLineReadsShared) {
  const std::string isp = lab::lab_addr("isp");
  const std::string server = lab::lab_addr("server");
  ASSERT_FALSE(isp.empty());
  ASSERT_FALSE(server.empty());
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();

  std::mutex probe_mutex;
  PingLog log;
  SharedLineProbes probes;
  probes.udp_ttl = [](const std::string& to, int ttl, int port, double timeout_s) -> std::optional<double> {
    const UdpTtlProbeResult r = udp_ttl_probe(to, ttl, static_cast<std::uint16_t>(port), timeout_s);
    return r.ok ? std::optional<double>(r.rtt_ms) : std::nullopt;
  };
  probes.echo = [](const std::string& to, int ttl, int timeout_ms, int payload) -> std::optional<double> {
    const IcmpEchoResult r = icmp_echo(to, ttl, timeout_ms, payload);
    return r.ok && r.status == kIpSuccess ? std::optional<double>(r.rtt_ms) : std::nullopt;
  };
  SharedLineSettings settings;
  settings.share_idle_secs = 1;
  SharedLineMonitor monitor({isp, ipv4_from_text(isp), kIspHopTtl, server, kIspHopTtl}, settings, probe_mutex, log,
                            probes);
  monitor.start();  // the thread joins the client namespace with this thread
  ASSERT_TRUE(wait_until([&] { return monitor.idle_baseline_ms().has_value(); }, kBaselineWait))
      << monitor.status_text();
  EXPECT_NE(monitor.status_text().find("via UDP-TTL-2 " + isp), std::string::npos) << monitor.status_text();
  EXPECT_FALSE(monitor.line_shared());

  auto upload = std::async(std::launch::async, [] { return lab::lab_sh({"traffic", "up", kUploadSeconds}, 90s); });
  const bool shared = wait_until([&] { return monitor.line_shared(); }, kVerdictWait);
  const std::string status = monitor.status_text();
  RecordProperty("shared_line_status", status);
  monitor.stop();
  const lab::CommandResult r = upload.get();
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(shared) << status;
  EXPECT_NE(status.find("  line shared: "), std::string::npos) << status;
  EXPECT_TRUE(monitor.housemate_shared());
}

}  // namespace
}  // namespace lineest
