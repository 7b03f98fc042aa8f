// The minimum-RTT run and the idle data-path baseline: a few probes towards the
// path's target at its data-path TTL (or echoes to the first hop that answers
// them) lower the line's RTT floor, which is kept in the live sample and on the
// line record; the data-path RTTs of a quiet run become the seat's idle baseline
// unless they sit well above the floor (then the window was not idle).
#include <cstdio>

#include "lineest/estimator/flow_tick_members.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/passive/min_rtt.h"

namespace lineest {
namespace {

constexpr int kMinRttProbes = 5;
constexpr double kUdpProbeTimeout_s = 1.0;
constexpr int kEchoTtl = 64;
constexpr int kEchoTimeout_ms = 800;
constexpr int kEchoPayload_bytes = 32;
constexpr int kProbePortSpan = 64;
constexpr int kUdpProbeBasePort = 33434;
constexpr const char* kPersistFp = "persist_fp";
constexpr double kSrttLowerMargin_ms = 1e-9;  // a candidate must be lower, not equal in floating point

}  // namespace

void RealEstimator::measure_min_rtt(const std::string& target, int ttl, bool publish) {
  PassiveMembers& p = passive_;
  if (ttl == 0) ttl = passive_dp_ttl_;
  std::vector<double> rtts;
  std::string label;
  if (ttl > 0) {
    std::lock_guard probe(probe_mutex_);
    p.dp_series.clear();
    for (int n = 0; n < kMinRttProbes && is_running(); ++n) {
      const int port = kUdpProbeBasePort + (probe_sequence_++ % kProbePortSpan);
      if (const auto rtt = udp_probe(target, ttl, port, kUdpProbeTimeout_s)) {
        rtts.push_back(*rtt);
        p.dp_series.push_back(*rtt);
      }
    }
    label = "dp TTL-" + std::to_string(ttl);
  } else if (echo_hop_usable_ && !echo_hop_addr_.empty() && echo_hop_addr_ != target) {
    for (int n = 0; n < kMinRttProbes && is_running(); ++n) {
      if (const auto rtt = echo(echo_hop_addr_, kEchoTtl, kEchoTimeout_ms, kEchoPayload_bytes)) rtts.push_back(*rtt);
    }
    label = "hop echo " + echo_hop_addr_;
  }
  const std::int64_t now_ms = clock_->unix_ms();
  MinRttFloorStep step;
  {
    std::lock_guard g(mutex_);
    step = lower_min_rtt_floor(p.min_rtt_floor_ms, rtts);
    if (step.measured) {
      p.min_rtt_floor_ms = step.floor_ms;
      sample_.min_rtt = step.floor_ms;
      sample_.min_rtt_ts = now_ms;
      if (publish) {
        sample_.last_ping = step.run_min_ms;
        sample_.last_ping_ts = now_ms;
      }
    }
  }
  if (step.measured && publish) ping_log_.add(now_ms, step.run_min_ms, false);
  char buf[160];
  if (step.measured && (publish || step.improved)) {
    std::snprintf(buf, sizeof buf, "minRTT (%s) %.1f ms", label.c_str(), step.floor_ms);
    log(buf);
  } else if (!step.measured && publish) {
    if (p.etw_srtt_ms) {
      std::snprintf(buf, sizeof buf,
                    "minRTT (first-hop band) unavailable; etw srtt %.1f ms stands apart (full-path band, not served)",
                    *p.etw_srtt_ms);
      log(buf);
    } else {
      log("minRTT unavailable (no TTL path, no usable first hop)");
    }
  }
  if (p.min_rtt_floor_ms > 0 && clear_generation_.load() == startup_generation_ && !store_.cur_line.empty()) {
    store_.lower_minrtt(store_.cur_line, p.min_rtt_floor_ms);
  }
}

void RealEstimator::note_etw_srtt(std::uint64_t report, int flows) {
  PassiveMembers& p = passive_;
  p.etw_srtt_report = report;
  p.etw_srtt_flows = flows;
  const auto rtt_us = static_cast<std::uint32_t>(report & 0xffffffffu);
  const auto n = static_cast<std::uint32_t>(report >> 32);
  if (n == 0 || rtt_us == 0) return;
  flow_tick().srtt_noted = true;
  const double rtt_ms = rtt_us / 1000.0;
  if (p.etw_srtt_ms && !(rtt_ms < *p.etw_srtt_ms - kSrttLowerMargin_ms)) return;
  p.etw_srtt_ms = rtt_ms;
  char buf[192];
  std::snprintf(buf, sizeof buf,
                "minRTT candidate (etw srtt) %.1f ms (n=%u, flows=%d) - full-path band, kept apart from first-hop minRTT",
                rtt_ms, n, flows);
  log(buf);
}

void RealEstimator::check_dp_rtt_baseline(bool run) {
  PassiveMembers& p = passive_;
  if (!run) return;
  const DpBaselineStep step = check_dp_baseline(p.dp_series, p.min_rtt_floor_ms, p.dp_baseline_refused);
  if (!step.line.empty()) log(step.line);
  if (step.action == DpBaselineAction::refuse) p.dp_baseline_refused = true;
  if (step.action != DpBaselineAction::accept) return;
  p.dp_baseline_refused = false;
  {
    std::lock_guard g(mutex_);
    SeatRecord& seat = current_seat_record(store_);
    seat.dp_base_med = step.median_ms;
    seat.dp_base_mad = step.mad_ms;
    seat.dp_base_t = clock_->unix_s();
  }
  persist(kPersistFp, 0, 0, 0, 0);
}

}  // namespace lineest
