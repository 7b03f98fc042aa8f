// Organic uploads in the line lab (40/8 Mbit/s, 15 ms each way): the console
// driver captures each upload burst and the tx decision reads it. Without an rx
// line the decision measures nothing (the rx-before-tx rule): an upload that
// read itself gives a lower bound at most; with one (the seat's
// remembered rx line) it reads the upload's ACK clock, raises the line's
// historic floor from what TCP proved was sent, and commits the uplink. The
// readings are checked against the shaped uplink.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <algorithm>
#include <atomic>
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

#include "lineest/os/clock.h"
#include "lineest/store/line_store.h"
#include "lineest/estimator/epoch_record.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest::lab {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr double kDownMbit = 40;
// The uplink; TEQO_TX_LAB_UP_MBIT picks another for a by-hand run over several lines.
const double kUpMbit = [] {
  const char* v = std::getenv("TEQO_TX_LAB_UP_MBIT");
  return v && std::atof(v) > 0 ? std::atof(v) : 8.0;
}();
constexpr const char* kIperfPort = "5243";
// What a passive reading of the uplink may be off by: the ACK clock reads the
// goodput of the first 600 ms, the floor what TCP demonstrably sent in 1 s.
constexpr double kReadingTolerance = 0.15;
constexpr double kFloorOverTruthMax = 1.02;

// The Mbit/s figures that follow prefix in the trace lines.
std::vector<double> figures_after(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<double> out;
  const std::regex re(std::regex_replace(prefix, std::regex(R"([()\[\]>=+.])"), R"(\$&)") + R"(([0-9]+) Mbit/s)");
  for (const auto& l : lines) {
    for (std::sregex_iterator it(l.begin(), l.end(), re), end; it != end; ++it) out.push_back(std::stod((*it)[1]));
  }
  return out;
}

// The readings beside the shaped rate, for the issue note's figures.
void report(const char* what, const std::vector<double>& mbit) {
  std::string text;
  for (const double v : mbit) text += (text.empty() ? "" : " ") + std::to_string(static_cast<int>(v));
  ::testing::Test::RecordProperty(what, text);
  std::printf("%s (shaped %.0f Mbit/s): %s\n", what, kUpMbit, text.c_str());
}

// The driver in the client namespace with lab targets, while an upload runs.
CommandResult drive_upload() {
  // The start-up pass (path, gate, router uplink FIFO, tx ballpark, NIC fingerprint) takes about 30 s on a
  // fresh seat; the upload starts when the trace shows its end, so that the main loop sees it whole.
  const std::vector<std::string> args = {driver_path(), "--driver-seconds", "50", "--sat-probe-host",
                                         lab_addr("server"), "--flood-host", lab_addr("sink"), "--burst", "2",
                                         "--cooldown", "0.5", "--trigger-mbit", "2", "--hwm"};
  CommandResult run;
  std::thread driver([&] { run = run_in("client", args, 70s); });
  wait_for_trace(std::getenv("TEQO_CONFIG_DIR"), "shared-line monitor: started");
  std::this_thread::sleep_for(1s);
  iperf_transfer("server", lab_addr("server"), kIperfPort, "10");
  driver.join();
  return run;
}

class TxDecisionLabTest : public DriverLabTest<TxDecisionLabTest> {
 public:
  static LabParams lab_params() { return shaped_line(kDownMbit, kUpMbit); }
};

TEST_F(TxDecisionLabTest, WithoutAnRxLineTheUploadWaitsForRx) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  const CommandResult run = drive_upload();
  ASSERT_TRUE(run.ok()) << run.err;
  const auto lines = trace_lines(run.err);
  // The epoch's line (one decided after its transfer ended carries its capture's time).
  const std::regex epoch_line(R"(\(tx/upload\)( \[burst at [0-9:]+\])?  \xE2\x80\x94  )");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, epoch_line); }))
      << run.err;
  // A queue slope the upload seeded is a tx ballpark, a reference of its own; without one nothing is
  // measured before rx, and an upload the line held shows what it carried at least, never above it.
  const auto bounds = figures_after(lines, "tx: >= ");
  report("lower bounds", bounds);
  for (const double b : bounds) EXPECT_LE(b, kUpMbit * kFloorOverTruthMax) << run.err;
  if (!any_line_has(lines, "Mbit/s [seeded]")) {
    EXPECT_TRUE(any_line_has(lines, "tx: abstain (rx not measured yet; rx-before-tx rule)") ||
                any_line_has(lines, "LOWER BOUND (rx not measured yet; rx-before-tx rule")) << run.err;
    EXPECT_FALSE(any_line_has(lines, "tx confident: ")) << run.err;
    EXPECT_FALSE(any_line_has(lines, "tx SATURATED: ")) << run.err;
    EXPECT_TRUE(any_line_has(lines, "tx onset funnel: stage=no-rx-ref")) << run.err;
  }
  // The start-up's idle data-path RTTs are the seat's baseline (on a path whose hops stay silent there is
  // no data-path TTL): the queue-slope step runs after the upload and says what it read, or why it read nothing.
  EXPECT_TRUE(any_line_has(lines, "tx queue-slope: ")) << run.err;
  // The historic floor is what TCP proved was sent: never above the line.
  const auto floors = figures_after(lines, "tx historic floor raised: >= ");
  report("historic floors", floors);
  ASSERT_FALSE(floors.empty()) << run.err;
  for (const double f : floors) {
    EXPECT_LE(f, kUpMbit * kFloorOverTruthMax) << run.err;
    EXPECT_GE(f, kUpMbit * (1 - kReadingTolerance)) << run.err;
  }
}

