// The usage recorder and its uploader inside the estimator: the uploader's
// providers (HTTP, clock, metered flag, labels, trace), consent, the counter
// tier's feeds and the environment snapshot put into each dump's header.
// Nothing is armed, fetched or sent without the user's consent.
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "lineest/analysis/throughput_evidence.h"
#include "lineest/deepcal/deepcal.h"
#include "lineest/estimator/estimator_wan_meter.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/estimator/rx_members.h"
#include "lineest/capture/connection_ledger.h"
#include "lineest/store/store_records.h"
#include "lineest/os/env.h"
#include "lineest/os/fs.h"
#include "lineest/os/http_client.h"
#include "lineest/os/nm_metered.h"
#include "lineest/os/thread_priority.h"
#include "lineest/store/data_files.h"
#include "lineest/store/files.h"
#include "lineest/store/json_data_file.h"
#include "lineest/store/line_store.h"
#include "lineest/sched/network_cost.h"
#include "lineest/usage/address_scrubber.h"
#include "lineest/usage/dump_service.h"
#include "lineest/usage/usage_recorder.h"

namespace lineest {
namespace {
// The threshold applies to the larger direction alone, not to the sum of both; see
// feed_usage_activity.
constexpr double kActivity_Bps = 125000;        // organic traffic worth an episode (1 Mbit/s)
constexpr std::uint32_t kSpeedTimeout_ms = 3000;  // shaper tool's "speed" for the snapshot
constexpr const char* kOutboxFolder = "usage_dump_outbox";  // beside the other data files
// Reason codes handed to record_gap, so a reader of the dump can tell a counter that restarted
// from one that could not be read.
constexpr std::uint8_t kGapCounterReset = 2;
constexpr std::uint8_t kGapReadFail = 3;
// The uploader's two request profiles: the policy GET and the dump POST.
constexpr std::int32_t kHttpTimeout_ms = 30000;
// The policy GET and the dump POST share one base profile and differ in this limit: 60 seconds for
// the small policy answer, 10 minutes for a dump body.
constexpr std::int32_t kPolicyDeadline_ms = 60000;
constexpr std::int32_t kUploadDeadline_ms = 600000;
constexpr std::uint64_t kHttpBodyCap_bytes = 1048576;
constexpr const char* kHttpUserAgent = "Teqo-Ledrix";
constexpr int kNmQuery_ms = 1000;  // the network manager answers locally or not at all

// Capture ticks (nanoseconds of the monotonic clock) in the recorder's microseconds.
std::int64_t capture_us(std::int64_t ticks) { return ticks_to_us(ticks, kCaptureTicksPerSecond); }

// The recorder's flow lane takes endpoints as "a.b.c.d:port" or "[v6]:port"; empty when unknown.
std::string endpoint_text(const EtwEndpoint& ep) {
  // An unknown address must give an empty text, not a bare ":0". The brackets keep the port apart
  // from a v6 address's own colons: "fe80::1" with port 443 becomes "[fe80::1]:443".
  if (ep.addr.empty()) return {};
  const std::string port = std::to_string(ep.port);
  return ep.is_v6 ? "[" + ep.addr + "]:" + port : ep.addr + ":" + port;
}

const char* class_text(const FlowRecord* flow) {
  // A null flow is normal here: the caller has no ledger, or the ledger does not know the
  // connection. The "-" still lets the flow be recorded, just without a class.
  if (!flow) return "-";
  switch (flow->flow_class) {
    case FlowClass::excluded: return "ignore";
    case FlowClass::lan: return "lan";
    case FlowClass::wan: return "wan";
  }
  return "-";
}

std::string udp_addr_text(const EtwUdpSample& s) {
  // The text sits in a fixed array, so the stated length is capped at one less than the array's
  // size, and strnlen then stops at an earlier terminator. A wrong length therefore cannot read
  // past the array.
  const std::size_t n = std::min<std::size_t>(s.addr_text_len, s.addr_text.size() - 1);
  return std::string(s.addr_text.data(), strnlen(s.addr_text.data(), n));
}

// The capture thread's sequence values and UDP samples, mirrored into the
// recorder while it is armed.
class RecorderUsageSink final : public EtwUsageSink {
 public:
  // The recorder is borrowed, not owned, so it has to outlive this sink.
  explicit RecorderUsageSink(UsageRecorder* recorder) : recorder_(recorder) {}
  bool recording() const override { return recorder_->active.load(); }
  void on_tcp_stats(const TcpStatsSample& s) override {
    // Translates the sample's presence flags into the recorder's own bits: 1 for rcv_nxt, 2 for
    // snd_una, 4 for snd_max. A sample with rcv_nxt and snd_max but no snd_una gives 5, and its
    // snd_una value must then be ignored.
    const auto valid = static_cast<std::uint8_t>(((s.present & kStatRcvNxt) ? 1 : 0) |
                                                 ((s.present & kStatSndUna) ? 2 : 0) |
                                                 ((s.present & kStatSndMax) ? 4 : 0));
    recorder_->record_etw_tcp(capture_us(s.time), s.tcb, valid, s.rcv_nxt, s.snd_una, s.snd_max);
  }
  void on_udp(const EtwUdpSample& s) override {
    const bool v6 = (s.flags & kUdpFlagV6) != 0;
    // The key must be built from the same four inputs as in record_udp_sample. It is what joins
    // these byte counts to the flow class recorded there; a change on one side alone would leave
    // samples without a class.
    recorder_->record_etw_udp(capture_us(s.time), flow_key_hash(s.pid, s.remote_port, v6, s.addr_raw.data()),
                              (s.flags & kUdpFlagSend) != 0, s.bytes, s.messages, s.pid, s.local_port, s.remote_port,
                              v6, s.addr_raw.data());
  }

