// Publication of the live Sample and the once-a-second status refreshers.
#include <cstdio>

#include "lineest/base/units.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/os/clock.h"

namespace lineest {
namespace {
constexpr std::size_t kLogTailLines = 3;            // trace lines carried by each Sample
constexpr double kResourceCheckPeriod_s = 60.0;     // a leak shows over hours; one look a minute is plenty
constexpr std::size_t kCalibrationLineMax = 192;    // the line's buffer, terminator included
constexpr double kShaperPollPeriod_s = 60.0;        // a shaper is switched by hand: a minute is soon enough
constexpr std::uint32_t kShaperToolTimeoutMs = 3000;  // one run of the shaper's tool
constexpr std::size_t kShaperStatsMaxLines = 24;    // the speed output's lines traced at start
constexpr std::size_t kShaperStatsMaxChars = 200;
constexpr std::int64_t kLiveRateSpan_us = 1000000;  // the readout's mean: one publication period
constexpr double kHeartbeatRead_s = 0.2;            // the heartbeat's counter reads: five a second
}  // namespace

void RealEstimator::publish_sample(bool rx_burst, bool tx_burst) {
  refresh_live_rates();
  const bool shared = shared_line_ ? shared_line_->line_shared() : false;
  const bool lan_shared = shared_line_ ? shared_line_->lan_shared() : false;
  const bool housemate_shared = shared_line_ ? shared_line_->housemate_shared() : false;
  std::lock_guard order(publish_mutex_);
  Sample copy;
  {
    std::lock_guard lock(mutex_);
    copy = sample_;
    copy.timestamp = clock_->unix_ms();
    copy.rx_burst = rx_burst;
    copy.tx_burst = tx_burst;
    copy.rx_active_burst = rx_active_burst_;
    copy.tx_active_burst = tx_active_burst_;
    copy.shared = published_shared_ = shared;
    copy.lan_shared = published_lan_shared_ = lan_shared;
    copy.housemate_shared = published_housemate_shared_ = housemate_shared;
  }
  copy.log_tail = trace_.tail(kLogTailLines);
  {
    std::lock_guard hb(heartbeat_mutex_);
    heartbeat_.published(clock_->steady_s());
  }
  if (callbacks_.on_sample) callbacks_.on_sample(copy);
}

void RealEstimator::refresh_live_rates() {
  // The heartbeat's reads are the rates of the last second whatever held the
  // estimator thread; the loop's own reads stand in while there are none.
  std::optional<MeanRates> mean;
  {
    std::lock_guard hb(heartbeat_mutex_);
    mean = heartbeat_.rates(clock_->steady_s());
  }
  if (!mean) mean = live_rate_window_.rates(kLiveRateSpan_us);
  if (!mean) return;  // fewer than two reads: the step's rates stand
  std::lock_guard lock(mutex_);
  sample_.last_rx = mean->rx_Bps * kKbitPerByte;
  sample_.last_tx = mean->tx_Bps * kKbitPerByte;
}

void RealEstimator::start_heartbeat() {
  // Scripted counters (tests) are read by the estimator thread alone.
  if (deps_.read_counters || heartbeat_thread_.joinable()) return;
  heartbeat_thread_ = std::thread([this] {
    clock_->attach_thread();
    heartbeat_body();
  });
}

void RealEstimator::stop_heartbeat() {
  if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
}

void RealEstimator::heartbeat_body() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      clock_->wait_for(lock, cv_, kHeartbeatRead_s, [this] { return !running_; });
      if (!running_) return;
    }
    const int ifindex = heartbeat_ifindex_.load();
    const IfCounters c = ifindex > 0 ? read_if_counters(static_cast<std::uint32_t>(ifindex)) : IfCounters{};
    const double now = clock_->steady_s();
    std::optional<MeanRates> mean;
    {
      std::lock_guard hb(heartbeat_mutex_);
      heartbeat_.read(now, c.ok, c.in_octets, c.out_octets);
      if (!heartbeat_.due(now)) continue;
      mean = heartbeat_.rates(now);
    }
    // The estimator thread is held: this second's sample goes out from here,
    // with what the estimator last published and the rates of this second.
    std::lock_guard order(publish_mutex_);
    Sample copy;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      if (mean) {
        sample_.last_rx = mean->rx_Bps * kKbitPerByte;
        sample_.last_tx = mean->tx_Bps * kKbitPerByte;
      }
      copy = sample_;
      copy.timestamp = clock_->unix_ms();
      copy.rx_active_burst = rx_active_burst_;
      copy.tx_active_burst = tx_active_burst_;
      copy.shared = published_shared_;
      copy.lan_shared = published_lan_shared_;
      copy.housemate_shared = published_housemate_shared_;
    }
    copy.log_tail = trace_.tail(kLogTailLines);
    {
      std::lock_guard hb(heartbeat_mutex_);
      heartbeat_.published(clock_->steady_s());
    }
    if (callbacks_.on_sample) callbacks_.on_sample(copy);
  }
}

