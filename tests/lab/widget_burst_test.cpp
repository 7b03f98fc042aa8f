// The tx burst button of the real program in the line lab (100/30 Mbit/s):
// teqo_ledrix runs in the client namespace under Xvfb with the terms accepted; a
// click on its tx burst button (tests/bridge/program_lab_burst.sh) runs the band
// search, and the measured uplink is committed. Screenshots before, during and
// after the press stay in the build folder. Every probe target is a lab address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lineest/store/press_log.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr auto kRunTimeout = std::chrono::seconds(300);
constexpr double kUpMbit = 30;
constexpr double kTolerance = 0.05;
class WidgetBurstLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab::LabParams p;
    p.down_mbit = 100;
    p.up_mbit = kUpMbit;
    guard_ = std::make_unique<lab::LabGuard>(p);
  }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }
  static inline std::unique_ptr<lab::LabGuard> guard_;
};

TEST_F(WidgetBurstLabTest, TxButtonClickCommitsTheUplink) {
#if !defined(TEQO_LEDRIX_EXE) || !defined(TEQO_X_CLICK_EXE)
  GTEST_SKIP() << "the desktop program or the XTest click helper is not built";
#else
  for (const char* tool : {"xvfb-run", "xwininfo", "import"}) {
    if (!lab::run_command({"sh", "-c", std::string("command -v ") + tool}).ok()) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  const std::string server = lab::lab_addr("server");
  const std::string isp = lab::lab_addr("isp");
  const std::string sink = lab::lab_addr("sink");
  ASSERT_FALSE(server.empty() || isp.empty() || sink.empty());
  TempDir config;
  lab::accept_terms(config.path());
  const std::string artifacts = TEQO_WIDGET_LAB_ARTIFACTS;
  ScopedEnv data("TEQO_CONFIG_DIR", config.path().c_str());
  ScopedEnv targets("TEQO_PATH_PROBE_TARGETS", (server + "," + isp).c_str());
  ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  ScopedEnv watchdog("TEQO_UI_WATCHDOG_MS", "600000");
  TempDir runtime;
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  const lab::CommandResult run = lab::run_in(
      "client",
      {"xvfb-run", "-a", "-s", "-screen 0 1024x768x24 -wr", TEQO_SOURCE_DIR "/tests/bridge/program_lab_burst.sh",
       TEQO_LEDRIX_EXE, TEQO_X_CLICK_EXE, artifacts, server, sink},
      kRunTimeout);
  ASSERT_TRUE(run.ok()) << "exit " << run.exit_code << "\n" << run.out << "\n" << run.err;
  EXPECT_NE(run.out.find("tx burst MEASURED (burst-overflow): "), std::string::npos) << run.out;
  for (const char* shot : {"before", "during", "after"}) {
    EXPECT_TRUE(std::filesystem::exists(artifacts + "/widget_burst_" + shot + ".png")) << shot;
  }
  PressLog log;
  log.set_path(config.path() + "/press_log.json");
  const auto recs = log.snapshot();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].by, "button");
  EXPECT_EQ(recs[0].out, "committed");
  EXPECT_NEAR(recs[0].value_kbit, kUpMbit * 1000, kUpMbit * 1000 * kTolerance);
#endif
}

}  // namespace
}  // namespace lineest
