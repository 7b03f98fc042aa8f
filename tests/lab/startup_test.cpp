// The start-up pass on the line lab, run by the console driver in the client
// namespace with every target a lab address: a fresh start walks the path,
// sets up Time-Exceeded probing, measures the minimum RTT, calibrates the
// counter reads, publishes its five steps and lands a tx ballpark near the
// shaped uplink; a download running at start defers the calibration until
// the line is quiet; the shared-line monitor runs from the pass (no settings
// save) and reads a housemate's upload as a shared line. The bytes each
// scenario put on the line come from the router's counters (lab.sh counters).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineest/store/data_files.h"
#include "lineest/store/files.h"
#include "lineest/store/line_store.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/host_load.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr double kUpMbit = 8;
constexpr double kBallparkTolerance = 0.2;  // a ballpark: within 20 % of the shaped rate
constexpr const char* kIperfPort = "5231";

std::vector<nlohmann::json> telemetry(const std::string& out) {
  std::vector<nlohmann::json> t;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == "telemetry") t.push_back(std::move(j));
  }
  return t;
}

std::map<std::string, long long> router_counters() {
  std::map<std::string, long long> m;
  std::istringstream in(lab_sh({"counters"}).out);
  std::string name;
  long long bytes = 0;
  while (in >> name >> bytes) m[name] = bytes;
  return m;
}

// The client's flows the router saw (lab.sh counters --flows): "DEST PROTO
// PORT|ICMP-TYPE" to bytes, LAN and line alike.
std::map<std::string, long long> client_flows() {
  std::map<std::string, long long> m;
  std::istringstream in(lab_sh({"counters", "--flows"}).out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flow ", 0) != 0) continue;
    const std::size_t last = line.rfind(' ');
    m[line.substr(5, last - 5)] = std::atoll(line.c_str() + last + 1);
  }
  return m;
}

// What each flow sent between two readings of client_flows(), one a line.
std::string flow_growth(const std::map<std::string, long long>& before, const std::map<std::string, long long>& after) {
  std::string text;
  for (const auto& [flow, bytes] : after) {
    const auto b = before.find(flow);
    const long long grew = bytes - (b == before.end() ? 0 : b->second);
    if (grew > 0) text += "  " + flow + ": " + std::to_string(grew) + " bytes\n";
  }
  return text;
}

// The bytes a scenario put on the line (both directions), as a test property.
void record_line_bytes(const char* name, const std::map<std::string, long long>& before) {
  const auto after = router_counters();
  const auto delta = [&](const std::string& k) {
    const auto a = after.find(k);
    const auto b = before.find(k);
    return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
  };
  const long long up = delta("client_line_up");
  const long long down = delta("client_line_down");
  ::testing::Test::RecordProperty(std::string(name) + "_line_up_bytes", std::to_string(up));
  ::testing::Test::RecordProperty(std::string(name) + "_line_down_bytes", std::to_string(down));
  std::printf("[figures] %s: line up %lld bytes, line down %lld bytes\n", name, up, down);
}

std::size_t find_line(const std::string& trace, const std::string& text, std::size_t from = 0) {
  return trace.find(text, from);
}

class StartupLabTest : public DriverLabTest<StartupLabTest> {
 public:
  static LabParams lab_params() { return {}; }
};

