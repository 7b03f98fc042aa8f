// dprtt: the data-path TTL (the first TTL at which at least 2 of 4 TTL-limited
// UDP probes draw a Time-Exceeded) and the idle round-trip time at that TTL
// (median and MAD of 20 probes). The excess-delay stages measure against this
// baseline, so it is compared with the seat's minRTT floor:
//   base_sigma = (min - floor) / MAD;  3 or more: not an idle window.
// The comparison only informs; it changes neither the result nor the baseline.
#include <cstdio>

#include "lineest/deepcal/stage_parts.h"
#include "lineest/deepcal/stages.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {
namespace {

constexpr int kScanProbes = 4;
constexpr int kBaselineProbes = 20;
constexpr double kProbeTimeoutS = 1.0;

std::string fmt(const char* format, auto... args) {
  char buf[768];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

}  // namespace

StageResult stage_dprtt(DeepCalContext& ctx) {
  const std::string& host = ctx.options.probe_host;
  std::vector<std::pair<int, int>> scan;
  for (const int ttl : dp_ttl_list(ctx.options.max_ttl)) {
    if (ctx.cancelled()) break;
    int answers = 0;
    for (int k = 0; k < kScanProbes; ++k) {
      const auto port = static_cast<std::uint16_t>(kUdpProbeBasePort + k);
      if (udp_ttl_probe(host, ttl, port, kProbeTimeoutS).ok) ++answers;
    }
    scan.emplace_back(ttl, answers);
  }
  const int ttl = data_path_ttl(scan);
  if (ttl == 0) {
    ctx.emit("scan=" + scan_text(scan) + " (no TTL answered)");
    return stage_failed("no TTL answered Time-Exceeded");
  }
  ctx.dp_ttl = ttl;
  ctx.dp_ttl_known = true;
  std::vector<double> samples;
  for (int k = 0; k < kBaselineProbes; ++k) {
    if (ctx.cancelled()) break;
    const auto port = static_cast<std::uint16_t>(kUdpProbeBasePort + k);
    const UdpTtlProbeResult r = udp_ttl_probe(host, ttl, port, kProbeTimeoutS);
    if (r.ok) samples.push_back(r.rtt_ms);
  }
  if (samples.empty()) return stage_failed("TTL " + std::to_string(ttl) + " stopped answering during baseline");
  const DpBaseline b = dp_baseline(samples);
  ctx.dp_med_ms = b.med_ms;
  ctx.dp_mad_ms = b.mad_ms;
  ctx.emit(fmt("ttl=%d scan=%s min=%.0fms med=%.0fms p90=%.0fms mad=%.1fms n=%d", ttl, scan_text(scan).c_str(),
               b.min_ms, b.med_ms, b.p90_ms, b.mad_ms, b.n));
  const double floor = ctx.store.seat_record(seat_key(ctx.identity.nic, ctx.identity.line)).minrtt_ms;
  const double sigma = base_sigma(b.min_ms, floor, b.mad_ms);
  if (floor > 0) ctx.emit(idle_test_line(floor, sigma));
  if (ctx.wifi) ctx.emit("wireless medium: MAD-floor caveat (idle jitter inflates the baseline)");
  nlohmann::json scan_obj = nlohmann::json::object();
  for (const auto& [t, n] : scan) scan_obj[std::to_string(t)] = n;
  return stage_ok({{"ttl", ttl},
                   {"scan", scan_obj},
                   {"min_ms", b.min_ms},
                   {"med_ms", b.med_ms},
                   {"p90_ms", b.p90_ms},
                   {"mad_ms", b.mad_ms},
                   {"n", b.n},
                   {"seat_minrtt_ms", floor > 0 ? floor : 0.0},
                   {"base_sigma", sigma}});
}

}  // namespace lineest
