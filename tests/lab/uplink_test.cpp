// The active uplink measurement against the line lab: TTL trains timed on their
// own socket, the saturation gate on a lenient and a strict router, the band
// search and the console tool against the shaped uplink, and the flood, which
// must cross the line and die at the isp. Every target is a lab address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lineest/base/cancel.h"
#include "lineest/probes/band_search.h"
#include "lineest/probes/bucket_slope.h"
#include "lineest/probes/flood.h"
#include "lineest/probes/saturation_gate.h"
#include "lineest/probes/ttl_train.h"
#include "lineest/analysis/interface_counters.h"
#include "lineest/netenv/flood_route.h"
#include "lineest/os/interfaces.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_suite.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

using namespace std::chrono_literals;

constexpr double kDownMbit = 100;
constexpr double kUpMbit = 20;  // fast enough for 40-frame bursts (the smallest by default) to reach 11 ms
constexpr double kBytesPerMbit = 125000.0;
constexpr int kIspTtl = 2;  // 1 = router, 2 = isp
// The overflow probe reads L2 octets (1514 per 1472-byte datagram) against a tbf
// that counts the same frames: the drain rate lands close to the shaped one.
constexpr double kBandTolerance = 0.2;

const auto kPermitSink = [](const std::string& t) { return t == lab::lab_addr("sink"); };

// Called inside the client namespace.
int client_ifindex() {
  std::vector<os::LinkInfo> links;
  if (os::list_links(links) != 0) return -1;
  for (const auto& l : links) {
    if (l.name == "cli0") return l.index;
  }
  return -1;
}

class UplinkLabTest : public lab::LabSuiteTest<UplinkLabTest> {
 public:
  static lab::LabParams lab_params() { return lab::shaped_line(kDownMbit, kUpMbit); }
};

TEST_F(UplinkLabTest, TrainsAreAnsweredAndTimedOnTheirOwnSocket) {
  const std::string server = lab::lab_addr("server");  // TTL 2 runs out at the isp on the way
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  const TtlTrainResult small = send_ttl_train(server, kIspTtl, 120, 1, 1.5, true);
  EXPECT_GE(small.te_count, 108);
  ASSERT_FALSE(small.te_times_ms.empty());
  EXPECT_GT(small.te_times_ms.front(), 25.0);  // after the line's 30 ms round trip, not before
  // Each answer names its datagram, and each datagram has its send stamp.
  ASSERT_EQ(small.answered.size(), small.te_times_ms.size());
  EXPECT_EQ(small.answered.front(), 0);
  ASSERT_EQ(small.sent_ms.size(), 120u);
  EXPECT_EQ(small.sent_ms.front(), 0.0);
  // Large frames leave one per 1514 B / 20 Mbit/s = 0.6 ms through the shaped
  // uplink, read between answers a busy host did not stamp in batches.
  const TtlTrainResult big = send_ttl_train(server, kIspTtl, 96, 1472, 1.5, true);
  ASSERT_GE(big.te_count, 87);
  const auto gap = train_frame_gap_us(big, 40, 1514.0 / 1.4e8 * 1e6);
  ASSERT_TRUE(gap);
  EXPECT_NEAR(*gap, 1514.0 * 8 / kUpMbit, 0.2 * 1514.0 * 8 / kUpMbit);
}

