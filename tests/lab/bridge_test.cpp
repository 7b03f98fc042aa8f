// The widget's page with the real estimator in the line lab: the bridge harness
// (the real web view, page and estimator, a plain window) runs in the client
// namespace under Xvfb while a download crosses the shaped line, and succeeds once
// the page shows a live download rate. Every probe target is a lab address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;

constexpr auto kHarnessTimeout = std::chrono::seconds(120);
constexpr auto kTrafficTimeout = std::chrono::seconds(90);
constexpr const char* kTrafficSeconds = "30";  // longer than the page needs to show it
// A port of this test's own: one iperf3 server for one download, then it exits.
constexpr const char* kIperfPort = "5202";
constexpr auto kServerStartDelay = std::chrono::milliseconds(500);

class BridgeLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { guard_ = std::make_unique<lab::LabGuard>(lab::LabParams{}); }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }
  static inline std::unique_ptr<lab::LabGuard> guard_;
};

TEST_F(BridgeLabTest, PageShowsLiveTelemetryFromTheEstimator) {
#if !defined(TEQO_BRIDGE_LAB_HARNESS)
  GTEST_SKIP() << "the bridge harness is not built (no WebKitGTK)";
#else
  const lab::CommandResult xvfb = lab::run_command({"sh", "-c", "command -v xvfb-run"});
  if (!xvfb.ok()) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string server = lab::lab_addr("server");
  const std::string isp = lab::lab_addr("isp");
  ASSERT_FALSE(server.empty());
  ASSERT_FALSE(isp.empty());
  // Children inherit these: the path probes and every other target stay in the lab.
  ScopedEnv targets("TEQO_PATH_PROBE_TARGETS", (server + "," + isp).c_str());
  ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  ScopedEnv shot("TEQO_BRIDGE_SCREENSHOT", TEQO_BRIDGE_ARTIFACTS "/lab_page.png");

  auto sink = std::async(std::launch::async, [] {
    return lab::run_in("server", {"iperf3", "-s", "-1", "-p", kIperfPort}, kTrafficTimeout);
  });
  std::this_thread::sleep_for(kServerStartDelay);
  auto traffic = std::async(std::launch::async, [&] {
    return lab::run_in("client", {"iperf3", "-c", server, "-p", kIperfPort, "-R", "-t", kTrafficSeconds},
                       kTrafficTimeout);
  });
  const lab::CommandResult page = lab::run_in(
      "client",
      {"xvfb-run", "-a", "-s", "-screen 0 800x600x24", TEQO_BRIDGE_LAB_HARNESS, "--sat-probe-host", server,
       "--flood-host", lab::lab_addr("sink")},
      kHarnessTimeout);
  const lab::CommandResult download = traffic.get();
  sink.get();
  EXPECT_TRUE(download.ok()) << download.out << download.err;
  EXPECT_TRUE(page.ok()) << "exit " << page.exit_code << "\n" << page.out << "\n" << page.err;
  EXPECT_NE(page.out.find("config and telemetry shown"), std::string::npos) << page.out;
#endif
}

}  // namespace
}  // namespace lineest
