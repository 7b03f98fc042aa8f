/*
 * Sends TTL-limited UDP probes one after another and reduces their answers to two kinds of
 * reading. The hop search tries each TTL in the caller's order, gathers its RTTs, and summarises
 * the first TTL that passes the acceptance rule. The loaded series brackets each probe with two
 * counter readings and turns the differences into byte rates. Its public form binds the real
 * probe, clock, sleep and cancel flag, then hands over to the form that takes them as functions.
 */
#include "lineest/probes/probe_series.h"

#include <algorithm>
#include <cmath>

#include "lineest/analysis/stats.h"
#include "lineest/base/cancel.h"
#include "lineest/os/clock.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {
namespace {

// One second per probe: a Time-Exceeded from the first hops takes milliseconds.
constexpr double kSeriesProbeTimeoutS = 1.0;
// A TTL needs at least this many answers however small the count.
constexpr int kMinAnswers = 2;
// Byte rates are formed over at least 1 ms so a very fast probe gives no spike.
constexpr double kMinRateSpanS = 0.001;

}  // namespace

// Integer division rounds down: 20 probes need 10 answers, 5 need 2. A count of 1 still needs 2,
// so it can never be accepted.
int ttl_series_answers_needed(int count) { return std::max(kMinAnswers, count / 2); }

// Sets ok whatever the number of RTTs, so the caller applies the acceptance rule first. RTTs of
// 10, 12 and 20 ms give median 12, deviations 2, 0 and 8, and MAD 2.
TtlSeriesResult summarise_ttl_rtts(int ttl, const std::vector<double>& rtts_ms) {
  TtlSeriesResult r;
  r.ttl = ttl;
  r.median_ms = median(rtts_ms);
  std::vector<double> dev;
  dev.reserve(rtts_ms.size());
  for (double v : rtts_ms) dev.push_back(std::fabs(v - r.median_ms));
  r.mad_ms = median(std::move(dev));
  r.ok = true;
  return r;
}

TtlSeriesResult ttl_probe_series(const std::string& destination, const std::vector<int>& ttls,
                                 int count, const std::function<bool()>& stop) {
  for (const int ttl : ttls) {
    std::vector<double> rtts;
    for (int i = 0; i < count; ++i) {
      // Stopping midway discards the answers this TTL already has, even if they would suffice.
      if (stop && stop()) return TtlSeriesResult{};
      const auto port = static_cast<std::uint16_t>(kUdpProbeBasePort + i);
      const UdpTtlProbeResult p = udp_ttl_probe(destination, ttl, port, kSeriesProbeTimeoutS);
      if (p.ok) rtts.push_back(p.rtt_ms);
    }
    if (static_cast<int>(rtts.size()) >= ttl_series_answers_needed(count))
      return summarise_ttl_rtts(ttl, rtts);
  }
  return TtlSeriesResult{};
}

std::vector<LoadedRttSample> rtt_under_load_series(const std::string& destination, int ttl, int n,
                                                   double spacing_s,
                                                   const OctetCounterReader& read_counters,
                                                   std::uint16_t base_port) {
  LoadedSeriesActs acts;
  acts.probe = [&](std::uint16_t port) -> std::optional<double> {
    const UdpTtlProbeResult p = udp_ttl_probe(destination, ttl, port, kSeriesProbeTimeoutS);
    if (!p.ok) return std::nullopt;
    return p.rtt_ms;
  };
  acts.now_s = [] { return qpc_seconds(); };
  acts.sleep_s = [](double s) { os::sleep_until_monotonic_ns(os::monotonic_ns() + static_cast<std::int64_t>(s * 1e9)); };
  acts.cancelled = [] { return cancel_requested(); };
  return rtt_under_load_series(n, spacing_s, read_counters, base_port, acts);
}

std::vector<LoadedRttSample> rtt_under_load_series(int n, double spacing_s, const OctetCounterReader& read_counters,
                                                   std::uint16_t base_port, const LoadedSeriesActs& acts) {
  std::vector<LoadedRttSample> out;
  const auto cancelled = [&] { return acts.cancelled && acts.cancelled(); };
  for (int i = 0; i < n && !cancelled(); ++i) {
    const auto first = read_counters ? read_counters() : std::nullopt;
    const double t0 = acts.now_s();
    const auto port = static_cast<std::uint16_t>(base_port + i);
    const std::optional<double> rtt = acts.probe ? acts.probe(port) : std::nullopt;
    const auto second = read_counters ? read_counters() : std::nullopt;
    const double t1 = acts.now_s();
    // A missing answer or counter reading drops the sample, so positions in the result need not
    // match probe numbers.
    if (rtt && first && second) {
      const double dt = std::max(t1 - t0, kMinRateSpanS);
      // Unsigned subtraction survives one wrap: 4294967000 to 704 gives 1000.
      const std::uint32_t rx = second->first - first->first;  // modulo 2^32
      const std::uint32_t tx = second->second - first->second;
      out.push_back({static_cast<double>(tx) / dt, static_cast<double>(rx) / dt, *rtt});
    }
    // The pause runs from the end of one probe, so the probe's own wait adds to the spacing.
    if (spacing_s > 0 && !cancelled()) acts.sleep_s(spacing_s);
  }
  return out;
}

}  // namespace lineest
