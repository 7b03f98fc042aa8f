// Usage dumps in the line lab: with the user's consent a manual run records the
// counter tier and the per-flow tier while a shaped download crosses the line
// and leaves one outbox file that inflates to the dump format, holds the
// download's connections and has no own address in the clear; without consent
// the run is refused and nothing is written.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lineest/core/estimator.h"
#include "lineest/os/fs.h"
#include "lineest/usage/usage_recorder.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/gunzip.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr double kDownMbit = 20;
constexpr double kManualS = 42;          // the start-up probes, a download and main-loop passes after it
constexpr const char* kIperfPort = "5241";
constexpr auto kDownloadDelay = 14s;     // the main loop's counter polling begins after the start-up probes
constexpr const char* kDownloadSeconds = "10";
// 10 s at 20 Mbit/s is 25 MB. The counter records pause while a burst capture
// runs (a "cap_span" marker stands for it), and the capture of this download
// may cover most of it; the per-flow records see every byte.
constexpr double kMinCounterMB = 1;
constexpr double kMinFlowMB = 15;
// A slow upload opened early in the recording (armed 3 s after the start) and
// open to its end (45 s after the start): whenever the per-flow drain first
// runs, its owner is found, so its flow record names the program.
constexpr const char* kSlowPort = "5242";
constexpr const char* kSlowRate = "200K";
constexpr auto kSlowDelay = 6s;
constexpr const char* kSlowSeconds = "42";
// Loopback of the client namespace, where nothing listens.
constexpr const char* kNoServerPolicy = "http://127.0.0.1:9/usage/policy.json";
constexpr const char* kNoServerUpload = "http://127.0.0.1:9/usage/upload";

class UsageDumpLabTest : public CaptureHelperLabTest<UsageDumpLabTest> {
 public:
  static LabParams lab_params() {
    LabParams p;
    p.down_mbit = kDownMbit;
    return p;
  }

 protected:
  std::unique_ptr<ILineEstimator> start_estimator(bool consent, LogLines& log) {
    auto est = make_estimator(lab_estimator_config(kManualS));
    est->setUploadConsent(consent);
    est->start(log.callbacks());
    return est;
  }
};

// The sums of a column over the record lines of one kind.
std::uint64_t column_sum(const std::string& text, char kind, int column) {
  std::uint64_t sum = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 2 || line[0] != kind || line[1] != ' ') continue;
    std::istringstream fields(line.substr(2));
    std::string field;
    for (int i = 0; i <= column && fields >> field; ++i)
      if (i == column) sum += std::stoull(field);
  }
  return sum;
}

