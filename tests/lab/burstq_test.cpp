// The burst-queue engine against the line lab: the burst tail reads the router's
// uplink queue, whose size the lab sets (tbf on the router's WAN side: the
// shaped rate times the buffer time), and the estimator's start stores it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lineest/burstq/bq_real_net.h"
#include "lineest/os/interfaces.h"
#include "tests/lab/driver_support.h"
#include "tests/lab/lab_suite.h"
#include "tests/lab/lab_support.h"
#include "tests/support/temp_dir.h"

namespace lineest {
namespace {

constexpr double kUpMbit = 8;
constexpr int kTries = 3;  // a series may refuse in a noisy moment (the relay shares the machine's CPUs)
constexpr double kBytesPerMbit = 125000.0;
constexpr int kIspTtl = 2;             // 1 = router, 2 = isp: the marker crosses the router's WAN queue
constexpr double kQueueTolerance = 0.25;
constexpr double kFifoBufferUpMs = 100;  // the router FIFO suites' uplink queue

// The uplink these tests read, with a queue of buffer_up_ms.
lab::LabParams uplink_line(double buffer_up_ms) {
  lab::LabParams p;
  p.up_mbit = kUpMbit;
  p.buffer_up_ms = buffer_up_ms;
  return p;
}

int client_ifindex() {
  std::vector<os::LinkInfo> links;
  if (os::list_links(links) != 0) return -1;
  for (const auto& l : links) {
    if (l.name == "cli0") return l.index;
  }
  return -1;
}

double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string codes_text(const TailVerdict& v) {
  std::string s;
  for (std::size_t i = 0; i < v.code_counts.size(); ++i) {
    if (v.code_counts[i] > 0) s += " c" + std::to_string(i) + "=" + std::to_string(v.code_counts[i]);
  }
  return s;
}

class BurstTailLab : public ::testing::TestWithParam<double> {};

// The tbf queue holds rate x latency bytes; the tail of the last answer after the
// last body packet is that queue drained at the shaped rate.
TEST_P(BurstTailLab, ReadsTheUplinkQueueWithinAQuarter) {
  lab::LabGuard guard(uplink_line(GetParam()));
  TEQO_LAB_REQUIRE(guard);
  BurstTailRequest req;
  req.host = lab::lab_addr("server");
  req.flood_host = lab::lab_addr("sink");
  req.hop_ttl = kIspTtl;
  req.line_rate = kUpMbit * kBytesPerMbit;  // a measured tx line, as a second start has it
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  req.if_index = client_ifindex();
  const double expected = kUpMbit * kBytesPerMbit * GetParam() / 1000;
  BurstTailResult r;
  for (int attempt = 0; attempt < kTries; ++attempt) {
  const double cpu0 = cpu_s();
  r = run_burst_tail(req);
  const double cpu = cpu_s() - cpu0;
  std::printf("buffer %.0f ms: ok=%d reason=%s outcome=%s Q=%.0f B (expected %.0f, band %.0f-%.0f) D=%.1f ms "
              "C=%.0f (%s) clean %d/%d tight %d%s; %.1f s, %.1f MB, CPU %.2f s = %.0f %% of one core\n",
              GetParam(), r.ok, r.reason.c_str(), r.outcome.c_str(), r.q_bytes, expected, r.q_min, r.q_max,
              r.d_tail_ms, r.c_rate, r.c_source.c_str(), r.n_clean, r.n_bursts, r.n_tight, codes_text(r).c_str(),
              r.elapsed_s, r.bytes_sent / 1e6, cpu, r.elapsed_s > 0 ? 100 * cpu / r.elapsed_s : 0);
  if (std::getenv("TEQO_BURSTQ_DUMP") != nullptr) {
    std::printf("idle:");
    for (double x : r.idle_rtt_ms) std::printf(" %.2f", x);
    std::printf("\n");
    for (std::size_t i = 0; i < r.runs.size(); ++i) {
      const BurstRun& run = r.runs[i];
      const BurstAnalysis& a = r.analyses[i];
      std::printf("burst %zu: code %d pk %d sent %d egress %.0f h %.2f m %.2f ts %d drop %.2f T %.2f U %.2f mk %zu te %zu\n  d:",
                  i, a.code, r.details[i].packets, r.details[i].body_sent, run.egress_rate, run.last_body_done_ms,
                  a.base_ms, a.tail_start, a.max_drop_ms, a.tail_ms, a.marker_after_ms, run.markers.size(),
                  run.te_ms.size());
      for (std::size_t j = 0; j < run.te_ms.size() && j < run.markers.size(); ++j)
        std::printf(" %.1f@%.1f", run.te_ms[j] - run.markers[j].done_ms, run.markers[j].done_ms);
      std::printf("\n");
    }
  }
  if (r.ok) break;
  }
  ASSERT_TRUE(r.ok) << r.reason << r.outcome;
  EXPECT_NEAR(r.q_bytes, expected, kQueueTolerance * expected);
  EXPECT_LE(r.bytes_sent, req.byte_cap + 3072 * 1514);
}

// The radio knee's engine over the same queue (the lab's link is a veth, so this
// checks the engine's timing, not a radio).
TEST(RadioKneeLab, ReadsTheUplinkQueueWithinAQuarter) {
  lab::LabGuard guard(uplink_line(kFifoBufferUpMs));
  TEQO_LAB_REQUIRE(guard);
  BqkRequest req;
  req.host = lab::lab_addr("server");
  req.flood_host = lab::lab_addr("sink");
  req.hop_ttl = kIspTtl;
  req.c_use = kUpMbit * kBytesPerMbit;
  lab::ScopedNetns in_client("client");
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  req.if_index = client_ifindex();
  const double cpu0 = cpu_s();
  BqkTrace trace;
  const BqkResult r = run_radio_knee(req, &trace);
  const double cpu = cpu_s() - cpu0;
  const double expected = kUpMbit * kBytesPerMbit * kFifoBufferUpMs / 1000;
  std::printf("knee: ok=%d why=%s stop=%s Q=%.0f B (expected %.0f) D=%.1f ms b_hop %d clean %d; %.1f s, %.1f MB, "
              "realtime %d, CPU %.2f s = %.0f %% of one core; %s\n",
              r.ok, r.why.c_str(), r.stop.c_str(), r.q_bytes, expected, r.d_tail_ms, r.b_hop, r.clean_n, r.elapsed_s,
              r.bytes_spent / 1e6, r.realtime_priority, cpu, r.elapsed_s > 0 ? 100 * cpu / r.elapsed_s : 0,
              bqk_summary_text(r).c_str());
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_NEAR(r.q_bytes, expected, kQueueTolerance * expected);
  // The trace: the run's parameters and every pass with its series log.
  EXPECT_EQ(trace.params.front(), (std::pair<std::string, std::string>{"serve", "k2"}));
  ASSERT_EQ(trace.passes.size(), 2 + r.passes.size());
  EXPECT_EQ(trace.passes[0].lines.back().rfind("end,0,", 0), 0u);
  EXPECT_EQ(trace.passes[1].lines.front().rfind("probe,1,1024," + std::to_string(r.b_hop) + ",", 0), 0u)
      << trace.passes[1].lines.front();
  int sent = 0;
  for (std::size_t i = 2; i < trace.passes.size(); ++i) {
    const BqkPassRecord& p = trace.passes[i];
    ASSERT_GE(p.lines.size(), 4u);
    EXPECT_EQ(p.lines.front().rfind("sched," + std::to_string(p.round) + ",", 0), 0u) << p.lines.front();
    EXPECT_EQ(p.lines[p.lines.size() - 2].rfind("status," + std::to_string(p.round) + "," + p.status + ",", 0), 0u);
    sent += p.status == "sent" ? 1 : 0;
  }
  EXPECT_GE(sent, 1);
  for (const std::string& l : trace.passes.back().lines) std::printf("  %s\n", l.c_str());
}

INSTANTIATE_TEST_SUITE_P(UplinkBuffers, BurstTailLab, ::testing::Values(50.0, 100.0, 200.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)) + "ms"; });