TEST_F(StartupLabTest, FreshStartWalksThePassAndLandsATxBallpark) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  const auto before = router_counters();
  // The machine's load while the sweep ran (from the pass's step before it to
  // the sweep's line), read here, not taken from the program's word.
  constexpr const char* kBeforeSweep = "poll cal: ";
  constexpr const char* kSweepLine = "startup tx ballpark";
  constexpr auto kTraceCheck = 300ms;  // run_driver_until looks at the trace four times a second
  LoadLog load({kBeforeSweep, kSweepLine});
  const CommandResult r = run_driver_until(lab_driver_args("26"), 60s, dir.path(), [&](const std::string& trace) {
    load.note(trace);
    return false;  // the whole run
  }, 0s);
  record_line_bytes("fresh_start", before);
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string& trace = r.err;
  const HostLoad sweep_load =
      load.saw(kBeforeSweep) && load.saw(kSweepLine)
          ? load.between(load.seen_at(kBeforeSweep) - kTraceCheck, load.seen_at(kSweepLine))
          : load.whole();
  std::printf("[figures] fresh start: while the sweep ran: %s\n", sweep_load.text().c_str());
  // The sweep lands a ballpark or, where a busy host stamped every train's
  // answers in batches, says so and gives none (never a wrong one). None is
  // an outcome only where this test saw the machine busy while the sweep ran:
  // on a quiet machine a sweep that gives no rate fails here.
  const std::size_t landed = find_line(trace, "startup tx ballpark ");
  const std::size_t none = find_line(trace, "startup tx ballpark: none \xE2\x80\x94 sweep k-train gave no rate (");
  ASSERT_TRUE(landed != std::string::npos || none != std::string::npos) << trace;
  if (landed == std::string::npos) {
    EXPECT_NE(find_line(trace, " trains' answers stamped in batches: the host was busy)", none), std::string::npos)
        << trace;
    EXPECT_TRUE(sweep_load.busy()) << "the sweep gave no tx ballpark on a machine that was not busy ("
                                   << sweep_load.text() << "; busy: CPUs idle under " << kBusyIdleShare * 100
                                   << " % or a task waiting for a CPU over " << kBusyWaitShare * 100 << " %)\n"
                                   << trace;
  }
  const char* sweep_line = landed != std::string::npos ? "startup tx ballpark " : "startup tx ballpark: none ";
  // The pass's lines, in their order.
  std::size_t at = 0;
  for (const char* text : {"path flags: cgn=no vpn_shim=no", "tx ballpark: te TTL=2, rate-limit bucket ",
                           "minRTT (dp TTL-2) ", "poll cal: ", sweep_line,
                           "shared-line monitor: started on UDP-TTL-2 towards ", "calibration rx: "}) {
    const std::size_t next = find_line(trace, text, at);
    ASSERT_NE(next, std::string::npos) << "missing or out of order: " << text << "\n" << trace;
    at = next;
  }
  // Steps 0..4 of 5 published, then the calibration ends; the ballpark is near the shaped uplink.
  const auto t = telemetry(r.out);
  ASSERT_FALSE(t.empty());
  std::vector<int> steps;
  double tx_cand_kbit = 0;
  std::int64_t first_ts = t.front()["timestamp"].get<std::int64_t>();
  std::int64_t cand_ts = 0;
  for (const auto& j : t) {
    if (j["line_cal_running"].get<bool>()) {
      EXPECT_EQ(j["line_cal_steps"].get<int>(), 5);
      const int s = j["line_cal_step"].get<int>();
      if (steps.empty() || steps.back() != s) steps.push_back(s);
    }
    if (cand_ts == 0 && j["tx_cand"].get<double>() > 0) {
      tx_cand_kbit = j["tx_cand"].get<double>();
      cand_ts = j["timestamp"].get<std::int64_t>();
    }
  }
  EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(t.back()["line_cal_running"].get<bool>());
  if (landed == std::string::npos) {
    EXPECT_EQ(tx_cand_kbit, 0) << "a value published after the sweep gave none\n" << trace;
    std::printf("[figures] fresh start: no tx ballpark (the host was busy)\n");
    return;
  }
  EXPECT_NEAR(tx_cand_kbit, kUpMbit * 1000, kBallparkTolerance * kUpMbit * 1000) << trace;
  RecordProperty("first_ballpark_ms", std::to_string(cand_ts - first_ts));
  std::printf("[figures] fresh start: tx_cand %.0f kbit/s after %lld ms\n", tx_cand_kbit,
              static_cast<long long>(cand_ts - first_ts));
}

