// Organic downloads make the download line in the line lab: the console driver,
// left running while three ordinary downloads of 6 s cross the shaped line,
// commits the rx line (the ranker's confident pick from one download, "rx
// confident: ... [committed]", or the onset-commit from three idle-gated onsets,
// "rx onset-commit ... [committed]", with a "LINE SPEED" line), publishes it in the next telemetry
// (max_rx, measured tier) and shows it again at once after a restart. The
// committed value is checked against the shaper's rate: the interface counters
// count whole frames, so it lies within a few per cent of the tbf rate.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineest/estimator/epoch_record.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr int kDownloads = 3;
constexpr const char* kDownloadSeconds = "6";
constexpr auto kGapBetweenDownloads = 10s;
// Of the shaped rate. The committed value is the median of three onset readings
// (the first 600 ms of each download), which spread by a few per cent from run
// to run; how close it comes is the accuracy benchmark's to say, this test
// checks that the right line is found.
constexpr double kTolerance = 0.10;

std::vector<nlohmann::json> telemetry(const std::string& out) {
  std::vector<nlohmann::json> all;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == "telemetry") all.push_back(std::move(j));
  }
  return all;
}

std::vector<std::string> trace_lines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) out.push_back(unstamped_trace_line(line));
  return out;
}

std::vector<std::string> driver_args(const std::string& seconds) {
  return {driver_path(), "--driver-seconds", seconds, "--sat-probe-host", lab_addr("server"), "--flood-host",
          lab_addr("sink")};
}

void three_downloads_commit_the_line(double down_mbit) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  ScopedEnv targets("TEQO_PATH_PROBE_TARGETS", (lab_addr("server") + "," + lab_addr("isp")).c_str());
  CommandResult run;
  std::thread driver([&] { run = run_in("client", driver_args("77"), 110s); });
  std::this_thread::sleep_for(21s);  // after the start-up probes (hop survey, gate, k-trains)
  for (int i = 0; i < kDownloads; ++i) {
    const CommandResult t = lab_sh({"traffic", "down", kDownloadSeconds}, 60s);
    EXPECT_TRUE(t.ok()) << t.err;
    std::this_thread::sleep_for(kGapBetweenDownloads);
  }
  driver.join();
  ASSERT_TRUE(run.ok()) << run.err;

  const std::vector<std::string> lines = trace_lines(run.err);
  std::size_t commit_at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The commit may be followed by a step-down re-confirming it (with a NIC law and a burst-pass rate).
    const bool commit_line = lines[i].find("rx onset-commit ") != std::string::npos ||
                             lines[i].find("rx confident: ") != std::string::npos;
    if (lines[i].rfind("burst on #", 0) == 0 && commit_line && lines[i].find("[committed]") != std::string::npos) {
      commit_at = i;
      break;
    }
  }
  ASSERT_LT(commit_at, lines.size()) << run.err;
  ASSERT_LT(commit_at + 1, lines.size());
  EXPECT_EQ(lines[commit_at + 1].rfind("  LINE SPEED  rx: ", 0), 0u) << lines[commit_at + 1];
  // The calibration progress starts below 100 % and reaches 100 once the line is measured.
  const std::size_t first_calib = run.err.find("calibration rx: ");
  ASSERT_NE(first_calib, std::string::npos) << run.err;
  EXPECT_NE(run.err.compare(first_calib, 20, "calibration rx: 100%"), 0) << run.err;
  EXPECT_NE(run.err.find("calibration rx: 100% (measured rx line committed)", first_calib), std::string::npos)
      << run.err;

  const double shaped_kbit = down_mbit * 1000;
  double committed_kbit = 0;  // the first value, and the one the run ended with
  double final_kbit = 0;
  for (const auto& t : telemetry(run.out)) {
    if (t.value("max_rx", 0.0) > 0) {
      if (committed_kbit == 0) committed_kbit = t["max_rx"].get<double>();
      final_kbit = t["max_rx"].get<double>();
      EXPECT_FALSE(t["max_rx_ballpark"].get<bool>());
    }
  }
  EXPECT_NEAR(committed_kbit, shaped_kbit, kTolerance * shaped_kbit) << run.err;
  EXPECT_NEAR(final_kbit, shaped_kbit, kTolerance * shaped_kbit) << run.err;

  // A restart shows the remembered (last committed) value at once.
  const CommandResult again = run_in("client", driver_args("3"), 30s);
  ASSERT_TRUE(again.ok()) << again.err;
  const auto first = telemetry(again.out);
  ASSERT_FALSE(first.empty()) << again.out;
  EXPECT_EQ(first.front()["max_rx"].get<double>(), final_kbit);
  EXPECT_NE(again.err.find("rx restored line "), std::string::npos) << again.err;
}

class RxLine40LabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LabParams p;
    p.down_mbit = 40;
    p.up_mbit = 8;
    guard_ = std::make_unique<LabGuard>(p);
  }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }
  static inline std::unique_ptr<LabGuard> guard_;
};

class RxLine100LabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LabParams p;
    p.down_mbit = 100;
    p.up_mbit = 20;
    guard_ = std::make_unique<LabGuard>(p);
  }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }
  static inline std::unique_ptr<LabGuard> guard_;
};

TEST_F(RxLine40LabTest, ThreeOrganicDownloadsCommitTheDownloadLine) { three_downloads_commit_the_line(40); }

TEST_F(RxLine100LabTest, ThreeOrganicDownloadsCommitTheDownloadLine) { three_downloads_commit_the_line(100); }

}  // namespace
}  // namespace lineest::lab