// With the rx line known, organic uploads commit the uplink in the default
// options, on a client whose veth segments in the kernel (TSO/GSO on: its send
// counter counts super-packets) and with the router's UPnP meter present: the
// ACK clock reads the upload, the decision commits it, and the shared-line
// monitor reads neither the upload's queue nor the meter's lumpy reads as
// somebody else's traffic.
TEST_F(TxDecisionLabTest, WithAnRxLineUploadsCommitTheUplink) {
  ASSERT_TRUE(run_in("client", {"ethtool", "-K", "cli0", "tso", "on", "gso", "on"}).ok());
  const CommandResult features = run_in("client", {"ethtool", "-k", "cli0"});
  ASSERT_NE(features.out.find("tcp-segmentation-offload: on"), std::string::npos) << features.out;
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  ASSERT_TRUE(seed_lab_seat([](SeatRecord& seat) { commit_rx(seat, kDownMbit * 125000); }));
  const CommandResult run = drive_upload();
  ASSERT_TRUE(run.ok()) << run.err;
  const auto lines = trace_lines(run.err);
  const auto onsets = figures_after(lines, "tx onset (ACK): ");
  report("ACK-clock onsets", onsets);
  for (const auto& l : lines)
    if (l.find("(tx/upload)") != std::string::npos || l.find("line shared") != std::string::npos)
      std::printf("  %s\n", l.c_str());
  ASSERT_FALSE(onsets.empty()) << run.err;
  // The capture that catches the end of the transfer reads a partial run: the median is the reading.
  std::vector<double> sorted = onsets;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_NEAR(sorted[sorted.size() / 2], kUpMbit, kUpMbit * kReadingTolerance) << run.err;
  EXPECT_FALSE(any_line_has(lines, "counter basis: tx counter is POST-MERGE")) << run.err;
  EXPECT_FALSE(any_line_has(lines, "rx-before-tx")) << run.err;
  // A commit sentence of the decision, and the committed value as the widget shows it (kbit/s).
  const std::regex commit(R"(tx (confident|==ballpark|SATURATED): [0-9]+ Mbit/s \[(committed|re-confirmed))");
  bool committed = false;
  for (const auto& l : lines) committed = committed || std::regex_search(l, commit);
  EXPECT_TRUE(committed) << run.err;
  double max_tx_kbit = 0;
  const std::regex max_tx("\"max_tx\":([0-9.eE+-]+)");
  for (std::sregex_iterator it(run.out.begin(), run.out.end(), max_tx), end; it != end; ++it)
    if (const double v = std::stod((*it)[1]); v > 0) max_tx_kbit = v;
  std::printf("committed tx %.0f kbit/s (shaped %.0f Mbit/s)\n", max_tx_kbit, kUpMbit);
  EXPECT_NEAR(max_tx_kbit, kUpMbit * 1000, kUpMbit * 1000 * kReadingTolerance) << run.err;
  EXPECT_FALSE(any_line_has(lines, "line shared: local network (LAN) traffic")) << run.err;
  EXPECT_FALSE(any_line_has(lines, "line shared: uplink (housemate uploading)")) << run.err;
}

