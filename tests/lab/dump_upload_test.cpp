// The usage-dump uploader end to end in the line lab, against the lab's own
// usage server (tools/lab/dump_server.py, HTTPS with a test CA, on the server
// namespace under a maker-domain name pinned to its lab address): with consent
// it polls the policy, arms the recorder and uploads the dump, which the server
// stores byte-identical; a metered connection defers the upload; without
// consent the server sees no request at all.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lineest/estimator/real_estimator.h"
#include "lineest/os/env.h"
#include "lineest/os/fs.h"
#include "lineest/store/files.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr const char* kDumpHost = "lab.teqoledrix.example";  // the lab server's name (lab.sh DUMP_HOST)
constexpr double kManualS = 6;
const char* kPolicy =
    R"({"meta_dump":{"min_build":2000,"p_per_day":1,"max_per_week":1,"pre_s":5,"post_s":3,"max_dur_s":20,)"
    R"("wait_h":0.01,"max_bytes":1000000,"url":"https://lab.teqoledrix.example/usage/upload"}})";

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class DumpUploadLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { guard_ = std::make_unique<LabGuard>(LabParams{}); }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override {
    TEQO_LAB_REQUIRE(*guard_);
    set_lab_probe_targets();
    const CommandResult r = lab_sh({"dump-server"});
    ASSERT_TRUE(r.ok()) << r.err;
    server_dir_ = r.out.substr(0, r.out.find_last_not_of("\n") + 1);
    ASSERT_TRUE(std::ofstream(server_dir_ + "/policy.json") << kPolicy);
    requests_before_ = read_lines(server_dir_ + "/requests.log").size();
    ca_ = std::make_unique<ScopedEnv>("TEQO_DUMP_TEST_CA", (server_dir_ + "/ca.pem").c_str());
    pin_ = std::make_unique<ScopedEnv>("TEQO_DUMP_TEST_RESOLVE",
                                       (std::string(kDumpHost) + ":443:" + lab_addr("server")).c_str());
    policy_url_ = std::make_unique<ScopedEnv>("TEQO_DUMP_CONFIG_URL",
                                              (std::string("https://") + kDumpHost + "/usage/policy.json").c_str());
  }
  std::vector<std::string> new_requests() {
    auto all = read_lines(server_dir_ + "/requests.log");
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(requests_before_, all.size())),
                                    all.end());
  }
  // The estimator in the client namespace with every target on lab addresses.
  std::unique_ptr<RealEstimator> start(bool consent, LogLines& log, EstimatorDeps deps = {},
                                       double manual_s = kManualS) {
    // The seams reach the estimator through its deps; the shipped program has none.
    deps.dump_test_ca = os::env_value("TEQO_DUMP_TEST_CA").value_or("");
    deps.dump_test_resolve = os::env_value("TEQO_DUMP_TEST_RESOLVE").value_or("");
    auto est = std::make_unique<RealEstimator>(lab_estimator_config(manual_s), std::move(deps));
    est->setUploadConsent(consent);
    est->start(log.callbacks());
    return est;
  }

  static inline std::unique_ptr<LabGuard> guard_;
  std::string server_dir_;
  std::size_t requests_before_ = 0;
  std::unique_ptr<ScopedEnv> ca_, pin_, policy_url_;
};

TEST_F(DumpUploadLabTest, WithConsentTheDumpReachesTheServerByteIdentical) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  LogLines sink;
  std::string written;
  // The dump as it lay in the outbox, read on the uploader's thread when it
  // reports the dump written, before that same pass posts it.
  sink.hook = [&](const std::string& line) {
    if (line.find("usage-dump: dump written") == std::string::npos) return;
    const auto files = usage_outbox_files(dir.path());
    if (files.size() == 1) os::read_whole_file(files[0], written);
  };
  {
    ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    auto est = start(true, sink);
    EXPECT_TRUE(sink.wait_for("usage-dump: upload ok bytes=", 90s)) << sink.text();
    est->stop();
  }
  sink.print_with("usage-dump: ");
  const std::string trace = sink.text();
  EXPECT_NE(trace.find("usage-dump: manual run secs=6 cfg=present (env config URL)"), std::string::npos) << trace;
  EXPECT_NE(trace.find("usage-dump: armed trigger=manual pre=5s post=3s max_dur=20s"), std::string::npos) << trace;
  ASSERT_FALSE(written.empty()) << trace;
  // The policy first; then the one upload (the regular poll that follows the
  // manual run may fetch the policy once more).
  const auto requests = new_requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[0].find(R"("method": "GET", "path": "/usage/policy.json")"), std::string::npos) << requests[0];
  std::vector<std::string> posts;
  for (const auto& r : requests)
    if (r.find(R"("method": "POST")") != std::string::npos) posts.push_back(r);
    else EXPECT_NE(r.find(R"("path": "/usage/policy.json")"), std::string::npos) << r;
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].find(R"("path": "/usage/upload?v=0.9&build=2112&fmt=1")"), std::string::npos) << posts[0];
  const auto stored = nlohmann::json::parse(posts[0])["file"].get<std::string>();
  std::string received;
  ASSERT_TRUE(os::read_whole_file(server_dir_ + "/uploads/" + stored, received));
  EXPECT_EQ(received, written);
  EXPECT_TRUE(usage_outbox_files(dir.path()).empty());
  // The install id is in the state file and never in the trace.
  const auto state = nlohmann::json::parse(read_file(dir.path() + "/usage_dump_state.json"));
  const std::string install = state["install"];
  EXPECT_EQ(install.size(), 32u);
  EXPECT_EQ(trace.find(install), std::string::npos);
  EXPECT_EQ(state["uploads_ms"].size(), 1u);
}

