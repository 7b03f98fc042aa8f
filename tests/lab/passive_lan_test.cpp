// The passive side in the line lab, through the console driver: a copy to a
// LAN peer (a second address on the router's LAN port stands in for a NAS; the
// gateway's own address is never a LAN peer) during a download is
// seen as LAN traffic with the user's LAN settings taking effect; traffic that
// crosses the line from another host of the home (the router itself stands in
// for a housemate) is not counted on the client's interface; --base-poll-hz
// sets the active poll rate the start-up reports; --fine-onset samples the
// burst's onset from the fine ring and puts that ring in front of the capture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;

constexpr double kDownMbit = 30;
constexpr double kUpMbit = 10;
constexpr const char* kWanPort = "5241";
constexpr const char* kLanPort = "5242";
constexpr int kStartupPass_s = 20;  // the start-up pass (path, gate, NIC law probe, k-trains) before the main loop

class PassiveLanLabTest : public DriverLabTest<PassiveLanLabTest> {
 public:
  static LabParams lab_params() { return shaped_line(kDownMbit, kUpMbit); }

 protected:
  void SetUp() override {
    DriverLabTest::SetUp();
    if (IsSkipped()) return;
    add_stand_in_nas(stand_in_nas_addr());
  }
  std::vector<std::string> driver_args(double seconds, const std::vector<std::string>& extra) {
    std::vector<std::string> a{driver_path(), "--driver-seconds", std::to_string(seconds), "--sat-probe-host",
                               lab_addr("server"), "--flood-host", lab_addr("sink"), "--burst", "1", "--cooldown",
                               "0.5"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The driver's trace while a download from the server runs and, with lan,
  // a copy from the client to the router's LAN address runs beside it, both
  // for traffic_s seconds.
  std::string run_with_traffic(const std::vector<std::string>& extra, bool lan, int traffic_s = 6,
                               std::string* telemetry = nullptr) {
    const std::string t = std::to_string(traffic_s);
    std::thread wan_sink([&] { run_in("server", {"iperf3", "-s", "-1", "-B", lab_addr("server"), "-p", kWanPort}, 60s); });
    std::thread lan_sink;
    if (lan) lan_sink = std::thread([&] { run_in("router", {"iperf3", "-s", "-1", "-B", stand_in_nas_addr(), "-p", kLanPort}, 60s); });
    std::thread download([&] {
      std::this_thread::sleep_for(4s + std::chrono::seconds(kStartupPass_s));
      run_in("client", {"iperf3", "-c", lab_addr("server"), "-p", kWanPort, "-R", "-t", t}, 30s);
    });
    std::thread copy;
    if (lan) {
      copy = std::thread([&] {
        std::this_thread::sleep_for(4s + std::chrono::seconds(kStartupPass_s));
        run_in("client", {"iperf3", "-c", stand_in_nas_addr(), "-p", kLanPort, "-t", t}, 30s);
      });
    }
    // The traffic starts once the start-up pass has handed over to the main loop
    // (without probes there is no main loop: counters are only polled).
    const CommandResult r = run_in("client", driver_args(8 + traffic_s + kStartupPass_s, extra),
                                   60s + std::chrono::seconds(kStartupPass_s + traffic_s));
    download.join();
    wan_sink.join();
    if (lan) {
      copy.join();
      lan_sink.join();
    }
    EXPECT_TRUE(r.ok()) << r.err;
    if (telemetry) *telemetry = r.out;
    return r.err;
  }

 public:
  std::string run_download(const std::vector<std::string>& extra) { return run_with_traffic(extra, false); }
};

bool has(const std::string& trace, const std::string& text) { return trace.find(text) != std::string::npos; }
bool matches(const std::string& trace, const char* pattern) { return std::regex_search(trace, std::regex(pattern)); }

TEST_F(PassiveLanLabTest, LanCopyDuringADownloadIsSeenAsLanTraffic) {
  // One usable and one unusable ignore entry, as the setup screen stores them
  // (the command line refuses an unusable one): the policy lines; the copy's
  // peer is on the client's own link, so it counts as a LAN flow the veto holds.
  // A data folder of its own, so the stored list reaches no other test.
  testing_support::TempDir config;
  testing_support::ScopedEnv data("TEQO_CONFIG_DIR", config.path().c_str());
  std::ofstream(config.file("settings.json")) << R"({"lan_ignore_list": "192.0.2.77, nas-box"})";
  // Without the router's UPnP meter, whose LAN-local verdict on the copy's
  // epoch (decided once the copy ended) would come before the census's lines.
  const std::string trace = run_with_traffic({"--no-upnp"}, true);
  EXPECT_TRUE(has(trace, "LAN policy: 1 ignore rule(s), 0 veto rule(s)")) << trace;
  EXPECT_TRUE(has(trace, "LAN list: 1 unusable entry ignored (ignore-list \"nas-box\")")) << trace;
  EXPECT_TRUE(has(trace, "burst on #")) << trace;
  // The copy's connections (iperf3: control and data) are LAN flows on link.
  EXPECT_TRUE(matches(trace, "lan-flows: [1-9] present;")) << trace;
  EXPECT_TRUE(matches(trace, "route class: route_cls=[0-9]+/0/[1-9]/0")) << trace;
  EXPECT_TRUE(has(trace, "lan-floor: rx=")) << trace;
  EXPECT_TRUE(has(trace, "poll pace: timer=")) << trace;
}

TEST_F(PassiveLanLabTest, DownloadBesideALanCopyGetsTheRoutersLowerBoundNeverAboveTheLine) {
  // The copy puts LAN bytes in the client's counters, so they give no value;
  // the router's WAN counters over the 5 s capture carry the download alone.
  std::string telemetry;
  const std::string trace = run_with_traffic({"--burst", "5"}, true, 9, &telemetry);
  ASSERT_TRUE(matches(trace, "rx wan meter floor >= [0-9]+ Mbit/s \\(gateway WAN counters, [3-9] reads")) << trace;
  double max_rx_kbit = 0;
  bool ballpark = false;
  std::istringstream in(telemetry);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("type", "") != "telemetry" || j.value("max_rx", 0.0) <= 0) continue;
    max_rx_kbit = j["max_rx"].get<double>();
    ballpark = j.value("max_rx_ballpark", false);
  }
  // A lower bound: shown as a ballpark, at most 2 % above the shaped rate and,
  // with the line full for the whole capture, within 10 % below it.
  EXPECT_TRUE(ballpark) << trace;
  EXPECT_LE(max_rx_kbit, kDownMbit * 1000 * 1.02) << trace;
  EXPECT_GE(max_rx_kbit, kDownMbit * 1000 * 0.9) << trace;
}