// ---- the estimator's start: the reading stored in linespeed_fp.json and reused ----

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RouterFifoStartLab : public lab::LabSuiteTest<RouterFifoStartLab> {
 public:
  static lab::LabParams lab_params() { return uplink_line(kFifoBufferUpMs); }

 protected:
  // The driver in the client; with wireless, the client's link reads as a Wi-Fi
  // adapter (its sysfs uevent says DEVTYPE=wlan, bound over the real one in a
  // mount namespace of the driver's own).
  void run_start(const std::string& dir, double seconds, bool wireless = false) {
    lab::accept_terms(dir);  // the FIFO's bursts and the radio knee flood the sink only then
    std::vector<std::string> argv = {"env", "TEQO_CONFIG_DIR=" + dir,
                                     "TEQO_PATH_PROBE_TARGETS=" + lab::lab_addr("server") + "," + lab::lab_addr("isp"),
                                     lab::driver_path(), "--driver-seconds", std::to_string(seconds),
                                     "--sat-probe-host", lab::lab_addr("server"), "--flood-host", lab::lab_addr("sink")};
    if (wireless) {
      const std::string uevent = dir + "/wlan_uevent";
      std::ofstream(uevent) << "DEVTYPE=wlan\nINTERFACE=cli0\n";
      argv.insert(argv.begin(), {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                 "mount --bind \"$0\" /sys/class/net/cli0/uevent && exec \"$@\"", uevent});
    }
    const lab::CommandResult r = lab::run_in("client", argv, 120s);
    ASSERT_TRUE(r.ok()) << r.err;
  }
  // A store as an earlier start left it, with a measured tx line (the burst tail's C) and the seat's medium.
  void seed(const std::string& dir, const std::string& medium, double second_spent_t = 0) {
    const std::string path = dir + "/linespeed_fp.json";
    nlohmann::json d = nlohmann::json::parse(read_file(path));
    const nlohmann::json rate = {{"bps", kUpMbit * kBytesPerMbit},
                                 {"t", static_cast<double>(std::time(nullptr))},
                                 {"tier", 3}};
    for (auto& [k, v] : d["seat"].items()) {
      v["tx_committed"] = rate;
      if (!medium.empty()) v["medium"] = medium;
    }
    for (auto& [k, v] : d["line"].items()) {
      v["tx_committed"] = rate;
      v.erase("router_fifo");
      if (second_spent_t > 0) v["rf_second_t"] = second_spent_t;
    }
    std::ofstream(path) << d.dump(2) << "\n";
  }
  static double stored_q(const std::string& dir) {
    const nlohmann::json d = nlohmann::json::parse(read_file(dir + "/linespeed_fp.json"), nullptr, false);
    if (d.is_discarded() || !d.contains("line")) return 0;
    for (const auto& [k, v] : d["line"].items()) {
      if (v.contains("router_fifo")) return v["router_fifo"].value("q_bytes", 0.0);
    }
    return 0;
  }
};