TEST_F(StartupLabTest, NoProbesPollsCountersOnlyAndSendsNothing) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  const auto before = router_counters();
  const CommandResult r = run_in("client", lab_driver_args("4", {"--no-probes"}), 30s);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.err.find("--no-probes: active probing disabled (interface counter-poll only)"), std::string::npos);
  EXPECT_EQ(r.err.find("path flags:"), std::string::npos) << r.err;
  const auto after = router_counters();
  EXPECT_LT(after.at("client_line_up") - before.at("client_line_up"), 2000) << "probes left the client";
  for (const auto& j : telemetry(r.out)) EXPECT_FALSE(j["line_cal_running"].get<bool>());
  EXPECT_GE(telemetry(r.out).size(), 3u) << "about one publication a second";
}

TEST_F(StartupLabTest, ADownloadAtStartDefersTheCalibrationUntilTheLineIsQuiet) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  std::thread sink([&] { run_in("server", {"iperf3", "-s", "-1", "-B", lab_addr("server"), "-p", kIperfPort}, 60s); });
  std::this_thread::sleep_for(500ms);
  std::thread download(
      [&] { run_in("client", {"iperf3", "-c", lab_addr("server"), "-p", kIperfPort, "-R", "-t", "14"}, 40s); });
  std::this_thread::sleep_for(1s);
  const auto before = router_counters();
  const CommandResult r = run_in("client", lab_driver_args("55"), 90s);
  download.join();
  sink.join();
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string& trace = r.err;
  const std::size_t deferred = trace.find("startup calibration deferred: ");
  ASSERT_NE(deferred, std::string::npos) << trace;
  const std::size_t resumed = trace.find("startup calibration resumed: traffic quiet", deferred);
  ASSERT_NE(resumed, std::string::npos) << trace;
  EXPECT_NE(trace.find("startup tx ballpark ", resumed), std::string::npos) << trace;
  EXPECT_EQ(trace.find("startup tx ballpark ", 0), trace.find("startup tx ballpark ", resumed))
      << "no ballpark before the line was quiet\n"
      << trace;
  // The main loop ran (and monitored the line) while the calibration waited.
  EXPECT_LT(trace.find("shared-line monitor: started on "), resumed) << trace;
  (void)before;
}

class StartupHousemateLabTest : public DriverLabTest<StartupHousemateLabTest> {
 public:
  static LabParams lab_params() {
    LabParams p;
    p.extra_args = {"--housemate"};
    return p;
  }
};

TEST_F(StartupHousemateLabTest, TheMonitorStartedByThePassReadsAHousematesUploadAsShared) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  std::thread sink([&] { run_in("server", {"iperf3", "-s", "-1", "-B", lab_addr("server"), "-p", kIperfPort}, 100s); });
  // The housemate uploads once the client's start-up and the monitor's idle baseline are done.
  std::thread mate([&] {
    std::this_thread::sleep_for(30s);
    run_in("mate", {"iperf3", "-c", lab_addr("server"), "-p", kIperfPort, "-t", "20"}, 40s);
  });
  const CommandResult r = run_in("client", lab_driver_args("52", {"--share-idle-secs", "2"}), 100s);
  mate.join();
  sink.join();
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.err.find("shared-line monitor: started on UDP-TTL-2 towards "), std::string::npos) << r.err;
  bool shared = false, housemate = false;
  for (const auto& j : telemetry(r.out)) {
    shared |= j["shared"].get<bool>();
    housemate |= j["housemate_shared"].get<bool>();
  }
  EXPECT_TRUE(shared) << r.err;
  EXPECT_TRUE(housemate) << r.err;
}


