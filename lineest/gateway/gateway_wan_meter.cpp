/*
 * Measures the traffic on the router's WAN side by asking the router for its byte counters over
 * UPnP from one background thread. The thread discovers the control point, chooses 64-bit or
 * 32-bit counters, then polls; each successful poll turns the raw counters into running totals,
 * two rates and a history entry. Other threads get the rates, history spans, link label, identity
 * and log lines through atomics or under a mutex per group, while the control point, previous
 * counters and totals are used by the meter thread without a lock. After enough failed polls in a
 * row it zeroes the rates, pauses and discovers again.
 */
#include "lineest/gateway/gateway_wan_meter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "lineest/base/thread_body.h"
#include "lineest/base/units.h"
#include "lineest/netenv/gateway_id.h"
#include "lineest/netenv/gateway_title.h"
#include "lineest/os/clock.h"
#include "lineest/os/ssdp_socket.h"

namespace lineest {
namespace {

constexpr std::size_t kHistoryEntries = 900;      // 15 minutes at one poll a second
constexpr std::size_t kLogLines = 32;             // newest lines kept when nobody collects
constexpr std::int64_t kLinkRefresh_ms = 300000;  // the link label rarely changes: every 5 min
constexpr int kResetPauseSteps = 20;              // 10 s pause before rediscovery ...
constexpr auto kResetPauseStep = std::chrono::milliseconds(500);  // ... in steps that watch stop
constexpr auto kPollWaitStep = std::chrono::milliseconds(100);
constexpr double kPollWaitStep_ms = 100.0;
// Fastest plausible WAN counter growth: 2e9 bytes/s (16 Gbit/s), beyond any home line.
constexpr double kMaxPlausible_Bps = 2e9;
// Keeps a 32-bit counter difference modulo 2^32, so one wrap between two polls still gives the
// true growth.
constexpr std::uint64_t kCounter32Mask = 0xFFFFFFFFull;
constexpr std::size_t kLinkLine_bytes = 256;
// The gateway's answers kept from one search; a LAN that floods answers cannot grow memory.
constexpr std::size_t kSsdpMaxAnswers = 64;

constexpr const char* kAbsentLine = "    shared-line monitor: no UPnP IGD gateway answered \u2014 WAN meter absent";

std::string field_text(std::string_view text) { return utf8_prefix(valid_utf8_text(text), kIgdNameMax_bytes); }

}  // namespace

bool below_fraction(std::uint64_t value, std::uint64_t reference, double fraction) {
  // A zero reference gives no basis for a comparison and counts as not below. With a fraction of
  // 0.5 and a reference of 100, 49 is below and 50 is not.
  if (reference == 0) return false;
  return fraction * static_cast<double>(reference) > static_cast<double>(value);
}

std::optional<std::uint64_t> accepted_counter_delta(bool counters_64, std::uint64_t previous, std::uint64_t current,
                                                    double dt_s) {
  // A 64-bit counter that fell was reset; one that leapt further than any line
  // carries in dt is a glitch or a forged reply: both are dropped like a reset.
  if (counters_64 && current < previous) return std::nullopt;
  // For a 32-bit counter the subtraction may wrap and the mask repairs it: from 4294967000 to 200
  // gives 496. A 32-bit reset looks like a wrap too, so only the bound below can reject it.
  const std::uint64_t delta = counters_64 ? current - previous : (current - previous) & kCounter32Mask;
  const double bound_bytes = std::max(dt_s, 0.0) * kMaxPlausible_Bps;
  // At dt = 1 s up to 2000000001 bytes pass; a 32-bit reset from 1000000000 to 0 shows as
  // 3294967296 and is dropped. The negated comparison also rejects a bound that is not a number.
  if (!(static_cast<double>(delta) <= std::trunc(bound_bytes) + 1)) return std::nullopt;
  return delta;
}

int poll_wait_steps(double poll_interval_s) {
  // Truncates to whole 100 ms steps: 1.0 s gives 10, 0.25 s gives 2. The minimum of 1 keeps a tiny
  // interval from turning the poll loop into a busy loop.
  return std::max(static_cast<int>(std::trunc(poll_interval_s * kMsPerS / kPollWaitStep_ms)), 1);
}

GatewayWanMeter::GatewayWanMeter(GatewayWanMeterConfig config, GatewayWanMeterIo io)
    : config_(std::move(config)), io_(std::move(io)) {}

GatewayWanMeter::~GatewayWanMeter() {
  // The flag has to be set before the join, or the poll loop would not end. Destroying a
  // std::thread that is still joinable would terminate the program.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void GatewayWanMeter::start() {
  // A thread that has ended but was not joined is still joinable, so start does nothing then
  // either.
  if (!config_.enabled || thread_.joinable()) return;
  thread_ = std::thread([this] {
    run_thread_body("gateway WAN meter", [this](const std::string& line) { log(line); }, [this] { run(); });
  });
}

void GatewayWanMeter::stop() {
  // The meter thread checks the flag between sleep steps and discovery attempts; a request already
  // under way finishes first, so the join can last that long.
  stop_.exchange(true);
  if (thread_.joinable()) thread_.join();  // from the meter thread itself: std::system_error
}

// A hook in io_ replaces the real clock here, as others do for sleeping, HTTP and the search, so
// the loop can run on supplied time and replies.
std::int64_t GatewayWanMeter::now_ms() const { return io_.unix_ms ? io_.unix_ms() : unix_time_ms(); }

void GatewayWanMeter::sleep_step(std::chrono::milliseconds step) {
  if (io_.sleep) {
    io_.sleep(step);
  } else {
    std::this_thread::sleep_for(step);
  }
}

std::string GatewayWanMeter::exchange(const std::string& host, int port, const std::string& request,
                                      int connect_timeout_ms) {
  const auto p = static_cast<std::uint16_t>(port);
  return io_.exchange ? io_.exchange(host, p, request, config_.http_timeout_ms, connect_timeout_ms)
                      : igd_http_exchange(host, p, request, config_.http_timeout_ms, connect_timeout_ms);
}

std::string GatewayWanMeter::soap(const char* action) {
  // Uses the control point that accept_description stored, so a discovery must have succeeded
  // before the first call.
  return soap_call(io_.exchange, control_.host, control_.port, control_.path, control_.service_type, action,
                   config_.http_timeout_ms);
}

void GatewayWanMeter::log(const std::string& text) {
  std::lock_guard g(log_mutex_);
  log_.push_back(text);
  while (log_.size() > kLogLines) log_.pop_front();
}

std::vector<std::string> GatewayWanMeter::take_log_lines() {
  std::lock_guard g(log_mutex_);
  // Copying and clearing under one lock means that a line logged meanwhile is neither lost nor
  // returned twice.
  std::vector<std::string> out(log_.begin(), log_.end());
  log_.clear();
  return out;
}

WanLinkProps GatewayWanMeter::link_props() const {
  std::lock_guard g(link_mutex_);
  return link_;
}

IgdIdentity GatewayWanMeter::identity() const {
  std::lock_guard g(identity_mutex_);
  return identity_;
}

std::optional<std::vector<std::string>> GatewayWanMeter::real_ssdp_search(const std::vector<std::string>& searches,
                                                                          int listen_ms) {
  // Searches leave only through the measured interface; without one, only the
  // gateway's well-known description URLs are tried.
  if (config_.ifindex <= 0) return std::vector<std::string>{};
  os::SsdpSocket socket;
  // No value means the search itself failed and ends discovery, while an empty list lets discover
  // go on to the direct probes.
  if (socket.open(config_.ifindex) != 0) return std::nullopt;
  for (const auto& text : searches) (void)socket.send_to(kSsdpGroup, kSsdpPort, text);
  std::vector<std::string> answers;
  // A fixed end time: datagrams that are skipped below cannot extend the listening period.
  const std::int64_t deadline_ns = os::monotonic_ns() + static_cast<std::int64_t>(listen_ms) * kNsPerMsInt;
  while (!stop_.load()) {
    const std::int64_t left_ms = (deadline_ns - os::monotonic_ns()) / kNsPerMsInt;
    if (left_ms <= 0) break;
    // Each wait is capped by the receive timeout as well as the time left, so the stop flag is
    // looked at again even when nothing arrives.
    const os::SsdpDatagram d =
        socket.receive(static_cast<int>(std::min<std::int64_t>(kSsdpReceiveTimeout_ms, left_ms)), kSsdpDatagramMax_bytes);
    // A receive error ends the listening but keeps the answers collected so far.
    if (d.kind == os::SsdpReceiveKind::failed) break;
    if (d.kind != os::SsdpReceiveKind::datagram) continue;
    // Only the gateway's own answers: another device's LOCATION is never fetched.
    if (d.source_ipv4 != config_.gateway || answers.size() >= kSsdpMaxAnswers) continue;
    answers.push_back(d.text);
  }
  return answers;
}

bool GatewayWanMeter::accept_description(const std::string& text, const std::string& host, int port) {
  if (text.empty()) return false;
  const auto parsed = parse_igd_description(text, host, port);
  // The control point must be the gateway itself: a description cannot send
  // the meter's requests to another host.
  if (!parsed || parsed->control.host != config_.gateway) return false;
  // Written only after every check has passed, so a rejected description leaves the previous
  // control point in place. The identity takes its mutex because identity() may be called from
  // other threads.
  control_ = parsed->control;
  std::lock_guard g(identity_mutex_);
  identity_ = parsed->identity;
  return true;
}

bool GatewayWanMeter::discover() {
  if (config_.gateway.empty()) return false;  // no gateway: nobody we may ask
  std::vector<std::string> searches;
  for (const char* target : kSsdpSearchTargets) searches.push_back(ssdp_search_text(target));
  const auto answers = io_.ssdp_search ? io_.ssdp_search(searches, config_.discovery_ms, stop_)
                                       : real_ssdp_search(searches, config_.discovery_ms);
  // Only a failed search stops here; a search without answers passes through the empty loop to the
  // probes.
  if (!answers) return false;
  std::vector<std::string> locations;
  for (const auto& datagram : *answers) keep_ssdp_location(datagram, locations);
  for (const auto& location : locations) {
    if (stop_.load()) return false;
    const auto url = resolve_igd_url(location);
    // The datagram's sender was the gateway, but the LOCATION it carries may name any host, so the
    // URL's host is checked as well.
    if (!url || url->host != config_.gateway) continue;
    const std::string body = http_body(exchange(url->host, url->port, description_request(url->host, url->port, url->path), 0));
    if (accept_description(body, url->host, url->port)) {
      const IgdIdentity id = identity();
      log("    shared-line monitor: gateway WAN meter via UPnP IGD at " + control_.host +
          (id.friendly_name.empty() ? "" : " (" + id.friendly_name + ")"));
      return true;
    }
  }
  // Reached when no announced location led to an accepted description.
  return probe_direct();
}

bool GatewayWanMeter::probe_direct() {
  const std::string& gw = config_.gateway;
  if (gw.empty()) return false;
  // Tries the table in order and stops at the first accepted description, so the order of the
  // entries is their priority.
  for (const auto& entry : kDirectProbeTable) {
    if (stop_.load()) return false;
    std::string text;
    if (config_.fetch_override) {
      text = config_.fetch_override(gw, entry.port, entry.path);
    } else {
      // The shorter connect limit keeps ports that do not answer from costing the full HTTP
      // timeout each.
      text = http_body(exchange(gw, entry.port, description_request(gw, entry.port, entry.path),
                                std::min(config_.http_timeout_ms, kDirectProbeConnectMax_ms)));
    }
    if (accept_description(text, gw, entry.port)) {
      log("    gateway WAN meter: direct-probe http://" + gw + ":" + std::to_string(entry.port) + entry.path +
          " (no SSDP announce)");
      return true;
    }
  }
  return false;
}

void GatewayWanMeter::choose_counter_action() {
  const std::string reply = soap("GetAddonInfos");
  // Decided once per discovery from the sent total alone; poll_counters still checks each reply
  // for both 64-bit fields.
  use_64_ = !reply.empty() && !xml_tag_text(reply, "NewX_AVM_DE_TotalBytesSent64").empty();
  log(std::string("    gateway WAN meter: counters via ") +
      (use_64_ ? "AVM GetAddonInfos (64-bit totals)" : "GetTotalBytesSent/Received (32-bit)"));
}

bool GatewayWanMeter::poll_counters() {
  const std::int64_t now = now_ms();
  // Measured from the last successful poll, so after one failed poll at a 1 s interval dt is about
  // 2 s and the rate stays an average over the real gap.
  double dt = has_prev_ ? static_cast<double>(now - prev_ms_) / kMsPerS : config_.poll_interval_s;
  // A wall clock that was set back would give a zero or negative dt; the nominal interval keeps
  // the divisions below usable.
  if (dt <= 0) dt = config_.poll_interval_s;
  // Follows the fields found in this reply, not use_64_: a GetAddonInfos reply that lacks a 64-bit
  // total falls back to its 32-bit fields, and the delta is then masked.
  bool mode_64 = false;
  std::uint64_t sent = 0, received = 0;
  if (use_64_) {
    const std::string reply = soap("GetAddonInfos");
    // A failed request returns before any member changes, so the next successful poll still counts
    // from the last good reading.
    if (reply.empty()) return false;
    const std::string sent_64 = xml_tag_text(reply, "NewX_AVM_DE_TotalBytesSent64");
    const std::string received_64 = xml_tag_text(reply, "NewX_AVM_DE_TotalBytesReceived64");
    if (!sent_64.empty() && !received_64.empty()) {
      sent = leading_decimal(sent_64);
      received = leading_decimal(received_64);
      mode_64 = true;
    } else {
      sent = leading_decimal(xml_tag_text(reply, "NewTotalBytesSent"));
      received = leading_decimal(xml_tag_text(reply, "NewTotalBytesReceived"));
    }
  } else {
    const std::string sent_reply = soap("GetTotalBytesSent");
    if (sent_reply.empty()) return false;
    const std::string received_reply = soap("GetTotalBytesReceived");
    if (received_reply.empty()) return false;
    sent = leading_decimal(xml_tag_text(sent_reply, "NewTotalBytesSent"));
    received = leading_decimal(xml_tag_text(received_reply, "NewTotalBytesReceived"));
  }
  // The first reading only sets the base: the totals start at zero rather than at the router's own
  // count.
  if (has_prev_) {
    // From 1000000 to 3500000 in 2 s adds 2500000 bytes and sets a rate of 1250000 bytes/s. A
    // rejected delta leaves the total alone and sets the rate to 0.
    if (const auto d = accepted_counter_delta(mode_64, prev_rx_, received, dt)) {
      total_rx_ += *d;
      rx_rate_.store(static_cast<double>(*d) / dt);
    } else {
      rx_rate_.store(0.0);
    }
    if (const auto d = accepted_counter_delta(mode_64, prev_tx_, sent, dt)) {
      total_tx_ += *d;
      tx_rate_.store(static_cast<double>(*d) / dt);
    } else {
      tx_rate_.store(0.0);
    }
  }
  // Moves on even after a rejected delta, so a reset costs one interval and the next poll counts
  // from the new value.
  prev_rx_ = received;
  prev_tx_ = sent;
  prev_ms_ = now;
  has_prev_ = true;
  {
    std::lock_guard g(history_mutex_);
    // Holds the time before the requests and the time after the replies, since the router took its
    // value somewhere between the two. The stored totals are the accepted sums, which do not fall
    // when a counter resets.
    history_.push_back({now, total_rx_, total_tx_, now_ms()});
    while (history_.size() > kHistoryEntries) history_.pop_front();
  }
  // Set only once the history has an entry.
  counters_available_.store(true);
  return true;
}

void GatewayWanMeter::read_link_properties(bool initial) {
  const std::string reply = soap("GetCommonLinkProperties");
  // Stamped even when the reply is empty, so a router without this action is asked again after the
  // refresh period and not at every poll.
  link_props_ms_ = now_ms();
  if (reply.empty()) {
    if (initial) log("    gateway WAN meter: GetCommonLinkProperties not offered (no Layer-1 label)");
    return;
  }
  WanLinkProps props;
  props.down_bps = leading_decimal(xml_tag_text(reply, "NewLayer1DownstreamMaxBitRate"));
  props.up_bps = leading_decimal(xml_tag_text(reply, "NewLayer1UpstreamMaxBitRate"));
  props.access_type = field_text(xml_tag_text(reply, "NewWANAccessType"));
  props.link_status = field_text(xml_tag_text(reply, "NewPhysicalLinkStatus"));
  // An empty answer returns before link_ is touched, so the last good label survives.
  if (props.down_bps == 0 && props.up_bps == 0 && props.access_type.empty()) {
    if (initial) log("    gateway WAN meter: Layer-1 link properties reported empty/zero (no label)");
    return;
  }
  props.valid = true;
  WanLinkProps old;
  {
    // Swapped under the lock, then compared and logged on the local copies, so readers never wait
    // for the logging.
    std::lock_guard g(link_mutex_);
    old = link_;
    link_ = props;
  }
  // Needs a valid earlier label to count as a change. Refreshes with the same values therefore add
  // no log line.
  const bool changed = old.valid && (old.down_bps != props.down_bps || old.up_bps != props.up_bps ||
                                     old.access_type != props.access_type || old.link_status != props.link_status);
  if (!initial && !changed) return;
  char line[kLinkLine_bytes];
  // snprintf cuts the line at the buffer's size, which matters because the access and link texts
  // come from the router.
  std::snprintf(line, sizeof line, "%sgateway WAN Layer-1 (label only): down %.1f / up %.1f Mbit/s, access %s, link %s",
                initial ? "    " : "", static_cast<double>(props.down_bps) / kBitsPerMbit,
                static_cast<double>(props.up_bps) / kBitsPerMbit,
                props.access_type.empty() ? "?" : props.access_type.c_str(),
                props.link_status.empty() ? "?" : props.link_status.c_str());
  log(line);
}

std::optional<WanReadSpan> wan_window_span(const std::deque<WanHistoryEntry>& history, std::int64_t t0_ms,
                                           std::int64_t t1_ms) {
  if (history.size() < 2 || t0_ms >= t1_ms) return std::nullopt;
  // The last read at or before t0 (else the first one), the first at or after
  // t1 (else the last one: a window that just ended has no later read yet).
  const WanHistoryEntry* start = &history.front();
  const WanHistoryEntry* end = &history.back();
  for (const auto& e : history) {
    // With reads at 0, 1000, 2000 and 3000 ms, a window of 1200 to 2500 gives the span 1000 to
    // 3000. The bytes are not scaled to the window; the returned times tell the caller what they
    // cover.
    if (e.unix_ms <= t0_ms) start = &e;
    if (e.unix_ms >= t1_ms) {
      end = &e;
      break;
    }
  }
  // Catches a window that lies wholly before or after the history and leaves both ends on the same
  // read.
  if (end->unix_ms <= start->unix_ms) return std::nullopt;
  // At least half of the window must be covered: for 1000 to 5000 with reads from 1000 to 2500 the
  // overlap is 1500, and 3000 < 4000 gives no value.
  const std::int64_t overlap = std::min(end->unix_ms, t1_ms) - std::max(start->unix_ms, t0_ms);
  if (2 * overlap < t1_ms - t0_ms) return std::nullopt;  // the reads cover too little of the window
  return WanReadSpan{start->unix_ms, end->unix_ms, end->total_rx - start->total_rx, end->total_tx - start->total_tx,
                     start->done_ms, end->done_ms};
}

std::optional<WanReadSpan> wan_read_span(const std::deque<WanHistoryEntry>& history, std::int64_t max_span_ms) {
  if (history.size() < 2) return std::nullopt;
  const std::int64_t newest = history.back().unix_ms;
  // A read whose totals moved carries a value the router took after the read
  // before it; a read that repeats the last totals may carry a value the router
  // cached for a while.
  const auto changed = [&](std::size_t i) {
    // Compares with the read just before, even if that one is too old for the span; the first
    // entry has none and counts as unchanged.
    return i > 0 && (history[i].total_rx != history[i - 1].total_rx || history[i].total_tx != history[i - 1].total_tx);
  };
  std::optional<std::size_t> first, last, first_change, last_change;
  for (std::size_t i = 0; i < history.size(); ++i) {
    // The newest read has age 0, so with a max_span_ms of 0 or more it passes and first and last
    // are set when dereferenced below.
    if (newest - history[i].unix_ms > max_span_ms) continue;
    if (!first) first = i;
    last = i;
    if (changed(i)) {
      if (!first_change) first_change = i;
      last_change = i;
    }
  }
  // Without any change the whole range stands, which reports zero bytes over that time.
  std::size_t a = *first, b = *last;
  // With reads each second from 0 to 5 s and totals that moved at 1 s and 4 s, the span is 1 to 4
  // s: both ends are fresh values, so bytes and time match.
  if (first_change && last_change && *first_change < *last_change) {
    a = *first_change;
    b = *last_change;
  } else if (last_change) {
    b = *last_change;  // one fresh value: from the oldest read up to it
  }
  // A single read in range, or one whose only change is its oldest read, leaves no interval to
  // measure.
  if (a >= b) return std::nullopt;
  return WanReadSpan{history[a].unix_ms, history[b].unix_ms, history[b].total_rx - history[a].total_rx,
                     history[b].total_tx - history[a].total_tx, history[a].done_ms, history[b].done_ms};
}

// Stricter than wan_window_span: both ends need an enclosing read, otherwise ok is not set. With
// reads at 1000, 2000 and 3000 ms, the window 1500 to 2500 uses 1000 and 3000, while 2500 to 3500
// has no end.
WanDelta wan_window_delta(const std::deque<WanHistoryEntry>& history, std::int64_t t0_ms, std::int64_t t1_ms) {
  WanDelta out;
  if (history.size() < 2 || t0_ms >= t1_ms) return out;
  const WanHistoryEntry* start = nullptr;
  const WanHistoryEntry* end = nullptr;
  for (const auto& e : history) {
    if (e.unix_ms >= t1_ms) {
      end = &e;
      break;
    }
    if (e.unix_ms <= t0_ms) start = &e;
  }
  if (!start || !end) return out;
  out.ok = true;
  out.rx = end->total_rx - start->total_rx;
  out.tx = end->total_tx - start->total_tx;
  return out;
}

std::vector<WanRead> wan_reads_within(const std::deque<WanHistoryEntry>& history, std::int64_t t0_ms,
                                      std::int64_t t1_ms) {
  std::vector<WanRead> out;
  for (const auto& e : history) {
    // An entry without a completion time counts as answered when it was asked. A read asked at
    // 1900 and answered at 2100 falls outside a window that ends at 2000.
    const std::int64_t done = e.done_ms > 0 ? e.done_ms : e.unix_ms;
    if (e.unix_ms >= t0_ms && done <= t1_ms) out.push_back({e.unix_ms, done, e.total_rx, e.total_tx});
  }
  return out;
}

WanDelta GatewayWanMeter::window_delta(std::int64_t t0_ms, std::int64_t t1_ms) const {
  // The history queries scan under this lock because the meter thread appends and removes entries
  // meanwhile; results are returned by value, so no reference outlives the lock.
  std::lock_guard g(history_mutex_);
  return wan_window_delta(history_, t0_ms, t1_ms);
}

std::optional<WanReadSpan> GatewayWanMeter::window_span(std::int64_t t0_ms, std::int64_t t1_ms) const {
  std::lock_guard g(history_mutex_);
  return wan_window_span(history_, t0_ms, t1_ms);
}

std::vector<WanRead> GatewayWanMeter::reads_within(std::int64_t t0_ms, std::int64_t t1_ms) const {
  std::lock_guard g(history_mutex_);
  return wan_reads_within(history_, t0_ms, t1_ms);
}

std::optional<WanReadSpan> GatewayWanMeter::read_span(std::int64_t max_span_ms) const {
  std::lock_guard g(history_mutex_);
  return wan_read_span(history_, max_span_ms);
}

void GatewayWanMeter::run() {
  // A failed first discovery ends the thread. Once a gateway was found, later failures lead to
  // repeated attempts instead.
  if (!discover()) {
    log(kAbsentLine);
    return;
  }
  {
    const IgdIdentity id = identity();
    const std::string line = gateway_upnp_line(id.manufacturer, id.model_name, id.friendly_name);
    if (!line.empty()) log(line);
  }
  // Has to follow discover, which supplies the control point, and precede the first poll, which
  // depends on use_64_.
  choose_counter_action();
  read_link_properties(true);
  while (!stop_.load()) {
    if (poll_counters()) {
      // Only failures in a row count towards the limit.
      failures_ = 0;
      if (now_ms() - link_props_ms_ >= kLinkRefresh_ms) read_link_properties(false);
    } else if (++failures_ >= config_.max_failures) {
      counters_available_.store(false);
      rx_rate_.store(0.0);
      tx_rate_.store(0.0);
      // Without this the first poll after the outage would count all the growth since the last
      // good reading; now it only sets a new base.
      has_prev_ = false;
      for (int i = 0; i < kResetPauseSteps && !stop_.load(); ++i) sleep_step(kResetPauseStep);
      if (stop_.load()) break;
      // If this fails, failures_ stays at the limit, so the next failed poll leads straight to
      // another pause and search, while a successful poll clears it.
      if (discover()) {
        failures_ = 0;
        choose_counter_action();
        read_link_properties(true);
      }
      // Skips the normal wait, since the pause has already passed. A failure below the limit does
      // not come here and waits as usual.
      continue;
    }
    const int steps = poll_wait_steps(config_.poll_interval_s);
    // Sleeps in short steps so that a stop request is noticed within about one step, whatever the
    // poll interval is.
    for (int i = 0; i < steps && !stop_.load(); ++i) sleep_step(kPollWaitStep);
  }
}

}  // namespace lineest
