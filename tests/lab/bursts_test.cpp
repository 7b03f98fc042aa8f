// Burst presses in the line lab (100/30 Mbit/s, 15 ms each way): the console
// driver presses the buttons (--driver-press) after its start-up. A tx press
// runs the band search and commits the uplink it measured, which must match the
// shaped rate, also on a 10 Mbit/s uplink, where 40 full frames drain past the
// search's delay band and it has to aim smaller bursts; an rx press commits,
// abstains or is refused, always with its reason in the trace and the press log;
// a press during a download is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lineest/estimator/epoch_record.h"
#include "lineest/store/press_log.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr double kDownMbit = 100;
constexpr double kUpMbit = 30;
constexpr double kSlowUpMbit = 10;
constexpr double kTxTolerance = 0.05;
constexpr double kAutoTxTolerance = 0.2;
constexpr const char* kIperfPort = "5244";

CommandResult drive(const std::vector<std::string>& presses, const char* seconds,
                    const std::vector<std::string>& more = {}) {
  if (const char* dir = std::getenv("TEQO_CONFIG_DIR")) accept_terms(dir);
  std::vector<std::string> args = {driver_path(), "--driver-seconds", seconds, "--sat-probe-host", lab_addr("server"),
                                   "--flood-host", lab_addr("sink")};
  args.insert(args.end(), more.begin(), more.end());
  for (const auto& p : presses) {
    args.push_back("--driver-press");
    args.push_back(p);
  }
  return run_in("client", args, 180s);
}

std::vector<PressRecord> press_records(const TempDir& dir) {
  PressLog log;
  log.set_path(dir.path() + "/press_log.json");
  return log.snapshot();
}

class BurstsLabTest : public DriverLabTest<BurstsLabTest> {
 public:
  static LabParams lab_params() { return shaped_line(kDownMbit, kUpMbit); }
};

TEST_F(BurstsLabTest, TxPressMeasuresTheUplinkAndRxPressSaysWhy) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  const CommandResult run = drive({"tx@30", "rx@60"}, "75");
  ASSERT_TRUE(run.ok()) << run.err;
  const auto lines = trace_lines(run.err);
  for (const auto& l : lines)
    if (l.find("burst") != std::string::npos || l.find("band search") != std::string::npos) std::printf("  %s\n", l.c_str());

  // tx: the worst case is traced before the search, then the value committed
  // (measured, or a ballpark that says its timing was untrusted).
  ASSERT_FALSE(lines_with(lines, "tx burst: band search at TTL ").empty()) << run.err;
  const auto sent = lines_with(lines, "tx burst: band search done, ");
  if (!sent.empty()) ::testing::Test::RecordProperty("tx_burst_bytes", sent[0]);

  // rx: one line telling what became of the press.
  const bool rx_told = !lines_with(lines, "rx burst ballpark").empty() ||
                       !lines_with(lines, "rx burst press ignored: button unavailable (").empty() ||
                       !lines_with(lines, "rx burst skipped: ").empty() || !lines_with(lines, "rx burst: fresh ladder").empty();
  EXPECT_TRUE(rx_told) << run.err;

  const auto recs = press_records(dir);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].dir, "tx");
  EXPECT_EQ(recs[0].by, "button");
  EXPECT_EQ(recs[0].out, "committed");
  if (expect_tx_press_reading(lines, recs[0].value_kbit, kUpMbit, kTxTolerance)) EXPECT_EQ(recs[0].after.tier, 3);
  ::testing::Test::RecordProperty("tx_burst_kbit", std::to_string(recs[0].value_kbit));
  EXPECT_EQ(recs[1].dir, "rx");
  EXPECT_FALSE(recs[1].out.empty());
  if (recs[1].out != "committed") EXPECT_FALSE(recs[1].why.empty()) << recs[1].out;
}