TEST_F(PassiveLanLabTest, LanCopyThatEndsDuringTheCaptureStillCounts) {
  // A 2 s copy and a 4 s capture: by the epoch's census the copy's connections
  // are gone; the count taken as the capture began keeps it a LAN epoch.
  std::thread lan_sink([&] { run_in("router", {"iperf3", "-s", "-1", "-B", stand_in_nas_addr(), "-p", kLanPort}, 60s); });
  std::thread copy([&] {
    std::this_thread::sleep_for(4s + std::chrono::seconds(kStartupPass_s));
    run_in("client", {"iperf3", "-c", stand_in_nas_addr(), "-p", kLanPort, "-t", "2"}, 30s);
  });
  const CommandResult r = run_in("client", driver_args(11 + kStartupPass_s, {"--burst", "4"}), 60s);
  copy.join();
  lan_sink.join();
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(has(r.err, "burst on #")) << r.err;
  EXPECT_TRUE(matches(r.err, "lan-flows: [1-9] present;")) << r.err;
}

TEST_F(PassiveLanLabTest, LanSettingsTakeEffect) {
  // Without the router's UPnP meter: an epoch of the copy, decided once the
  // copy ended, would otherwise end at the meter's LAN-local verdict before
  // the LAN policy's lines.
  // The veto switched off: the flow is still seen, marked "(veto off)".
  const std::string off = run_with_traffic({"--no-lan-veto", "--no-upnp"}, true);
  EXPECT_TRUE(matches(off, "lan-flows: [1-9] present \\(veto off\\)")) << off;
  // The NAS on the ignore list: the copy is ignored by policy.
  const std::string ignored = run_with_traffic({"--lan-ignore-list", stand_in_nas_addr(), "--no-upnp"}, true);
  EXPECT_TRUE(matches(ignored, "lan-flows: none present; [1-9] ignored \\(below-share 0 / gateway 0 / policy [1-9]\\)"))
      << ignored;
  EXPECT_FALSE(matches(ignored, "lan-flows: [1-9] present")) << ignored;
  // A user-set noise floor.
  const std::string floor =
      run_with_traffic({"--lan-ignore-below-rx-kbit", "1200", "--lan-ignore-below-tx-kbit", "300"}, false);
  EXPECT_TRUE(has(floor, "lan-floor: rx=1200 tx=300 kbit/s (user-set)")) << floor;
  EXPECT_TRUE(has(floor, "lan-flows: none present")) << floor;
}

