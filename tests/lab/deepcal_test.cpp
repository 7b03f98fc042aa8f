// The deep calibration in the line lab: the console battery writes its report
// beside the store with the host, adapter, gateway and flag sections, the poll
// costs, tau, the data-path TTL and baseline, the NIC fingerprint and the tx
// ballparks, and spends less on the line than its budget (the router's own
// counters of the client's line traffic); a request to the running estimator
// runs the same battery, reuses the start-up's path facts and ends with a new
// start-up pass; without a default route the battery aborts at its preflight.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineest/analysis/nic_law.h"
#include "lineest/os/clock.h"
#include "lineest/store/line_store.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The battery: about 30 s of probing and the 90 s organic window, with room.
constexpr auto kBatteryTimeout = 300s;
constexpr double kBytesPerMiB = 1048576.0;

std::filesystem::path build_dir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The router's counters of the client's traffic ("NAME BYTES" lines).
std::map<std::string, double> line_counters() {
  std::map<std::string, double> out;
  const CommandResult r = lab_sh({"counters"});
  std::istringstream in(r.out);
  std::string name;
  double bytes = 0;
  while (in >> name >> bytes) out[name] = bytes;
  return out;
}

const nlohmann::json* stage(const nlohmann::json& report, const std::string& id) {
  for (const auto& s : report["stages"]) {
    if (s["id"] == id) return &s;
  }
  return nullptr;
}

// What both runs must show of the first-half stages.
void expect_first_half(const nlohmann::json& r, const std::string& config_dir) {
  EXPECT_EQ(r["deepcal_version"], 1);
  EXPECT_TRUE(r["host"]["os_build"].is_string());
  EXPECT_TRUE(r["host"]["pktmon_present"].is_boolean());
  ASSERT_FALSE(r["adapters"].empty());
  EXPECT_EQ(r["adapters"][0]["medium"], "ethernet");
  EXPECT_TRUE(r["adapters"][0]["default_route"].get<bool>());
  EXPECT_EQ(r["gateway"]["ip"], lab_addr("router"));
  EXPECT_FALSE(r["flags"]["cgn"].get<bool>());
  EXPECT_FALSE(r["flags"]["vpn"].get<bool>());
  const auto* env = stage(r, "env");
  ASSERT_NE(env, nullptr);
  EXPECT_GT((*env)["data"]["getifentry_us"].get<double>(), 0);
  EXPECT_GT((*env)["data"]["geticmp_us"].get<double>(), 0);
  const auto* tau = stage(r, "tau");
  ASSERT_NE(tau, nullptr);
  EXPECT_EQ((*tau)["status"], "ok") << tau->dump();
  EXPECT_GT((*tau)["data"]["tau_us"].get<double>(), 0);
  // The lab's line: hop 2 (the isp) answers Time-Exceeded, 30 ms round trip (15 ms each way).
  const auto* dprtt = stage(r, "dprtt");
  ASSERT_NE(dprtt, nullptr);
  EXPECT_EQ((*dprtt)["data"]["ttl"], 2);
  EXPECT_NEAR((*dprtt)["data"]["med_ms"].get<double>(), 30, 5);
  // The fingerprint: either a law stored for this NIC, or its abstention on the lab's veth (see nic_law_test).
  const auto* nicfp = stage(r, "nicfp");
  ASSERT_NE(nicfp, nullptr);
  if ((*nicfp)["status"] == "ok") {
    const LineStore store = LineStore::load(config_dir + "/linespeed_fp.json");
    bool stored = false;
    for (const auto& [key, nic] : store.nic) stored = stored || nic_fp_has_law(nic.nic_fp);
    EXPECT_TRUE(stored);
  } else {
    EXPECT_TRUE(has((*nicfp)["reason"].get<std::string>(), "fingerprint unknown (")) << nicfp->dump();
  }
  // The upload ballpark of an 8 Mbit/s line: 1 MB/s.
  const auto* ball = stage(r, "tx_ball");
  ASSERT_NE(ball, nullptr);
  ASSERT_EQ((*ball)["status"], "ok") << ball->dump();
  EXPECT_NEAR((*ball)["data"]["chosen_bps"].get<double>(), 1e6, 0.2e6);
  const auto* rx = stage(r, "rx_cbs");
  ASSERT_NE(rx, nullptr);
  EXPECT_TRUE(r.contains("bucket_symmetry"));
}

class DeepCalLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { guard_ = std::make_unique<LabGuard>(LabParams{}); }
  static void TearDownTestSuite() { guard_.reset(); }
  void SetUp() override {
    TEQO_LAB_REQUIRE(*guard_);
    setenv("TEQO_PATH_PROBE_TARGETS", (lab_addr("server") + "," + lab_addr("isp")).c_str(), 1);
  }
  static inline std::unique_ptr<LabGuard> guard_;
};

TEST_F(DeepCalLabTest, ConsoleBatteryWritesItsReportWithinItsBudget) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  const auto before = line_counters();
  const CommandResult r =
      run_in("client",
             {(build_dir() / "host/teqo_ledrix").string(), "--deep-cal", "--sat-probe-host", lab_addr("server"),
              "--flood-host", lab_addr("sink"), "--deep-cal-budget-mb", "100"},
             kBatteryTimeout);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  const auto after = line_counters();
  EXPECT_TRUE(has(r.out, "[deepcal] start: v1 budget=100.0MB est=2-4min stages=15")) << r.out;
  EXPECT_TRUE(has(r.out, "[deepcal] nicfp: plan: grant=")) << r.out;
  EXPECT_TRUE(has(r.out, "[deepcal] tx_ball: ktrain=")) << r.out;
  EXPECT_TRUE(has(r.out, "[deepcal] burstpass: ")) << r.out;
  // Every row of the table has its stage: none answers "not available".
  EXPECT_FALSE(has(r.out, "(not available)")) << r.out;
  EXPECT_TRUE(has(r.out, "[deepcal] arming: matrix cell: NIC=")) << r.out;
  EXPECT_TRUE(has(r.out, "[deepcal] report-json: END")) << r.out;
  EXPECT_TRUE(has(read_file(dir.file("trace.txt")), "[deepcal] done: report="));

  const std::string text = read_file(dir.file("deepcal_report.json"));
  const nlohmann::json report = nlohmann::json::parse(text);
  EXPECT_EQ(text, report.dump(1)) << "sorted keys, indent 1, no trailing newline";
  expect_first_half(report, dir.path());
  // Bytes: what the run charged, and what crossed the line, both below the cap.
  const double cap = report["budget"]["cap_b"].get<double>();
  EXPECT_DOUBLE_EQ(cap, 100 * kBytesPerMiB);
  const double spent = report["budget"]["spent_tx_b"].get<double>() + report["budget"]["spent_rx_b"].get<double>();
  EXPECT_LT(spent, cap);
  const double on_line = (after.at("client_line_up") - before.at("client_line_up")) +
                         (after.at("client_line_down") - before.at("client_line_down"));
  EXPECT_GT(on_line, 0);
  EXPECT_LT(on_line, cap);
  std::printf("deep cal bytes: charged %.0f, on the line %.0f, cap %.0f\n", spent, on_line, cap);
}

TEST_F(DeepCalLabTest, EstimatorRequestRunsTheBatteryReusesPathFactsAndStartsAgain) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  std::ofstream(dir.file("window.json")) << R"({"prefs":{"consent":{"licenseAccepted":true}}})";
  // The run stops once the start-up after the battery has started its monitor, or at its 230 s.
  CommandResult r;
  std::thread driver([&] {
    r = run_in("client",
               {(build_dir() / "tools/driver/lineest_driver").string(), "--sat-probe-host", lab_addr("server"),
                "--flood-host", lab_addr("sink"), "--driver-press", "deepcal@40", "--driver-seconds", "230"},
               kBatteryTimeout);
  });
  if (wait_for_trace_in_order(dir.path(), {"deep-cal complete: re-running startup", "shared-line monitor: started"},
                              240s))
    stop_driver(dir.path());
  driver.join();
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string trace = read_file(dir.file("trace.txt"));
  EXPECT_TRUE(has(trace, "deep calibration requested (setup screen / --deep-cal)")) << trace;
  EXPECT_TRUE(has(trace, "deep cal: router FIFO pre-step")) << trace;
  // The start-up's data-path TTL is less than 900 s old: the battery reuses it.
  EXPECT_TRUE(has(trace, "[deepcal] tau: ttl: 2 (reused, resolved ")) << trace;
  EXPECT_TRUE(has(trace, "[deepcal] done: report=" + dir.file("deepcal_report.json"))) << trace;
  EXPECT_TRUE(has(trace, "deep-cal complete: re-running startup on the refreshed store")) << trace;
  const auto rerun = trace.find("deep-cal complete: re-running startup");
  EXPECT_NE(trace.find("shared-line monitor: started", rerun), std::string::npos) << "the start-up ran again";
  const nlohmann::json report = nlohmann::json::parse(read_file(dir.file("deepcal_report.json")));
  expect_first_half(report, dir.path());
  EXPECT_TRUE(report.contains("store")) << "the estimator's extra keys";
  ASSERT_TRUE(report.contains("wave_g"));
  EXPECT_TRUE(report["wave_g"]["gate"].contains("held_no_fingerprint")) << report["wave_g"].dump();
  EXPECT_TRUE(report["wave_g"]["epochs"]["n"].is_number_integer()) << report["wave_g"].dump();
}