TEST_F(UplinkLabTest, GateFindsTheIspHopAndBandSearchReadsTheUplink) {
  const std::string server = lab::lab_addr("server");
  const std::string sink = lab::lab_addr("sink");
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  RealActiveProber prober(kPermitSink);
  GateInputs in;
  in.probe_host = server;
  in.ttls = {2, 3, 4, 5};
  const GateOutcome g = run_saturation_gate(prober, in);
  ASSERT_TRUE(g.enabled);
  EXPECT_EQ(g.dp_ttl, kIspTtl);
  EXPECT_EQ(g.ratelimit.max_k, 150);
  EXPECT_TRUE(g.has_tau);

  // One burst size: the shaper's bucket passes part of each burst unqueued, so
  // the reading lies above the line by up to bucket / queued bytes (+20 % for
  // 40 frames here); below the line or past that bound it misreads.
  const double line = kUpMbit * kBytesPerMbit;
  const double bucket = kUpMbit * kBytesPerMbit * 0.004;  // the lab's tbf: 4 ms of tokens
  const double one_size_bound = 40 * 1514.0 / (40 * 1514.0 - bucket);
  std::string reason, trace;
  const BandResult b = band_search(prober, server, g.dp_ttl, client_ifindex(), sink, 0, 0, nullptr, &reason, &trace);
  ASSERT_TRUE(b.ok) << reason << " " << trace;
  EXPECT_GT(b.rate_Bps, line * (1 - kBandTolerance)) << trace;
  EXPECT_LT(b.rate_Bps, line * one_size_bound * 1.1) << trace;
  EXPECT_GE(prober.granted_send_buffer(), 4096);

  // The tx burst's way: small bursts allowed, the drain slope over two sizes removes the bucket.
  std::vector<OverflowReading> readings;
  BandResult corrected = band_search(prober, server, g.dp_ttl, client_ifindex(), sink, 0, 0, nullptr, &reason,
                                     &trace, &readings, BandSearchOptions{.slope_corrected = true});
  ASSERT_TRUE(corrected.ok) << reason << " " << trace;
  const std::string slope = correct_for_bucket(
      prober, {server, g.dp_ttl, client_ifindex(), sink, kBandFloodPort, 0}, readings, corrected.rate_Bps);
  EXPECT_NEAR(corrected.rate_Bps, line, kBandTolerance * line) << trace << "; " << slope;

  // Without a permit for the sink not one burst leaves: every probe is lost.
  RealActiveProber refused([](const std::string&) { return false; });
  std::string why;
  EXPECT_FALSE(band_search(refused, server, g.dp_ttl, client_ifindex(), sink, 0, 0, nullptr, &why, nullptr).ok);
  EXPECT_NE(why.find("16 lost"), std::string::npos) << why;
}

TEST_F(UplinkLabTest, FloodCrossesTheLineAndDiesAtTheIsp) {
  const std::string sink = lab::lab_addr("sink");
  // Count what reaches the isp for the sink, and anything for the sink that leaves the isp.
  ASSERT_TRUE(lab::run_in("isp", {"nft", "add", "table", "ip", "tqlx_uplink"}).ok());
  ASSERT_TRUE(lab::run_in("isp", {"nft", "add", "chain", "ip", "tqlx_uplink", "pre",
                                  "{ type filter hook prerouting priority -300 ; }"})
                  .ok());
  ASSERT_TRUE(lab::run_in("isp", {"nft", "add", "chain", "ip", "tqlx_uplink", "post",
                                  "{ type filter hook postrouting priority 300 ; }"})
                  .ok());
  ASSERT_TRUE(lab::run_in("isp", {"nft", "add", "rule", "ip", "tqlx_uplink", "pre", "ip", "daddr", sink, "udp",
                                  "dport", "40000", "counter"})
                  .ok());
  ASSERT_TRUE(lab::run_in("isp", {"nft", "add", "rule", "ip", "tqlx_uplink", "post", "ip", "daddr", sink,
                                  "counter"})
                  .ok());
  std::uint64_t sent = 0;
  {
    lab::ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    BlackholeFloodStrategy flood(sink, kBandFloodPort, kPermitSink);
    ASSERT_TRUE(flood.available());
    flood.set_rate(0.5 * kUpMbit * kBytesPerMbit);
    flood.set_byte_cap(400000);  // stops by itself at the cap
    ASSERT_TRUE(flood.start());
    std::this_thread::sleep_for(1500ms);
    sent = flood.bytes_sent();
    EXPECT_TRUE(flood.stop());
    EXPECT_GE(sent, 400000u);
    EXPECT_LT(sent, 400000u + 2 * 1472);

    // The process-wide cancel flag ends the sending within one 20 ms window.
    BlackholeFloodStrategy cancelled(sink, kBandFloodPort, kPermitSink);
    cancelled.set_rate(0.1 * kUpMbit * kBytesPerMbit);
    ASSERT_TRUE(cancelled.start());
    std::this_thread::sleep_for(200ms);
    set_cancel_requested(true);
    std::this_thread::sleep_for(40ms);
    const std::uint64_t at_cancel = cancelled.bytes_sent();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(cancelled.bytes_sent(), at_cancel);
    EXPECT_GT(at_cancel, 0u);
    EXPECT_TRUE(cancelled.stop());
    set_cancel_requested(false);
    sent += at_cancel;
  }
  const lab::CommandResult list = lab::run_in("isp", {"nft", "list", "table", "ip", "tqlx_uplink"});
  (void)lab::run_in("isp", {"nft", "delete", "table", "ip", "tqlx_uplink"});
  ASSERT_TRUE(list.ok()) << list.err;
  std::smatch m;
  const std::string text = list.out;
  const std::regex counter("counter packets ([0-9]+) bytes ([0-9]+)");
  std::vector<std::uint64_t> packets;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), counter); it != std::sregex_iterator(); ++it) {
    packets.push_back(std::stoull((*it)[1]));
  }
  ASSERT_EQ(packets.size(), 2u) << text;
  EXPECT_EQ(packets[0], sent / 1472) << text;  // every datagram crossed the line to the isp
  EXPECT_EQ(packets[1], 0u) << text;           // and none left it
}

