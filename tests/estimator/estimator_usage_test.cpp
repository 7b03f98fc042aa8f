// The estimator's side of usage dumps without a line: the environment snapshot
// (store, evidence, router link properties, deep-calibration report choice,
// every member scrubbed) and the per-flow tier's hooks into the recorder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "lineest/base/manual_clock.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/capture/connection_ledger.h"
#include "lineest/store/line_store.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr std::int64_t kS = 1000000;

class EstimatorUsageTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv env_{"TEQO_CONFIG_DIR", dir_.path().c_str()};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();

  std::unique_ptr<RealEstimator> make() {
    EstimatorDeps d;
    d.clock = clock_;
    d.veltrac_install = VeltracInstall{"", "", "veltracs.service", {}};
    d.is_metered = [] { return false; };
    Config c;
    c.sat_probe_host = "198.18.0.1";
    return std::make_unique<RealEstimator>(c, d);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_.file(name)) << text; }
  void set_mtime(const std::string& name, int seconds_ago) {
    std::filesystem::last_write_time(dir_.file(name), now_ - std::chrono::seconds(seconds_ago));
  }
  const std::filesystem::file_time_type now_ = std::filesystem::file_time_type::clock::now();
  // A recorder without its own thread that mirrors the dump's text into `text`.
  UsageRecorder::ArmSettings arm_settings(std::string& text) {
    UsageRecorder::ArmSettings s;
    s.capture_thread = false;
    s.outbox_dir = dir_.file("outbox");
    s.text_mirror = &text;
    s.program_name_fn = [](std::uint32_t pid) { return "prog" + std::to_string(pid); };
    s.local_addresses_fn = [] { return LocalAddrSet{}; };
    return s;
  }
  static nlohmann::json snapshot(RealEstimator& est) {
    return est.environment_json([](const std::string&) { return std::string("10.0.0.7"); });
  }
};

TEST_F(EstimatorUsageTest, SnapshotCarriesStoreEvidenceUpnpAndTheNewerDeepCalReportScrubbed) {
  const std::string report = R"({"store":{"path":"/home/u/linespeed_fp.json","present":true},)"
                             R"("gw":"192.168.1.1","mac":"70:97:41:01:02:03"})";
  struct Case {
    const char* name;
    int report_age_s, background_age_s;  // -1: no such file
    const char* background_text;
    const char* file;  // chosen; "" = no "deepcal"
  };
  const Case cases[] = {
      {"none", -1, -1, "", ""},
      {"background written later", 20, 10, "{}", "deepcal_background.json"},
      {"equal times keep the requested run's", 10, 10, "{}", "deepcal_report.json"},
      {"unparsable newer report", 20, 10, "{not json", "deepcal_background.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.file("deepcal_report.json"));
    std::filesystem::remove(dir_.file("deepcal_background.json"));
    if (c.report_age_s >= 0) write("deepcal_report.json", report), set_mtime("deepcal_report.json", c.report_age_s);
    if (c.background_age_s >= 0)
      write("deepcal_background.json", c.background_text), set_mtime("deepcal_background.json", c.background_age_s);
    auto est = make();
    const nlohmann::json doc = snapshot(*est);
    EXPECT_EQ(doc["live"]["upnp"], (nlohmann::json{{"available", false}}));  // never armed
    EXPECT_EQ(doc["live"]["net_cost"], "unrestricted");
    EXPECT_FALSE(doc["store"].contains("path"));
    EXPECT_EQ(doc["store"]["present"], false);
    ASSERT_TRUE(doc.contains("evidence"));
    EXPECT_TRUE(doc["evidence"].is_object());
    if (*c.file == '\0') {
      EXPECT_FALSE(doc.contains("deepcal"));
      continue;
    }
    ASSERT_TRUE(doc.contains("deepcal"));
    EXPECT_EQ(doc["deepcal"]["file"], c.file);
    if (std::string(c.background_text) == "{not json" && std::string(c.file) == "deepcal_background.json") {
      EXPECT_TRUE(doc["deepcal"].contains("parse_error"));
      EXPECT_FALSE(doc["deepcal"].contains("json"));
    }
    if (std::string(c.file) == "deepcal_report.json") {
      const nlohmann::json& j = doc["deepcal"]["json"];
      EXPECT_FALSE(j["store"].contains("path"));
      EXPECT_EQ(j["gw"], "10.0.0.7");
      EXPECT_EQ(j["mac"], "70:97:41#1");
    }
  }
}

// Nothing harvested since start: the seat's evidence as the store keeps it.
TEST_F(EstimatorUsageTest, SnapshotEvidenceFallsBackToTheStoredSeat) {
  auto est = make();
  SeatEvidence ev;
  EvidenceEntry e;
  e.bps = 2e6;
  e.t = 1700000000;
  e.span_s = 5;
  e.bytes = 1250000;
  e.cert.src = "counters";
  ev.lists[0][1].push_back(e);
  const nlohmann::json stored = nlohmann::json::parse(evidence_to_json(ev).dump());
  const nlohmann::json store = {{"seat", {{seat_key("", ""), {{"evidence", stored}}}}}};
  write("linespeed_fp.json", store.dump());
  const nlohmann::json doc = snapshot(*est);
  EXPECT_EQ(doc["evidence"], nlohmann::json::parse(evidence_snapshot_json(ev).dump()));
  EXPECT_NE(doc["evidence"], nlohmann::json::parse(evidence_snapshot_json(SeatEvidence{}).dump()));
}

// Files from outside reach the snapshot only through the guarded reader: a
// report nested 100 000 deep once overflowed the stack of the recorder's
// thread; a FIFO in place of a file once blocked it.
TEST_F(EstimatorUsageTest, SnapshotSurvivesHostileFiles) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_object = "{\"a\":" + deep + "}";
  write("deepcal_report.json", deep_object);
  write("linespeed_fp.json", "{\"seat\":" + deep + "}");
  auto est = make();
  nlohmann::json doc = snapshot(*est);
  EXPECT_NE(doc["deepcal"]["parse_error"].get<std::string>().find("nested deeper than"), std::string::npos)
      << doc["deepcal"];
  EXPECT_FALSE(doc["deepcal"].contains("json"));
  EXPECT_TRUE(doc["store"].contains("parse_error"));
  EXPECT_FALSE(doc["store"].contains("json"));
  ASSERT_TRUE(std::filesystem::exists(dir_.file("linespeed_fp.json"))) << "the snapshot never moves the store aside";

  std::filesystem::remove(dir_.file("deepcal_report.json"));
  ASSERT_EQ(mkfifo(dir_.file("deepcal_report.json").c_str(), 0600), 0);
  doc = snapshot(*est);  // would wait for a writer for ever
  EXPECT_TRUE(doc["deepcal"].contains("parse_error"));
}

