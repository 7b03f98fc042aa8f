// The upload stages of the deep calibration in the line lab, run through the
// real driver inside the client's namespace: on a line whose upload shaper lets
// a token bucket through at the access speed, tx_cbs sees the bucket and
// tx_timeline reads a shaper and stores a knee near the configured bucket; on a
// plain tbf line (a few ms of bucket) tx_cbs never invents a knee. The router FIFO is seeded into the
// store (the timeline needs a measured Q to size its flood).
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lineest/deepcal/deepcal.h"
#include "lineest/netenv/flood_route.h"
#include "lineest/store/line_identity.h"
#include "lineest/store/line_store.h"
#include "lineest/store/store_file.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr double kUpMbit = 20;
constexpr double kBucketBytes = 150000;   // the boost bucket, 0.15 MB
constexpr double kSeedQBytes = 262144;    // the FIFO the test claims the router has
constexpr double kKneeTolerance = 0.25;
constexpr double kIpOfFrame = 1500.0 / 1514.0;

struct RunOutcome {
  nlohmann::json report;
  TxCbs tx_cbs;
  std::vector<std::string> log;
};

const nlohmann::json* stage(const nlohmann::json& report, const std::string& id) {
  for (const auto& s : report["stages"]) {
    if (s["id"] == id) return &s;
  }
  return nullptr;
}

RunOutcome run_upload_stages(const std::string& dir) {
  RunOutcome out;
  ScopedNetns ns("client");
  EXPECT_TRUE(ns.ok()) << ns.error();
  {
    LineStore store = LineStore::open();
    const LineIdentity id = identify_line(0);
    LineRecord& rec = store.line_record(id.line);
    rec.router_fifo.q_bytes = kSeedQBytes;
    rec.router_fifo.q_delay_ms = kSeedQBytes / (kUpMbit * 1e6 / 8) * 1000;
    rec.router_fifo.method = "knee";
    rec.router_fifo.t = 0;
    // The line's remembered upload rate: the shaper's rate in IP bytes (it
    // counts 1514-byte frames for 1500-byte datagrams). It sizes the flood,
    // whose excess is only a few per cent above it, and the refill pauses.
    rec.line_est = {{kUpMbit * 1e6 / 8 * kIpOfFrame, static_cast<double>(std::time(nullptr))}};
    EXPECT_EQ(store.save(), StoreSaveResult::written);
  }
  DeepCalOptions options;
  options.flood_host = lab_addr("sink");
  options.probe_host = lab_addr("server");
  options.report_path = dir + "/deepcal_report.json";
  options.budget_mb = 120;
  options.stage_ids = {"dprtt", "tx_cbs", "tx_ramp", "tx_timeline", "arming"};
  DeepCalCallbacks callbacks;
  callbacks.log = [&out](const std::string& line) { out.log.push_back(line); };
  DeepCalSystem system;
  auto guard = std::make_shared<FloodTargetGuard>([&out](const std::string& line) { out.log.push_back(line); });
  system.flood_permit = [guard](const std::string& host) { return guard->allow(host); };
  EXPECT_EQ(run_deepcal(options, callbacks, nullptr, std::move(system)), 0);
  std::ifstream f(options.report_path);
  out.report = nlohmann::json::parse(f, nullptr, false);
  LineStore after = LineStore::open();
  out.tx_cbs = after.line_record(identify_line(0).line).tx_cbs;
  for (const auto& l : out.log) std::printf("%s\n", l.c_str());
  return out;
}

TEST(DeepCalUploadLab, BoostBucketIsAKneeAndTheTimelineReadsTheShaper) {
  LabParams params;
  params.up_mbit = kUpMbit;
  params.extra_args = {"--boost-up-peak-mbit", "1000", "--boost-up-mbyte", "0.15"};
  LabGuard lab(params);
  TEQO_LAB_REQUIRE(lab);
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  const RunOutcome r = run_upload_stages(dir.path());
  ASSERT_TRUE(r.report.is_object());

  const nlohmann::json* cbs = stage(r.report, "tx_cbs");
  ASSERT_NE(cbs, nullptr);
  EXPECT_EQ((*cbs)["status"], "ok") << (*cbs)["reason"];
  // The from-idle fit sees a bucket: it names a knee or abstains (its plain and
  // send-time readings disagree, or the line fits too loosely), never "flat" or
  // "queue_always". Its knee reads low when the bursts below the bucket sit just
  // above three baseline MADs (the lab's send time through veth and relay); the
  // figure is printed for the record.
  const nlohmann::json& cbs_data = (*cbs)["data"];
  EXPECT_TRUE(cbs_data["verdict"] == "knee" || cbs_data["verdict"] == "dt_ambiguous" ||
              cbs_data["verdict"] == "inconclusive")
      << cbs_data.dump();
  if (cbs_data["cbs_bytes"].is_number()) {
    std::printf("tx_cbs knee fit: %s %.0f B (bucket %.0f B)\n", cbs_data["verdict"].get<std::string>().c_str(),
                cbs_data["cbs_bytes"].get<double>(), kBucketBytes);
  }
  // The stored record is a knee near the configured bucket: the timeline's
  // merge, which runs after the knee fit and takes its place.
  ASSERT_TRUE(r.tx_cbs.is_set());
  EXPECT_EQ(r.tx_cbs.method, "timeline");
  EXPECT_NEAR(r.tx_cbs.cbs_bytes, kBucketBytes, kKneeTolerance * kBucketBytes);

  const nlohmann::json* tl = stage(r.report, "tx_timeline");
  ASSERT_NE(tl, nullptr);
  EXPECT_EQ((*tl)["status"], "ok") << (*tl)["reason"];
  EXPECT_EQ((*tl)["data"]["verdict"], "shaper-delay") << (*tl)["data"].dump();

  const nlohmann::json* arming = stage(r.report, "arming");
  ASSERT_NE(arming, nullptr);
  EXPECT_EQ(r.report["arming"].size(), 15u);
  EXPECT_TRUE(r.report.contains("bucket_symmetry"));
  EXPECT_LE(r.report["budget"]["spent_tx_b"].get<double>() + r.report["budget"]["spent_rx_b"].get<double>(),
            r.report["budget"]["cap_b"].get<double>());
}

TEST(DeepCalUploadLab, PlainTbfLineHasNoMadeUpKnee) {
  LabParams params;
  params.up_mbit = kUpMbit;
  LabGuard lab(params);
  TEQO_LAB_REQUIRE(lab);
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  const RunOutcome r = run_upload_stages(dir.path());
  ASSERT_TRUE(r.report.is_object());
  const nlohmann::json* cbs = stage(r.report, "tx_cbs");
  ASSERT_NE(cbs, nullptr);
  const nlohmann::json& data = (*cbs)["data"];
  // A tbf bucket of a few ms is below the smallest burst: the queue forms from
  // the first burst on (queue_always, at most the smallest burst), or the fit
  // abstains; it never names a knee inside the sweep.
  ASSERT_TRUE(data.contains("verdict")) << (*cbs).dump();
  EXPECT_NE(data["verdict"], "knee") << data.dump();
  if (data["verdict"] == "queue_always") EXPECT_LE(data["cbs_bytes"].get<double>(), data["sweep_min_b"].get<double>());
  EXPECT_NE(r.tx_cbs.method, "knee_fit");
}

}  // namespace
}  // namespace lineest::lab