// A home LAN in a private range, as real homes have it: the first public hop
// is the ISP's, so echoes to it cross the shaped line. A fresh start knows no
// uplink rate when its NIC step runs, so its budget (one second of 0.5 Mbit/s
// until the tx ballpark lands) holds no echo bursts beyond the line: the
// gateway answers for the law, the pass keeps to its budget and says what it
// spent, and the ladder waits for the main loop. A start may give no rx
// ballpark, never a wrong one.
class StartupRxLadderLabTest : public DriverLabTest<StartupRxLadderLabTest> {
 public:
  static LabParams lab_params() {
    LabParams p;
    p.down_mbit = 40;
    p.up_mbit = 8;
    p.extra_args = {"--lan", "rfc1918"};
    return p;
  }
};

TEST_F(StartupRxLadderLabTest, AFreshStartKeepsToItsByteBudgetAndGivesNoWrongRxBallpark) {
  constexpr double kDownKbit = 40000;
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  accept_terms(dir.path());
  const auto before = router_counters();
  const CommandResult r = run_in("client", lab_driver_args("40"), 90s);
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string& trace = r.err;
  EXPECT_NE(trace.find("NIC fp: no echo bursts beyond the line (start-up budget: "), std::string::npos) << trace;
  const std::size_t tx = trace.find("startup tx ballpark ");
  ASSERT_NE(tx, std::string::npos) << trace;
  const std::size_t spent = trace.find("startup bytes: ", tx);
  ASSERT_NE(spent, std::string::npos) << trace;
  EXPECT_LT(trace.find("startup bytes: ", tx), trace.find("shared-line monitor: started", tx)) << trace;
  // The whole run's bytes up the line (the pass, then an idle main loop): within
  // one second of the 8 Mbit/s uplink.
  const auto after = router_counters();
  const double line_up = static_cast<double>(after.at("client_line_up") - before.at("client_line_up"));
  EXPECT_LE(line_up, 8e6 / 8) << trace;
  std::printf("[figures] fresh start on 40/8: %.0f bytes up the line\n", line_up);
  double rx_cand = 0;
  for (const auto& j : telemetry(r.out)) rx_cand = std::max(rx_cand, j["rx_cand"].get<double>());
  if (rx_cand > 0) EXPECT_NEAR(rx_cand, kDownKbit, kBallparkTolerance * kDownKbit) << trace;
  // The gateway answered for the law only to keep the budget: the rx burst
  // button names what the seat lacks, never a missing reflector.
  EXPECT_NE(trace.find("rx burst button: unavailable ("), std::string::npos) << trace;
  EXPECT_EQ(trace.find("rx burst button: unavailable (no_reflector)"), std::string::npos) << trace;
}

// A slow line commits nothing at its first start, but its k-train reading is
// stored: a restart within the half hour is a known seat, reuses the reading
// and keeps to a tenth of a second of the uplink.
class StartupSlowSeatLabTest : public DriverLabTest<StartupSlowSeatLabTest> {
 public:
  static LabParams lab_params() {
    LabParams p;
    p.profile = "dsl-2-0.5";
    p.extra_args = {"--lan", "rfc1918"};
    return p;
  }
};

TEST_F(StartupSlowSeatLabTest, ARestartReusesTheKTrainReadingWithinATenthOfTheUplinkSecond) {
  constexpr double kUp_Bps = 0.5e6 / 8;
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  const CommandResult first = run_in("client", lab_driver_args("25"), 90s);
  ASSERT_TRUE(first.ok()) << first.err;
  ASSERT_NE(first.err.find("startup tx ballpark "), std::string::npos) << first.err;
  const auto before = router_counters();
  const auto flows_before = client_flows();
  const CommandResult again = run_in("client", lab_driver_args("12"), 60s);
  ASSERT_TRUE(again.ok()) << again.err;
  const std::string& trace = again.err;
  EXPECT_NE(trace.find("startup tx ballpark: reusing the stored k-train reading (1, newest "), std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("k-train: "), std::string::npos) << "no trains sent again\n" << trace;
  EXPECT_NE(trace.find("; known seat)"), std::string::npos) << trace;
  const auto after = router_counters();
  const double line_up = static_cast<double>(after.at("client_line_up") - before.at("client_line_up"));
  // The restart's whole run (its pass and an idle main loop) is counted; the
  // flows tell the program's own sends from anything else on the client.
  EXPECT_LE(line_up, 0.1 * kUp_Bps) << "the client's flows in the restart:\n"
                                    << flow_growth(flows_before, client_flows()) << trace;
  std::printf("[figures] restart on 2/0.5: %.0f bytes up the line\n", line_up);
}