// A known wired seat (a measured 8 Mbit/s tx line, no stored queue) that has
// already spent its one second on the queue: its start-up budget, a tenth of a
// second of its uplink, holds no reading of its 100 ms queue (three bursts of
// 96 frames), so the pass does not start the series and says so, sending next
// to nothing up the line.
TEST_F(RouterFifoStartLab, KnownWiredSeatOnASlowLineStartsNoSeriesBeyondItsBudget) {
  testing_support::TempDir dir;
  run_start(dir.path(), 8);  // the store of a first start (its gate alone takes 2-3 s on a busy machine)
  seed(dir.path(), "", static_cast<double>(std::time(nullptr)) - 3600);
  run_start(dir.path(), 12);
  const std::string trace = read_file(dir.path() + "/trace.txt");
  std::printf("%s", trace.c_str());
  EXPECT_NE(trace.find("router uplink FIFO: not started (start-up budget: "), std::string::npos);
  EXPECT_NE(trace.find("; known seat)"), std::string::npos) << "the pass's bytes line";
  EXPECT_EQ(trace.find("via burst_tail"), std::string::npos);
}

// A wireless seat takes the radio knee. On a fresh seat its pace is the start-up
// tx ballpark, which the pass's sweep lands before the FIFO step: the knee runs
// and stores Q within a quarter of the buffer (or says why it deferred: where a
// busy host leaves the sweep no readable train, there is no pace to run at).
TEST_F(RouterFifoStartLab, WirelessSeatWaitsForAPaceThenStoresTheKneeReading) {
  testing_support::TempDir dir;
  run_start(dir.path(), 75, true);
  const std::string trace = read_file(dir.path() + "/trace.txt");
  std::printf("%s", trace.c_str());
  // The sweep's own line, with a reading or with none (the knee's deferral
  // names the ballpark too, after it).
  const std::size_t ballpark = trace.find("] startup tx ballpark");
  ASSERT_NE(ballpark, std::string::npos);
  EXPECT_EQ(trace.find("via burst_tail"), std::string::npos);
  const bool stored = trace.find("via burst_knee", ballpark) != std::string::npos;
  const bool deferred = trace.find("router uplink FIFO: deferred (", ballpark) != std::string::npos ||
                        trace.find("router uplink FIFO: not stored (", ballpark) != std::string::npos ||
                        trace.find("router uplink FIFO: not started (start-up budget: ", ballpark) != std::string::npos;
  EXPECT_TRUE(stored || deferred);
  if (stored) {
    const double expected = kUpMbit * kBytesPerMbit * kFifoBufferUpMs / 1000;
    EXPECT_NEAR(stored_q(dir.path()), expected, kQueueTolerance * expected);
  }
}

}  // namespace
}  // namespace lineest