void RealEstimator::publish_candidate(bool is_rx, double bytes_per_s) {
  commit_.propose_latest(is_rx ? 0 : 1, bytes_per_s);
  publish_line_values();
}

void RealEstimator::publish_ballpark(bool is_rx, double bytes_per_s) {
  commit_.propose_latest(is_rx ? 0 : 1, bytes_per_s, false, true);
  publish_line_values();
}

void RealEstimator::publish_stored_line(const LineRecord& line) {
  std::lock_guard lock(mutex_);
  AdapterInfo& a = adapter_info_;
  a.rx_hwm = line.rx_hwm.bps * kKbitPerByte;
  a.tx_hwm = line.tx_hwm.bps * kKbitPerByte;
  a.rx_hwm_ts = static_cast<std::int64_t>(line.rx_hwm.t * kMsPerS);
  a.tx_hwm_ts = static_cast<std::int64_t>(line.tx_hwm.t * kMsPerS);
  const double peak_Bps = line.rx_peak.bps > 0 ? line.rx_peak.bps : line.rx_peak.fit_peak_bps;
  a.rx_peak = peak_Bps * kKbitPerByte;
  if (peak_Bps > 0) {
    if (line.rx_peak.bps > 0) {
      a.rx_peak_method = line.rx_peak.method.empty() ? "onset" : line.rx_peak.method;
    } else {
      a.rx_peak_method = "passive-fit";
    }
  } else {
    a.rx_peak_method.clear();
  }
  const double knee_b = line.burst_pass.knee_b;
  const Band& bracket = line.rx_peak.knee_b;
  if (knee_b > 0) {
    a.rx_knee_lo_b = knee_b;
    a.rx_knee_hi_b = knee_b;
  } else if (bracket.lo > 0 && bracket.lo <= bracket.hi) {
    a.rx_knee_lo_b = bracket.lo;
    a.rx_knee_hi_b = bracket.hi;
  } else {
    a.rx_knee_lo_b = knee_b;
    a.rx_knee_hi_b = knee_b;
  }
  a.tx_peak = line.tx_cbs.peak_bps * kKbitPerByte;
  a.tx_peak_method = line.tx_cbs.peak_method;
  a.tx_knee_b = line.tx_cbs.cbs_bytes;
}

void RealEstimator::publish_calibration_progress() {
  const auto progress = calibration_progress();
  if (!progress) return;  // the calibration control reports no progress yet
  {
    std::lock_guard lock(mutex_);
    sample_.calib_rx_pct = progress->first;
    sample_.calib_rx_reason = progress->second;
  }
  if (progress->first != calib_pct_logged_) {
    calib_pct_logged_ = progress->first;
    char buf[kCalibrationLineMax];
    std::snprintf(buf, sizeof buf, "calibration rx: %d%% (%s)", progress->first, progress->second.c_str());
    log(buf);
  }
}

void RealEstimator::start_shaper() {
  if (config_.no_veltrac || !shaper_) return;
  shaper_->start(kShaperPollPeriod_s);
  pump_shaper_status();  // the status line before the speed lines
  const std::string speed = veltrac_speed(deps_.veltrac_install, kShaperToolTimeoutMs);
  for (const std::string& line : veltrac_stats_text(speed, kShaperStatsMaxLines, kShaperStatsMaxChars)) log(line);
  if (const std::string labels = veltrac_labels_text(veltrac_parse_speed(speed)); !labels.empty()) log(labels);
}

void RealEstimator::pump_shaper_status() {
  if (config_.no_veltrac || !shaper_) return;
  for (const auto& line : shaper_->veltrac_take_log_lines()) log(line);
  const VeltracStatus st = shaper_->status();
  std::lock_guard lock(mutex_);
  adapter_info_.teqo_present = st.installed;
  adapter_info_.teqo_service = st.service_running;
  adapter_info_.teqo_version = st.version;
  adapter_info_.teqo_build = st.build;
  adapter_info_.teqo_shape = st.shape;
  adapter_info_.teqo_detail = st.detail;
}

void RealEstimator::watch_resources() {
  const double now = clock_->steady_s();
  if (resources_next_check_ > now) return;
  resources_next_check_ = now + kResourceCheckPeriod_s;
  const ResourceSample sample = sample_process_resources();
  if (!sample.valid || sample.handles == 0) return;
  if (resources_baseline_.valid && resources_baseline_.handles != 0) {
    const int level = latch_resource_growth(resources_level_, resources_baseline_, sample);
    if (level <= 0) return;
    const double hours = (now - resources_baseline_t_) / kSPerHour;
    log(resource_growth_line(resources_baseline_, sample, level, hours));
    return;
  }
  resources_baseline_ = sample;
  resources_baseline_t_ = now;
  log(resource_line(sample));
}

}  // namespace lineest