// A known seat whose NIC law is stored starts without echoes, so it holds no
// ladder: once the seat has both line values and a router that passes cold
// bursts at the line rate (seeded here as earlier runs would have left them),
// the main loop sweeps a ladder at the ISP hop, the rx burst button opens and
// a press measures with a fresh sweep of its own.
TEST_F(StartupRxLadderLabTest, AKnownSeatSweepsItsLadderInTheLoopAndAnRxPressMeasures) {
  constexpr double kDown_Bps = 40e6 / 8;
  constexpr double kUp_Bps = 8e6 / 8;
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  accept_terms(dir.path());
  const std::string seat = make_known_seat(kDown_Bps, kUp_Bps);
  ASSERT_TRUE(seat.empty()) << seat;
  const CommandResult r = run_in("client", lab_driver_args("55", {"--driver-press", "rx@35"}), 90s);
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string& trace = r.err;
  const std::size_t sweep = trace.find("startup rx ladder sweep: running at " + lab_addr("isp"));
  ASSERT_NE(sweep, std::string::npos) << trace;
  const std::size_t swept = trace.find(" samples - rx burst button available (nothing submitted", sweep);
  ASSERT_NE(swept, std::string::npos) << trace;
  const std::size_t press = trace.find("rx burst: ladder sweep at " + lab_addr("isp"), swept);
  ASSERT_NE(press, std::string::npos) << trace;
  const std::size_t ballpark = trace.find("rx burst ballpark ", press);
  if (ballpark == std::string::npos) {
    // No value is an honest outcome only as an abstain that says why: an
    // indeterminate ladder (about one press in six at 40/8 on a quiet machine)
    // or timing a busy machine made untrusted. Never a value outside the band.
    const std::size_t abstain = trace.find("rx burst ballpark: ladder abstained (", press);
    ASSERT_NE(abstain, std::string::npos) << trace;
    return;
  }
  // The line within a ballpark's band: a press reads 40/8 within a few per
  // cent (tests/lab/rx_press_bench_test.cpp); the band leaves room for a CI
  // machine busy enough to delay every echo of a rung.
  constexpr double kPressBand = kBallparkTolerance;
  double rx_cand = 0;
  for (const auto& j : telemetry(r.out)) rx_cand = j["rx_cand"].get<double>() > 0 ? j["rx_cand"].get<double>() : rx_cand;
  EXPECT_NEAR(rx_cand, kDown_Bps * 8 / 1000, kPressBand * kDown_Bps * 8 / 1000) << trace;
  std::printf("[figures] rx press: rx_cand %.0f kbit/s on 40000 shaped\n", rx_cand);
}