TEST_F(DeepCalLabTest, BackgroundCalibrationAcquiresADueStageAfterItsSpacing) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  accept_terms(dir.path());
  // A router FIFO read a moment ago makes the tx knee eligible; it was never measured, so it is due.
  ASSERT_TRUE(seed_lab_seat([](SeatRecord&) {}));
  const std::string key = lab_seat_key();
  LineStore store = LineStore::load(dir.file("linespeed_fp.json"));
  RouterFifo& fifo = store.line_record(key.substr(key.find('|') + 1)).router_fifo;
  fifo.q_bytes = 100000;
  fifo.q_delay_ms = 100;
  fifo.method = "burst_tail";
  fifo.t = unix_time_s();
  ASSERT_EQ(store.save(), StoreSaveResult::written);
  // The first acquisition comes 300 s after the first decision (the start-up takes about 20 s). The run
  // stops a few main-loop turns after the stage is done (a background run must not start the start-up
  // again at the next turn), or at its 400 s when it never is.
  CommandResult r;
  std::thread driver([&] {
    r = run_in("client",
               {driver_path(), "--sat-probe-host", lab_addr("server"), "--flood-host", lab_addr("sink"),
                "--driver-seconds", "400"},
               480s);
  });
  if (wait_for_trace(dir.path(), "background cal: tx_cbs done \u2014 spent tx=", 410s)) {
    std::this_thread::sleep_for(10s);
    stop_driver(dir.path());
  }
  driver.join();
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string trace = read_file(dir.file("trace.txt"));
  EXPECT_TRUE(has(trace, "background cal: connection cost ")) << trace;
  EXPECT_TRUE(has(trace, "background cal: tx_cbs due (never measured) \u2014 acquiring")) << trace;
  EXPECT_TRUE(has(trace, "[deepcal] start: v1 background stages=dprtt,tx_cbs budget=300.0MB reason=auto (no click; "
                         "background_cal)"))
      << trace;
  EXPECT_TRUE(has(trace, "background cal: tx_cbs done \u2014 spent tx=")) << trace;
  EXPECT_FALSE(has(trace, "deep-cal complete: re-running startup")) << "a background run starts nothing again";
  const nlohmann::json report = nlohmann::json::parse(read_file(dir.file("deepcal_background.json")));
  ASSERT_EQ(report["stages"].size(), 3u) << report.dump();  // preflight, dprtt, tx_cbs
  EXPECT_EQ(report["stages"][1]["id"], "dprtt");
  EXPECT_EQ(report["stages"][1]["status"], "ok");
}

TEST_F(DeepCalLabTest, WithoutADefaultRouteThePreflightAbortsTheRun) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  // A namespace of its own with no route at all (no traffic can leave it).
  const CommandResult r =
      run_command({"unshare", "-n", (build_dir() / "host/teqo_ledrix").string(), "--deep-cal", "--sat-probe-host",
                   lab_addr("server"), "--flood-host", lab_addr("sink")},
                  60s);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "[deepcal] preflight: FAILED (no default-route interface)")) << r.out;
  EXPECT_TRUE(has(r.out, "[deepcal] aborted: no default-route interface (stages completed: 1/15)")) << r.out;
  const nlohmann::json report = nlohmann::json::parse(read_file(dir.file("deepcal_report.json")));
  EXPECT_EQ(report["aborted"], "no default-route interface");
  EXPECT_EQ(report["stages"].size(), 1u);
}

}  // namespace
}  // namespace lineest::lab
