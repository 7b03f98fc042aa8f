/*
 * Reads the router's WAN byte counters through a view and uses them to judge whose traffic an
 * epoch carried. start_wan_meter builds or replaces the meter to match the settings and
 * attachment, and installs the hook that discards LAN-local epochs. epoch_line_share combines the
 * meter's bytes with the shared-line monitor's verdicts, and wan_meter_floor_hold takes that share
 * to decide whether the router's own rate should be committed as a lower bound. The view answers
 * with nothing while counters are unavailable, so callers can tell an unknown from a zero.
 */
#include "lineest/estimator/estimator_wan_meter.h"

#include <algorithm>
#include <cstdio>

#include "lineest/base/units.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/real_estimator.h"

namespace lineest {
namespace {

constexpr double kPollInterval_s = 1.0;   // one counter read a second
constexpr int kDiscovery_ms = 2500;       // SSDP answers come within MX (2 s) plus transit
constexpr int kHttpTimeout_ms = 1500;     // a router answers SOAP in a few ms
constexpr int kMaxFailures = 30;          // half a minute of silence before rediscovery
constexpr double kPercent = 100.0;
constexpr std::size_t kLanLocalLine_bytes = 256;
// The meter's floor commits as a lower bound: tier 2, half confidence, corroborated once.
constexpr int kMeterFloorTier = 2;
constexpr double kMeterFloorConfidence = 0.5;
constexpr int kMeterFloorCorroborated = 1;
constexpr const char* kMeterFloorTag = "wan.meter";
// snprintf cuts a longer head to this size, terminator included, so a long text is shortened and
// cannot overrun the buffer.
constexpr std::size_t kMeterFloorLine_bytes = 160;

}  // namespace

GatewayWanMeterConfig wan_meter_config(const std::string& gateway, int ifindex) {
  GatewayWanMeterConfig c;
  c.enabled = true;
  c.poll_interval_s = kPollInterval_s;
  c.discovery_ms = kDiscovery_ms;
  c.http_timeout_ms = kHttpTimeout_ms;
  c.max_failures = kMaxFailures;
  c.gateway = gateway;
  c.ifindex = ifindex;
  return c;
}

GatewayWanMeterView::GatewayWanMeterView(GatewayWanMeterConfig config, GatewayWanMeterIo io)
    : meter_(std::move(config), std::move(io)) {}

// An empty result means the rates are unknown, not zero. The main loop publishes the difference as
// wan_valid.
std::optional<std::pair<double, double>> GatewayWanMeterView::rates_Bps() {
  if (!meter_.counters_available()) return std::nullopt;
  return std::make_pair(meter_.rx_rate(), meter_.tx_rate());
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> GatewayWanMeterView::window_bytes(std::int64_t t0_ms,
                                                                                        std::int64_t t1_ms) {
  if (!meter_.counters_available()) return std::nullopt;
  // Counters may be available and still not yield a delta for this window; both cases end as
  // nullopt.
  const WanDelta d = meter_.window_delta(t0_ms, t1_ms);
  if (!d.ok) return std::nullopt;
  return std::make_pair(d.rx, d.tx);
}

std::optional<WanReadSpan> GatewayWanMeterView::read_span(std::int64_t max_span_ms) {
  if (!meter_.counters_available()) return std::nullopt;
  return meter_.read_span(max_span_ms);
}

std::optional<WanReadSpan> GatewayWanMeterView::window_span(std::int64_t t0_ms, std::int64_t t1_ms) {
  if (!meter_.counters_available()) return std::nullopt;
  return meter_.window_span(t0_ms, t1_ms);
}

std::vector<WanRead> GatewayWanMeterView::reads_within(std::int64_t t0_ms, std::int64_t t1_ms) {
  if (!meter_.counters_available()) return {};
  return meter_.reads_within(t0_ms, t1_ms);
}

double GatewayWanMeterView::poll_interval_s() { return meter_.config().poll_interval_s; }

std::vector<std::string> GatewayWanMeterView::take_log_lines() { return meter_.take_log_lines(); }

void GatewayWanMeterView::stop() { meter_.stop(); }

// The meter is already running when the view is returned. The caller owns it and ends it through
// stop().
std::unique_ptr<WanMeterView> start_gateway_wan_meter(const std::string& gateway, int ifindex) {
  auto view = std::make_unique<GatewayWanMeterView>(wan_meter_config(gateway, ifindex));
  view->meter().start();
  return view;
}

std::optional<double> wan_lan_local_percent(WanMeterView& meter, std::int64_t start_ms, std::int64_t end_ms,
                                            std::int64_t nic_bytes) {
  if (nic_bytes <= 0) return std::nullopt;
  // Reads come only once per poll interval, so the window grows by one interval on each side: with
  // 1 s, an epoch from 10000 to 12000 ms is read from 9000 to 13000. The extra bytes can only
  // raise the WAN share, which makes a LAN-local verdict harder to reach.
  const auto widen_ms = static_cast<std::int64_t>(meter.poll_interval_s() * kMsPerS);
  const auto wan = meter.window_bytes(start_ms - widen_ms, end_ms + widen_ms);
  if (!wan) return std::nullopt;
  const std::uint64_t wan_bytes = wan->first + wan->second;
  const auto nic = static_cast<std::uint64_t>(nic_bytes);
  // With 100 MB on the NIC, 10 MB at the router returns 10.0, while 30 MB is above the quarter and
  // returns nullopt.
  if (!below_fraction(wan_bytes, nic, kLanLocalWanShare)) return std::nullopt;
  return kPercent * static_cast<double>(wan_bytes) / static_cast<double>(nic);
}

// A meter object alone is not enough: wan_valid must also be set, and the main loop sets it only
// while the meter returns rates.
bool RealEstimator::meter_watching() const {
  return deps_.meter_watches || replayed_meter_watched_ || (wan_meter_ && live_rates_.wan_valid.load());
}

// Without a meter, or with an empty epoch, the byte and held-rate fields keep their defaults, and
// the share rests on the lines, the census and the monitor.
LineShare RealEstimator::epoch_line_share(std::int64_t start_ms, std::int64_t end_ms) {
  ShareWindow w;
  if (wan_meter_ && end_ms > start_ms) {
    if (const auto reads = wan_meter_->window_span(start_ms, end_ms))
      fill_own_and_wan_bytes(w, *reads, live_rates_.own_bytes, wan_meter_->poll_interval_s());
    const std::vector<WanRead> each = wan_meter_->reads_within(start_ms, end_ms);
    w.wan_rx_held = wan_held_rate(each, 0);
    w.wan_tx_held = wan_held_rate(each, 1);
  }
  // The lines as committed now: a floor the meter committed in this epoch
  // already counts (how full the others ran a direction is judged against it).
  const CommittedLine rx_line = committed_line(0), tx_line = committed_line(1);
  w.rx_line = rx_line.set ? rx_line.value : 0.0;
  w.tx_line = tx_line.set ? tx_line.value : 0.0;
  // An incomplete census counts as no LAN flows, and a negative count is raised to 0.
  w.lan_flows = census_complete(passive_.lan_census) ? std::max(0, passive_.lan_census.lan) : 0;
  w.meter = meter_watching();
  if (shared_line_) {
    w.monitor_foreign = shared_line_->wan_shared();
    w.monitor_lan = shared_line_->lan_shared();
    w.monitor_rtt = shared_line_->housemate_shared() || shared_line_->rtt_suspected();
  }
  return line_share(w);
}

// Returns true when at least one direction's commit ended in a verdict other than hold. An
// unjudged share or an empty epoch is refused before any reads are fetched.
bool RealEstimator::wan_meter_floor_hold(const LineShare& share, std::int64_t start_ms, std::int64_t end_ms,
                                        double now, double hwm_max_age, bool hwm_enabled, LineRecord& line) {
  // Only where our counters cannot give the line's value: LAN bytes in them, or
  // others on the line. Elsewhere the epoch's own reading is the better one.
  if (!wan_meter_ || !share.judged || end_ms <= start_ms) return false;
  // LAN bytes in either direction open both directions to the floor, while foreign traffic opens
  // only its own: with foreign[1] alone, rx is skipped and tx is tried.
  const bool lan = share.lan_bytes[0] || share.lan_bytes[1];
  if (!lan && !share.foreign[0] && !share.foreign[1]) return false;
  const std::vector<WanRead> reads = wan_meter_->reads_within(start_ms, end_ms);
  EpochEvaluationState& st = epoch_state();
  bool result = false;
  for (int d = 0; d < 2; ++d) {
    if (!lan && !share.foreign[d]) continue;
    const std::string dir = d == 0 ? "rx" : "tx";
    const MeterFloorResult r = wan_meter_floor(reads, d, capture_trigger_for(d == 1));
    if (!r.floor) {
      note(dir + " wan meter floor: none (" + to_string(r.refusal) + ")");
      continue;
    }
    const MeterFloor f = *r.floor;
    char head[kMeterFloorLine_bytes];
    // Reads outnumber the intervals between them by one, so 4 intervals are reported as 5 reads.
    std::snprintf(head, sizeof head, "%s wan meter floor >= %s (gateway WAN counters, %d reads over %.1f s)",
                  dir.c_str(), format_mbit(f.rate_Bps).c_str(), f.intervals + 1,
                  static_cast<double>(f.span_ms) / kMsPerS);
    const CommittedLine c = committed_line(d);
    if (c.set && c.value >= f.rate_Bps) {
      note(std::string(head) + " [the line is higher]");
      continue;
    }
    // The meter counts the line, not our interface: LAN bytes in our counters
    // and others' bytes on the line are inside its reading already, so the
    // window's share must not hold it.
    std::optional<LineShare> epoch_share = st.share;
    // An empty LineShare is put in place, not nullopt: line_share_now would answer nullopt by
    // building a fresh verdict from the monitors, which could hold the commit again.
    st.share = LineShare{};
    const CommitVerdict verdict =
        commit_line(d, f.rate_Bps, kMeterFloorConfidence, CommitSource::passive, now, hwm_max_age, hwm_enabled, line,
                    kMeterFloorTier, kMeterFloorCorroborated, true, kMeterFloorTag, false);
    // Put back straight after the commit, so that whatever reads the epoch's share next sees the
    // real one.
    st.share = epoch_share;
    result = result || verdict != CommitVerdict::hold;
    note(std::string(head) + " " + commit_verdict_text(d, verdict));
  }
  return result;
}

// The epoch's own share wins. Between epochs there are no byte counts to use, so the verdict rests
// on the monitor's flags and on whether a meter is watching.
LineShare RealEstimator::line_share_now() {
  const EpochEvaluationState& st = epoch_state();
  if (st.share) return *st.share;
  ShareWindow w;
  w.meter = meter_watching();
  if (shared_line_) {
    w.monitor_foreign = shared_line_->wan_shared();
    w.monitor_lan = shared_line_->lan_shared();
    w.monitor_rtt = shared_line_->housemate_shared() || shared_line_->rtt_suspected();
  }
  return line_share(w);
}

// Hands the previous meter to the caller without stopping it. The recorded gateway, interface and
// live rates stay as they are.
std::unique_ptr<WanMeterView> RealEstimator::exchange_wan_meter(std::unique_ptr<WanMeterView> meter) {
  std::swap(meter, wan_meter_);
  return meter;
}

void RealEstimator::stop_wan_meter() {
  if (!wan_meter_) return;
  wan_meter_->stop();
  wan_meter_.reset();
  // The published rates are cleared with the meter; otherwise the last values would go on looking
  // current to their readers.
  live_rates_.wan_valid = false;
  live_rates_.wan_rx_Bps = 0;
  live_rates_.wan_tx_Bps = 0;
}

// Runs on every main-loop pass, so it must cost little when nothing changed. A changed gateway or
// interface stops the old meter and can build the new one in the same call.
void RealEstimator::start_wan_meter() {
  bool upnp = false;
  std::string gateway;
  {
    std::lock_guard g(mutex_);
    upnp = setup_.upnp;
    gateway = adapter_info_.gateway;
  }
  const int ifindex = ifindex_;
  // A meter built for another attachment would count another router's WAN.
  if (wan_meter_ && (!upnp || gateway != wan_meter_gateway_ || ifindex != wan_meter_ifindex_)) stop_wan_meter();
  // A passive run (--no-probes) sends nothing: no SSDP search, no SOAP reads.
  if (!upnp || wan_meter_ || config_.no_probes) return;
  if (deps_.make_wan_meter) {
    wan_meter_ = deps_.make_wan_meter(gateway, ifindex);
  } else if (!deps_.identify) {
    // Reached only with neither a meter factory nor an identify override in deps_; an override
    // alone leaves the estimator without a meter.
    wan_meter_ = start_gateway_wan_meter(gateway, ifindex);
  }
  // With no meter built, nothing is recorded and the next pass tries again.
  if (!wan_meter_) return;
  wan_meter_gateway_ = gateway;
  wan_meter_ifindex_ = ifindex;
  epoch_state().hooks.lan_local_by_wan_meter = [this](std::int64_t start_ms, std::int64_t end_ms,
                                                      std::int64_t nic_bytes, const std::string& label) {
    // The hook stays installed after stop_wan_meter, so it looks for the meter at each call and
    // not just when it is set.
    if (!wan_meter_) return false;
    const auto percent = wan_lan_local_percent(*wan_meter_, start_ms, end_ms, nic_bytes);
    // False covers both an epoch that was not LAN-local and one the meter could not judge; neither
    // is discarded here.
    if (!percent) return false;
    char line[kLanLocalLine_bytes];
    std::snprintf(line, sizeof line, "%s: LAN-local (gateway WAN meter saw %.1f%% of NIC bytes) \u2014 epoch discarded, no commit",
                  label.c_str(), *percent);
    log(line);
    return true;
  };
}

}  // namespace lineest