// A home router that drops echo requests too large for one frame: the
// start-up's law probe at the gateway finds no law, so the seat's counter
// clock was never timed and no loop sweep can open the rx burst button. With
// both lines measured a press times the clock with its own echo bursts at the
// ISP hop, then sweeps its ladder and reads the line (or says why not).
TEST_F(StartupRxLadderLabTest, APressTimesTheCounterClockTheGatewayWouldNotAnswerFor) {
  constexpr double kDown_Bps = 40e6 / 8;
  constexpr double kUp_Bps = 8e6 / 8;
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  accept_terms(dir.path());
  const std::string seat = make_known_seat(kDown_Bps, kUp_Bps, false);
  ASSERT_TRUE(seat.empty()) << seat;
  {
    // The seat as a start whose gateway never answered the law would leave it.
    LineStore store = LineStore::load(line_store_path());
    const std::string key = lab_seat_key();
    const std::size_t bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    store.select(key.substr(0, bar), key.substr(bar + 1));
    store.nic_record(store.cur_nic).nic_fp = NicFp{};
    store.line_record(store.cur_line).burst_pass = BurstPass{};
    ASSERT_EQ(store.save(), StoreSaveResult::written);
  }
  struct RouterDropsLargeEchoes {
    bool ok = run_in("router", {"nft", "add table ip tqlx_rxfresh { chain in { type filter hook input priority 0; "
                                       "icmp type echo-request ip length > 1500 drop; }; }"})
                  .ok();
    ~RouterDropsLargeEchoes() { (void)run_in("router", {"nft", "delete table ip tqlx_rxfresh"}); }
  } drop;
  ASSERT_TRUE(drop.ok);
  const CommandResult r = run_in("client", lab_driver_args("55", {"--driver-press", "rx@35"}), 90s);
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string& trace = r.err;
  ASSERT_NE(trace.find("NIC fp: active probe found no usable law"), std::string::npos) << trace;
  const std::size_t loop_sweep = trace.find("startup rx ladder sweep: running at ");
  const std::size_t open = trace.find("rx burst button: AVAILABLE (a press times the adapter's counter clock");
  ASSERT_NE(open, std::string::npos) << trace;
  const std::size_t press = trace.find("rx burst: ladder sweep at " + lab_addr("isp") +
                                       " after echo bursts that time the adapter's counter clock", open);
  ASSERT_NE(press, std::string::npos) << trace;
  // The law bursts want their counter reads on time: on a busy machine they
  // may time no clock, which the press says, and then it stores no law.
  const std::string echoes = "rx burst: echo bursts at " + lab_addr("isp");
  std::size_t timed = trace.find(echoes + " timed the adapter's counters", press);
  const bool clock = timed != std::string::npos;
  if (!clock) timed = trace.find(echoes + " gave no counter law", press);
  ASSERT_NE(timed, std::string::npos) << trace;
  // No loop sweep before the press timed the clock; once it has, a loop sweep
  // may follow a press whose own ladder was not kept (a busy machine's).
  EXPECT_TRUE(loop_sweep == std::string::npos || (clock && loop_sweep > timed)) << trace;
  {
    LineStore store = LineStore::load(line_store_path());
    const std::string key = lab_seat_key();
    store.select(key.substr(0, key.find('|')), key.substr(key.find('|') + 1));
    const NicFp& fp = store.nic_record(store.cur_nic).nic_fp;
    EXPECT_EQ(nic_fp_has_law(fp) && !fp.is_passive(), clock)
        << "the stored measured law disagrees with what the press said\n" << trace;
  }
  const std::size_t ballpark = trace.find("rx burst ballpark ", timed);
  if (ballpark == std::string::npos) {
    // As for a seat that knew its clock: no value only with a sentence why.
    const bool said = trace.find("rx burst ballpark: ladder abstained (", timed) != std::string::npos ||
                      trace.find("fails the gate", timed) != std::string::npos;
    EXPECT_TRUE(said) << trace;
    std::printf("[figures] rx press with its own clock: %s, no value\n",
                clock ? "clock timed" : "no counter law");
    return;
  }
  double rx_cand = 0;
  for (const auto& j : telemetry(r.out)) rx_cand = j["rx_cand"].get<double>() > 0 ? j["rx_cand"].get<double>() : rx_cand;
  EXPECT_NEAR(rx_cand, kDown_Bps * 8 / 1000, kBallparkTolerance * kDown_Bps * 8 / 1000) << trace;
  const std::size_t fit = trace.find("rx ladder (rx.burst.ballpark)", timed);
  std::printf("[figures] rx press with its own clock: rx_cand %.0f kbit/s on 40000 shaped; %s\n", rx_cand,
              fit == std::string::npos ? "" : trace.substr(fit, trace.find('\n', fit) - fit).c_str());
}