// The tx top-up's flood ramp as the estimator runs it: steps of F / 6 towards
// the sink (permitted by the route guard, as the estimator's own permit is),
// TTL-limited probes to the isp hop until one is inflated, then the transmit
// counter's rate. The flood crosses the line, is counted at the isp, never
// leaves it, and stays within the ramp's byte cap.
TEST_F(UplinkLabTest, TopUpFloodRampReadsTheUplinkAndDiesAtTheIsp) {
  const std::string server = lab::lab_addr("server");
  const std::string sink = lab::lab_addr("sink");
  const auto nft = [](std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    return lab::run_in("isp", args);
  };
  ASSERT_TRUE(nft({"add", "table", "ip", "tqlx_topup"}).ok());
  ASSERT_TRUE(nft({"add", "chain", "ip", "tqlx_topup", "pre", "{ type filter hook prerouting priority -300 ; }"}).ok());
  ASSERT_TRUE(nft({"add", "chain", "ip", "tqlx_topup", "post", "{ type filter hook postrouting priority 300 ; }"}).ok());
  ASSERT_TRUE(nft({"add", "rule", "ip", "tqlx_topup", "pre", "ip", "daddr", sink, "udp", "dport", "40000", "counter"}).ok());
  ASSERT_TRUE(nft({"add", "rule", "ip", "tqlx_topup", "post", "ip", "daddr", sink, "counter"}).ok());

  // The ballpark a slow line's top-up gets: up to 20 % off the line.
  const double F = 1.2 * kUpMbit * kBytesPerMbit;
  SinkFloodTopup r;
  std::vector<std::string> refusals;
  {
    lab::ScopedNetns in_client("client");
    ASSERT_TRUE(in_client.ok()) << in_client.error();
    const int ifindex = client_ifindex();
    ASSERT_GT(ifindex, 0);
    FloodTargetGuard guard([&](const std::string& line) { refusals.push_back(line); });
    const auto permit = [&](const std::string& target) { return guard.allow(target); };
    RealActiveProber prober(permit);
    const TtlSeriesResult idle = prober.ttl_probe_series(server, {kIspTtl}, 20);
    ASSERT_TRUE(idle.ok);
    const auto rate_reader = [ifindex] {
      const IfCounters before = read_if_counters(static_cast<std::uint32_t>(ifindex));
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(150ms);
      const IfCounters after = read_if_counters(static_cast<std::uint32_t>(ifindex));
      return counter_tx_rate(before, after, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    };
    // The ramp stops at the first inflated probe; on a busy machine the lab's
    // userspace delay relay can stretch a single one early (beside the other
    // lab tests a ramp stopped at 13.5 of the 20 line): one more ramp then.
    std::uint64_t sent_before = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      r = run_sink_flood_topup(prober, sink, kBandFloodPort, permit, server, kIspTtl, idle.median_ms, F, rate_reader,
                               1.4, 4.0, 6, 0.35);
      EXPECT_LE(r.bytes_sent, r.byte_cap);
      r.bytes_sent += sent_before;
      sent_before = r.bytes_sent;
      if (r.ramp.has_value && flood_cross_check(r.ramp.value, 0, F, 0.5).ok &&
          r.ramp.value >= 0.8 * kUpMbit * kBytesPerMbit)
        break;
      std::this_thread::sleep_for(1s);
    }
    // A real host is never flooded, whatever the route.
    const SinkFloodTopup refused = run_sink_flood_topup(prober, server, kBandFloodPort, permit, server, kIspTtl,
                                                        idle.median_ms, F, rate_reader, 1.4, 4.0, 6, 0.35);
    EXPECT_FALSE(refused.started);
    EXPECT_EQ(refused.bytes_sent, 0u);
  }
  const lab::CommandResult list = nft({"list", "table", "ip", "tqlx_topup"});
  (void)nft({"delete", "table", "ip", "tqlx_topup"});
  EXPECT_TRUE(refusals.empty()) << refusals.front();
  ASSERT_TRUE(r.started);
  ASSERT_TRUE(r.ramp.found) << "peak " << r.ramp.peak_rtt_ms;
  ASSERT_TRUE(r.ramp.has_value);
  std::printf("top-up flood: %.1f Mbit/s read (shaped %.0f), %llu bytes sent, cap %llu, peak RTT %.1f ms\n",
              r.ramp.value / kBytesPerMbit, kUpMbit, static_cast<unsigned long long>(r.bytes_sent),
              static_cast<unsigned long long>(r.byte_cap), r.ramp.peak_rtt_ms);
  // The reading is the offered rate at the step that first queued: the line, to a step of F / 6.
  EXPECT_GE(r.ramp.value, 0.8 * kUpMbit * kBytesPerMbit);
  EXPECT_LE(r.ramp.value, 1.3 * kUpMbit * kBytesPerMbit);
  EXPECT_TRUE(flood_cross_check(r.ramp.value, 0, F, 0.5).ok);
  EXPECT_GT(r.bytes_sent, 0u);
  ASSERT_TRUE(list.ok()) << list.err;
  std::vector<std::uint64_t> packets;
  const std::regex counter("counter packets ([0-9]+) bytes ([0-9]+)");
  for (auto it = std::sregex_iterator(list.out.begin(), list.out.end(), counter); it != std::sregex_iterator(); ++it)
    packets.push_back(std::stoull((*it)[1]));
  ASSERT_EQ(packets.size(), 2u) << list.out;
  // What the router's queue did not drop reached the isp; none of it left the isp.
  EXPECT_LE(packets[0], r.bytes_sent / 1472) << list.out;
  EXPECT_GE(packets[0], r.bytes_sent / 1472 / 2) << list.out;
  EXPECT_EQ(packets[1], 0u) << list.out;
}

