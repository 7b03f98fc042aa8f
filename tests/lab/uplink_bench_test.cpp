// Benchmark (not run by ctest: DISABLED_): the start-up tx ballpark on shaped
// uplinks. For each line it runs what a fresh start runs (the gate, then the
// k-train or, on a fast line, the band search), and prints the ballpark's error
// against the shaped rate and the bytes it put on the line against the budget of
// 0.5 s of the uplink. Run with --gtest_also_run_disabled_tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lineest/os/interfaces.h"
#include "lineest/probes/band_search.h"
#include "lineest/probes/saturation_gate.h"
#include "lineest/probes/ttl_train.h"
#include "tests/lab/lab_support.h"

namespace lineest {
namespace {

// 20 bytes of IPv4 header plus 8 of UDP, so a 1472-byte payload counts as a 1500-byte packet.
constexpr double kIpUdpHeader = 28;

// Counts the IP bytes the measurement sends.
class CountingProber : public ActiveProber {
 public:
  // Keeps only a reference: the wrapped prober must outlive this one.
  explicit CountingProber(ActiveProber& inner) : inner_(inner) {}
  // Running total of what was requested, added before the inner call and whatever its result; the
  // caller zeroes it to start a new phase.
  double bytes = 0;
  TtlTrainResult send_ttl_train(const std::string& d, int ttl, int count, int payload, double t, bool e) override {
    bytes += count * (payload + kIpUdpHeader);
    return inner_.send_ttl_train(d, ttl, count, payload, t, e);
  }
  OverflowProbeResult burst_overflow_probe(const std::string& m, int ttl, int ifx, int frames, double base,
                                           const std::string& f, int port) override {
    // Full-size frames plus one datagram with a 1-byte payload: 40 frames add 40 * 1500 + 29 =
    // 60029 bytes.
    bytes += frames * (1472 + kIpUdpHeader) + 1 + kIpUdpHeader;
    return inner_.burst_overflow_probe(m, ttl, ifx, frames, base, f, port);
  }
  TtlSeriesResult ttl_probe_series(const std::string& d, const std::vector<int>& ttls, int n) override {
    return inner_.ttl_probe_series(d, ttls, n);
  }
  void sleep_s(double s) override { inner_.sleep_s(s); }
  bool cancelled() override { return inner_.cancelled(); }
  double unix_now_s() override { return inner_.unix_now_s(); }
  double steady_s() override { return inner_.steady_s(); }

 private:
  ActiveProber& inner_;
};

// Must run inside the client namespace, where cli0 lives; -1 when listing fails or no link has
// that name.
int cli0_index() {
  std::vector<os::LinkInfo> links;
  if (os::list_links(links) != 0) return -1;
  for (const auto& l : links) {
    if (l.name == "cli0") return l.index;
  }
  return -1;
}

TEST(UplinkBallparkBench, DISABLED_ErrorAndBytesPerShapedLine) {
  struct Line {
    double down, up;
  };
  const Line lines[] = {{40, 8}, {100, 20}, {2, 0.5}};
  const int runs = 3;
  std::printf("\n%-10s %-4s %-6s %10s %8s %12s %12s %8s\n", "line", "run", "method", "ballpark", "error",
              "bytes(gate)", "bytes(ball)", "budget");
  for (const Line& l : lines) {
    lab::LabParams p;
    p.down_mbit = l.down;
    p.up_mbit = l.up;
    // Each line gets its own lab, torn down at the end of the iteration. A skip below returns from
    // the whole test, so the remaining lines are not run either.
    lab::LabGuard guard(p);
    if (lab::unavailable_reason() || !guard.up()) GTEST_SKIP() << "lab: " << guard.error();
    const std::string server = lab::lab_addr("server");
    const std::string sink = lab::lab_addr("sink");
    // Declared after the guard, so it is destroyed first and the thread leaves the namespace
    // before the lab goes down.
    lab::ScopedNetns in("client");
    ASSERT_TRUE(in.ok()) << in.error();
    for (int run = 0; run < runs; ++run) {
      RealActiveProber real([&](const std::string& t) { return t == sink; });
      CountingProber prober(real);
      GateInputs g;
      g.probe_host = server;
      g.ttls = {2, 3, 4, 5};
      const GateOutcome gate = run_saturation_gate(prober, g);
      const double gate_bytes = prober.bytes;
      // Splits the count: the gate's bytes are saved above, and only what follows is set against
      // the budget.
      prober.bytes = 0;
      double value = 0;
      std::string method = "-";
      if (gate.enabled) {
        const KTrainBallpark k = run_k_trains(prober, server, gate.dp_ttl, gate.has_tau, gate.tau_us, 96, 6);
        // A valid k-train without a speed class counts as slow. A failed one gives an empty
        // regime, which takes neither branch and leaves value 0 and method "-".
        const std::string regime = k.ok ? (burst_speed_class(k.rate_Bps, gate.tau_us).empty()
                                               ? "slow"
                                               : burst_speed_class(k.rate_Bps, gate.tau_us))
                                        : "";
        if (regime == "slow") {
          value = k.rate_Bps;
          method = "k-train";
        } else if (regime == "fast") {
          // The k-train has already run here, so a fast line's ballpark bytes include both.
          const BandResult b = band_search(prober, server, gate.dp_ttl, cli0_index(), sink, 0, 0, nullptr, nullptr,
                                           nullptr);
          if (b.ok) value = b.rate_Bps;
          method = "band";
        }
      }
      // 1 Mbit/s is 125000 bytes/s: 8 Mbit/s gives 1000000, hence a budget of 500000 bytes.
      const double shaped = l.up * 125000.0;
      char name[32];
      std::snprintf(name, sizeof name, "%g/%g", l.down, l.up);
      // A reading of 1100000 against 1000000 prints 8.80 Mb and 10.0%; no reading prints -100%.
      std::printf("%-10s %-4d %-6s %8.2f Mb %7.1f%% %12.0f %12.0f %8.0f\n", name, run, method.c_str(),
                  value * 8e-6, value > 0 ? 100.0 * (value - shaped) / shaped : -100.0, gate_bytes, prober.bytes,
                  0.5 * shaped);
      std::fflush(stdout);
    }
  }
}

}  // namespace
}  // namespace lineest
