// RealEstimator: construction, start, cancel, stop, destruction and the host's
// getters and setters.
#include "lineest/estimator/real_estimator.h"

#include "lineest/base/thread_body.h"
#include "lineest/core/line_labels.h"
#include "lineest/core/setup.h"

#include <system_error>

#include "lineest/netenv/os_facts.h"
#include "lineest/os/clock.h"
#include "lineest/os/env.h"
#include "lineest/os/pace_timer.h"
#include "lineest/probes/probe_primitives.h"
#include "lineest/store/files.h"

namespace lineest {
namespace {
constexpr const char* kNoTimerLine = "startup: no waitable timer available \xE2\x80\x94 sub-ms poll waits will busy-spin";
constexpr const char* kInitialBlockToken = "calibration";  // the rx gate's token until it first runs

bool env_is_one(const char* name) {
  const auto v = os::env_value(name);
  return v && *v == "1";
}

bool any_pacing_timer() {
  if (os::PaceTimerHandle::create_hires()) return true;
  return os::PaceTimerHandle::create_plain().has_value();
}
}  // namespace

std::unique_ptr<ILineEstimator> make_estimator(const Config& config) {
  return std::make_unique<RealEstimator>(config);
}

RealEstimator::RealEstimator(Config config, EstimatorDeps deps)
    : trace_lan_windows_(env_is_one("TEQO_TRACE_LAN_WINDOWS")),
      config_(std::move(config)),
      deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : real_clock()),
      trace_(config_dir(), [clock = clock_] { return clock->unix_ms() / 1000; }) {
  // Settings: defaults, the Config knobs, settings.json, then the given knobs.
  setup_ = layered_setup(config_, &setup_notes_);
  no_timer_ = deps_.force_no_timer || !any_pacing_timer();
  trace_.set_sink([this](const std::string& line) {
    // callbacks_ is replaced only by start, before any other thread logs.
    if (callbacks_.on_log) callbacks_.on_log(line);
  });
  sample_.rx_burst_block = kInitialBlockToken;
  sample_.tx_burst_block = kInitialBlockToken;
  shaper_ = std::make_unique<VeltracPoller>(deps_.veltrac_install, VeltracPoller::Query{}, deps_.veltrac_wait);
  const std::string data_dir = config_dir();
  press_log_.set_path(data_dir.empty() ? std::string() : data_dir + "/press_log.json");
  install_usage_recorder();
  recorder_->set_labels(line_labels_json(line_labels_from_setup(setup_)));
  etw_capture_ = EtwFlowCapture::create();
  EtwFlowCapture::attach_usage_recorder(etw_capture_, usage_sink_.get());
}

RealEstimator::~RealEstimator() {
  try {
    stop_steps(false);
    EtwFlowCapture::destroy(etw_capture_);
  } catch (...) {
    std::terminate();
  }
}

void RealEstimator::start(EstimatorCallbacks callbacks) {
  callbacks_ = std::move(callbacks);
  set_cancel_requested(false);
  start_ms_ = clock_->unix_ms();
  if (config_.clear) clearAll();
  log_day_header();
  log(std::string("startup: real line estimator starting (") + kEstimatorVersionText + ")");
  log(os_facts_line_now());
  if (no_timer_) log(kNoTimerLine);
  for (const std::string& note : setup_notes_) log(note);
  setup_notes_.clear();
  if (!config_.no_probes) {
    // The flood sink is checked here, where the program starts to probe; every
    // flood sent later asks flood_target_ again.
    (void)flood_target_.allow(setup_.flood_host);
  }
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  worker_ = std::thread([this] {
    clock_->attach_thread();
    worker_id_.store(std::this_thread::get_id());
    run_thread_body("estimator", [this](const std::string& line) { log(line); }, [this] { estimator_thread_body(); });
  });
  start_heartbeat();
  // The usage-dump uploader's worker (a manual run from the command line is
  // queued for its first pass, with consent only).
  start_usage_dumps();
}

void RealEstimator::cancel() {
  set_cancel_requested(true);
  cv_.notify_all();
}

void RealEstimator::stop() { stop_steps(true); }

void RealEstimator::stop_steps(bool may_throw) {
  // 1-2: the uploader stops first, then the recorder.
  stop_usage_dumps();
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  set_cancel_requested(true);
  cv_.notify_all();
  // The estimator thread knows itself by the id it stored, never by reading
  // worker_, which the starting thread may still be assigning.
  if (worker_id_.load() == std::this_thread::get_id()) {
    if (may_throw) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    std::terminate();
  }
  if (worker_.joinable()) {
    worker_.join();
    // A joined thread's id may be handed to a new thread (the host's, a
    // test's); it must not be taken for the estimator thread any more.
    worker_id_.store(std::thread::id{});
  }
  stop_heartbeat();
  if (shared_line_) {
    shared_line_->stop();
    shared_line_.reset();
  }
  if (wan_meter_) {
    wan_meter_->stop();
    wan_meter_.reset();
  }
  if (shaper_) shaper_->stop();
}

void RealEstimator::pressRxBurst() { press_burst(0); }
void RealEstimator::pressTxBurst() { press_burst(1); }

void RealEstimator::requestDeepCal() {
  std::lock_guard lock(mutex_);
  deep_cal_requested_ = true;
}

AdapterInfo RealEstimator::adapterInfo() {
  std::lock_guard lock(mutex_);
  return adapter_info_;
}

Setup RealEstimator::setup() {
  std::lock_guard lock(mutex_);
  return setup_;
}

void RealEstimator::setSetup(const Setup& incoming) {
  Setup copy = incoming;
  normalize_setup_labels(copy);
  {
    std::lock_guard lock(mutex_);
    setup_ = copy;
    setup_changed_ = true;
  }
  if (recorder_) recorder_->set_labels(line_labels_json(line_labels_from_setup(copy)));
  int err = 0;
  if (!save_settings(copy, &err)) {
    log("setup: settings.json not saved (" + std::error_code(err, std::generic_category()).message() +
        "); the new settings hold for this run");
  }
  log("setup updated");
}

Caps RealEstimator::caps() {
  std::lock_guard lock(mutex_);
  Caps c;
  c.etw_tier = etw_tier_;
  c.etw_reason = etw_reason_;
  c.flow_source = flow_source_;
  c.can_grant = setup_.etw_elevate && etw_tier_ == "off" && capture_grant_possible_;
  return c;
}

Caps RealEstimator::refreshCaps(bool grant_declined) {
  {
    std::lock_guard lock(mutex_);
    grant_declined_ = grant_declined;
  }
  etw_access_state();
  const Caps c = caps();
  log("etw tier: " + c.etw_tier + " (" + c.etw_reason + "); flow source: " + c.flow_source);
  return c;
}


std::vector<std::string> RealEstimator::readTrace(std::size_t n) { return trace_.read_trace(n); }

void RealEstimator::clearTrace() { trace_.clear_trace(); }

bool RealEstimator::is_running() {
  std::lock_guard lock(mutex_);
  return running_;
}

bool RealEstimator::metered_large_allowed() {
  std::lock_guard lock(mutex_);
  return setup_.metered_large;
}

void RealEstimator::log(std::string_view text) { trace_.log(text); }
void RealEstimator::log_block(std::string_view header, std::string_view block) { trace_.log_block(header, block); }
void RealEstimator::log_day_header() { trace_.log_day_header(); }
void RealEstimator::note(std::string_view text) { trace_.note(text); }
void RealEstimator::flush_note() { trace_.flush_note(); }

Sample RealEstimator::live_sample() {
  std::lock_guard lock(mutex_);
  return sample_;
}

}  // namespace lineest
