// The widget's page with the real estimator in the line lab: the bridge harness
// (the real web view, page and estimator, a plain window) runs in the client
// namespace under Xvfb while a download crosses the shaped line, and succeeds once
// the page shows a live download rate; and a LAN list changed on the page's setup
// screen changes the estimator's "LAN policy:" trace line. Every probe target is a
// lab address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/lab/lab_suite.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr auto kHarnessTimeout = std::chrono::seconds(120);
constexpr auto kTrafficTimeout = std::chrono::seconds(90);
constexpr const char* kTrafficSeconds = "30";  // longer than the page needs to show it
// A port of this test's own: one iperf3 server for one download, then it exits.
constexpr const char* kIperfPort = "5202";
constexpr auto kServerStartDelay = std::chrono::milliseconds(500);
constexpr auto kLanEditTimeout = std::chrono::seconds(300);
constexpr const char* kLanEditDownloadSeconds = "6";  // one organic burst each
constexpr auto kSignalPoll = std::chrono::milliseconds(200);

// The harness runs under Xvfb in the client namespace; its path probes and
// every other target stay in the lab (children inherit the environment).
class BridgeLabTest : public lab::LabSuiteTest<BridgeLabTest> {
 public:
  static lab::LabParams lab_params() { return {}; }

 protected:
  void SetUp() override {
    LabSuiteTest::SetUp();
    if (IsSkipped()) return;
#if !defined(TEQO_BRIDGE_LAB_HARNESS)
    GTEST_SKIP() << "the bridge harness is not built (no WebKitGTK)";
#endif
    const lab::CommandResult xvfb = lab::run_command({"sh", "-c", "command -v xvfb-run"});
    if (!xvfb.ok()) GTEST_SKIP() << "xvfb-run is not installed";
    server_ = lab::lab_addr("server");
    const std::string isp = lab::lab_addr("isp");
    ASSERT_FALSE(server_.empty());
    ASSERT_FALSE(isp.empty());
    targets_.emplace("TEQO_PATH_PROBE_TARGETS", (server_ + "," + isp).c_str());
    dmabuf_.emplace("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  }
  std::string server_;

 private:
  std::optional<ScopedEnv> targets_;
  std::optional<ScopedEnv> dmabuf_;
};

TEST_F(BridgeLabTest, PageShowsLiveTelemetryFromTheEstimator) {
#if defined(TEQO_BRIDGE_LAB_HARNESS)
  const std::string& server = server_;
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

// A user edits the LAN ignore list on the setup screen while the real estimator
// runs: the policy line the next burst traces follows the edit. The first
// download shows the start list (one rule), the second the edited one (two).
TEST_F(BridgeLabTest, SetupScreenLanEditChangesThePolicyLine) {
#if defined(TEQO_BRIDGE_LAB_HARNESS)
  const std::string& server = server_;
  TempDir signals;
  ASSERT_FALSE(signals.path().empty());
  const std::string want = signals.path() + "/want_traffic";
  ScopedEnv shot("TEQO_BRIDGE_SETUP_SCREENSHOT", TEQO_BRIDGE_ARTIFACTS "/lab_setup_lan.png");
  ScopedEnv edit("TEQO_HARNESS_LAN_EDIT", "192.0.2.77, :3389");
  ScopedEnv lines("TEQO_HARNESS_LAN_LINES",
                  "LAN policy: 1 ignore rule(s), 0 veto rule(s)|LAN policy: 2 ignore rule(s), 0 veto rule(s)");
  ScopedEnv signal_dir("TEQO_HARNESS_SIGNAL_DIR", signals.path().c_str());

  auto page = std::async(std::launch::async, [&] {
    return lab::run_in("client",
                       {"xvfb-run", "-a", "-s", "-screen 0 800x600x24", TEQO_BRIDGE_LAB_HARNESS, "--sat-probe-host",
                        server, "--flood-host", lab::lab_addr("sink"), "--lan-ignore-list", "192.0.2.77"},
                       kLanEditTimeout);
  });
  int downloads = 0;
  std::error_code ec;
  while (page.wait_for(kSignalPoll) == std::future_status::timeout) {
    if (!std::filesystem::exists(want, ec)) continue;
    const lab::CommandResult traffic = lab::lab_sh({"traffic", "down", kLanEditDownloadSeconds}, kTrafficTimeout);
    EXPECT_TRUE(traffic.ok()) << traffic.out << traffic.err;
    ++downloads;
    std::filesystem::remove(want, ec);
  }
  const lab::CommandResult result = page.get();
  EXPECT_EQ(downloads, 2);
  EXPECT_TRUE(result.ok()) << "exit " << result.exit_code << "\n" << result.out << "\n" << result.err;
  EXPECT_NE(result.out.find("the setup screen's edit reached the estimator"), std::string::npos) << result.out;
#endif
}

}  // namespace
}  // namespace lineest