// With the per-flow tier on (the capture helper installed, this process in its
// group) the dump also holds the download's connection and its bytes.
TEST_F(UsageDumpLabTest, ConsentedManualRunWritesOneScrubbedDumpOfTheDownload) {
  ScopedEnv helper("TEQO_CAPTURE_HELPER", install_.helper.c_str());
  CaptureGroupMember member;
  ASSERT_TRUE(member.ok());
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  const std::string client = lab_addr("client");
  ASSERT_FALSE(client.empty());
  auto slow = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(kSlowDelay);
    return iperf_transfer("server", lab_addr("server"), kSlowPort, kSlowSeconds, {"-b", kSlowRate});
  });
  auto download = std::async(std::launch::async, [] {
    std::this_thread::sleep_for(kDownloadDelay);
    return iperf_transfer("server", lab_addr("server"), kIperfPort, kDownloadSeconds, {"-R"});
  });
  // No server answers here: the policy poll and the upload fail at once inside
  // the client namespace, and the dump stays in the outbox.
  ScopedEnv policy_url("TEQO_DUMP_CONFIG_URL", kNoServerPolicy);
  ScopedEnv upload_url("TEQO_DUMP_UPLOAD_URL", kNoServerUpload);
  LogLines log;
  std::unique_ptr<ILineEstimator> est;
  ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  est = start_estimator(true, log);
  EXPECT_TRUE(log.wait_for("usage-dump: dump written trigger=manual end=manual", 90s));
  EXPECT_TRUE(log.wait_for("usage-dump: upload failed (connect) tries=1", 10s));
  EXPECT_TRUE(log.has("etw capture: started on cli0")) << log.text();
  EXPECT_TRUE(download.get());
  EXPECT_TRUE(slow.get());
  const auto files = usage_outbox_files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("_v0.9b2112f1.tqlx.gz")) << files[0];
  std::string gz;
  ASSERT_TRUE(os::read_whole_file(files[0], gz));
  const std::string text = testing_support::gunzip(gz);
  EXPECT_EQ(text.rfind("#tqlx 1\n@sys {", 0), 0u);
  EXPECT_NE(text.find("\"tier\":\"etw\""), std::string::npos);
  EXPECT_NE(text.find("\n@live {"), std::string::npos);
  EXPECT_NE(text.find("\"evidence\":"), std::string::npos);
  // The main loop's passes after the download publish the router's link properties.
  EXPECT_NE(text.find("\"upnp\":{\"available\":true,\"desc\":{"), std::string::npos);
  // The router labels its WAN link with the nominal rate, not the shaped one.
  EXPECT_NE(text.find("\"down_bps\":1000000000"), std::string::npos);
  EXPECT_NE(text.find("\n@cols c dt drx drxp dtx dtxp\n"), std::string::npos);
  EXPECT_NE(text.find("m 0 episode_start {\"pre_us\":0,\"trigger\":\"manual\"}"), std::string::npos);
  EXPECT_NE(text.find("episode_end {\"dur_us\":42000000,\"reason\":\"manual\"}"), std::string::npos);
  EXPECT_EQ(text.find(client), std::string::npos) << "own address in the clear";
  // The download shows in the counter records and, per connection, in the flow records.
  const std::string peer = " " + lab_addr("server") + ":" + kIperfPort + " ";
  std::size_t flows = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("f ", 0) == 0 && line.find(" tcp ") != std::string::npos && line.find(peer) != std::string::npos) {
      ++flows;
      EXPECT_NE(line.find(" 10.0.0."), std::string::npos) << line;  // the client's side, substituted
      EXPECT_NE(line.find(" wan "), std::string::npos) << line;
    }
  EXPECT_GE(flows, 2u) << "iperf3's control and data connections";
  // The slow upload's connections, with their owner's program name.
  const std::string slow_peer = " " + lab_addr("server") + ":" + kSlowPort + " ";
  bool named = false;
  std::istringstream again(text);
  for (std::string line; std::getline(again, line);)
    named = named ||
            (line.rfind("f ", 0) == 0 && line.find(slow_peer) != std::string::npos && line.ends_with(" iperf3"));
  EXPECT_TRUE(named) << "no flow record of the slow upload names iperf3";
  const double counter_mb = static_cast<double>(column_sum(text, 'c', 1)) / 1e6;
  const double flow_mb = static_cast<double>(column_sum(text, 't', 2)) / 1e6;
  std::printf("usage dump: %zu bytes gz, rx %.1f MB in c records, %.1f MB in t records\n", gz.size(), counter_mb,
              flow_mb);
  EXPECT_GT(counter_mb, kMinCounterMB) << text.substr(0, 2000);
  EXPECT_GT(flow_mb, kMinFlowMB);
  // Withdrawing the consent discards the dump that was not sent (at the
  // uploader's next pass, which the withdrawal starts at once).
  est->setUploadConsent(false);
  EXPECT_TRUE(log.wait_for("usage-dump: consent withdrawn: recording dropped=0, 1 pending dump(s) discarded", 5s));
  EXPECT_TRUE(usage_outbox_files(dir.path()).empty());
  est->stop();
}

TEST_F(UsageDumpLabTest, ManualRunWithoutConsentIsRefused) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  LogLines log;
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
  EXPECT_TRUE(usage_outbox_files(dir.path()).empty());
}

}  // namespace
}  // namespace lineest::lab
