// The estimator's side of the tx top-up: when an upload epoch leaves the line
// unconfirmed, the tx decision may top the organic upload up with an active
// measurement of its own (at most one a minute):
//   slow line: a flood ramp towards the sink, i x F / 6 for i = 1..6 (F = the
//              ballpark minus the epoch's organic peak), stopped at the first
//              TTL-limited probe to the data-path hop whose RTT is inflated; the
//              line rate is then read from the interface's transmit counter
//   otherwise: the band search (bursts into the router's queue, a marker behind)
// This file binds the decision's hooks to the engines (lineest/probes/), the
// active-duty gate, the shared-line monitor, the consent record and the flood
// guard, and runs under the active-measurement slot "topup" (no other active
// measurement meanwhile). Every flood target is checked at the point of use: a documentation
// address whose route leaves through the default gateway, and only after the
// user accepted the terms. The probe mutex is held for the whole ramp or search.
#include <algorithm>
#include <mutex>
#include <vector>

#include "lineest/analysis/stats.h"
#include "lineest/decisions/tx_decision.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/os/clock.h"
#include "lineest/probes/band_search.h"
#include "lineest/probes/bucket_slope.h"
#include "lineest/probes/flood.h"
#include "lineest/probes/ttl_train.h"
#include "lineest/sched/router_fifo.h"
#include "lineest/store/consent_record.h"

namespace lineest {
namespace {

constexpr int kTx = 1;
constexpr double kDutySpacingS = 60.0;      // one active measurement a minute
constexpr double kNoIdleBound = 1e18;       // the top-up has no idle measure
constexpr int kTopUpFloodPort = 40000;
constexpr double kInflationRatio = 1.4;     // a probe RTT >= 1.4 x the idle baseline ...
constexpr double kMinInflationMs = 4.0;     // ... or 4 ms above it is inflated
constexpr int kRampSteps = 6;
constexpr double kRampWindowS = 0.35;
constexpr double kRateReadS = 0.15;         // the counter read that gives the line rate
constexpr double kRecentMeasureS = 1800.0;  // measurements this young steer the band search

// The median of the line's measurements of the last 30 minutes; 0 when none.
double recent_measure_median(const LineRecord& line, double now_s) {
  std::vector<double> values;
  for (const auto& [value, t] : line.line_est) {
    if (value > 0 && now_s - t >= 0 && now_s - t <= kRecentMeasureS) values.push_back(value);
  }
  return values.empty() ? 0.0 : median(values);
}

}  // namespace

bool RealEstimator::terms_accepted() { return terms_accepted_at(window_json_path()); }

void RealEstimator::bind_tx_topup(TxTopUpHooks& h, const MainLoopArgs& args, LineRecord& line) {
  h.mono_now_s = [this] { return clock_->steady_s(); };
  h.duty_gate = [this, &args](double now_s, double last_active_s) {
    if (config_.no_probes) return false;
    ActiveDutyInputs in;
    in.direction = kTx;
    in.now_s = now_s;
    // The later of the main loop's stamp and the end of the estimator's last active measurement.
    in.last_end_s = std::max(last_active_s, last_active_end());
    in.spacing_s = kDutySpacingS;
    // Time-Exceeded answers count as usable only when the start-up saturation gate armed.
    in.te_available = args.gate_ok;
    in.foreign_traffic = shared_line_ && shared_line_->line_shared();
    in.idle_bound = kNoIdleBound;
    return active_duty_gate(in).allowed;
  };
  // The active-measurement slot "topup": taken only when free, released only by its taker.
  h.begin_slot = [this](const std::string& name) { return begin_active_measurement(name); };
  h.end_slot = [this] { end_active_measurement(true); };
  // The tx active-burst status while the top-up runs; cleared with the end stamp.
  h.set_active_burst = [this](bool tx_on) {
    if (tx_on) {
      set_active_burst(false, true, false);
    } else {
      set_active_burst(false, false, true);
    }
  };
  h.set_running = [this](bool running) { active_measurement_running_.store(running ? 1 : 0); };
  h.flood_host = [this] {
    std::lock_guard g(mutex_);
    return setup_.flood_host;
  };
  h.terms_accepted = [this] { return terms_accepted(); };
  h.flood = [this, &args](double F, const std::string& host) {
    FloodTopUpResult out;
    const int ifindex = args.ifindex;
    const auto rate_reader = [this, ifindex] {
      const IfCounters before = read_counters(ifindex);
      const double t0 = clock_->steady_s();
      clock_->sleep_for(kRateReadS);
      const IfCounters after = read_counters(ifindex);
      return counter_tx_rate(before, after, clock_->steady_s() - t0);
    };
    const auto permit = [this](const std::string& target) { return flood_permitted(target); };
    RealActiveProber prober(permit);
    SinkFloodTopup r;
    {
      std::lock_guard probe(probe_mutex_);
      r = run_sink_flood_topup(prober, host, kTopUpFloodPort, permit, args.target, args.dp_ttl, args.gate_idle_ms, F,
                               rate_reader, kInflationRatio, kMinInflationMs, kRampSteps, kRampWindowS);
    }
    out.found = r.ramp.found;
    out.has_value = r.ramp.has_value;
    out.value = r.ramp.value;
    return out;
  };
  h.band_search = [this, &args, &line](const std::string& host) -> std::pair<double, bool> {
    const auto permit = [this](const std::string& target) { return flood_permitted(target); };
    RealActiveProber prober(permit);
    OverflowEdge edge;
    BandResult b;
    bool trusted = false;
    std::string slope_text;
    const double q = line.router_fifo.usable_q_bytes();
    {
      std::lock_guard probe(probe_mutex_);
      // As the tx burst: a shaper's bucket inflates one burst size, so the
      // reading is corrected by the drain slope, and it is a measurement only
      // when the drains agreed.
      std::vector<OverflowReading> readings;
      b = band_search(prober, args.target, args.dp_ttl, args.ifindex, host, q,
                      recent_measure_median(line, clock_->unix_s()), &edge, nullptr, nullptr, &readings,
                      BandSearchOptions{.slope_corrected = true});
      if (b.ok) {
        slope_text = correct_for_bucket(prober, {args.target, args.dp_ttl, args.ifindex, host, kBandFloodPort, q},
                                        readings, b.rate_Bps, &trusted);
      }
    }
    if (edge.set()) {
      line.router_fifo.merge(overflow_edge_candidate(edge, clock_->unix_s()));
      persist("persist_fp", kTx, 0, 0, 0);
      note(router_fifo_text(line.router_fifo));
    }
    if (!slope_text.empty()) note("tx top-up: " + slope_text);
    return {b.rate_Bps, b.ok && trusted};
  };
}

}  // namespace lineest
