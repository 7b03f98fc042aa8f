// The burst buttons of the real program in the line lab (50/20 Mbit/s, a line
// whose download the echo ladder resolves): teqo_ledrix runs in the client
// namespace under Xvfb with the terms accepted on a known seat (a first start
// stored the adapter's counter law; the seat holds both line values and a
// router that passes cold bursts at the line rate, as earlier runs would have
// left them). A click on its tx burst button (tests/bridge/program_lab_burst.sh)
// runs the band search and the measured uplink is committed; then, once the
// seat's ladder sweep opened it, a click on the rx burst button runs a ladder
// sweep that commits a download ballpark or abstains. Screenshots before,
// during and after each press stay in the build folder. Every probe target is
// a lab address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <cstdio>

#include "lineest/store/press_log.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr auto kRunTimeout = std::chrono::seconds(300);
constexpr double kDownMbit = 50;
constexpr double kUpMbit = 20;
// One press is one sample: it must come within the worst a press may be off
// (10 %); the median over many presses (5 %) is the benchmark's figure.
constexpr double kTolerance = 0.10;
// How close an rx press comes is a benchmark figure (echo timing on a busy
// host); here it must be a reading of this line, not of the LAN nor the uplink.
constexpr double kRxBand = 0.5;
class WidgetBurstLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab::LabParams p;
    p.down_mbit = kDownMbit;
    p.up_mbit = kUpMbit;
    p.extra_args = {"--lan", "rfc1918"};  // a home LAN in private addresses: the adapter's counter law is probed
    guard_ = std::make_unique<lab::LabGuard>(p);
  }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }
  static inline std::unique_ptr<lab::LabGuard> guard_;
};

TEST_F(WidgetBurstLabTest, TxAndRxButtonClicksMeasureTheLine) {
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
  // The terms accepted, and the light theme: the script tells a pressable
  // button by its look in that theme.
  std::ofstream(config.path() + "/window.json")
      << R"({"graphs":null,"group":"graphs","panel":null,"prefs":{"theme":"light","consent":{"build":2112,)"
         R"("dumpUpload":false,"licenseAccepted":true,"version":1}}})"
      << "\n";
  const std::string artifacts = TEQO_WIDGET_LAB_ARTIFACTS;
  ScopedEnv data("TEQO_CONFIG_DIR", config.path().c_str());
  ScopedEnv targets("TEQO_PATH_PROBE_TARGETS", (server + "," + isp).c_str());
  ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  ScopedEnv watchdog("TEQO_UI_WATCHDOG_MS", "600000");
  TempDir runtime;
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  const std::string seat = lab::make_known_seat(kDownMbit * 1e6 / 8, kUpMbit * 1e6 / 8);
  ASSERT_TRUE(seat.empty()) << seat;
  const lab::CommandResult run = lab::run_in(
      "client",
      {"xvfb-run", "-a", "-s", "-screen 0 1024x768x24 -wr", TEQO_SOURCE_DIR "/tests/bridge/program_lab_burst.sh",
       TEQO_LEDRIX_EXE, TEQO_X_CLICK_EXE, artifacts, server, sink, "tx", "rx"},
      kRunTimeout);
  ASSERT_TRUE(run.ok()) << "exit " << run.exit_code << "\n" << run.out << "\n" << run.err;

  for (const char* stem : {"/widget_burst_", "/widget_rx_burst_"}) {
    for (const char* shot : {"before", "during", "after"}) {
      EXPECT_TRUE(std::filesystem::exists(artifacts + stem + shot + ".png")) << stem << shot;
    }
  }
  PressLog log;
  log.set_path(config.path() + "/press_log.json");
  const auto recs = log.snapshot();
  ASSERT_EQ(recs.size(), 2u) << run.out;
  EXPECT_EQ(recs[0].dir, "tx");
  EXPECT_EQ(recs[0].by, "button");
  EXPECT_EQ(recs[0].out, "committed");
  (void)lab::expect_tx_press_reading(lab::trace_lines(run.out), recs[0].value_kbit, kUpMbit, kTolerance);
  EXPECT_EQ(recs[1].dir, "rx");
  EXPECT_EQ(recs[1].by, "button");
  // The ladder either reads the line or abstains, and says which.
  if (run.out.find("rx burst ballpark: ladder abstained") == std::string::npos) {
    ASSERT_NE(run.out.find("rx burst ballpark "), std::string::npos) << run.out;
    EXPECT_NEAR(recs[1].value_kbit, kDownMbit * 1000, kDownMbit * 1000 * kRxBand);
    std::printf("[figures] widget rx press: %.0f kbit/s on %.0f shaped\n", recs[1].value_kbit, kDownMbit * 1000);
  }
#endif
}

}  // namespace
}  // namespace lineest
