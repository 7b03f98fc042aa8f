// Usage dumps in the line lab: with the user's consent a manual run records the
// counter tier while a shaped download crosses the line and leaves one outbox
// file that inflates to the dump format without the client's own address in the
// clear; without consent the run is refused and nothing is written.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lineest/core/estimator.h"
#include "lineest/os/fs.h"
#include "lineest/usage/usage_recorder.h"
#include "tests/lab/lab_support.h"
#include "tests/support/gunzip.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr double kDownMbit = 20;
constexpr double kManualS = 30;          // long enough to cover the start-up probes and a download
constexpr const char* kIperfPort = "5241";
constexpr auto kDownloadDelay = 14s;     // the main loop's counter polling begins after the start-up probes
constexpr const char* kDownloadSeconds = "10";
constexpr double kMinDumpedMB = 5;       // 10 s at 20 Mbit/s is 25 MB; most of it must show in "c"
// Loopback of the client namespace, where nothing listens.
constexpr const char* kNoServerPolicy = "http://127.0.0.1:9/usage/policy.json";
constexpr const char* kNoServerUpload = "http://127.0.0.1:9/usage/upload";

struct LogSink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool has(const std::string& part) {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  bool wait_for(const std::string& part, std::chrono::seconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return has(part); });
  }
};

std::vector<std::string> outbox_files(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/usage_dump_outbox", ec))
    files.push_back(e.path().string());
  return files;
}

class UsageDumpLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LabParams p;
    p.down_mbit = kDownMbit;
    guard_ = std::make_unique<LabGuard>(p);
  }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override { TEQO_LAB_REQUIRE(*guard_); }

  std::unique_ptr<ILineEstimator> start_estimator(bool consent, LogSink& sink) {
    Config config;
    config.sat_probe_host = lab_addr("server");
    config.flood_host = lab_addr("sink");
    config.flood_host_given = true;
    config.usage_dump_now = kManualS;
    auto est = make_estimator(config);
    est->setUploadConsent(consent);
    EstimatorCallbacks cb;
    cb.on_log = [&sink](const std::string& line) {
      std::lock_guard lock(sink.m);
      sink.lines.push_back(line);
      sink.cv.notify_all();
    };
    est->start(std::move(cb));
    return est;
  }
  static inline std::unique_ptr<LabGuard> guard_;
};

TEST_F(UsageDumpLabTest, ConsentedManualRunWritesOneScrubbedDumpOfTheDownload) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  ScopedEnv targets("TEQO_PATH_PROBE_TARGETS", (lab_addr("server") + "," + lab_addr("isp")).c_str());
  const std::string client = lab_addr("client");
  ASSERT_FALSE(client.empty());
  auto sink_server = std::async(std::launch::async, [] {
    return run_in("server", {"iperf3", "-s", "-1", "-B", lab_addr("server"), "-p", kIperfPort}, 90s);
  });
  auto download = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(kDownloadDelay);
    return run_in("client", {"iperf3", "-c", lab_addr("server"), "-p", kIperfPort, "-R", "-t", kDownloadSeconds},
                  60s);
  });
  // No server answers here: the policy poll and the upload fail at once inside
  // the client namespace, and the dump stays in the outbox.
  ScopedEnv policy_url("TEQO_DUMP_CONFIG_URL", kNoServerPolicy);
  ScopedEnv upload_url("TEQO_DUMP_UPLOAD_URL", kNoServerUpload);
  LogSink log;
  std::unique_ptr<ILineEstimator> est;
  ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  est = start_estimator(true, log);
  EXPECT_TRUE(log.wait_for("usage-dump: dump written trigger=manual end=manual", 90s));
  EXPECT_TRUE(log.wait_for("usage-dump: upload failed (connect) tries=1", 10s));
  EXPECT_TRUE(download.get().ok());
  sink_server.get();
  const auto files = outbox_files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("_v0.9b2112f1.tqlx.gz")) << files[0];
  std::string gz;
  ASSERT_TRUE(os::read_whole_file(files[0], gz));
  const std::string text = testing_support::gunzip(gz);
  EXPECT_EQ(text.rfind("#tqlx 1\n@sys {", 0), 0u);
  EXPECT_NE(text.find("\n@live {"), std::string::npos);
  EXPECT_NE(text.find("\n@cols c dt drx drxp dtx dtxp\n"), std::string::npos);
  EXPECT_NE(text.find("m 0 episode_start {\"pre_us\":0,\"trigger\":\"manual\"}"), std::string::npos);
  EXPECT_NE(text.find("episode_end {\"dur_us\":30000000,\"reason\":\"manual\"}"), std::string::npos);
  EXPECT_EQ(text.find(client), std::string::npos) << "own address in the clear";
  // The download shows in the counter records.
  double rx_bytes = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("c ", 0) != 0) continue;
    std::istringstream fields(line.substr(2));
    long long dt = 0;
    unsigned long long drx = 0;
    fields >> dt >> drx;
    rx_bytes += static_cast<double>(drx);
  }
  EXPECT_GT(rx_bytes / 1e6, kMinDumpedMB) << text.substr(0, 2000);
  // Withdrawing the consent discards the dump that was not sent (at the
  // uploader's next pass, which the withdrawal starts at once).
  est->setUploadConsent(false);
  EXPECT_TRUE(log.wait_for("usage-dump: consent withdrawn: recording dropped=0, 1 pending dump(s) discarded", 5s));
  EXPECT_TRUE(outbox_files(dir.path()).empty());
  est->stop();
}

TEST_F(UsageDumpLabTest, ManualRunWithoutConsentIsRefused) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  ScopedEnv targets("TEQO_PATH_PROBE_TARGETS", (lab_addr("server") + "," + lab_addr("isp")).c_str());
  LogSink log;
  {
    ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    ScopedEnv policy_url("TEQO_DUMP_CONFIG_URL", kNoServerPolicy);
    ScopedEnv upload_url("TEQO_DUMP_UPLOAD_URL", kNoServerUpload);
    auto est = start_estimator(false, log);
    EXPECT_TRUE(log.wait_for("usage-dump: manual run refused: no consent", 10s));
    EXPECT_EQ(est->usageRecorder()->active.load(), false);
    est->stop();
  }
  EXPECT_TRUE(outbox_files(dir.path()).empty());
}

}  // namespace
}  // namespace lineest::lab