TEST_F(UplinkLabTest, ConsoleToolReportsTheUplink) {
#if !defined(TEQO_LEDRIX_EXE)
  GTEST_SKIP() << "the desktop program is not built";
#else
  const std::string exe = TEQO_LEDRIX_EXE;
  const lab::CommandResult r = lab::run_in(
      "client", {exe, "--tx-exercise", "--host", lab::lab_addr("server"), "--epochs", "8", "--target-ms", "90"},
      60s);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("RESULT: tx line ~ ([0-9]+) Mbit/s"))) << r.out;
  // The drain is timed by one probe round trip at a time, so the busy time runs long
  // by up to one RTT (30 ms here) against a 90 ms target: the tool reads low.
  const double mbit = std::stod(m[1]);
  EXPECT_GE(mbit, 0.6 * kUpMbit) << r.out;
  EXPECT_LE(mbit, 1.1 * kUpMbit) << r.out;

  // A full-TTL flood to the server (a real host, not a sink) is refused.
  const lab::CommandResult refused = lab::run_in(
      "client", {exe, "--tx-exercise", "--flood-probe", "--host", lab::lab_addr("server"), "--burst-ttl", "2",
                 "--flood-ttl", "64", "--flood-rates", "1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find("REFUSED: a full-TTL flood (ttl=64 >= 32)"), std::string::npos) << refused.out;
#endif
}

class StrictIcmpLabTest : public lab::LabSuiteTest<StrictIcmpLabTest> {
 public:
  static lab::LabParams lab_params() { return lab::strict_icmp_line(); }
};

TEST_F(StrictIcmpLabTest, RateLimitedHopTurnsTheGateOff) {
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  RealActiveProber prober(kPermitSink);
  GateInputs in;
  in.probe_host = lab::lab_addr("server");
  in.ttls = {2, 3, 4, 5};
  in.stored_ttl = kIspTtl;   // even with a TTL known, the trains decide
  in.search_ttl = false;
  const GateOutcome g = run_saturation_gate(prober, in);
  EXPECT_FALSE(g.enabled);
  EXPECT_FALSE(g.ratelimit.works);
  ASSERT_EQ(g.ratelimit.samples.size(), 1u);
  EXPECT_LT(g.ratelimit.samples[0].second, 7);  // a token bucket answers a few of 8
}

}  // namespace
}  // namespace lineest

