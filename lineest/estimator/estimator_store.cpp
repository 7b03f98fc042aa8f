// The estimator's side of the line store: the persist point, clearing learned
// data, opening the store at start-up, the remembered line, the path summary of
// the start-up and the refused-press record.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "lineest/analysis/interface_counters.h"
#include "lineest/base/units.h"
#include "lineest/decisions/commit_store.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/sched/path_facts.h"
#include "lineest/gateway/shared_line_monitor.h"
#include "lineest/probes/hop_survey.h"
#include "lineest/probes/path_probe_targets.h"
#include "lineest/probes/probe_primitives.h"
#include "lineest/store/clear_store.h"
#include "lineest/store/files.h"
#include "lineest/store/remembered_line.h"

namespace lineest {
namespace {

constexpr const char* kStaleSaveLine = "dropped a stale save from a cleared session (store kept empty)";
constexpr int kMinPathTtl = 2;
constexpr double kOwnBurstSettle_s = 10.0;  // the WAN meter's rates trail a burst by a few polls
// Own traffic this recent keeps the shared-line monitor's probes from counting as idle.
constexpr std::int64_t kOwnRecent_ms = 1500;
constexpr double kRestoreConfidence = 0.5;  // a remembered value: trusted, not re-measured
constexpr int kNoStepDownIndex = -1;

}  // namespace

void RealEstimator::persist(std::string_view name, int direction, double value, int tier, int tag) {
  const bool fresh = clear_generation_.load() == startup_generation_;
  commit_.notify_line_event(std::string(name), direction, value, tier, static_cast<CommitSource>(tag),
                            fresh ? "persist:write" : "persist:drop-stale", fresh);
  save_store(fresh);
}

void RealEstimator::persist_quietly() { save_store(clear_generation_.load() == startup_generation_); }

void RealEstimator::save_store(bool fresh) {
  StoreSaveResult result = StoreSaveResult::dropped_stale;
  if (fresh) result = store_.save();
  if (result == StoreSaveResult::dropped_stale) {
    if (!stale_save_logged_) {
      stale_save_logged_ = true;
      log(kStaleSaveLine);
    }
    return;
  }
  if (result == StoreSaveResult::refused_newer && !newer_store_logged_) {
    newer_store_logged_ = true;
    log("line store: " + newer_store_line(store_.source_schema()));
  }
  note_store_save(result);
}

void RealEstimator::note_store_save(StoreSaveResult result) {
  // A failed save is traced once for each cause (a read-only or full data
  // folder fails every save alike), and again only after a save landed.
  std::string fault;
  if (result == StoreSaveResult::refused_unread) {
    fault = "linespeed_fp.json could not be read at start; not saving over it until the next start";
  } else if (save_failed(result)) {
    fault = "could not be saved (" + save_failure_text(result) + "); the learned values live on until the program ends";
  } else if (result != StoreSaveResult::written) {
    return;
  }
  bool changed = false;
  {
    std::lock_guard g(mutex_);
    changed = fault != store_save_fault_;
    store_save_fault_ = fault;
  }
  if (changed && !fault.empty()) log("line store: " + fault);
}

std::string RealEstimator::storeSaveFault() {
  std::lock_guard g(mutex_);
  return store_save_fault_;
}

void RealEstimator::clearAll() {
  std::string line;
  std::string read_note;
  // The generation first: from here on no commit or persist of the old
  // session lands. The commit gate's reset takes the main mutex itself.
  clear_generation_.fetch_add(1);
  commit_.reset_for_clear();
  {
    std::lock_guard g(mutex_);
    const bool this_line = !seat_nic_key_.empty() || !seat_line_key_.empty();
    const ClearFileResult r =
        this_line ? clear_store_file(seat_nic_key_, seat_line_key_) : clear_store_file("", "");
    last_clear_scope_ = r.scope;
    sample_.max_tx = 0;
    sample_.max_rx = 0;
    sample_.max_tx_ts = 0;
    sample_.max_rx_ts = 0;
    sample_.max_rx_ballpark = false;
    sample_.max_tx_ballpark = false;
    reset_histories_.store(true);
    const bool fresh = running_ && !config_.no_probes;
    if (fresh) restart_requested_ = true;
    line = clear_trace_line(r, fresh);
    read_note = r.read_note;
  }
  cv_.notify_all();
  if (!read_note.empty()) log("line store: " + read_note);
  log(line);
}

void RealEstimator::open_line_store(const LineIdentity& identity) {
  store_ = LineStore::load(line_store_path());
  if (!store_.load_note().empty()) log("line store: " + store_.load_note());
  store_.select(identity.nic, identity.line);
  {
    std::lock_guard g(mutex_);
    seat_nic_key_ = store_.cur_nic;
    seat_line_key_ = store_.cur_line;
  }
  const double fresh_s = std::max(0.0, config_.hwm_fresh_days) * kSPerDay;
  LineRecord no_line;
  const auto line = store_.line.find(store_.cur_line);
  restore_remembered_line(line != store_.line.end() ? line->second : no_line, fresh_s);
}

void RealEstimator::restore_remembered_line(LineRecord& line, double fresh_s) {
  const auto seat = store_.seat.find(seat_key(store_.cur_nic, store_.cur_line));
  RememberedLineOps ops;
  ops.committed_value = [this](int direction) -> std::optional<double> {
    const CommittedLine c = committed_line(direction);
    if (!c.set) return std::nullopt;
    return c.value;
  };
  ops.commit = [this, &line, fresh_s](int direction, const CommittedRate& c, int tier) -> std::string {
    // The stored value passes the reading gate with the evidence it was stored
    // with; one written before values carried it is measured again.
    commit_.open_reading(direction, stored_evidence(direction, c));
    const CommitVerdict v = commit_line(direction, c.bps, kRestoreConfidence, CommitSource::passive, c.t, fresh_s,
                                        false, line, tier, kNoStepDownIndex, false, "restore", false);
    commit_.forget_reading(direction);
    return commit_verdict_name(v, {committed_line(0), committed_line(1)}, direction);
  };
  ops.publish_line_values = [this] { publish_line_values(); };
  ops.log = [this](const std::string& text) { log(text); };
  lineest::restore_remembered_line(seat == store_.seat.end() ? nullptr : &seat->second, fresh_s,
                                   clock_->unix_s(), ops);
  // The stored high-water marks pass the gate as the stored line does: one
  // without its evidence, or outside it, is neither shown, nor seeds the line,
  // nor floors it, until a reading sets the mark again.
  bool marks_moved = false;
  for (const int direction : {0, 1}) {
    HighWater& mark = line_high_water(line, direction);
    const HighWater gated = commit_.restore_mark(direction, mark);
    if (gated.bps == mark.bps) continue;
    mark = gated;
    marks_moved = true;
  }
  if (marks_moved) persist("persist_fp", 0, 0, 0, 0);
}

std::string RealEstimator::log_path_flags(const std::vector<int>& ttls, const LineIdentity& identity,
                                          const std::string& gateway) {
  const int max_ttl = ttls.empty() ? kMinPathTtl : ttls.back();
  const std::vector<std::string> targets = path_probe_targets(config_.sat_probe_host);
  HopSurvey survey;
  {
    std::lock_guard probe(probe_mutex_);
    survey = hop_survey(targets, max_ttl, false);
  }
  log("hop survey: " + hop_survey_text(survey));
  std::string anchored;
  for (const std::string& t : targets) {
    const bool used = std::any_of(survey.hops.begin(), survey.hops.end(),
                                  [&](const HopRecord& h) { return h.direction == t; });
    if (used) {
      anchored = t;
      break;
    }
  }
  // The path key: the lowest-TTL hop (with an address) towards the anchored target.
  path_key_ = path_key_from_hops(survey.hops, anchored, identity.nic, gateway, clock_->unix_s());

  std::string interface_name;
  {
    std::lock_guard g(mutex_);
    interface_name = adapter_info_.interface;
  }
  const bool vpn_shim = is_filter_adapter_name(interface_name);
  const bool cgn = survey.cgn_seen;
  if (!path_flags_logged_ || cgn != path_flags_cgn_ || vpn_shim != path_flags_vpn_) {
    path_flags_logged_ = true;
    path_flags_cgn_ = cgn;
    path_flags_vpn_ = vpn_shim;
    log(std::string("path flags: cgn=") + (cgn ? "yes" : "no") +
        (cgn ? " (TTL probes may expire inside the carrier NAT, not at our edge \xe2\x80\x94 dp-RTT reads a queue "
               "that may not be ours)"
             : "") +
        " vpn_shim=" + (vpn_shim ? "yes" : "no") + (vpn_shim ? " (counters are tunnel-side)" : ""));
  }

  const std::vector<HopRecord> hops = select_hops(survey, HopSelection::echo_usable, max_ttl);
  if (!hops.empty()) {
    const HopRecord& h = hops.front();
    echo_hop_ttl_ = h.ttl;
    echo_hop_addr_ = h.ip;
    echo_hop_ip_ = ipv4_from_text(h.ip);
    echo_hop_known_ = true;
    echo_hop_usable_ = true;
    const std::string direction = anchored.empty() ? config_.sat_probe_host : anchored;
    if (h.direction != direction) {
      log("probe direction: echo hop " + h.ip + " anchored via " + h.direction + " (cross-candidate)");
    }
    if (direction != config_.sat_probe_host) {
      log("probe direction: " + direction + " (default collapsed to target)");
    }
    return direction;
  }
  const std::string fallback = anchored.empty() ? config_.sat_probe_host : anchored;
  echo_hop_ttl_ = max_ttl;
  echo_hop_addr_ = fallback;
  echo_hop_ip_ = ipv4_from_text(fallback);
  echo_hop_known_ = true;
  echo_hop_usable_ = false;
  if (!anchored.empty()) {
    log("probe direction: " + anchored + " (TE hops answer, none echo-answering <= ttl " +
        std::to_string(max_ttl) + " - hop echo/minRTT unavailable)");
  } else {
    log("probe direction: all candidates collapse to target - hop echo/minRTT unavailable");
  }
  return fallback;
}

void RealEstimator::start_shared_line_monitor(const std::string& target, int dp_ttl) {
  double idle_secs = 0;
  {
    std::lock_guard g(mutex_);
    idle_secs = setup_.share_idle_secs;
    share_monitor_on_ = idle_secs > 0;
  }
  if (idle_secs <= 0 || config_.no_probes) return;
  // The start-up saturation gate's dp TTL stands in for 0.
  const int ttl = dp_ttl;
  if (ttl == 0 && !echo_hop_usable_) {
    log("shared-line monitor: no dp-TTL path and no echo-usable hop - monitor disabled");
    return;
  }
  if (!deps_.skip_hop_search) locate_target_hop(target);
  SharedLineSettings settings;
  settings.share_idle_secs = idle_secs;
  settings.share_busy_hz = config_.share_busy_hz;
  settings.share_busy_secs = config_.share_busy_secs;
  settings.share_recompare_secs = config_.share_recompare_secs;
  settings.share_sigmas = config_.share_sigmas;
  settings.sat_rtt_min_infl_ms = config_.sat_rtt_min_infl_ms;
  if (shared_line_) {
    shared_line_->stop();
    shared_line_.reset();
  }
  SharedLinePath path{echo_hop_addr_, ipv4_from_text(echo_hop_addr_), echo_hop_ttl_, target, ttl};
  SharedLineProbes probes;
  probes.udp_ttl = [this](const std::string& to, int probe_ttl, int port, double timeout_s) {
    return udp_probe(to, probe_ttl, port, timeout_s);
  };
  probes.echo = [this](const std::string& to, int probe_ttl, int timeout_ms, int payload_bytes) {
    return echo(to, probe_ttl, timeout_ms, payload_bytes);
  };
  auto monitor = std::make_unique<SharedLineMonitor>(path, settings, probe_mutex_, ping_log_, probes,
                                                     deps_.monitor_clock ? deps_.monitor_clock : clock_);
  monitor->set_inputs([this] {
    SharedLineInputs in;
    in.own_rx = live_rates_.rx_Bps.load();
    in.own_tx = live_rates_.tx_Bps.load();
    in.own_recent = live_rates_.own_bytes.recent_peak_Bps(kOwnRecent_ms);
    // Our own traffic is busy above the quiet floor, not only above the organic
    // trigger: an upload that fills a slow uplink stays under the trigger, and
    // the RTT rise it causes is ours, not a housemate's.
    in.busy_threshold = live_rates_.quiet_floor_Bps.load();
    if (in.busy_threshold <= 0) in.busy_threshold = live_rates_.trigger_Bps.load();
    in.rx_line = live_rates_.line_rx_Bps.load();
    in.tx_line = live_rates_.line_tx_Bps.load();
    in.wan_rx = live_rates_.wan_rx_Bps.load();
    in.wan_tx = live_rates_.wan_tx_Bps.load();
    in.wan_present = live_rates_.wan_valid.load();
    in.wireless = live_rates_.wireless.load();
    {
      std::lock_guard g(live_rates_.wan_span_mutex);
      in.wan_span = live_rates_.wan_span;
    }
    // The gateway counts our own bursts too (and the main loop's rates stand still
    // while one runs): for a while after one, the WAN traffic is taken as ours.
    const double burst_end = live_rates_.own_burst_end_s.load();
    if (live_rates_.own_burst.load() || (burst_end > 0 && clock_->steady_s() - burst_end < kOwnBurstSettle_s)) {
      in.own_rx = std::max(in.own_rx, in.wan_rx);
      in.own_tx = std::max(in.own_tx, in.wan_tx);
    }
    return in;
  });
  // Each RTT sample is judged against our own bytes around it, once the
  // interface's history has reached it.
  monitor->set_own_traffic([this](std::int64_t from_ms, std::int64_t to_ms) {
    return live_rates_.own_bytes.peak_between(from_ms, to_ms);
  });
  monitor->start();
  log("shared-line monitor: started on " +
      (ttl > 0 ? "UDP-TTL-" + std::to_string(ttl) + " towards " + target : "the ICMP hop " + echo_hop_addr_) +
      (echo_hop_usable_ ? " with echo hop " + echo_hop_addr_ : std::string()));
  const std::optional<double> idle_ms = monitor->idle_baseline_ms();
  shared_line_ = std::move(monitor);
  std::lock_guard g(mutex_);
  adapter_info_.icmp_hop = echo_hop_ttl_;
  adapter_info_.icmp_ip = echo_hop_addr_;
  if (idle_ms) adapter_info_.icmp_idle_ms = *idle_ms;
}

}  // namespace lineest