TEST_F(PassiveLanLabTest, HousemateTrafficOnTheLineIsNotTheClients) {
  // A download by another host of the home: it loads the line, not cli0.
  std::thread sink([&] { run_in("server", {"iperf3", "-s", "-1", "-B", lab_addr("server"), "-p", kWanPort}, 60s); });
  std::thread housemate([&] {
    std::this_thread::sleep_for(3s);
    run_in("router", {"iperf3", "-c", lab_addr("server"), "-p", kWanPort, "-R", "-t", "5"}, 30s);
  });
  const CommandResult r = run_in("client", driver_args(11, {"--no-probes"}), 60s);
  housemate.join();
  sink.join();
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_FALSE(has(r.err, "burst on #")) << r.err;
  double best_rx_kbit = 0;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == "telemetry") best_rx_kbit = std::max(best_rx_kbit, j["last_rx"].get<double>());
  }
  EXPECT_LT(best_rx_kbit, kDownMbit * 1000 * 0.1) << "the housemate's download was counted as the client's";
}

TEST_F(PassiveLanLabTest, StartupReportsOffloadsAndTheBasePollRateAsTheFallback) {
  // A store of its own: a NIC cadence learned by an earlier capture would set the rate.
  testing_support::TempDir config;
  testing_support::ScopedEnv data("TEQO_CONFIG_DIR", config.path().c_str());
  const CommandResult r = run_in("client", driver_args(kStartupPass_s, {"--base-poll-hz", "250"}), 60s);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(has(r.err, "-> active poll 250 Hz")) << r.err;
  EXPECT_TRUE(has(r.err, "nic offload: rsc=")) << r.err;  // the first start-up stores the NIC's offloads
  // The capture reports UDP datagrams at its normal level.
  EXPECT_TRUE(has(r.err, " udpevt=yes(L4) ")) << r.err;
  // The adapter view the driver prints at its end names the router's MAC, as the neighbour table has it.
  const CommandResult neigh = run_in("client", {"ip", "neigh", "show", lab_addr("router")}, 10s);
  const std::size_t at = neigh.out.find("lladdr ");
  ASSERT_NE(at, std::string::npos) << neigh.out;
  const std::string router_mac = neigh.out.substr(at + 7, 17);
  std::string gateway_mac;
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == "adapter-info") gateway_mac = j.value("gateway_mac", "");
  }
  EXPECT_EQ(gateway_mac, router_mac) << r.out;
  const CommandResult d = run_in("client", driver_args(kStartupPass_s, {}), 60s);
  EXPECT_TRUE(has(d.err, "-> active poll 1000 Hz")) << d.err;
}

// The first recorded epoch of a download, with or without the fast onset sampling.
nlohmann::json first_download_epoch(PassiveLanLabTest& t, const std::vector<std::string>& extra, std::string* trace) {
  char tmpl[] = "/tmp/teqo_lab_epochs_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) return {};
  setenv("TEQO_EPOCH_RECORD_DIR", dir, 1);
  *trace = t.run_download(extra);
  unsetenv("TEQO_EPOCH_RECORD_DIR");
  nlohmann::json first;
  std::string first_name;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    if (first_name.empty() || f.path().filename().string() < first_name) {
      first_name = f.path().filename().string();
      std::ifstream in(f.path());
      first = nlohmann::json::parse(in, nullptr, false);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return first;
}

TEST_F(PassiveLanLabTest, FineOnsetPutsTheFineRingInFrontOfTheCapture) {
  std::string trace;
  const nlohmann::json fine = first_download_epoch(*this, {"--fine-onset"}, &trace);
  ASSERT_TRUE(has(trace, "burst on #")) << trace;
  ASSERT_TRUE(fine.is_object() && fine.contains("loop")) << trace;
  EXPECT_GT(fine["loop"]["preroll"].get<std::int64_t>(), 0) << fine["loop"].dump();
  EXPECT_EQ(fine["loop"]["pre_idle_dir"].get<int>(), 1) << fine["loop"].dump();
  const nlohmann::json standard = first_download_epoch(*this, {}, &trace);
  ASSERT_TRUE(standard.is_object() && standard.contains("loop")) << trace;
  EXPECT_EQ(standard["loop"]["preroll"].get<std::int64_t>(), 0) << standard["loop"].dump();
}

}  // namespace
}  // namespace lineest::lab
