// Probe series built from TTL-limited UDP probes:
// - ttl_probe_series: for each TTL in order, `count` probes; the first TTL with
//   at least max(2, count/2) answers is accepted, and its median RTT and median
//   absolute deviation (MAD = median |rtt - median|) describe the hop.
// - rtt_under_load_series: n probes during a traffic burst, each paired with the
//   interface's receive and transmit byte rates over the probe's own span
//   (32-bit counter differences, so a wrap between readings still gives the
//   true small difference).
// Nothing logs; failures are `ok` false or a shorter list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lineest {

struct TtlSeriesResult {
  int ttl = 0;
  double median_ms = 0.0;
  double mad_ms = 0.0;
  bool ok = false;
};

struct LoadedRttSample {
  double tx_Bps = 0.0;
  double rx_Bps = 0.0;
  double rtt_ms = 0.0;
};

// (receive octets, transmit octets) of the measured interface, 32-bit; empty when unreadable.
using OctetCounterReader = std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>()>;

// stop: asked before each probe; true ends the series without a TTL (a stage's deadline).
[[nodiscard]] TtlSeriesResult ttl_probe_series(const std::string& destination,
                                               const std::vector<int>& ttls, int count,
                                               const std::function<bool()>& stop = {});

[[nodiscard]] std::vector<LoadedRttSample> rtt_under_load_series(
    const std::string& destination, int ttl, int n, double spacing_s,
    const OctetCounterReader& read_counters, std::uint16_t base_port);

// The same series over the caller's probe, clock and sleep (the estimator's
// seams): probe(port) gives the RTT in ms when a Time-Exceeded answered.
struct LoadedSeriesActs {
  std::function<std::optional<double>(std::uint16_t port)> probe;
  std::function<double()> now_s;  // monotonic seconds
  std::function<void(double seconds)> sleep_s;
  std::function<bool()> cancelled;
};
[[nodiscard]] std::vector<LoadedRttSample> rtt_under_load_series(int n, double spacing_s,
                                                                 const OctetCounterReader& read_counters,
                                                                 std::uint16_t base_port, const LoadedSeriesActs& acts);

// The series' acceptance rule: answers needed out of count probes.
[[nodiscard]] int ttl_series_answers_needed(int count);

// Median and MAD of a hop's RTTs, as ttl_probe_series reports them.
[[nodiscard]] TtlSeriesResult summarise_ttl_rtts(int ttl, const std::vector<double>& rtts_ms);

}  // namespace lineest