// The regular way: the uploader's first pass (two minutes after start) polls
// the policy, the gate arms the recorder for an episode, a download starts one,
// and the dump of it is uploaded.
TEST_F(DumpUploadLabTest, PolicyArmsAnEpisodeThatIsRecordedAndUploaded) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  LogLines sink;
  auto iperf_server = std::async(std::launch::async, [] {
    return run_in("server", {"iperf3", "-s", "-1", "-B", lab_addr("server"), "-p", "5243"}, 240s);
  });
  {
    ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    auto est = start(true, sink, {}, 0);
    ASSERT_TRUE(sink.wait_for("usage-dump: armed trigger=episode pre=5s post=3s max_dur=20s", 180s)) << sink.text();
    EXPECT_TRUE(run_in("client", {"iperf3", "-c", lab_addr("server"), "-p", "5243", "-R", "-t", "6"}, 60s).ok());
    EXPECT_TRUE(sink.wait_for("usage-dump: upload ok bytes=", 90s)) << sink.text();
    est->stop();
  }
  iperf_server.get();
  sink.print_with("usage-dump: ");
  const std::string trace = sink.text();
  EXPECT_NE(trace.find("usage-dump: poll verdict=armed cfg=present (env config URL) uploads7d=0/1 (pending 0)"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("usage-dump: dump written trigger=episode end=quiet"), std::string::npos) << trace;
  std::size_t posts = 0;
  for (const auto& r : new_requests()) posts += r.find(R"("method": "POST")") != std::string::npos;
  EXPECT_EQ(posts, 1u);
}

TEST_F(DumpUploadLabTest, MeteredConnectionDefersTheUpload) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  LogLines sink;
  EstimatorDeps deps;
  deps.is_metered = [] { return true; };
  {
    ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    auto est = start(true, sink, std::move(deps));
    EXPECT_TRUE(sink.wait_for("usage-dump: 1 upload(s) deferred: metered connection (Setup allows large transfers: off)",
                              90s))
        << sink.text();
    est->stop();
  }
  const auto requests = new_requests();
  ASSERT_GE(requests.size(), 1u);
  for (const auto& r : requests) EXPECT_NE(r.find(R"("method": "GET", "path": "/usage/policy.json")"), std::string::npos) << r;
  EXPECT_EQ(usage_outbox_files(dir.path()).size(), 1u);
}

// TLS is verified: without the lab's test CA the server's certificate is
// refused, the policy counts as not fetched and no request reaches the server.
TEST_F(DumpUploadLabTest, UntrustedServerGetsNothing) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  ScopedEnv no_ca("TEQO_DUMP_TEST_CA", nullptr);
  ScopedEnv upload_url("TEQO_DUMP_UPLOAD_URL", (std::string("https://") + kDumpHost + "/usage/upload").c_str());
  LogLines sink;
  {
    ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    auto est = start(true, sink);
    EXPECT_TRUE(sink.wait_for("usage-dump: policy refused: fetch_failed (tls)", 30s)) << sink.text();
    EXPECT_TRUE(sink.wait_for("usage-dump: upload failed (tls) tries=1", 60s)) << sink.text();
    est->stop();
  }
  EXPECT_TRUE(new_requests().empty());
}

TEST_F(DumpUploadLabTest, WithoutConsentNothingIsSent) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  LogLines sink;
  {
    ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    auto est = start(false, sink);
    EXPECT_TRUE(sink.wait_for("usage-dump: manual run refused: no consent", 30s)) << sink.text();
    EXPECT_TRUE(sink.wait_for("usage-dump: consent off: no config poll, no recording, no upload", 1s));
    std::this_thread::sleep_for(3s);
    est->stop();
  }
  EXPECT_TRUE(new_requests().empty());
  EXPECT_TRUE(usage_outbox_files(dir.path()).empty());
}

}  // namespace
}  // namespace lineest::lab