TEST_F(BurstsLabTest, PressDuringADownloadIsRefused) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  const std::string server = lab_addr("server");
  CommandResult run;
  std::thread driver([&] { run = drive({"tx@34"}, "45"); });
  std::this_thread::sleep_for(28s);
  iperf_transfer("server", server, kIperfPort, "12", {"-R"});
  driver.join();
  ASSERT_TRUE(run.ok()) << run.err;
  const auto lines = trace_lines(run.err);
  for (const auto& l : lines)
    if (l.find("burst") != std::string::npos) std::printf("  %s\n", l.c_str());
  EXPECT_TRUE(lines_with(lines, "tx burst MEASURED").empty()) << run.err;
  const auto recs = press_records(dir);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].out, "refused");
  // Refused at the press (another measurement or LAN traffic) or by the burst's
  // own check for foreign traffic.
  EXPECT_TRUE(recs[0].why == "active" || recs[0].why == "lan" || recs[0].why == "busy") << recs[0].why;
}

TEST_F(BurstsLabTest, AutomaticTxBurstFiresAfterItsPeriodAndRxWaitsWithItsReason) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  // Periods of one minute (the floor): both fall due about a minute after the main loop starts. The run
  // stops a few seconds after the timer's burst has its outcome (its press record is written by then), or
  // at its 120 s when it never does.
  accept_terms(dir.path());
  std::vector<std::string> args = {driver_path(), "--driver-seconds", "120", "--sat-probe-host", lab_addr("server"),
                                   "--flood-host", lab_addr("sink"), "--auto-tx-burst-min", "1",
                                   "--auto-rx-burst-min", "1"};
  const CommandResult run = run_driver_until(
      args, 180s, dir.path(),
      [](const std::string& trace) {
        return has_in_order(trace, {"auto tx burst: firing", "tx burst MEASURED (burst-overflow): "}) ||
               has_in_order(trace, {"auto tx burst: firing", "tx burst ballpark (burst-overflow, timing untrusted): "});
      },
      3s);
  ASSERT_TRUE(run.ok()) << run.err;
  const auto lines = trace_lines(run.err);
  for (const auto& l : lines)
    if (l.find("burst") != std::string::npos) std::printf("  %s\n", l.c_str());
  // The rx timer waits with the gate's reason, said once: no upload line yet, or
  // (where the start-up sweep's bursts left a tx ballpark) no download line yet.
  EXPECT_EQ(lines_with(lines, "auto rx burst due, waiting: no_tx").size() +
                lines_with(lines, "auto rx burst due, waiting: calibration").size(),
            1u)
      << run.err;
  ASSERT_FALSE(lines_with(lines, "auto tx burst: firing - 1 min without a MEASURED tx commit").empty()) << run.err;
  // Measured, or a ballpark that says its timing was untrusted (a busy host).
  ASSERT_TRUE(any_line_has(lines, "tx burst MEASURED (burst-overflow): ") ||
              any_line_has(lines, "tx burst ballpark (burst-overflow, timing untrusted): "))
      << run.err;
  const auto recs = press_records(dir);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].by, "timer");
  EXPECT_EQ(recs[0].out, "committed");
  // This test is about the timer; the press test and the benchmark hold the
  // burst's accuracy. Here it only has to be a reading of this line.
  EXPECT_NEAR(recs[0].value_kbit, kUpMbit * 1000, kUpMbit * 1000 * kAutoTxTolerance);
}

class SlowUplinkBurstsLabTest : public DriverLabTest<SlowUplinkBurstsLabTest> {
 public:
  static LabParams lab_params() { return shaped_line(50, kSlowUpMbit); }
};

TEST_F(SlowUplinkBurstsLabTest, TxPressMeasuresASlowUplink) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  const CommandResult run = drive({"tx@30"}, "45");
  ASSERT_TRUE(run.ok()) << run.err;
  const auto lines = trace_lines(run.err);
  for (const auto& l : lines)
    if (l.find("tx burst") != std::string::npos) std::printf("  %s\n", l.c_str());
  const auto recs = press_records(dir);
  ASSERT_EQ(recs.size(), 1u) << run.err;
  EXPECT_EQ(recs[0].out, "committed");
  (void)expect_tx_press_reading(lines, recs[0].value_kbit, kSlowUpMbit, kTxTolerance);
}

}  // namespace
}  // namespace lineest::lab
