// The burst-queue engine against the line lab: the burst tail reads the router's
// uplink queue, whose size the lab sets (tbf on the router's WAN side: the
// shaped rate times the buffer time), and the estimator's start stores it.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lineest/burstq/bq_real_net.h"
#include "lineest/os/interfaces.h"
#include "tests/lab/lab_support.h"

namespace lineest {
namespace {

constexpr double kUpMbit = 8;
constexpr int kTries = 3;  // a series may refuse in a noisy moment (the relay shares the machine's CPUs)
constexpr double kBytesPerMbit = 125000.0;
constexpr int kIspTtl = 2;             // 1 = router, 2 = isp: the marker crosses the router's WAN queue
constexpr double kQueueTolerance = 0.25;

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
  lab::LabParams p;
  p.up_mbit = kUpMbit;
  p.buffer_up_ms = GetParam();
  lab::LabGuard guard(p);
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

INSTANTIATE_TEST_SUITE_P(UplinkBuffers, BurstTailLab, ::testing::Values(50.0, 100.0, 200.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param)) + "ms"; });

}  // namespace
}  // namespace lineest