// Uploads below the line's rate leave saturation unconfirmed; the decision then
// tops them up with a flood ramp towards the sink (the line is "slow", its
// k-train ballpark known) and commits what the transmit counter read when the
// queue started to fill. The flood is counted at the isp and never leaves it.
// Needs a tx model in the build (without one the decision stops at its pick).
TEST_F(TxDecisionLabTest, UnconfirmedUploadsAreToppedUpByAFloodToTheSink) {
  TempDir dir;
  ScopedEnv config("TEQO_CONFIG_DIR", dir.path().c_str());
  ASSERT_TRUE(seed_lab_seat([](SeatRecord& seat) {
    commit_rx(seat, kDownMbit * 125000);
    seat.regime = "slow";
    for (int i = 1; i <= 3; ++i) seat.ballpark.emplace_back(kUpMbit * 125000, unix_time_s() - 60.0 * i);
  }));
  accept_terms(dir.path());
  const std::string sink = lab_addr("sink");
  const auto nft = [](std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    return run_in("isp", args);
  };
  ASSERT_TRUE(nft({"add", "table", "ip", "tqlx_txtopup"}).ok());
  ASSERT_TRUE(nft({"add", "chain", "ip", "tqlx_txtopup", "pre", "{ type filter hook prerouting priority -300 ; }"}).ok());
  ASSERT_TRUE(nft({"add", "chain", "ip", "tqlx_txtopup", "post", "{ type filter hook postrouting priority 300 ; }"}).ok());
  ASSERT_TRUE(nft({"add", "rule", "ip", "tqlx_txtopup", "pre", "ip", "daddr", sink, "udp", "dport", "40000", "counter"}).ok());
  ASSERT_TRUE(nft({"add", "rule", "ip", "tqlx_txtopup", "post", "ip", "daddr", sink, "counter"}).ok());

  // --sat-gate gives the idle dp-RTT the ramp compares its probes with (and arms
  // the top-up); segmentation offloads and the router's UPnP meter stay on. The
  // uploads start once the start-up pass has ended, and the later ones come more
  // than the top-up's minute of spacing after its last active measurement.
  const std::vector<std::string> args = {driver_path(), "--driver-seconds", "150", "--sat-probe-host",
                                         lab_addr("server"), "--flood-host", sink, "--burst", "2", "--cooldown",
                                         "0.5", "--trigger-mbit", "2", "--hwm", "--sat-gate", "--backoff-max-secs",
                                         "0"};
  // The top-up's outcome ends what the test looks at: the run stops a few seconds after it (the committed
  // value is published by then) and no further upload starts; without one it runs its full 150 s. A
  // second top-up cannot follow within the run: it waits out a minute after the first.
  const auto topped_up = [](const std::string& trace) {
    // The outcome stands in the upload epoch's line, or in a line of its own.
    if (trace.find("tx top-up MEASURED (") != std::string::npos) return true;
    static const std::regex kNone("tx top-up: [a-z-]+ found no clean measurement");
    for (const auto& line : lines_with(trace_lines(trace), "tx top-up: "))
      if (std::regex_search(line, kNone)) return true;
    return false;
  };
  std::atomic<bool> uploads_done{false};
  std::thread uploads([&] {
    wait_for_trace(dir.path(), "shared-line monitor: started");
    std::this_thread::sleep_for(25s);
    const std::string server = lab_addr("server");
    const std::string paced = std::to_string(static_cast<int>(kUpMbit * 0.75)) + "M";
    for (int i = 0; i < 4; ++i) {
      iperf_transfer("server", server, kIperfPort, "6", {"-b", paced, "-l", "1400", "--pacing-timer", "200"});
      for (int tenth = 0; tenth < 120 && !topped_up(read_trace(dir.path())); ++tenth)
        std::this_thread::sleep_for(100ms);
      if (topped_up(read_trace(dir.path()))) break;
    }
    uploads_done = true;
  });
  const CommandResult run = run_driver_until(
      args, 190s, dir.path(), [&](const std::string& trace) { return uploads_done && topped_up(trace); }, 3s);
  uploads.join();
  const CommandResult list = nft({"list", "table", "ip", "tqlx_txtopup"});
  (void)nft({"delete", "table", "ip", "tqlx_txtopup"});
  ASSERT_TRUE(run.ok()) << run.err;
  const auto lines = trace_lines(run.err);
  for (const auto& l : lines)
    if (l.find("tx top-up") != std::string::npos) std::printf("  %s\n", l.c_str());
  if (!any_line_has(lines, "LOWER BOUND (saturation unconfirmed)") && !any_line_has(lines, "tx top-up")) {
    const bool picks = !any_line_has(lines, "tx_ackgate: rst=") ||
                       any_line_has(lines, "tx ==ballpark") || any_line_has(lines, "tx SATURATED");
    if (!picks) GTEST_SKIP() << "no tx pick in this build: the decision ends before the top-up";
  }
  ASSERT_TRUE(any_line_has(lines, "tx top-up")) << run.err;
  const auto measured = figures_after(lines, "tx top-up MEASURED (topup-saturate): ");
  report("top-up readings", measured);
  if (!measured.empty()) {
    // The committed value as the widget shows it (kbit/s; the trace rounds to whole Mbit/s).
    double max_tx_kbit = 0;
    const std::regex max_tx("\"max_tx\":([0-9.eE+-]+)");
    for (std::sregex_iterator it(run.out.begin(), run.out.end(), max_tx), end; it != end; ++it)
      if (const double v = std::stod((*it)[1]); v > 0) max_tx_kbit = v;
    std::printf("committed tx %.0f kbit/s (shaped %.0f Mbit/s)\n", max_tx_kbit, kUpMbit);
    EXPECT_NEAR(max_tx_kbit, kUpMbit * 1000, kUpMbit * 1000 * kReadingTolerance) << run.err;
  }
  // The flood went to the sink only: counted where it crossed the line, dropped at the isp.
  ASSERT_TRUE(list.ok()) << list.err;
  std::vector<std::uint64_t> packets;
  const std::regex counter("counter packets ([0-9]+) bytes ([0-9]+)");
  for (auto it = std::sregex_iterator(list.out.begin(), list.out.end(), counter); it != std::sregex_iterator(); ++it)
    packets.push_back(std::stoull((*it)[1]));
  ASSERT_EQ(packets.size(), 2u) << list.out;
  EXPECT_GT(packets[0], 0u) << list.out;
  EXPECT_EQ(packets[1], 0u) << list.out;
}

}  // namespace
}  // namespace lineest::lab