 private:
  UsageRecorder* recorder_;
};

// The deep-calibration report the snapshot carries: the newer of the two, a tie to the requested run's.
std::string newest_deepcal_report(const std::string& dir) {
  // Holds a file name without its folder, and stays empty when neither report can be found.
  std::string chosen;
  std::filesystem::file_time_type chosen_time{};
  for (const char* name : {kDeepCalReportName, kDeepCalBackgroundReportName}) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(dir + "/" + name, ec);
    if (ec) continue;
    // The strict comparison keeps the first name of the list on a tie. The empty check is needed
    // because chosen_time means nothing until a first file has been taken. The comma joins both
    // assignments under the one condition.
    if (chosen.empty() || t > chosen_time) chosen = name, chosen_time = t;
  }
  return chosen;
}
}  // namespace

// Null until install_usage_recorder has run; the estimator keeps ownership.
UsageRecorder* RealEstimator::usageRecorder() { return recorder_.get(); }

void RealEstimator::setUploadConsent(bool consent) {
  // The uploader's next pass (at once) acts on it: a withdrawal drops an armed
  // recording and every dump not yet sent.
  if (dump_service_) dump_service_->set_consent(consent);
}

// The order matters: the sink and the uploader's options both take the recorder's raw pointer, so
// the recorder is made first.
void RealEstimator::install_usage_recorder() {
  recorder_ = std::make_unique<UsageRecorder>(clock_.get());
  usage_sink_ = std::make_unique<RecorderUsageSink>(recorder_.get());
  rx_members();  // made here, before any thread: the snapshot reads its evidence copy
  // The recorder calls back into this object for the header's snapshot and passes its own address
  // mapper, so addresses in the snapshot get the same substitutes as the mapper gives elsewhere.
  recorder_->set_snapshot_provider(
      [this](const UsageRecorder::AddressMapper& mapper) { return environment_json(mapper); });
  recorder_->set_trace([this](const std::string& line) { log(line); });
  // The service must exist before its options are built, because usage_dump_options reads the
  // stopping flag from dump_service_.
  dump_service_ = std::make_unique<UsageDumpService>();
  dump_service_->configure(usage_dump_options());
}

