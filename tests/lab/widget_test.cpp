// The desktop program itself in the line lab: teqo_ledrix runs in the client
// namespace under Xvfb with the terms accepted, and its widget's download readout
// must show the live rate while a download crosses the shaped line and be back at
// the idle level within a few seconds of its end (tests/bridge/program_lab_page.sh
// watches the screen). Every
// probe target is a lab address. Screenshots stay in the build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr auto kPageTimeout = std::chrono::seconds(300);
constexpr auto kReadyTimeout = std::chrono::seconds(150);
constexpr auto kTrafficTimeout = std::chrono::seconds(60);
constexpr auto kReadyPoll = std::chrono::milliseconds(200);
constexpr const char* kTrafficSeconds = "6";
class WidgetLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { guard_ = std::make_unique<lab::LabGuard>(lab::LabParams{}); }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }
  static inline std::unique_ptr<lab::LabGuard> guard_;
};

TEST_F(WidgetLabTest, WindowShowsLiveTelemetryWhileTheLineCarriesADownload) {
#if !defined(TEQO_LEDRIX_EXE)
  GTEST_SKIP() << "the desktop program is not built (no GTK or WebKitGTK)";
#else
  for (const char* tool : {"xvfb-run", "xwininfo", "import", "compare"}) {
    if (!lab::run_command({"sh", "-c", std::string("command -v ") + tool}).ok()) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  const std::string server = lab::lab_addr("server");
  const std::string isp = lab::lab_addr("isp");
  const std::string sink = lab::lab_addr("sink");
  ASSERT_FALSE(server.empty());
  ASSERT_FALSE(isp.empty());
  ASSERT_FALSE(sink.empty());

  TempDir config;
  ASSERT_FALSE(config.path().empty());
  lab::accept_terms(config.path());
  const std::string artifacts = TEQO_WIDGET_LAB_ARTIFACTS;
  const std::string ready = artifacts + "/widget_lab.ready";
  const std::string traffic_done = artifacts + "/widget_lab.traffic_done";
  std::error_code ec;
  std::filesystem::create_directories(artifacts, ec);
  std::filesystem::remove(ready, ec);
  std::filesystem::remove(traffic_done, ec);

  // The program inherits these: its data folder and every probe target stay ours.
  ScopedEnv data("TEQO_CONFIG_DIR", config.path().c_str());
  ScopedEnv targets("TEQO_PATH_PROBE_TARGETS", (server + "," + isp).c_str());
  ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  ScopedEnv watchdog("TEQO_UI_WATCHDOG_MS", "600000");  // only the page may start the estimator
  // Its own runtime folder: the single-instance lock and command socket live
  // there, and a widget of another lab instance must not answer for this one.
  TempDir runtime;
  ASSERT_FALSE(runtime.path().empty());
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());

  auto page = std::async(std::launch::async, [&] {
    return lab::run_in("client",
                       {"xvfb-run", "-a", "-s", "-screen 0 1024x768x24 -wr",
                        TEQO_SOURCE_DIR "/tests/bridge/program_lab_page.sh", TEQO_LEDRIX_EXE, artifacts, server, sink},
                       kPageTimeout);
  });
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (!std::filesystem::exists(ready, ec) && std::chrono::steady_clock::now() < deadline &&
         page.wait_for(kReadyPoll) == std::future_status::timeout) {
  }
  const bool was_ready = std::filesystem::exists(ready, ec);
  lab::CommandResult traffic;
  if (was_ready) {
    traffic = lab::lab_sh({"traffic", "down", kTrafficSeconds}, kTrafficTimeout);
    std::ofstream(traffic_done) << "done\n";  // the idle level is due within a few seconds of now
  }
  const lab::CommandResult result = page.get();

  EXPECT_TRUE(was_ready) << "the widget never came up idle\n" << result.out << "\n" << result.err;
  if (was_ready) {
    EXPECT_TRUE(traffic.ok()) << traffic.out << traffic.err;
  }
  EXPECT_TRUE(result.ok()) << "exit " << result.exit_code << "\n" << result.out << "\n" << result.err;
  EXPECT_NE(result.out.find("the live download showed"), std::string::npos) << result.out;
  std::printf("%s", result.out.c_str());
#endif
}

}  // namespace
}  // namespace lineest