// The uploader's test seams (a CA to trust, pinned addresses) come from a test
// program's deps only: the shipped program ignores them in its environment.
TEST_F(EstimatorUsageTest, DumpTestSeamsComeFromDepsNeverFromTheEnvironment) {
  ScopedEnv ca("TEQO_DUMP_TEST_CA", "/tmp/evil-ca.pem");
  ScopedEnv pin("TEQO_DUMP_TEST_RESOLVE", "teqoledrix.example:443:203.0.113.66");
  auto shipped = make();
  EXPECT_EQ(shipped->usage_http_options().ca_file, "");
  EXPECT_TRUE(shipped->usage_http_options().resolve.empty());
  EstimatorDeps d;
  d.clock = clock_;
  d.dump_test_ca = "/lab/ca.pem";
  d.dump_test_resolve = "a.example:443:198.18.0.2,b.example:443:198.18.0.3";
  RealEstimator test_build(Config{}, d);
  EXPECT_EQ(test_build.usage_http_options().ca_file, "/lab/ca.pem");
  EXPECT_EQ(test_build.usage_http_options().resolve,
            (std::vector<std::string>{"a.example:443:198.18.0.2", "b.example:443:198.18.0.3"}));
}

TEST_F(EstimatorUsageTest, StoreAndOffloadDocuments) {
  auto est = make();
  nlohmann::json store = est->store_json();
  EXPECT_EQ(store["present"], false);
  EXPECT_TRUE(store["path"].get<std::string>().ends_with("linespeed_fp.json"));
  write("linespeed_fp.json", "{broken");
  store = est->store_json();
  EXPECT_EQ(store["present"], true);
  EXPECT_TRUE(store.contains("parse_error"));
  EXPECT_EQ(est->offloads_json(), nlohmann::json::object());  // an adapter without facts
}

