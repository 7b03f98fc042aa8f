// The deep calibration inside the estimator: the setup screen's request and
// background calibration. A run pauses the shared-line monitor, measures the
// router FIFO first on a click, runs the battery on the estimator thread under
// the probe mutex, reloads the store the run saved, records its tx ballparks,
// and after a completed click asks the main loop for a fresh start-up pass.
// Background tries are kept per network (the seat): tries without a verdict
// back off and stop the stage there (lineest/sched/background_cal.h); a click
// lets the network's stages try again.
#include <algorithm>
#include <cstdio>

#include "lineest/base/cancel.h"
#include "lineest/deepcal/deepcal.h"
#include "lineest/deepcal/stage_table.h"
#include "lineest/netenv/link_facts.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/estimator/rx_members.h"
#include "lineest/sched/path_facts.h"
#include "lineest/sched/radio_knee_gate.h"
#include "lineest/store/data_files.h"

namespace lineest {
namespace {

// Denominator of the progress text and of sample_.deepcal.stages. It is written out here, not
// taken from deepcal_stage_table(), so a change to the table has to be checked against it.
constexpr int kStageCount = 15;
constexpr double kDefaultBudgetMb = 300.0;
constexpr double kOrganicWindowS = 90.0;
constexpr int kBallparkTier = 2;
constexpr double kBytesPerMiB = 1048576.0;
constexpr double kS_PerMin = 60.0;
constexpr double kRefusalOverrideS = 900.0;   // a click within this of a refusal overrides it
constexpr const char* kBackgroundReason = "auto (no click; background_cal)";
constexpr const char* kRerunReason = "deep-cal complete: re-running startup on the refreshed store";

// Cuts the store path at its last slash of either kind, so "C:\data\lines.json" gives "C:\data".
// An empty path or a bare file name gives ".".
std::string data_directory() {
  const std::string store = line_store_path();
  const std::size_t cut = store.find_last_of("\\/");
  return store.empty() || cut == std::string::npos ? "." : store.substr(0, cut);
}

// Builds "0/15 " plus the first stage's label, shown until the battery reports progress of its
// own.
std::string first_progress_text() {
  return "0/" + std::to_string(kStageCount) + " " + deepcal_stage_table().front().label;
}

}  // namespace

// The empty stage name marks the run as a click, which means the FIFO pre-step, the click's report
// name and a restart after success.
bool RealEstimator::run_deep_calibration(const MainLoopArgs& args) {
  run_deep_calibration(args.target, args.dp_ttl, "");
  return true;
}

// A run_deepcal supplied in deps_ replaces the real battery completely; flood_permitted() is wired
// in only on the real path.
int RealEstimator::deep_calibration_or_replay(const DeepCalOptions& options, const DeepCalCallbacks& callbacks,
                                              DeepCalOutcome* outcome) {
  if (deps_.run_deepcal) return deps_.run_deepcal(options, callbacks, outcome);
  DeepCalSystem system;
  system.flood_permit = [this](const std::string& host) { return flood_permitted(host); };
  return run_deepcal(options, callbacks, outcome, std::move(system));
}

// Returns true when an acquisition was run, which does not say that it gave a reading. Before
// measuring, it lifts every back-off the click overrides and collects the reasons in one note for
// the log.
bool RealEstimator::router_fifo_prestep(const std::string& host) {
  if (!fifo_.te_ok || ifindex_ < 1 || config_.no_probes) return false;
  LineRecord& line = store_.line_record(store_.cur_line);
  const double now = clock_->unix_s();
  SeatRecord& seat = current_seat_record(store_);
  // A reusable record ends the pre-step before any refusal or budget is touched. Validity depends
  // on whether the seat is wireless.
  const FifoValidity v = router_fifo_validity(line.router_fifo, seat.medium == "wireless", now);
  if (v.reuse) {
    log("deep cal: router FIFO pre-step not needed \u2014 " + router_fifo_summary(line.router_fifo) + " on record");
    return false;
  }
  std::string note;
  if (line.rf_knee_refused.t > 0) {
    const double ago = now - line.rf_knee_refused.t;
    // Only the note depends on the refusal's age; the refusal is cleared either way. One from 600
    // s ago is logged as "10 min ago", one from 1200 s ago goes without a note. A negative age,
    // after the clock was set back, adds none either.
    if (ago >= 0 && ago < kRefusalOverrideS) {
      char b[256];
      std::snprintf(b, sizeof b, "; the click overrides the back-off (after %s, %.0f min ago)",
                    line.rf_knee_refused.why.empty() ? "a refusal" : line.rf_knee_refused.why.c_str(),
                    ago / kS_PerMin);
      note = b;
    }
    // The refusal is held on both the line and the seat record, so both copies are reset before
    // the save; one left over could still hold the measurement back.
    line.rf_knee_refused = {};
    seat.rf_knee_refused = {};
    fifo_.knee_spacing_logged = false;
    persist("persist_fp", 0, 0, 0, 0);
  }
  if (fifo_.refused_this_pass) {
    fifo_.refused_this_pass = false;
    if (note.empty()) note = "; the click overrides this session's refusal";
  }
  if (fifo_.knee_not_ready_attempts > 0 && note.empty()) note = "; the click overrides the radio-not-ready deferral";
  fifo_.knee_not_ready_attempts = 0;
  fifo_.knee_refused_until = 0;
  // The click grants the seat a fresh knee budget.
  const double spent = std::max(line.rf_knee_spent.b, fifo_.knee_spent_b);
  // The spend is the larger of the stored and the in-memory tally, so either one above zero is
  // enough to clear it and save.
  if (spent > 0) {
    char b[160];
    std::snprintf(b, sizeof b, "; a fresh %.0f MB budget (%.1f MB were spent without a reading)", kKneeBudgetBytes / 1e6,
                  spent / 1e6);
    note += b;
    clear_knee_spent(line);
    persist("persist_fp", 0, 0, 0, 0);
  }
  fifo_.knee_budget_logged = false;
  std::string why;
  // Checked after the resets on purpose: if the line is busy, the back-offs are already lifted and
  // do not stand in the way of a later quiet start.
  if (check_foreign_traffic(ifindex_, &why)) {
    log("deep cal: router FIFO pre-step skipped \u2014 the line is busy (" + why + ")" + note +
        "; the next quiet start measures");
    return false;
  }
  log("deep cal: router FIFO pre-step \u2014 no usable Q on record" + note +
      "; measuring before the stages (its own byte cap, charged to no stage)");
  {
    std::lock_guard g(mutex_);
    sample_.deepcal.running = true;
    sample_.deepcal.stage = 0;
    sample_.deepcal.stages = kStageCount;
    sample_.deepcal.label = "0/" + std::to_string(kStageCount) + " router FIFO Q";
  }
  publish_sample(false, false);
  // The flag covers just this acquisition and has to drop again before the stages begin; an early
  // return added in between would leave it set.
  fifo_.prestep_active = true;
  acquire_router_fifo(host, line, ifindex_);
  fifo_.prestep_active = false;
  return true;
}

// An empty stage is a click on the full battery, a named one a background run. The order matters:
// stop the monitor, take the FIFO reading, save the store, run, reload the store, record the
// ballparks, finish, and only then decide about the monitor.
void RealEstimator::run_deep_calibration(const std::string& host, int gate_ttl, const std::string& stage) {
  const bool background = !stage.empty();
  if (!background) {
    log("deep calibration requested (setup screen / --deep-cal)");
    // The user's run: the background stages of this network back off and stop afresh.
    deepcal_.bg_tries.erase(seat_key(store_.cur_nic, store_.cur_line));
  }
  // Ends the active measurement on every way out, but only if begin_active_measurement() returned
  // true. On false the run still goes ahead and the destructor ends nothing.
  struct NameGuard {
    RealEstimator& est;
    bool held;
    ~NameGuard() {
      if (held) est.end_active_measurement(true);
    }
  } name{*this, begin_active_measurement(background ? "background_cal" : "deepcal")};
  bool monitor_was_running = false;
  // The monitor is destroyed, not just paused, so the flag has to remember that one must be
  // started at the end.
  if (shared_line_) {
    shared_line_->stop();
    shared_line_.reset();
    monitor_was_running = true;
  }
  // Has to come before the save below, or the FIFO record it leaves would be missing from the file
  // the battery reads.
  if (!background) router_fifo_prestep(host);
  // The run reads the store from its file: what this estimator learned goes there first.
  persist("deepcal.start", 0, 0, 0, 0);

  DeepCalOptions options;
  const std::string dir = data_directory();
  {
    // setup_ is read under mutex_; the lock is released before the slower preparation that
    // follows.
    std::lock_guard g(mutex_);
    options.flood_host = setup_.flood_host;
    options.rx_sat_guard = setup_.rx_sat_guard;
  }
  options.probe_host = host;
  // A budget given as zero or less counts as not given, and the default of 300 MB applies.
  options.budget_mb =
      config_.deep_cal_budget_mb_given && config_.deep_cal_budget_mb > 0 ? config_.deep_cal_budget_mb : kDefaultBudgetMb;
  options.organic_window_s = kOrganicWindowS;
  // Background runs write under their own name, which keeps the report of the last click in place.
  options.report_path = dir + "/" + (background ? kDeepCalBackgroundReportName : kDeepCalReportName);
  options.persist = true;
  {
    LineRecord& line = store_.line_record(store_.cur_line);
    const auto fact = PathFactsCache(line.path_facts).find(path_key_);
    // A TTL already known for this path is passed on with its date, so its age can be judged; a
    // missing or non-positive one leaves the options at their defaults.
    if (fact && fact->ttl > 0) {
      options.known_ttl = fact->ttl;
      options.known_ttl_t = fact->t;
    }
  }
  // Only a background run narrows the stages; a click leaves stage_ids as constructed.
  if (background) {
    options.stage_ids = background_stage_plan(stage);
    options.reason = kBackgroundReason;
  }
  options.rx_sat_guard_enforce = config_.rx_sat_guard_enforce;
  {
    // These reports are taken before the battery starts, so they describe the state the run set
    // out from.
    nlohmann::json extra = nlohmann::json::object();
    extra["wave_g"] = saturation_guard_report();
    extra["nic_offload"] = offloads_json();
    extra["store"] = store_json();
    options.extra = std::move(extra);
  }
  log_saturation_guard(true);

  DeepCalCallbacks callbacks;
  callbacks.log = [this](const std::string& line) { log(line); };
  callbacks.log_block = [this](const std::string& header, const std::string& block) { log_block(header, block); };
  // An empty label marks the battery as no longer running. The lock is dropped before
  // publish_sample() is called.
  callbacks.progress = [this](int index, const std::string& label) {
    {
      std::lock_guard g(mutex_);
      sample_.deepcal.running = !label.empty();
      sample_.deepcal.stage = index;
      sample_.deepcal.stages = kStageCount;
      sample_.deepcal.label = label;
    }
    publish_sample(false, false);
  };
  // Two things stop the battery: a cancel request, or running_ going false, which is read under
  // mutex_.
  callbacks.cancelled = [this] {
    if (cancel_requested()) return true;
    std::lock_guard g(mutex_);
    return !running_;
  };
  callbacks.organic_obs = [this] { return organic_obs(); };
  {
    std::lock_guard g(mutex_);
    sample_.deepcal.running = true;
    sample_.deepcal.stage = 0;
    sample_.deepcal.stages = kStageCount;
    sample_.deepcal.label = first_progress_text();
  }
  publish_sample(false, false);

  DeepCalOutcome outcome;
  int result = 1;
  {
    // The probe mutex is held for the whole battery, which keeps other probing under that mutex
    // out. mutex_ stays free here because the progress and cancelled callbacks take it.
    std::lock_guard probe(probe_mutex_);
    result = deep_calibration_or_replay(options, callbacks, &outcome);
  }
  // Kept for run_background_calibration(), which looks up the status of its stage here after the
  // run.
  deepcal_.stage_results = outcome.stage_statuses;

  // The store the run saved replaces this estimator's.
  LineStore fresh = LineStore::load(line_store_path());
  // The loaded store is pointed at the same NIC and line before it is swapped in, so cur_nic and
  // cur_line stay valid. The swap happens whatever the result was, which is why the save before
  // the run matters. References into the old store do not survive it.
  fresh.select(store_.cur_nic, store_.cur_line);
  fresh.set_medium(ifindex_ > 0 ? interface_medium(ifindex_) : std::string());
  {
    std::lock_guard g(mutex_);
    store_ = std::move(fresh);
  }
  // The run's tx ballparks, recorded without committing a line.
  LineRecord& line = store_.line_record(store_.cur_line);
  // At most one ballpark is recorded. The overflow figure wins; the ktrain figure counts only in
  // the "slow" regime and goes to a different list. Both are persisted as tx, direction 1, at tier
  // 2.
  if (outcome.overflow_bps > 0) {
    line.line_est.emplace_back(outcome.overflow_bps, outcome.t);
    persist("deepcal.tx_ball", 1, outcome.overflow_bps, kBallparkTier, 0);
  } else if (outcome.ktrain_bps > 0 && outcome.regime_for == "slow") {
    line.ballpark.emplace_back(outcome.ktrain_bps, outcome.ktrain_t);
    persist("deepcal.tx_ball", 1, outcome.ktrain_bps, kBallparkTier, 0);
  }
  // Must precede the read of restart_requested_ below, because this call may set it.
  deepcal_finished(result, background, options.report_path);
  publish_sample(false, false);
  bool rerun = false;
  {
    std::lock_guard g(mutex_);
    rerun = restart_requested_;
  }
  // With a restart pending the monitor stays off here rather than being started just before a new
  // start-up pass.
  if (monitor_was_running && !rerun) start_shared_line_monitor(host, gate_ttl);
}

// A result of 0 means the run completed. Progress and the request flag are cleared for any result,
// so a failed click does not repeat itself. The report path needs a completed run, and the restart
// needs a completed click as well; background runs leave the start-up state alone.
void RealEstimator::deepcal_finished(int result, bool background, const std::string& report_path) {
  std::lock_guard g(mutex_);
  sample_.deepcal.running = false;
  sample_.deepcal.stage = 0;
  sample_.deepcal.label.clear();
  deep_cal_requested_ = false;
  if (result != 0) return;
  sample_.deepcal.report = report_path;
  if (!background) {
    restart_requested_ = true;
    restart_reason_ = kRerunReason;
  }
}

// ---- background calibration ----

std::vector<BackgroundStage> RealEstimator::background_stage_list() {
  // Describes the two background stages for the scheduler: when each was last measured, its last
  // try on this network, its tries without a verdict, and whether its inputs exist.
  const LineRecord& line = store_.line_record(store_.cur_line);
  const double now = clock_->unix_s();
  // Both stages need a router FIFO size on record together with the method that gave it.
  const bool base = fifo_.te_ok && !config_.no_probes && line.router_fifo.q_bytes > 0 && !line.router_fifo.method.empty();
  const auto network = deepcal_.bg_tries.find(seat_key(store_.cur_nic, store_.cur_line));
  // Uses find() so that asking creates no entries; an unknown network or stage reads as never
  // tried.
  auto tries = [&](const std::string& name) {
    if (network == deepcal_.bg_tries.end()) return BackgroundTries{};
    const auto it = network->second.find(name);
    return it == network->second.end() ? BackgroundTries{} : it->second;
  };
  BackgroundStage cbs;
  cbs.name = "tx_cbs";
  // The later of two dates counts. With a verdict at 1000 and tx_cbs.t at 1500 the stage dates
  // from 1500, but without a method tx_cbs.t is ignored and 1000 stands.
  cbs.measured_t = std::max(stage_verdict_time(line, "tx_cbs"), line.tx_cbs.method.empty() ? 0.0 : line.tx_cbs.t);
  cbs.attempt_t = tries("tx_cbs").attempt_t;
  cbs.no_verdict = tries("tx_cbs").no_verdict;
  cbs.eligible = base;
  BackgroundStage timeline;
  timeline.name = "tx_timeline";
  timeline.measured_t = std::max(stage_verdict_time(line, "tx_timeline"), line.tx_cbs.peak_t);
  timeline.attempt_t = tries("tx_timeline").attempt_t;
  timeline.no_verdict = tries("tx_timeline").no_verdict;
  // The timeline stage also needs a recent line estimate, so it can be ineligible while tx_cbs is
  // eligible.
  timeline.eligible = base && recent_line_estimate(line, now) > 0;
  static_assert(kBackgroundStageCount == 2, "the list holds each stage background calibration keeps fresh");
  return {cbs, timeline};
}

// Returns true only if a stage was run. The checks go from cheap to costly: settings, a pending
// click, due dates and spacing come before the connection cost and the traffic check.
bool RealEstimator::run_background_calibration(const std::string& host) {
  if (config_.no_probes) return false;
  bool enabled = false;
  {
    std::lock_guard g(mutex_);
    enabled = setup_.background_cal;
  }
  if (!enabled) {
    // Logged once per switch-off; the flag is reset as soon as the setting is found on again.
    if (!deepcal_.bg_off_logged) {
      deepcal_.bg_off_logged = true;
      log("background cal: OFF by setting \u2014 deep-cal's tx_cbs / tx_timeline will only be measured when Deep "
          "Calibration is pressed");
    }
    return false;
  }
  deepcal_.bg_off_logged = false;
  // The first enabled call starts the spacing clock as if an acquisition had just ended, so
  // nothing runs until a full kBackgroundSpacingS has passed.
  if (deepcal_.bg_last_acquisition <= 0) deepcal_.bg_last_acquisition = clock_->unix_s();
  {
    std::lock_guard g(mutex_);
    // A pending click goes first.
    if (deep_cal_requested_) return false;
  }
  const double now = clock_->unix_s();
  const std::vector<BackgroundStage> stages = background_stage_list();
  // A dry question that assumes a quiet line and no earlier acquisition. If even then no stage is
  // due, the cost query and the traffic check are spared.
  if (next_background_stage(stages, now, true, 0, kBackgroundSpacingS, kBackgroundMaxAgeDays, kBackgroundRetryS)
          .empty()) {
    return false;
  }
  if (deepcal_.bg_last_acquisition > 0 && now - deepcal_.bg_last_acquisition < kBackgroundSpacingS) return false;
  const bool metered_ok = metered_large_allowed();
  // The cost is queried once and then kept. If the answer is itself unknown, bg_cost_logged still
  // prevents another query.
  if (deepcal_.bg_cost == NetworkCost::unknown && !deepcal_.bg_cost_logged) {
    deepcal_.bg_cost_logged = true;
    deepcal_.bg_cost = network_cost_once();
    const bool metered = deepcal_.bg_cost == NetworkCost::metered;
    log(std::string("background cal: connection cost ") + network_cost_name(deepcal_.bg_cost) +
        (!metered     ? " \u2014 background acquisition allowed"
         : metered_ok ? " \u2014 background acquisition allowed by setting (large measurements on metered connections)"
                      : " \u2014 background acquisition OFF (a click still works)"));
  }
  // Only a connection known to be metered is blocked; an unknown cost passes.
  if (deepcal_.bg_cost == NetworkCost::metered && !metered_ok) return false;
  const bool busy = check_foreign_traffic(ifindex_);
  const std::string due = next_background_stage(stages, now, !busy, deepcal_.bg_last_acquisition,
                                                kBackgroundSpacingS, kBackgroundMaxAgeDays, kBackgroundRetryS);
  if (due.empty()) {
    const std::string text = background_cal_status_text(stages, now, !busy, deepcal_.bg_last_acquisition,
                                                        kBackgroundSpacingS, kBackgroundMaxAgeDays, kBackgroundRetryS);
    // Waiting can last many calls, so the status is logged only when its text changes.
    if (text != deepcal_.bg_last_status) {
      deepcal_.bg_last_status = text;
      log(text);
    }
    return false;
  }
  log(background_cal_status_text(stages, now, true, deepcal_.bg_last_acquisition, kBackgroundSpacingS,
                                 kBackgroundMaxAgeDays, kBackgroundRetryS));
  deepcal_.bg_last_status.clear();
  const std::string network = seat_key(store_.cur_nic, store_.cur_line);
  // The try is dated before the run, so a run that is cut short or fails still counts for the
  // retry delay and the spacing.
  deepcal_.bg_tries[network][due].attempt_t = now;
  deepcal_.bg_last_acquisition = now;
  const IfCounters before = read_counters(ifindex_);
  run_deep_calibration(host, 0, due);
  std::string status;
  // The status stays empty if the battery did not report the stage, and an empty status gives no
  // dated verdict.
  for (const auto& [id, st] : deepcal_.stage_results) {
    if (id == due) status = st;
  }
  date_background_verdict(due, status, now);
  const IfCounters after = read_counters(ifindex_);
  if (before.ok && after.ok) {
    char b[160];
    // The cast keeps the difference right when a 32-bit counter wraps: from 4294967000 to 704
    // gives 1000 bytes. It holds for amounts below 4 GiB. The MB printed are units of 1048576
    // bytes.
    std::snprintf(b, sizeof b, "background cal: %s done \u2014 spent tx=%.1fMB rx=%.1fMB", due.c_str(),
                  static_cast<std::uint32_t>(after.out_octets - before.out_octets) / kBytesPerMiB,
                  static_cast<std::uint32_t>(after.in_octets - before.in_octets) / kBytesPerMiB);
    log(b);
  }
  // A try without a verdict: the next waits longer, and a few in a row stop the stage here.
  BackgroundTries& tries = deepcal_.bg_tries[network][due];
  const BackgroundAfter backoff = background_after_try(due, status, tries.no_verdict, kBackgroundRetryS);
  tries.no_verdict = backoff.no_verdict;
  if (!backoff.text.empty()) log(backoff.text);
  return true;
}

// Only the status "ok" dates a stage. The date is the moment the try began, not when it ended, and
// it goes to both the line and the seat record. The save comes after mutex_ is released.
void RealEstimator::date_background_verdict(const std::string& stage, const std::string& status, double now) {
  if (stage.empty() || status != "ok") return;
  {
    std::lock_guard g(mutex_);
    store_.line_record(store_.cur_line).bg_verdict_t[stage] = now;
    current_seat_record(store_).bg_verdict_t[stage] = now;
  }
  persist("persist_fp", 0, 0, 0, 0);
  log("background cal: " + stage + " ran to a verdict \u2014 dated, next due in 30 days");
}

}  // namespace lineest
