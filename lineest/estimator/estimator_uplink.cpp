// The estimator's adapters to the active uplink measurement at start-up: the hop
// survey, the saturation gate (its facts read from and written to the line
// store), and the start-up tx ballpark (k-trains on a slow line, the band search
// on a fast one). The measuring logic lives in lineest/probes/; this file only
// moves facts between the store, the trace and the probes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lineest/analysis/rate_compare.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/sched/path_facts.h"
#include "lineest/os/clock.h"
#include "lineest/probes/band_search.h"
#include "lineest/probes/saturation_gate.h"
#include "lineest/probes/ttl_train.h"
#include "lineest/sched/router_fifo.h"
#include "lineest/sched/startup_budget.h"

namespace lineest {
namespace {

constexpr int kKTrainFrames = 96;
constexpr int kKTrainPairs = 6;
constexpr const char* kFloodTermsRefusal = "flood refused: the terms are not accepted (no flood before the user accepts them)";

std::vector<int> parse_ttls(const std::string& text) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const long v = std::strtol(part.c_str(), nullptr, 10);
    if (v > 0 && v < 256) out.push_back(static_cast<int>(v));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

TrainRateLimit from_store(const RateLimit& r) {
  TrainRateLimit t;
  t.works = r.works;
  t.max_k = r.max_k;
  for (const auto& [k, n] : r.samples) t.samples.emplace_back(k, n);
  return t;
}

RateLimit to_store(const TrainRateLimit& t) {
  RateLimit r;
  r.works = t.works;
  r.max_k = t.max_k;
  for (const auto& [k, n] : t.samples) r.samples.emplace_back(k, n);
  return r;
}

// Why a series gave no rate, for "startup tx ballpark: none — sweep ...".
std::string k_train_no_rate(const KTrainBallpark& k) {
  if (k.batched_trains == 0) return "k-train gave no rate";
  return "k-train gave no rate (" + std::to_string(k.batched_trains) +
         " trains' answers stamped in batches: the host was busy)";
}

}  // namespace

bool RealEstimator::flood_permitted(const std::string& host) {
  // Only after the user accepted the terms (the consent record); then a
  // documentation address whose route leaves through the default gateway (a
  // refusal is traced once per target).
  if (!terms_accepted()) {
    if (!terms_refusal_traced_.exchange(true)) log(kFloodTermsRefusal);
    return false;
  }
  terms_refusal_traced_.store(false);
  return flood_target_.allow(host);
}

bool RealEstimator::startup_te_setup(MainLoopArgs* args) {
  reset_router_fifo_pass();
  const std::vector<int> ttls = parse_ttls(config_.sat_ttls);
  RealActiveProber prober([this](const std::string& host) { return flood_permitted(host); });
  LineRecord& line = store_.line_record(store_.cur_line);
  NicRecord& nic = store_.nic_record(store_.cur_nic);
  const double now = clock_->unix_s();

  // ---- the saturation gate ----
  GateInputs in;
  in.probe_host = args->target;
  in.ttls = ttls;
  in.stored_ttl = line.ttl;
  in.stored_ratelimit = from_store(line.ratelimit);
  in.coalescing_present = nic.coalescing.tau_measured;
  in.coalescing_tau_us = nic.coalescing.tau_measured ? nic.coalescing.tau_us : -1;
  // The facts of this route, when they are fresh, spare the gate its series;
  // the decision is traced either way.
  PathFactsCache facts(line.path_facts);
  const std::optional<PathFact> known = facts.find(path_key_);
  if (!ttls.empty()) {
    const PathFact cached = known ? *known : facts.newest().value_or(PathFact{});
    log(path_facts_decision(cached, path_key_, now, cached.t, kPathFactsReuseS));
  }
  if (known && path_facts_fresh(now, known->t, true, kPathFactsReuseS) && known->ttl >= 1 && known->ratelimit.works) {
    in.reusable_facts = std::make_pair(static_cast<int>(known->ttl), from_store(known->ratelimit));
  }
  GateOutcome gate;
  {
    std::lock_guard probe(probe_mutex_);
    gate = run_saturation_gate(prober, in);
  }
  line.ratelimit = to_store(gate.ratelimit);
  if (gate.tau_measured) {
    nic.coalescing.tau_measured = true;
    nic.coalescing.tau_us = gate.tau_measured->tau_us;
    nic.coalescing.bunch_us = gate.tau_measured->bunch_us.value_or(kStoreNaN);
    nic.coalescing.batchgap_us = gate.tau_measured->batchgap_us.value_or(kStoreNaN);
    nic.coalescing.k = gate.tau_measured->n;
  }
  if (gate.enabled) {
    line.ttl = gate.dp_ttl;
    args->dp_ttl = gate.dp_ttl;
    if (!gate.reused && !path_key_.hop_ip.empty() && path_key_.hop_ttl > 0 && gate.ratelimit.works) {
      PathFact fact = path_key_;
      fact.ttl = gate.dp_ttl;
      fact.ratelimit = line.ratelimit;
      fact.t = now;
      facts.upsert(fact, kPathFactsCap);
    }
  }
  // The tau later steps use: the gate's, else the NIC's stored one, else none (-1).
  args->coalescing = gate.has_tau ? gate.tau_us : (nic.coalescing.tau_measured ? nic.coalescing.tau_us : -1.0);
  const double tau_shown = std::max(args->coalescing, 0.0);
  {
    std::lock_guard g(mutex_);
    adapter_info_.te_ttl = gate.enabled ? gate.dp_ttl : 0;
    adapter_info_.rate_bucket = gate.enabled && gate.ratelimit.works ? std::to_string(gate.ratelimit.max_k) : "";
    adapter_info_.tau_us = std::max(tau_shown, 0.0);
  }
  if (gate.enabled) {
    log("tx ballpark: te TTL=" + std::to_string(gate.dp_ttl) + ", rate-limit bucket " +
        std::to_string(gate.ratelimit.max_k) + ", tau=" + std::to_string(static_cast<long>(tau_shown)) + "us");
  } else {
    std::string why = "no TTL answered Time-Exceeded";
    if (!gate.ratelimit.samples.empty()) {
      why = "the hop at TTL " + std::to_string(gate.dp_ttl > 0 ? gate.dp_ttl : in.stored_ttl) + " answered " +
            std::to_string(gate.ratelimit.samples.back().second) + " of " +
            std::to_string(gate.ratelimit.samples.back().first) + " (rate-limited)";
    }
    log("tx ballpark: disabled (no usable TTL/te) - ACK-clock lower-bound only [" + why + "]");
  }
  if (!gate.cancelled) persist("persist_fp", 1, 0, 0, 0);
  fifo_.te_ok = gate.enabled;
  fifo_.te_ttl = gate.dp_ttl;
  te_ttl_ = gate.enabled ? gate.dp_ttl : 0;
  te_has_tau_ = gate.has_tau;
  te_tau_us_ = gate.tau_us;
  return gate.enabled && !gate.cancelled;
}

RealEstimator::StartupSweep RealEstimator::startup_tx_ballpark_probe(const MainLoopArgs& args_in) {
  const MainLoopArgs* args = &args_in;
  struct {
    int dp_ttl;
    bool has_tau;
    double tau_us;
  } const gate{te_ttl_, te_has_tau_, te_tau_us_};
  std::string flood_host;
  {
    std::lock_guard g(mutex_);
    flood_host = setup_.flood_host;
  }
  RealActiveProber prober([this](const std::string& host) { return flood_permitted(host); });
  LineRecord& line = store_.line_record(store_.cur_line);
  const double now = clock_->unix_s();
  StartupSweep out;
  std::string reason, trace;
  OverflowEdge edge;
  {
    std::lock_guard probe(probe_mutex_);
    // Within the start-up pass the trains keep to what is left of its byte
    // budget, counted against the uplink rate the trains show.
    KTrainAllowance allowance;
    if (startup_budget_on_) {
      startup_budget_charge(args->ifindex, "path probes");
      allowance = [budget = startup_budget_](double rate_Bps) { return budget.left_at_reading(rate_Bps); };
    }
    const auto k_trains = [&] {
      const KTrainBallpark k = run_k_trains(prober, args->target, gate.dp_ttl, gate.has_tau, gate.tau_us,
                                            kKTrainFrames, kKTrainPairs, allowance);
      if (startup_budget_on_) {
        startup_budget_charge(args->ifindex, "k-trains");
        // The trains' reading is the pass's rate whichever method the line
        // then takes: a band search that follows keeps to the budget counted
        // on it.
        if (k.ok) startup_budget_.set_uplink(k.rate_Bps, "k-train reading", false);
      }
      if (!k.trains.empty()) log("k-train: trains " + k.trains);
      if (k.budget_stop) {
        char kb[160];
        std::snprintf(kb, sizeof kb, "k-train: series ended within the start-up budget after %.0f KB (%s)",
                      k.sent_bytes / 1024.0,
                      k.ok                   ? "reading shown"
                      : k.batched_trains > 0 ? "no readable train fits: a busy host stamped answers in batches"
                                             : "no readable train fits");
        log(kb);
      }
      return k;
    };
    std::string regime = line.regime;
    if (regime.empty()) {
      const KTrainBallpark k = k_trains();
      if (k.ok) {
        // A busy host's pause within the gate's one tau train read a fast
        // regime on an 8 Mbit/s line: the series' own answer spacing counts.
        const double regime_tau_us = k_train_regime_tau_us(k, gate.tau_us);
        regime = burst_speed_class(k.rate_Bps, regime_tau_us);
        if (regime.empty()) regime = "slow";
        line.regime = regime;
        char gaps[128];
        std::snprintf(gaps, sizeof gaps, " (%s, L %.1f us, S %.1f us, %d+%d trains, tau %.0f us) -> regime ",
                      k.method.c_str(), k.big_gap_us, k.small_gap_us, k.n_big, k.n_small, regime_tau_us);
        trace = "k-train " + format_mbit(k.rate_Bps) + gaps + regime;
        if (regime == "slow") {
          out.ok = true;
          out.slow = true;
          out.value_Bps = k.rate_Bps;
        }
      } else {
        reason = k_train_no_rate(k);
      }
    } else if (regime != "fast") {
      const KTrainBallpark k = k_trains();
      if (k.ok) {
        out.ok = true;
        out.slow = true;
        out.value_Bps = k.rate_Bps;
      } else {
        reason = k_train_no_rate(k);
      }
    }
    if (regime == "fast" && args->ifindex >= 0) {
      BandSearchOptions options;
      if (startup_budget_on_) options.max_bytes = startup_budget_.left_bytes();
      const BandResult b = band_search(prober, args->target, gate.dp_ttl, args->ifindex, flood_host,
                                       line.router_fifo.usable_q_bytes(), 0, &edge, &reason, &trace, nullptr,
                                       options);
      if (startup_budget_on_) startup_budget_charge(args->ifindex, "band search");
      if (edge.set()) {
        line.router_fifo.merge(overflow_edge_candidate(edge, now));
      }
      if (b.ok) {
        out.ok = true;
        out.value_Bps = b.rate_Bps;
      }
    }
  }
  if (prober.granted_send_buffer() > 0) {
    log("tx ballpark: send buffer granted " + std::to_string(prober.granted_send_buffer()) + " bytes (asked 4194304)");
  }
  out.detail = trace;
  out.kind = reason;
  if (edge.set()) persist("persist_fp", 1, 0, 0, 0);
  return out;
}

}  // namespace lineest