// Figures for the note (run with --gtest_also_run_disabled_tests): per shaped
// line, a fresh start's time to its first tx ballpark and the ballpark's error,
// the bytes the pass put on the line (a driver run that ends soon after the
// pass), and a known seat's time from launch to its remembered line.
TEST(StartupBench, DISABLED_FirstBallparkRememberedLineAndBytesPerLine) {
  struct Line {
    double down, up;
  };
  const Line lines[] = {{40, 8}, {100, 20}, {2, 0.5}};
  constexpr int kRuns = 3;
  std::printf("\n%-9s %-3s %12s %10s %8s %12s %12s %14s\n", "line", "run", "ballpark_ms", "tx_cand", "error",
              "bytes_up", "bytes_down", "remembered_ms");
  for (const Line& l : lines) {
    LabParams p;
    p.down_mbit = l.down;
    p.up_mbit = l.up;
    LabGuard guard(p);
    if (unavailable_reason() || !guard.up()) GTEST_SKIP() << "lab: " << guard.error();
    setenv("TEQO_PATH_PROBE_TARGETS", (lab_addr("server") + "," + lab_addr("isp")).c_str(), 1);
    for (int run = 0; run < kRuns; ++run) {
      TempDir dir;
      ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
      const auto before = router_counters();
      const CommandResult r = run_in("client", lab_driver_args("20", {"--share-idle-secs", "0"}), 60s);
      const auto after = router_counters();
      const auto t = telemetry(r.out);
      std::int64_t first_ts = t.empty() ? 0 : t.front()["timestamp"].get<std::int64_t>();
      std::int64_t cand_ms = -1;
      double cand = 0;
      for (const auto& j : t) {
        if (j["tx_cand"].get<double>() > 0) {
          cand = j["tx_cand"].get<double>();
          cand_ms = j["timestamp"].get<std::int64_t>() - first_ts;
          break;
        }
      }
      // A known seat: the store now remembers a committed rx line of the shaped rate.
      {
        const CommandResult nic = run_in("client", {"cat", "/sys/class/net/cli0/address"});
        const CommandResult gw = run_in("router", {"cat", "/sys/class/net/lan0/address"});
        std::string n = nic.out, g = gw.out;
        while (!n.empty() && n.back() == '\n') n.pop_back();
        while (!g.empty() && g.back() == '\n') g.pop_back();
        LineStore store = LineStore::load(dir.file("linespeed_fp.json"));
        store.line_record(g);
        store.seat_record(seat_key(n, g)).rx_committed = {l.down * 125000, unix_time_s() - 60, 3};
        (void)store.save();
      }
      const auto launch = std::chrono::system_clock::now();
      const CommandResult known = run_in("client", lab_driver_args("3"), 30s);
      const std::int64_t launch_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(launch.time_since_epoch()).count();
      std::int64_t remembered_ms = -1;
      for (const auto& j : telemetry(known.out)) {
        if (j["max_rx"].get<double>() > 0) {
          remembered_ms = j["timestamp"].get<std::int64_t>() - launch_ms;
          break;
        }
      }
      const double err = cand > 0 ? (cand / (l.up * 1000) - 1) * 100 : 0;
      char name[24];
      std::snprintf(name, sizeof name, "%g/%g", l.down, l.up);
      std::printf("%-9s %-3d %12lld %10.0f %7.1f%% %12lld %12lld %14lld\n", name, run, static_cast<long long>(cand_ms),
                  cand, err, after.at("client_line_up") - before.at("client_line_up"),
                  after.at("client_line_down") - before.at("client_line_down"), static_cast<long long>(remembered_ms));
    }
  }
}

}  // namespace
}  // namespace lineest::lab
