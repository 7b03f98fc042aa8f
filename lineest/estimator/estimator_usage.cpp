// The usage recorder inside the estimator: consent, the manual run asked for on
// the command line, the counter tier's feeds and the environment snapshot put
// into each dump's header. Nothing is armed without the user's consent.
#include <nlohmann/json.hpp>

#include "lineest/estimator/real_estimator.h"
#include "lineest/os/fs.h"
#include "lineest/os/thread_priority.h"
#include "lineest/store/data_files.h"
#include "lineest/store/files.h"
#include "lineest/store/line_store.h"
#include "lineest/usage/address_scrubber.h"
#include "lineest/usage/usage_recorder.h"

namespace lineest {
namespace {
constexpr double kActivity_Bps = 125000;        // organic traffic worth an episode (1 Mbit/s)
constexpr std::uint32_t kSpeedTimeout_ms = 3000;  // shaper tool's "speed" for the snapshot
constexpr const char* kOutboxFolder = "usage_dump_outbox";  // beside the other data files
constexpr std::uint8_t kGapCounterReset = 2;
constexpr std::uint8_t kGapReadFail = 3;

// Difference of two readings of a 32-bit counter that may have wrapped once.
std::uint64_t delta32(std::uint32_t now, std::uint32_t before) { return static_cast<std::uint32_t>(now - before); }
}  // namespace

UsageRecorder* RealEstimator::usageRecorder() { return recorder_.get(); }

void RealEstimator::setUploadConsent(bool consent) {
  const bool was = upload_consent_.exchange(consent);
  if (!was || consent) return;
  // A withdrawn consent drops a recording in progress and every dump not yet sent.
  const bool dropped = recorder_ && recorder_->active;
  if (dropped) recorder_->disarm();
  std::size_t discarded = 0;
  const std::string dir = config_dir();
  if (!dir.empty()) {
    const std::string outbox = dir + "/" + kOutboxFolder;
    for (const std::string& name : os::list_dir_names(outbox)) {
      if (!name.starts_with("tqlx_") || !name.ends_with(".tqlx.gz")) continue;
      if (delete_file(outbox + "/" + name) == kRemoveDeleted) ++discarded;
    }
  }
  if (dropped || discarded > 0)
    log("usage-dump: consent withdrawn: recording dropped=" + std::string(dropped ? "1" : "0") + ", " +
        std::to_string(discarded) + " pending dump(s) discarded");
}

void RealEstimator::install_usage_recorder() {
  recorder_ = std::make_unique<UsageRecorder>(clock_.get());
  recorder_->set_snapshot_provider(
      [this](const UsageRecorder::AddressMapper& mapper) { return environment_json(mapper); });
}

void RealEstimator::start_usage_dumps() {
  if (config_.usage_dump_now <= 0) return;
  if (!upload_consent_.load()) {
    log("usage-dump: manual run refused: no consent");
    return;
  }
  UsageRecorder::ArmSettings settings;
  nlohmann::json cfg = nlohmann::json::object();
  cfg["manual_s"] = config_.usage_dump_now;
  settings.cfg = cfg;
  if (!recorder_->arm(settings, recorder_->now_us(), config_.usage_dump_now)) {
    log("usage-dump: manual run ignored: a recording is already armed");
    return;
  }
  usage_manual_pending_ = true;
}

void RealEstimator::poll_usage_dump() {
  if (!usage_manual_pending_.load() || !recorder_ || recorder_->active) return;
  usage_manual_pending_ = false;
  const DumpResult r = recorder_->last_result();
  if (r.written) {
    log("usage-dump: dump written trigger=" + r.trigger + " end=" + r.end_reason + " bytes=" + std::to_string(r.bytes) +
        " records=" + std::to_string(r.records) + " truncated=" + (r.truncated ? "1" : "0"));
  } else {
    log("usage-dump: recording ended without a dump (error=" + r.error + ")");
  }
}

void RealEstimator::stop_usage_dumps() {
  if (recorder_ && recorder_->active) recorder_->disarm();
  if (recorder_) recorder_->stop_capture_thread();
}

void RealEstimator::feed_usage_counters(const IfCounters& sample, std::int64_t now_us) {
  if (!recorder_ || !recorder_->active) {
    usage_prev_ok_ = false;
    return;
  }
  if (!sample.ok) {
    recorder_->record_gap(now_us, 0, kGapReadFail);
    usage_prev_ok_ = false;
    return;
  }
  if (usage_prev_ok_) {
    const std::uint64_t drx = delta32(sample.in_octets, usage_prev_.in_octets);
    const std::uint64_t dtx = delta32(sample.out_octets, usage_prev_.out_octets);
    usage_rx_total_ += drx;
    usage_tx_total_ += dtx;
    recorder_->record_counters(now_us, drx, delta32(sample.in_pkts, usage_prev_.in_pkts), dtx,
                               delta32(sample.out_pkts, usage_prev_.out_pkts));
    recorder_->record_totals(now_us, usage_rx_total_, usage_tx_total_);
  }
  usage_prev_ = sample;
  usage_prev_ok_ = true;
}

void RealEstimator::feed_usage_activity(double rx_Bps, double tx_Bps, std::int64_t now_us) {
  if (!recorder_ || !recorder_->active) return;
  recorder_->record_activity(now_us, std::max(rx_Bps, tx_Bps) > kActivity_Bps ? 1 : 0);
}

void RealEstimator::feed_usage_rtt(std::int64_t ping_unix_ms, double rtt_ms, bool busy) {
  if (!recorder_ || !recorder_->active || ping_unix_ms == usage_last_ping_ms_) return;
  usage_last_ping_ms_ = ping_unix_ms;
  recorder_->record_rtt(clock_->monotonic_us(), rtt_ms, busy);
}

void RealEstimator::feed_usage_capture_span(std::int64_t start_us, std::int64_t end_us) {
  if (recorder_ && recorder_->active) recorder_->record_capture_span(start_us, end_us);
}

void RealEstimator::feed_usage_seat_change() {
  usage_prev_ok_ = false;
  usage_rx_total_ = usage_tx_total_ = 0;  // "n" totals restart with the new seat
  if (recorder_ && recorder_->active) recorder_->record_seat_change(clock_->monotonic_us());
}

void RealEstimator::feed_usage_counter_reset(std::int64_t now_us) {
  if (recorder_ && recorder_->active) recorder_->record_gap(now_us, 0, kGapCounterReset);
}

nlohmann::json RealEstimator::environment_json(const UsageRecorder::AddressMapper& mapper) {
  nlohmann::json doc = nlohmann::json::object();
  AddressScrubber scrubber;
  scrubber.mapper = mapper;
  scrubber.local = list_local_addresses();

  nlohmann::json teqo = {{"present", false}};
  if (!config_.no_veltrac && shaper_) {
    const VeltracStatus st = shaper_->status();
    if (st.installed) {
      teqo = {{"present", true},     {"version", st.version}, {"build", st.build},
              {"service", st.service_running}, {"shape", st.shape},
              {"speed_raw", veltrac_speed(deps_.veltrac_install, kSpeedTimeout_ms)}};
    }
  }
  doc["teqo"] = teqo;

  const AdapterInfo info = adapterInfo();
  const Caps c = caps();
  Sample live;
  std::string nic, line;
  {
    std::lock_guard lock(mutex_);
    live = sample_;
    nic = seat_nic_key_;
    line = seat_line_key_;
  }
  scrubber.add_local_address(info.gateway);
  nlohmann::json l;
  l["adapter"] = info.name;
  l["iface"] = info.interface;
  l["gateway"] = info.gateway.empty() ? std::string() : mapper(info.gateway);
  l["gateway_oui"] = mac_oui(info.gateway_mac);
  l["te_ttl"] = info.te_ttl;
  l["rate_bucket"] = info.rate_bucket;
  l["tau_us"] = info.tau_us;
  l["pkt_counters"] = info.pkt_counters;
  l["regime"] = {{"rx", info.regime_rx}, {"rx_reason", info.regime_rx_reason}, {"tx", info.regime_tx},
                 {"tx_reason", info.regime_tx_reason}};
  l["seat"] = scrubber.scrub_text(seat_key(nic, line));
  l["icmp_hop"] = info.icmp_hop;
  l["icmp_ip"] = scrubber.scrub_text(info.icmp_ip);
  l["icmp_idle_ms"] = info.icmp_idle_ms;
  l["hwm"] = {{"rx_kbit", info.rx_hwm}, {"rx_ts_ms", info.rx_hwm_ts}, {"tx_kbit", info.tx_hwm},
              {"tx_ts_ms", info.tx_hwm_ts}};
  l["peak"] = {{"rx_kbit", info.rx_peak},         {"rx_method", info.rx_peak_method}, {"rx_knee_lo_b", info.rx_knee_lo_b},
               {"rx_knee_hi_b", info.rx_knee_hi_b}, {"tx_kbit", info.tx_peak},         {"tx_method", info.tx_peak_method},
               {"tx_knee_b", info.tx_knee_b}};
  l["committed"] = {{"rx_kbit", live.max_rx}, {"rx_ts_ms", live.max_rx_ts}, {"tx_kbit", live.max_tx},
                    {"tx_ts_ms", live.max_tx_ts}};
  l["minrtt_ms"] = live.min_rtt;
  l["etw"] = {{"tier", c.etw_tier}, {"reason", c.etw_reason}, {"flow_source", c.flow_source}};
  l["upnp"] = {{"available", false}};
  nlohmann::json ids = nlohmann::json::array();
  for (const std::string& text : trace_.gateway_id_lines()) ids.push_back(scrubber.scrub_text(redact_wifi_ssid(text)));
  l["gateway_ids"] = ids;
  doc["live"] = l;

  nlohmann::json store = {{"present", false}};
  std::string text;
  const std::string path = line_store_path();
  if (!path.empty() && os::read_whole_file(path, text)) {
    store["present"] = true;
    try {
      store["json"] = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      store["parse_error"] = e.what();
    }
  }
  if (press_log_.size() > 0)
    doc["presses"] = press_log_.to_json([&scrubber](const std::string& s) { return scrubber.scrub_text(s); });
  doc["store"] = scrubber.scrub_json(store);
  return doc;
}

}  // namespace lineest