// Holds what both requests share. The deadline of each request and the cancel flag are added in
// usage_dump_options.
HttpRequestOptions RealEstimator::usage_http_options() const {
  HttpRequestOptions base;
  base.timeout_ms = kHttpTimeout_ms;
  base.max_response_bytes = kHttpBodyCap_bytes;
  base.user_agent = kHttpUserAgent;
  // Test seams come only from a test program's deps, never from the environment.
  base.ca_file = deps_.dump_test_ca;
  const std::string& pins = deps_.dump_test_resolve;
  // Splits at commas and skips empty pieces. With "a,,b" the pieces start at 0, 2 and 3: "a" is
  // kept, the empty one dropped, and for "b" the missing comma is taken as the text's end at 4, so
  // pos becomes 5 and the loop ends.
  for (std::size_t pos = 0; pos < pins.size();) {
    const std::size_t comma = std::min(pins.find(',', pos), pins.size());
    if (comma > pos) base.resolve.push_back(pins.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return base;
}

UsageDumpServiceOptions RealEstimator::usage_dump_options() {
  UsageDumpServiceOptions o;
  o.now_ms_fn = [clock = clock_] { return clock->unix_ms(); };
  // Dumps are timed on the recorder's own clock, so the uploader's times compare directly with the
  // recorded ones. The raw pointer means the recorder must outlive the service's use of it.
  o.now_us_fn = [recorder = recorder_.get()] { return recorder->now_us(); };
  HttpRequestOptions base = usage_http_options();
  // Has to be set before the two lambdas below, since each copies base when it is created; a later
  // change would not reach them.
  base.cancel = dump_service_->stopping_flag();  // stop never waits for a long upload
  o.http_get_fn = [base](const std::string& url) {
    // The captured base is constant inside the lambda, so each request sets its deadline on a copy
    // of its own.
    HttpRequestOptions opt = base;
    opt.deadline_ms = kPolicyDeadline_ms;
    return http_get(url, opt);
  };
  o.http_post_fn = [base](const std::string& url, const std::string& body) {
    HttpRequestOptions opt = base;
    opt.deadline_ms = kUploadDeadline_ms;
    return http_post(url, body, "application/octet-stream", opt);
  };
  if (deps_.is_metered) {
    o.is_metered_fn = deps_.is_metered;
  } else {
    o.is_metered_fn = [] {
      // Only a definite metered verdict counts as metered; every other outcome of the query, an
      // unknown one included, gives false.
      return network_cost_from_nm_metered(os::nm_primary_metered(kNmQuery_ms)) == NetworkCost::metered;
    };
  }
  o.allows_large_transfers_fn = [this] { return metered_large_allowed(); };
  o.labels_json_fn = [this] { return line_labels_json(line_labels_from_setup(setup())); };
  o.log_fn = [this](const std::string& line) { log(line); };
  // The callback is looked up at the moment of the prompt, not captured now, so one that is set
  // later still works and a missing one is skipped.
  o.labels_prompt_fn = [this] {
    if (callbacks_.on_usage_labels_prompt) callbacks_.on_usage_labels_prompt();
  };
  o.recorder = recorder_.get();
  o.state_path = usage_dump_state_path();
  const std::string dir = config_dir();
  // Without a data folder the path stays empty; joining regardless would give "/usage_dump_outbox"
  // at the root of the disk.
  o.outbox_dir = dir.empty() ? std::string() : dir + "/" + kOutboxFolder;
  o.config_url_override = os::env_value("TEQO_DUMP_CONFIG_URL").value_or("");
  o.upload_url_override = os::env_value("TEQO_DUMP_UPLOAD_URL").value_or("");
  // Only the exact value "1" forces arming; "true" or "yes" does not.
  o.force_arm = os::env_value("TEQO_DUMP_FORCE_ARM").value_or("") == "1";
  o.build = kEstimatorBuild;
  return o;
}

void RealEstimator::start_usage_dumps() {
  if (dump_service_) dump_service_->start(config_.usage_dump_now);
}

// The uploader stops first because it holds the recorder and could still act on it after the
// disarm. Then the recording ends, and the capture thread last. Each step checks its object, so
// the call is harmless when nothing was installed.
void RealEstimator::stop_usage_dumps() {
  if (dump_service_) dump_service_->stop();
  if (recorder_ && recorder_->active) recorder_->disarm();
  if (recorder_) recorder_->stop_capture_thread();
}

// Turns absolute interface counters into differences between successive good reads; a null totals
// means the read failed. usage_prev_ok_ says whether usage_prev_ may serve as the baseline.
void RealEstimator::feed_usage_counters(const CounterTotals* totals, std::int64_t now_us) {
  if (!recorder_ || !recorder_->active) {
    // Dropping the baseline while idle makes the first read after arming a baseline only.
    // Otherwise all traffic since the last recording would appear as one sudden burst.
    usage_prev_ok_ = false;
    return;
  }
  if (totals == nullptr) {
    // The failure is marked as a gap and the next good read starts afresh. Reads of 1000, 1500,
    // failed, 9000 and 9200 octets give differences of 500 and 200, and the running total grows by
    // 700, not 8200.
    recorder_->record_gap(now_us, 0, kGapReadFail);
    usage_prev_ok_ = false;
    return;
  }
  if (usage_prev_ok_) {
    const std::uint64_t drx = totals->rx_octets - usage_prev_.rx_octets;
    const std::uint64_t dtx = totals->tx_octets - usage_prev_.tx_octets;
    usage_rx_total_ += drx;
    usage_tx_total_ += dtx;
    recorder_->record_counters(now_us, drx, totals->rx_pkts - usage_prev_.rx_pkts, dtx,
                               totals->tx_pkts - usage_prev_.tx_pkts);
    recorder_->record_totals(now_us, usage_rx_total_, usage_tx_total_);
  }
  usage_prev_ = *totals;
  usage_prev_ok_ = true;
}

void RealEstimator::feed_usage_activity(double rx_Bps, double tx_Bps, std::int64_t now_us) {
  if (!recorder_ || !recorder_->active) return;
  // Each direction is judged alone: 100000 B/s both ways records 0, while 130000 B/s in one
  // direction records 1. Exactly 125000 still counts as quiet.
  recorder_->record_activity(now_us, std::max(rx_Bps, tx_Bps) > kActivity_Bps ? 1 : 0);
}

void RealEstimator::feed_usage_rtt(std::int64_t ping_unix_ms, double rtt_ms, bool busy) {
  // The ping's own wall-clock time serves as its identity, so a result handed in again on a later
  // tick is recorded once.
  if (!recorder_ || !recorder_->active || ping_unix_ms == usage_last_ping_ms_) return;
  usage_last_ping_ms_ = ping_unix_ms;
  // The record is stamped with the monotonic time of this call, not with the ping's wall-clock
  // time, which can jump when the system clock is set.
  recorder_->record_rtt(clock_->monotonic_us(), rtt_ms, busy);
}

void RealEstimator::feed_usage_capture_span(std::int64_t start_us, std::int64_t end_us) {
  if (recorder_ && recorder_->active) recorder_->record_capture_span(start_us, end_us);
}

void RealEstimator::feed_usage_seat_change() {
  // Done even when nothing is recording: counters of the old seat cannot be subtracted from those
  // of the new one.
  usage_prev_ok_ = false;
  usage_rx_total_ = usage_tx_total_ = 0;  // "n" totals restart with the new seat
  if (recorder_ && recorder_->active) recorder_->record_seat_change(clock_->monotonic_us());
}

void RealEstimator::feed_usage_counter_reset(std::int64_t now_us) {
  if (recorder_ && recorder_->active) recorder_->record_gap(now_us, 0, kGapCounterReset);
}

void RealEstimator::record_flow_event(const EtwFlowEvent& e, const ConnectionLedger* ledger) {
  // A zero tcb identifies no connection, so such an event could not be matched to its samples or
  // its end.
  if (!recorder_ || !recorder_->active || e.tcb == 0) return;
  const std::int64_t us = capture_us(e.time);
  // A close needs only the tcb, so it is handled before the ledger lookup; the flow may already be
  // gone from there.
  if (e.kind == EtwFlowKind::close) {
    recorder_->record_flow_end(us, 0, e.tcb);
    return;
  }
  if (e.kind != EtwFlowKind::rundown && e.kind != EtwFlowKind::connect) return;
  const FlowRecord* flow = ledger ? ledger->find_tcp_flow(e.tcb) : nullptr;
  recorder_->record_tcp_flow(us, 0, e.tcb, endpoint_text(e.local), endpoint_text(e.remote), class_text(flow),
                             e.pid.value_or(0));
}

void RealEstimator::record_udp_sample(const EtwUdpSample& s, const ConnectionLedger* ledger) {
  if (!recorder_ || !recorder_->active) return;
  const bool v6 = (s.flags & kUdpFlagV6) != 0;
  const std::uint64_t key = flow_key_hash(s.pid, s.remote_port, v6, s.addr_raw.data());
  // Each flow's class is reported once per recording; this cheap check runs before the ledger
  // lookup because samples arrive far more often than new flows.
  if (!ledger || reported_udp_flows_.count(key) != 0) return;
  const FlowRecord* flow = ledger->find_udp_flow(UdpFlowKey{s.pid, s.remote_port, udp_addr_text(s)});
  if (!flow) return;  // not remembered: a later sample tries again
  reported_udp_flows_.insert(key);
  recorder_->record_udp_flow(capture_us(s.time), 1, key, class_text(flow));
}

// Returns nothing: it refreshes upnp_snapshot_, which environment_json later copies into the
// header, so building the snapshot needs no query to the gateway.
void RealEstimator::link_props_json() {
  if (!recorder_ || !recorder_->armed()) {
    // Forgetting the reported flows between recordings makes the next one report the class of
    // every flow again, as each dump has to stand alone.
    reported_udp_flows_.clear();
    return;
  }
  nlohmann::json doc = {{"available", false}};
  if (wan_meter_) {
    // Only the gateway meter can tell link properties and a device identity. Another meter is
    // asked just whether it has rates, and its identity fields stay empty so the block keeps its
    // shape.
    if (auto* gateway = dynamic_cast<GatewayWanMeterView*>(wan_meter_.get())) {
      GatewayWanMeter& meter = gateway->meter();
      doc["available"] = meter.counters_available();
      const WanLinkProps props = meter.link_props();
      if (props.valid) {
        doc["link_props"] = {{"down_bps", props.down_bps}, {"up_bps", props.up_bps},
                             {"access_type", props.access_type}, {"link_status", props.link_status}};
      }
      const IgdIdentity id = meter.identity();
      doc["desc"] = {{"manufacturer", id.manufacturer}, {"model_name", id.model_name}};
    } else {
      doc["available"] = wan_meter_->rates_Bps().has_value();
      doc["desc"] = {{"manufacturer", ""}, {"model_name", ""}};
    }
  }
  // The lock is taken only to swap in the finished document, so a slow meter cannot hold up a
  // reader of the snapshot.
  std::lock_guard lock(upnp_mutex_);
  upnp_snapshot_ = std::move(doc);
}

// Three results are possible: "present" false for no store, "json" for a readable one, and
// "present" true with "parse_error" for one that exists but could not be used.
nlohmann::json RealEstimator::store_json() {
  const std::string path = line_store_path();
  nlohmann::json store = {{"path", path}, {"present", false}};
  if (path.empty()) return store;
  // Read as the store itself is read (size cap, regular file, depth limit), but
  // never moved aside from here: the snapshot only looks.
  JsonDataFile file = read_json_data_file(path, "linespeed_fp.json", kStoreFileMax_bytes, KeepAside::no);
  if (file.present) {
    store["present"] = true;
    store["json"] = std::move(file.doc);
  } else if (!file.note.empty()) {
    store["present"] = true;
    store["parse_error"] = file.note;
  }
  return store;
}

nlohmann::json RealEstimator::offloads_json() {
  const Coalescing& c = store_.nic_record(store_.cur_nic).coalescing;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  // Only the parts that hold something are written, so a missing key means not known rather than a
  // default value.
  if (NicOffloads::present(c.offloads)) o["offloads"] = offloads_to_json(c.offloads);
  if (!c.rsc_basis.verdict.empty()) o["rsc_basis"] = rsc_basis_to_json(c.rsc_basis);
  if (BasisCert::present(c.basis_cert)) o["basis_cert"] = basis_cert_to_json(c.basis_cert);
  if (OffloadState::present(c.offload_state)) o["offload_state"] = offload_state_to_json(c.offload_state);
  if (UdpOffload::present(c.udp_offload)) o["udp_offload"] = udp_offload_to_json(c.udp_offload);
  // Goes through text to turn the ordered document into the plain json type; with exceptions off,
  // a parse failure yields a discarded value instead of a throw.
  return nlohmann::json::parse(o.dump(), nullptr, false);
}

// Gathers the header's blocks one by one and scrubs each before it enters doc. A new block must do
// the same, or its addresses would go out as they are.
nlohmann::json RealEstimator::environment_json(const UsageRecorder::AddressMapper& mapper) {
  nlohmann::json doc = nlohmann::json::object();
  AddressScrubber scrubber;
  scrubber.mapper = mapper;
  scrubber.local = list_local_addresses();

  nlohmann::json teqo = {{"present", false}};
  if (!config_.no_veltrac && shaper_) {
    const VeltracStatus st = shaper_->status();
    if (st.installed) {
      // The shaper tool is asked for its speed only when it is installed, as that call can take up
      // to three seconds.
      teqo = {{"present", true},     {"version", st.version}, {"build", st.build},
              {"service", st.service_running}, {"shape", st.shape},
              {"speed_raw", veltrac_speed(deps_.veltrac_install, kSpeedTimeout_ms)}};
    }
  }
  doc["teqo"] = scrubber.scrub_json(teqo);

  const AdapterInfo info = adapterInfo();
  const Caps c = caps();
  Sample live;
  std::string nic, line;
  {
    // The sample and both seat keys are copied under one lock so that they belong to the same
    // moment; the slower formatting runs without it.
    std::lock_guard lock(mutex_);
    live = sample_;
    nic = seat_nic_key_;
    line = seat_line_key_;
  }
  // Must come before the live block is scrubbed, so that the scrubber knows the gateway's address
  // when it meets it in another field.
  scrubber.add_local_address(info.gateway);
  nlohmann::json l;
  l["adapter"] = info.name;
  l["iface"] = info.interface;
  // Only the vendor part of the gateway's MAC goes into the snapshot, not the full address.
  l["gateway_oui"] = mac_oui(info.gateway_mac);
  l["te_ttl"] = info.te_ttl;
  l["rate_bucket"] = info.rate_bucket;
  l["tau_us"] = info.tau_us;
  l["pkt_counters"] = info.pkt_counters;
  l["regime"] = {{"rx", info.regime_rx}, {"rx_reason", info.regime_rx_reason}, {"tx", info.regime_tx},
                 {"tx_reason", info.regime_tx_reason}};
  l["seat"] = seat_key(nic, line);
  l["icmp_hop"] = info.icmp_hop;
  l["icmp_ip"] = info.icmp_ip;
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
  const NetworkCost cost = deps_.is_metered ? (deps_.is_metered() ? NetworkCost::metered : NetworkCost::unrestricted)
                                            : network_cost_from_nm_metered(os::nm_primary_metered(kNmQuery_ms));
  l["net_cost"] = network_cost_name(cost);
  {
    std::lock_guard lock(upnp_mutex_);
    // The snapshot is null until link_props_json has run while armed; the reader then still finds
    // the key, marked not available.
    l["upnp"] = upnp_snapshot_.is_null() ? nlohmann::json{{"available", false}} : upnp_snapshot_;
  }
  nlohmann::json ids = nlohmann::json::array();
  // Network names are removed here because the scrubber below deals with addresses.
  for (const std::string& text : trace_.gateway_id_lines()) ids.push_back(redact_wifi_ssid(text));
  l["gateway_ids"] = ids;
  // Every text of the block goes through the scrubber once (a substitute
  // scrubbed again would be replaced again); the gateway is the mapper's own.
  l = scrubber.scrub_json(l);
  l["gateway"] = info.gateway.empty() ? std::string() : mapper(info.gateway);
  doc["live"] = l;

  nlohmann::json store = store_json();
  // The path shows where the file lies on the user's disk, which can include the account name.
  store.erase("path");
  nlohmann::json evidence;
  if (rx_members_) {
    std::lock_guard lock(rx_members_->snapshot_mutex);
    // Copied through text while the lock is held, so the document cannot change halfway and the
    // copy is independent afterwards.
    if (!rx_members_->evidence_json.is_null()) evidence = nlohmann::json::parse(rx_members_->evidence_json.dump());
  }
  if (evidence.is_null()) {
    // Nothing harvested since start: the seat's stored evidence, else the empty document.
    {
      // Read again because the seat may have changed since the live block was filled.
      std::lock_guard lock(mutex_);
      nic = seat_nic_key_;
      line = seat_line_key_;
    }
    SeatEvidence stored;
    const nlohmann::json* at = store.contains("json") ? &store["json"] : nullptr;
    // Walks store["json"]["seat"][seat key] and gives up with a null pointer at the first missing
    // step. The pointer looks into store, so store must stay unchanged until the evidence has been
    // taken.
    for (const std::string& step : {std::string("seat"), seat_key(nic, line)}) {
      if (!at || !at->is_object() || !at->contains(step)) {
        at = nullptr;
        break;
      }
      at = &(*at)[step];
    }
    if (at && at->is_object() && at->contains("evidence")) stored = evidence_from_json((*at)["evidence"]);
    // With nothing found, stored is still a default SeatEvidence, so "evidence" is present in the
    // header either way.
    evidence = nlohmann::json::parse(evidence_snapshot_json(stored).dump());
  }
  doc["evidence"] = scrubber.scrub_json(evidence);
  // The log is written with a mapper that changes nothing, since scrub_json makes the
  // substitutions right after; doing it in both places would replace the substitutes again.
  if (press_log_.size() > 0)
    doc["presses"] = scrubber.scrub_json(press_log_.to_json([](const std::string& s) { return s; }));
  doc["store"] = scrubber.scrub_json(store);
  const std::string dir = config_dir();
  // Without a data folder or a report the "deepcal" key is left out altogether.
  if (const std::string file = dir.empty() ? std::string() : newest_deepcal_report(dir); !file.empty()) {
    nlohmann::json block = {{"file", file}};
    JsonDataFile read = read_json_data_file(dir + "/" + file, file, kDeepCalReportMax_bytes, KeepAside::no);
    if (read.present) {
      nlohmann::json& report = read.doc;
      // The report embeds a store block of its own, whose path has to go for the same reason as
      // above.
      if (report.contains("store") && report["store"].is_object()) report["store"].erase("path");
      block["json"] = scrubber.scrub_json(report);
    } else {
      // An empty note means the reader had nothing to say about the file, which was there a moment
      // ago, so a plain message stands in.
      block["parse_error"] = read.note.empty() ? "cannot open " + file : read.note;
    }
    doc["deepcal"] = block;
  }
  return doc;
}

}  // namespace lineest