// The per-flow drain's hooks: TCP events at every start, update and end, each
// UDP flow once per armed period at its first sample the ledger knows.
TEST_F(EstimatorUsageTest, FlowHooksFeedTheArmedRecorder) {
  auto est = make();
  std::string text;
  const UsageRecorder::ArmSettings s = arm_settings(text);
  UsageRecorder& rec = *est->usageRecorder();
  const std::int64_t t0 = 100 * kS;
  ConnectionLedger ledger(1, [](const RemoteAddr&) { return RouteAnswer::via_gateway; },
                          [](const EtwEndpoint&) { return false; }, kCaptureTicksPerSecond);
  auto udp = [](std::int64_t us) {
    EtwUdpSample u;
    u.time = us * 1000;
    u.bytes = 100;
    u.messages = 1;
    u.pid = 0;
    u.remote_port = 443;
    u.local_port = 50000;
    u.flags = kUdpFlagRemoteValid;
    u.addr_raw = {203, 0, 113, 9};
    const std::string a = "203.0.113.9";
    std::copy(a.begin(), a.end(), u.addr_text.begin());
    u.addr_text_len = static_cast<std::uint8_t>(a.size());
    return u;
  };
  est->record_udp_sample(udp(t0), &ledger);  // not armed: nothing remembered
  ASSERT_TRUE(rec.arm(s, t0, 5));
  EtwFlowEvent connect;
  connect.kind = EtwFlowKind::connect;
  connect.time = (t0 + kS) * 1000;
  connect.tcb = 0;
  est->record_flow_event(connect, nullptr);  // no connection id: ignored
  connect.tcb = 55;
  connect.local = {"192.0.2.10", 40000};
  connect.remote = {"203.0.113.5", 443};
  est->record_flow_event(connect, nullptr);  // unknown to the ledger: class "-", pid 0
  // The capture thread's own feed announces the UDP flow, class unknown.
  const EtwUdpSample first = udp(t0 + 1500000);
  rec.record_etw_udp(t0 + 1500000, flow_key_hash(0, 443, false, first.addr_raw.data()), false, 100, 1, 0, 50000, 443,
                     false, first.addr_raw.data());
  est->record_udp_sample(udp(t0 + 2 * kS), &ledger);  // the ledger has not seen it yet
  ledger.on_udp_sample(udp(t0 + 2 * kS));
  est->record_udp_sample(udp(t0 + 2500000), &ledger);  // now its class follows
  EtwFlowEvent close = connect;
  close.kind = EtwFlowKind::close;
  close.time = (t0 + 4 * kS) * 1000;
  est->record_flow_event(close, &ledger);
  EXPECT_TRUE(rec.drain_lanes(t0 + 9 * kS));
  EXPECT_NE(text.find("\nf 1000000 1 tcp 10.0.0.1:40000 203.0.113.5:443 %2D 0 -\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nf 500000 2 udp 0.0.0.0:50000 203.0.113.9:443 %2D 0 -\nu 0 2 r 100 1\n"
                      "f 1000000 2 udp 0.0.0.0:50000 203.0.113.9:443 wan 0 -\nx 1500000 1\n"),
            std::string::npos)
      << text;
}

// A counter that restarts (driver reload, link flap) from 3e9 to 1000 is no
// traffic: the dump's totals take the history's mended totals, so the 32-bit
// step back never appears as 1.3 GB of rx and 4.3 GB of tx.
TEST_F(EstimatorUsageTest, ACounterResetNeverAppearsAsTrafficInTheDump) {
  auto est = make();
  std::string text;
  const UsageRecorder::ArmSettings s = arm_settings(text);
  UsageRecorder& rec = *est->usageRecorder();
  const std::int64_t t0 = 100 * kS;
  ASSERT_TRUE(rec.arm(s, t0, 10));
  auto poll = [&](std::int64_t t, std::uint32_t rx, std::uint32_t tx) {
    IfCounters c;
    c.in_octets = rx;
    c.out_octets = tx;
    c.in_pkts = rx / 1000;
    c.out_pkts = tx / 1000;
    c.ok = true;
    est->feed_counter_history(c, t);
  };
  poll(t0, 3'000'000'000U, 2'000'000U);
  poll(t0 + kS, 3'000'100'000U, 2'050'000U);  // 100 kB down, 50 kB up
  poll(t0 + 2 * kS, 1000, 10);                // the counters restarted
  poll(t0 + 3 * kS, 201'000, 20'010);         // 200 kB down, 20 kB up
  EXPECT_TRUE(rec.drain_lanes(t0 + 20 * kS));
  EXPECT_NE(text.find(" 300000 70000\n"), std::string::npos) << "the last totals are the real traffic\n" << text;
  for (const char* wrong : {"1294868296", "4292917306"})
    EXPECT_EQ(text.find(wrong), std::string::npos) << "a restart read as traffic\n" << text;
}

}  // namespace
}  // namespace lineest