namespace lineest {
namespace {

// A fresh start of the console driver: the trace shows the hop survey, the dp
// TTL the gate found, the start-up tx ballpark, and the shared-line monitor
// watching the dp-TTL path; the dp TTL is saved in the line store.
TEST_F(UplinkLabTest, FreshDriverStartTracesTheGateAndTheBallpark) {
  testing_support::TempDir config;
  testing_support::ScopedEnv data("TEQO_CONFIG_DIR", config.path().c_str());
  const std::string server = lab::lab_addr("server");
  testing_support::ScopedEnv targets("TEQO_PATH_PROBE_TARGETS", (server + "," + lab::lab_addr("isp")).c_str());
  const lab::CommandResult r = lab::run_in(
      "client", {lab::driver_path(), "--driver-seconds", "25", "--sat-probe-host", server, "--flood-host",
                 lab::lab_addr("sink")},
      90s);
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string isp = lab::lab_addr("isp");
  // The router sits on the private home LAN: the survey's first hop is the isp.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("hop survey: hops=\\[2:" + isp + " echo"))) << r.err;
  EXPECT_NE(r.err.find("tx ballpark: te TTL=2, rate-limit bucket 150, tau="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("shared-line monitor: started on UDP-TTL-2 towards " + server), std::string::npos) << r.err;
  // The sweep reads the uplink, or, where a busy host stamped every train's
  // answers in batches, says so and gives no rate (never a wrong one).
  std::smatch m;
  if (std::regex_search(r.err, m, std::regex("startup tx sweep: k-train ([0-9]+) Mbit/s"))) {
    EXPECT_NEAR(std::stod(m[1]), kUpMbit, 0.2 * kUpMbit) << r.err;
  } else {
    EXPECT_TRUE(std::regex_search(r.err, std::regex("startup tx ballpark: none \\S+ sweep k-train gave no rate "
                                                    "\\([0-9]+ trains' answers stamped in batches: the host was busy\\)")))
        << r.err;
  }
  std::ifstream in(config.file("linespeed_fp.json"));
  const std::string store((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(std::regex_search(store, std::regex("\"ttl\": *2[,\n]"))) << store;  // the line's dp TTL

  // A second start within 900 s reuses the route's facts: no TTL search, no rate-limit trains.
  const lab::CommandResult again = lab::run_in(
      "client", {lab::driver_path(), "--driver-seconds", "12", "--sat-probe-host", server, "--flood-host",
                 lab::lab_addr("sink")},
      90s);
  ASSERT_TRUE(again.ok()) << again.err;
  EXPECT_NE(again.err.find("path facts: reused"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("tx ballpark: te TTL=2, rate-limit bucket 150"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace lineest
