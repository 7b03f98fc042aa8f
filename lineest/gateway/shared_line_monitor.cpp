/*
 * Watches the round-trip time to one hop, and the gateway's WAN meter where there is one, for
 * signs that other devices load the line. A background thread first measures an idle baseline and
 * then repeats pass(), which probes when the ping log is stale and lets detect() compare recent
 * samples with the baseline. Four verdicts (RTT, WAN, busy path, LAN) are kept apart and joined
 * into one flag by publish_shared(). Samples touched by our own traffic are sorted out before
 * judging, sometimes only after the byte history catches up. The input and traffic readers are
 * stored without a lock, so set them before start().
 */
#include "lineest/gateway/shared_line_monitor.h"

#include <tuple>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "lineest/base/thread_body.h"
#include "lineest/analysis/robust_stats.h"
#include "lineest/analysis/stats.h"
#include "lineest/base/units.h"
#include "lineest/os/clock.h"
#include "lineest/probes/probe_primitives.h"

namespace lineest {
namespace {

constexpr double kMinBusyHz = 0.2;             // slowest confirmation rate a user may ask for
constexpr double kRiseHzFloor = 5.0;           // a confirmation below 5 Hz misses short queue swings
constexpr double kMinBusySecs = 5.0;           // a confirmation shorter than 5 s is one burst of theirs
// Faster than 20 Hz the first hop's ICMP rate limit drops answers, and the burst
// measures the limiter instead of the queue.
constexpr double kRiseHzCap = 20.0;
// A housemate's transfer changes within tens of seconds, and a confirmation holds
// the probe mutex the whole time: 30 s at most (with 20 Hz, 600 probes per path).
constexpr double kMaxBusySecs = 30.0;
// The mask works because 64 is a power of two: probe 63 uses offset 63 and probe 64 starts again
// at 0.
constexpr std::uint32_t kProbePortMask = 63;   // ports cycle through 64 traceroute ports
constexpr double kUdpProbeTimeout_s = 1.0;     // the first public hop answers well within 1 s
constexpr int kEchoTtl = 64;                   // an echo goes all the way to the hop
constexpr int kEchoTimeout_ms = 1000;
constexpr int kEchoPayload_bytes = 32;
constexpr double kMinBurstRate_hz = 0.1;       // no burst waits more than 10 s between probes
constexpr double kBaselineRetryFirst_s = 60;   // a busy line usually quietens within minutes
constexpr double kBaselineRetryMax_s = 300;
constexpr double kBackoffFactor = 2.0;
constexpr double kPassWait_s = 0.5;            // one detection pass about every half second
constexpr double kSharedProbeInterval_s = 1.0; // probe every second while a verdict stands
constexpr double kJitterRecheck_s = 2.5;       // a jitter verdict is re-checked at most this often
constexpr int kCleanRechecksToClear = 2;       // one quiet re-check may be a lull in their traffic
constexpr long kMinRecheckProbes = 3;
constexpr std::size_t kRiseRecheckSamples = 3; // an idle window of 3 shows the rise is gone
constexpr std::size_t kMinBurstSamples = 2;    // fewer gives no spread to judge
constexpr long kMinConfirmProbes = 2;
constexpr std::size_t kMinVerdictWindow = 4;  // the busy-path windows judge at least 4 samples
constexpr double kWanBusyLineFraction = 0.05;  // others using 5 % of the line are noticeable
constexpr double kWanBusyFloor_Bps = 37500;    // 0.3 Mbit/s: below it is background chatter
constexpr double kLanExcessFloor_Bps = 37500;  // own bytes beyond the WAN meter's, 0.3 Mbit/s
constexpr int kVerdictPasses = 3;              // consecutive passes that set a meter verdict
constexpr double kBusyPathLineShare = 0.5;     // own traffic above half the line explains its own RTT rise
// A suspicion not seen again within this long starts afresh.
constexpr double kSuspectMax_s = 60.0;
constexpr std::size_t kIdleSpreadSamples = 60;  // the last three idle bursts
constexpr double kJudgeStep_s = 0.1;            // the estimator reads the interface every 0.1 s

// value held within [lo, hi]; a NaN takes lo.
double held_within(double value, double lo, double hi) { return value >= lo ? std::min(value, hi) : lo; }

std::string format_1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

// The requested rate and duration are forced into the limits above: 0.5 Hz becomes 5 and 50 Hz
// becomes 20. The echo test reads the member path_, since the parameter has been moved from by
// then, so path_ has to be initialised first. An idle interval of 0 or less disables the monitor,
// and a null clock selects the real one. The probe mutex is shared with its owner and must outlive
// the monitor.
SharedLineMonitor::SharedLineMonitor(SharedLinePath path, SharedLineSettings settings, std::mutex& probe_mutex,
                                     PingLog& ping_log, SharedLineProbes probes, std::shared_ptr<Clock> clock)
    : path_(std::move(path)),
      echo_usable_(path_.hop_ip != 0 && path_.hop_address != path_.target),
      settings_(settings),
      rise_hz_(held_within(std::max(settings.share_busy_hz, kMinBusyHz), kRiseHzFloor, kRiseHzCap)),
      busy_secs_(held_within(settings.share_busy_secs, kMinBusySecs, kMaxBusySecs)),
      enabled_(settings.share_idle_secs > 0),
      margin_{settings.share_sigmas, settings.sat_rtt_min_infl_ms},
      probe_mutex_(probe_mutex),
      ping_log_(ping_log),
      probes_(std::move(probes)),
      clock_(clock ? std::move(clock) : real_clock()) {}

SharedLineMonitor::~SharedLineMonitor() { stop(); }

void SharedLineMonitor::set_inputs(SharedLineInputsReader inputs) { inputs_ = std::move(inputs); }

void SharedLineMonitor::set_own_traffic(OwnTrafficReader reader) { own_traffic_ = std::move(reader); }

// A second call while the thread runs does nothing. The stop flag is reset before the thread is
// created, so the monitor can be started again after stop().
void SharedLineMonitor::start() {
  if (!enabled_) return;
  std::lock_guard g(control_mutex_);
  if (running_) return;
  stop_requested_ = false;
  running_ = true;
  thread_ = std::thread([this] {
    clock_->attach_thread();
    run_thread_body("shared line monitor", {}, [this] { run(); });
  });
}

void SharedLineMonitor::stop() {
  std::unique_lock lk(control_mutex_);
  if (!running_) return;
  stop_requested_ = true;
  // The thread takes this mutex in wait_for(), so joining while holding it would deadlock.
  // running_ stays true until the join is done, which makes a start() during this time return
  // without a second thread.
  lk.unlock();
  control_cv_.notify_all();
  thread_.join();  // from the monitor thread itself: std::system_error
  lk.lock();
  running_ = false;
}

// Leaves out the LAN verdict, which is about our own local traffic and not another user of the
// line; the joint flag in publish_shared() includes it.
bool SharedLineMonitor::housemate_shared() {
  return rtt_shared_.load() || wan_shared_.load() || busy_path_shared_.load();
}

std::optional<double> SharedLineMonitor::idle_baseline_ms() {
  std::lock_guard g(state_mutex_);
  return idle_baseline_;
}

std::optional<double> SharedLineMonitor::detection_baseline_ms() {
  std::lock_guard g(state_mutex_);
  return detection_baseline_;
}

double SharedLineMonitor::baseline_mad_ms() {
  std::lock_guard g(state_mutex_);
  return baseline_mad_;
}

std::string SharedLineMonitor::status_text() {
  std::lock_guard g(status_mutex_);
  return status_line_;
}

void SharedLineMonitor::set_lan_flows(int count) {
  std::lock_guard g(lan_mutex_);
  lan_flows_ = count;
}

// All four values change under one lock, so copy_baselines() cannot pair a new median with an old
// spread. An empty eb means there is no echo baseline, and echo_verdict() then gives no opinion.
void SharedLineMonitor::set_baselines(double b, double m, std::optional<double> eb, double em) {
  std::lock_guard g(state_mutex_);
  detection_baseline_ = idle_baseline_ = b;
  baseline_mad_ = m;
  echo_baseline_ = eb;
  echo_mad_ = em;
}

// ---- helpers ----

void SharedLineMonitor::set_status(const std::string& line) {
  std::lock_guard g(status_mutex_);
  status_line_ = line;
}

std::string SharedLineMonitor::clock_now() { return clock_text(clock_->unix_ms()); }

std::optional<SharedLineInputs> SharedLineMonitor::read_inputs() const {
  if (!inputs_) return std::nullopt;
  return inputs_();
}

// The largest of the three rates decides, and it must exceed the threshold. Without inputs, or
// with a threshold of 0 or less, we count as not busy.
bool SharedLineMonitor::own_busy(const std::optional<SharedLineInputs>& in) const {
  return in && in->busy_threshold > 0 &&
         std::max({in->own_rx, in->own_tx, in->own_recent}) > in->busy_threshold;
}

void SharedLineMonitor::add_idle_samples(const std::vector<double>& samples_ms) {
  for (double v : samples_ms) idle_samples_.push_back(v);
  while (idle_samples_.size() > kIdleSpreadSamples) idle_samples_.pop_front();
  idle_spread_ms_ = idle_spread_ms(std::vector<double>(idle_samples_.begin(), idle_samples_.end()));
}

// Keeps the plain value and its atomic mirror in step, so change the suspicion through this method
// alone. The mirror uses -1 for no suspicion, which rtt_suspected() can read without a lock.
void SharedLineMonitor::set_suspect(std::optional<double> since_s) {
  suspect_since_s_ = since_s;
  suspect_mirror_s_.store(since_s.value_or(-1.0));
}

bool SharedLineMonitor::rtt_suspected() {
  const double since = suspect_mirror_s_.load();
  return since >= 0 && clock_->steady_s() - since <= kSuspectMax_s;
}

// Call this only when a rise has just been seen, because the call itself records the sighting. A
// first one at 100 s returns false and starts the period. One that comes at least kPersist_s
// later, up to 160 s, returns true and clears the suspicion; one at 161 s starts a new period.
bool SharedLineMonitor::suspicion_persists() {
  const double now = clock_->steady_s();
  if (!suspect_since_s_ || now - *suspect_since_s_ > kSuspectMax_s) {
    set_suspect(now);
    return false;
  }
  // An early repeat leaves the start time alone, so frequent sightings do not postpone the
  // confirmation.
  if (now - *suspect_since_s_ < kPersist_s) return false;
  set_suspect(std::nullopt);
  return true;
}

bool SharedLineMonitor::own_load_recent() {
  const auto log = judged_log();
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    // The walk runs from the newest sample back, so the first loaded one found is the latest and
    // settles the answer.
    if (it->loaded) return clock_->unix_ms() - it->unix_ms <= settle_ms_;
  }
  return false;
}

// The 0 returned without inputs makes own_traffic_around() treat samples as quiet.
double SharedLineMonitor::own_busy_bar() const {
  const std::optional<SharedLineInputs> in = read_inputs();
  return in ? in->busy_threshold : 0.0;
}

SharedLineMonitor::OwnAround SharedLineMonitor::own_traffic_around(std::int64_t sent_ms, std::int64_t recv_ms,
                                                                  double bar_Bps) {
  if (!own_traffic_ || bar_Bps <= 0) return OwnAround::quiet;
  // Own traffic shortly before a probe can still hold its RTT up, so the window reaches back by
  // the longer of the fixed look-back and the measured settle time.
  const std::int64_t lookback = std::max(kOwnLookback_ms, settle_ms_);
  // The wall clock may step back during a probe; the maximum keeps the window from ending before
  // the send time.
  const OwnPeak own = own_traffic_(sent_ms - lookback, std::max(recv_ms, sent_ms));
  // A peak above the bar settles the matter even while the history is incomplete. A low peak
  // proves nothing until the history has covered the window, hence the third answer below.
  if (own.peak_Bps > bar_Bps) return OwnAround::ours;
  return own.read ? OwnAround::quiet : OwnAround::not_read_yet;
}

std::vector<double> SharedLineMonitor::keep_quiet(const std::vector<TimedRtt>& samples) {
  std::vector<double> kept;
  if (samples.empty()) return kept;
  // The interface is read every tenth of a second: a fetch that began while
  // the last probes were out shows up only then.
  const std::int64_t last_ms = samples.back().recv_ms;
  // Waits in steps of 0.1 s, up to kJudgeWait_s, until the byte history covers the last answer. A
  // stop request ends the wait, and the samples are then judged with what is known.
  for (double waited = 0; own_traffic_ && waited < kJudgeWait_s; waited += kJudgeStep_s) {
    if (own_traffic_(last_ms, last_ms).read) break;
    if (wait_for(kJudgeStep_s)) break;
  }
  const double bar = own_busy_bar();
  for (const TimedRtt& t : samples) {
    // Samples the history still does not cover are kept here, whereas judged_log() holds them
    // back: a burst is judged once, while the log is looked at again on the next pass.
    if (own_traffic_around(t.sent_ms, t.recv_ms, bar) != OwnAround::ours) kept.push_back(t.rtt_ms);
  }
  return kept;
}

// Returns a copy of the ping log in which samples disturbed by our own traffic are marked loaded,
// even if that traffic was noticed only afterwards. ours_ms_ remembers those samples by time, and
// its entries are dropped once the log itself no longer reaches back to them.
std::deque<PingSample> SharedLineMonitor::judged_log() {
  std::deque<PingSample> log = ping_log_.samples();
  const std::int64_t now = clock_->unix_ms();
  const double bar = own_busy_bar();
  while (!ours_ms_.empty() && (log.empty() || ours_ms_.front() < log.front().unix_ms)) ours_ms_.pop_front();
  std::deque<PingSample> out;
  for (PingSample s : log) {
    // A sample once found to be ours stays so without asking again, even when the byte history no
    // longer reaches that far back.
    if (!s.loaded && std::binary_search(ours_ms_.begin(), ours_ms_.end(), s.unix_ms)) {
      s.loaded = true;
    } else if (!s.loaded && now - s.unix_ms <= kJudgeAge_ms) {  // older ones were judged while younger
      // The log holds the time of the answer, so the send time is worked out by taking off the RTT
      // rounded up: 12.3 ms received at 5000 gives 4987.
      const auto sent = s.unix_ms - static_cast<std::int64_t>(std::ceil(s.rtt_ms));
      const OwnAround own = own_traffic_around(sent, s.unix_ms, bar);
      if (own == OwnAround::not_read_yet) continue;  // neither idle nor ours until the history says
      if (own == OwnAround::ours) {
        s.loaded = true;
        // Inserting at the upper bound keeps the list sorted, which the binary search above needs.
        ours_ms_.insert(std::upper_bound(ours_ms_.begin(), ours_ms_.end(), s.unix_ms), s.unix_ms);
      }
    }
    out.push_back(s);
  }
  return out;
}

SharedLineMonitor::Baselines SharedLineMonitor::copy_baselines() {
  std::lock_guard g(state_mutex_);
  return {detection_baseline_, baseline_mad_, echo_baseline_, echo_mad_};
}

// Returns true when a stop was requested, which callers take as the order to leave their loop. A
// wait of 0 or less only checks the flag.
bool SharedLineMonitor::wait_for(double seconds) {
  std::unique_lock lk(control_mutex_);
  if (stop_requested_) return true;
  if (seconds <= 0) return false;
  clock_->wait_for(lk, control_cv_, seconds, [this] { return stop_requested_; });
  return stop_requested_;
}

// Must follow each change of one of the four verdict flags, otherwise the joint flag shows the old
// state.
void SharedLineMonitor::publish_shared() {
  shared_.exchange(rtt_shared_.load() || wan_shared_.load() || busy_path_shared_.load() || lan_traffic_.load());
}

// Withdraws the RTT verdict only; the joint flag stays up while another verdict stands.
void SharedLineMonitor::report_cleared(const std::string& reason) {
  set_status(clock_now() + "  line no longer shared: " + reason);
  rtt_shared_.exchange(false);
  jitter_verdict_.exchange(false);
  publish_shared();
}

// Adds the current rates and returns the highest of each direction within kPeakWindow_ms. The two
// peaks may come from different moments. Times are stored as doubles, which hold present-day
// milliseconds exactly.
std::pair<double, double> SharedLineMonitor::own_rate_peaks(double own_rx, double own_tx) {
  const std::int64_t now = clock_->unix_ms();
  own_rate_window_.push_back({static_cast<double>(now), own_rx, own_tx});
  while (!own_rate_window_.empty() && now - static_cast<std::int64_t>(own_rate_window_.front()[0]) > kPeakWindow_ms) {
    own_rate_window_.pop_front();
  }
  double rx = 0;
  double tx = 0;
  for (const auto& e : own_rate_window_) {
    rx = std::max(rx, e[1]);
    tx = std::max(tx, e[2]);
  }
  return {rx, tx};
}

// ---- probes ----

std::optional<double> SharedLineMonitor::probe_rtt_ms() {
  const int port = kUdpProbeBasePort + static_cast<int>(probe_count_ & kProbePortMask);
  ++probe_count_;
  // The send time is noted before the probe goes out, because collect_samples() pairs it with the
  // returned RTT.
  last_sent_ms_ = clock_->unix_ms();
  std::optional<double> rtt;
  // A positive dp_ttl selects the UDP probe that expires at the hop; otherwise the echo to the hop
  // is itself the data-path probe.
  if (path_.dp_ttl > 0) {
    if (probes_.udp_ttl) rtt = probes_.udp_ttl(path_.target, path_.dp_ttl, port, kUdpProbeTimeout_s);
  } else if (echo_usable_) {
    if (probes_.echo) rtt = probes_.echo(path_.hop_address, kEchoTtl, kEchoTimeout_ms, kEchoPayload_bytes);
  }
  // Logged with the time of the answer, which judged_log() counts back from. A lost probe leaves
  // no entry, so the next pass finds the log still stale and probes again.
  if (rtt) ping_log_.add(clock_->unix_ms(), *rtt, own_busy(read_inputs()));
  return rtt;
}

std::optional<double> SharedLineMonitor::echo_sample() {
  if (!echo_usable_ || !probes_.echo) return std::nullopt;
  last_sent_ms_ = clock_->unix_ms();
  const auto rtt = probes_.echo(path_.hop_address, kEchoTtl, kEchoTimeout_ms, kEchoPayload_bytes);
  // Samples taken during or soon after our own load stay out of the window echo_verdict() judges,
  // but the RTT is still returned to the caller.
  if (rtt && !own_busy(read_inputs()) && !own_load_recent()) {
    echo_window_.push_back({last_sent_ms_, clock_->unix_ms(), *rtt});
    while (echo_window_.size() > kWindowSamples) echo_window_.pop_front();
  }
  return rtt;
}

// Does not wait for the mutex: when another measurement holds it, the result has taken false and
// no probe is sent. Taken with an empty RTT means that the probe went unanswered.
SharedLineMonitor::ProbeTake SharedLineMonitor::try_probe(bool echo) {
  std::unique_lock probe(probe_mutex_, std::try_to_lock);
  if (!probe.owns_lock()) return {};
  return {true, echo ? echo_sample() : probe_rtt_ms()};
}

std::vector<double> SharedLineMonitor::collect_samples(bool echo, std::size_t n, double rate_hz) {
  std::vector<TimedRtt> quiet;
  for (std::size_t i = 0; i < n; ++i) {
    const ProbeTake t = try_probe(echo);
    // When someone else needs the probe mutex the burst ends early, so callers must expect fewer
    // than n samples, or none.
    if (!t.taken) break;
    if (t.rtt_ms && !own_busy(read_inputs())) quiet.push_back({last_sent_ms_, clock_->unix_ms(), *t.rtt_ms});
    // The pause comes on top of the time the probe took, so the real rate is a little below the
    // one asked for. At 20 Hz the pause is 50 ms.
    if (wait_for(1.0 / std::max(rate_hz, kMinBurstRate_hz))) break;
  }
  return keep_quiet(quiet);
}

std::vector<double> SharedLineMonitor::collect_dp_samples(std::size_t n, double rate_hz) {
  return collect_samples(false, n, rate_hz);
}

std::vector<double> SharedLineMonitor::collect_echo_samples(std::size_t n, double rate_hz) {
  return collect_samples(true, n, rate_hz);
}

// ---- baseline and thread ----

bool SharedLineMonitor::establish_baseline(bool initial) {
  // For the first baseline, false means that none was obtained and run() must retry. Later calls
  // return true whatever happens, since the old baseline simply stays in force.
  if (own_busy(read_inputs())) return !initial;
  if (!initial && own_load_recent()) return true;
  const std::vector<double> samples = collect_dp_samples(kBaselineSamples, rise_hz_);
  if (samples.empty()) return !initial;
  const MedianMad dp = median_mad(samples);
  MedianMad echo;
  // Measured separately only when the data path uses UDP probes; otherwise both would be the same
  // echo.
  if (path_.dp_ttl > 0 && echo_usable_) echo = median_mad(collect_echo_samples(kBaselineSamples, rise_hz_));
  if (!initial) {
    const Baselines base = copy_baselines();
    // A higher median is not adopted as the new idle level, because that would hide the very load
    // being looked for.
    if (base.b && dp.median > *base.b + margins().margin(base.m)) {
      // The line became busy since the last baseline: keep the old one, and
      // report the rise once it persists.
      if (!suspicion_persists()) return true;
      set_status(clock_now() + "  line shared: " +
                 (path_.dp_ttl != 0 ? "uplink (housemate uploading)" : "path RTT") + " — data-path RTT " +
                 format_ms(dp.median) + " ms vs idle " + format_ms(*base.b) + " ms");
      rtt_shared_.exchange(true);
      publish_shared();
      jitter_verdict_.exchange(false);
      return true;
    }
  }
  // The line looks idle, so an earlier suspicion is dropped and these samples may define normal
  // spread.
  set_suspect(std::nullopt);
  add_idle_samples(samples);
  {
    std::lock_guard g(state_mutex_);
    detection_baseline_ = idle_baseline_ = dp.median;
    baseline_mad_ = dp.mad;
    // When no echo came back, the previous echo baseline is kept.
    if (echo.present) {
      echo_baseline_ = echo.median;
      echo_mad_ = echo.mad;
    }
  }
  if (initial) {
    const std::string via = path_.dp_ttl != 0 ? "UDP-TTL-" + std::to_string(path_.dp_ttl) : "ICMP hop";
    set_status("    shared-line monitor: idle dp-RTT " + format_ms(dp.median) + " ms (MAD " + format_ms(dp.mad) +
               ", via " + via + " " + path_.hop_address + "); probe every " + format_ms(settings_.share_idle_secs) +
               "s, detect " + format_ms(rise_hz_) + " Hz on rise");
  }
  return true;
}

// Nothing is judged until a first baseline exists. Retries wait 60, 120, 240 and then 300 s each
// time, and the deferral is reported once.
void SharedLineMonitor::run() {
  double delay_s = kBaselineRetryFirst_s;
  bool deferred_said = false;
  while (!establish_baseline(true)) {
    if (!deferred_said) {
      set_status("    shared-line monitor: could not establish an idle RTT baseline (line busy) — deferred, will retry");
      deferred_said = true;
    }
    if (wait_for(delay_s)) return;
    delay_s = std::min(delay_s * kBackoffFactor, kBaselineRetryMax_s);
  }
  last_baseline_s_ = clock_->steady_s();
  last_jitter_check_s_ = 0;
  clean_count_ = 0;
  if (wait_for(kPassWait_s)) return;
  for (;;) {
    pass();
    if (wait_for(kPassWait_s)) return;
  }
}

void SharedLineMonitor::pass() {
  const std::int64_t now = clock_->unix_ms();
  const bool shared_now = shared_.load();
  // Probing is faster while a verdict stands, so that its end is noticed soon. An idle interval of
  // 2.5 s gives 2500 ms.
  const auto interval_ms = static_cast<std::int64_t>(
      std::llround((shared_now ? kSharedProbeInterval_s : settings_.share_idle_secs) * kMsPerSInt));
  const auto newest = ping_log_.newest();
  // Any recent entry in the shared ping log makes a probe of our own needless.
  if (!newest || newest->unix_ms == 0 || now - newest->unix_ms > interval_ms) (void)try_probe(false);
  if (path_.dp_ttl > 0 && (last_echo_ms_ == 0 || now - last_echo_ms_ > interval_ms)) {
    const ProbeTake t = try_probe(true);
    // The time moves on only after an answer, so a lost or skipped echo is tried again on the next
    // pass.
    if (t.taken && t.rtt_ms) last_echo_ms_ = now;
  }
  const Baselines base = copy_baselines();
  if (!base.b) return;
  // The settle time has to be renewed before detect(), whose idle windows are cut with it.
  settle_ms_ = settle_time_ms(judged_log(), *base.b);
  detect(base.b, base.m, shared_now);
}

// ---- detection ----

int SharedLineMonitor::echo_verdict(std::size_t n) {
  // Returns 0 when the echo path allows no judgement, 1 when it looks idle and 2 when it is
  // raised. Callers test for 2, so too few samples neither raise nor uphold a verdict.
  if (path_.dp_ttl <= 0 || !echo_usable_) return 0;
  const Baselines base = copy_baselines();
  // Echoes our own traffic touched leave the window; those the byte history
  // has not reached yet wait.
  std::vector<double> window;
  const double bar = own_busy_bar();
  for (auto it = echo_window_.begin(); it != echo_window_.end();) {
    const OwnAround own = own_traffic_around(it->sent_ms, it->recv_ms, bar);
    if (own == OwnAround::ours) {
      it = echo_window_.erase(it);
      continue;
    }
    if (own == OwnAround::quiet) window.push_back(it->rtt_ms);
    ++it;
  }
  if (!base.eb || window.size() < n) return 0;
  const MarginParams mp = margins();
  if (classify_pattern(window, base.eb, base.em, mp) != RttPattern::none) return 2;
  // Catches a steady rise that the pattern test did not name, by comparing the window's median
  // with the baseline plus margin.
  if (median(window) > *base.eb + mp.margin(base.em)) return 2;
  return 1;
}

void SharedLineMonitor::detect(std::optional<double> b_opt, double m, bool shared_now) {
  if (!b_opt) return;
  const double b = *b_opt;
  const bool busy = own_busy(read_inputs());
  // The meter and busy-path rules come first; when they have dealt with this pass, the idle RTT
  // rules below are skipped.
  if (cross_check_wan_meter(b, m, busy)) return;
  const double now_s = clock_->steady_s();
  if (!shared_now) {
    const std::vector<double> w = idle_rtt_window(judged_log(), kWindowSamples, settle_ms_);
    const RttPattern pattern = classify_pattern(w, b, m, margins());
    // One high newest sample is enough to start a confirmation burst. That costs some probes but
    // sets no verdict by itself.
    const bool last_high = !w.empty() && w.back() > b + margins().margin(m);
    if (!busy && (pattern != RttPattern::none || last_high || echo_verdict(kMinBurstSamples) == 2)) {
      evaluate();
      // A new verdict restarts the timers, so the first re-check and the next baseline are counted
      // from now.
      if (shared_.load()) {
        last_jitter_check_s_ = now_s;
        last_baseline_s_ = now_s;
        clean_count_ = 0;
      }
      return;
    }
    if (clock_->steady_s() - last_baseline_s_ >= settings_.share_recompare_secs) {
      establish_baseline(false);
      // The clock is read again because the burst itself took time. It is also set when no new
      // baseline resulted, so the next attempt comes a full interval later.
      last_baseline_s_ = clock_->steady_s();
      if (shared_.load()) {
        last_jitter_check_s_ = last_baseline_s_;
        clean_count_ = 0;
      }
    }
    return;
  }
  if (jitter_verdict_.load()) {
    if (now_s - last_jitter_check_s_ < kJitterRecheck_s) return;
    last_jitter_check_s_ = now_s;
    // About one second of probes: 20 at 20 Hz, 5 at 5 Hz, and at least 3.
    const auto n = static_cast<std::size_t>(std::max(std::lround(rise_hz_), kMinRecheckProbes));
    const std::vector<double> s = collect_dp_samples(n, rise_hz_);
    const Baselines base = copy_baselines();
    const RttPattern dp = classify_pattern(s, base.b, base.m, margins());
    RttPattern echo = RttPattern::none;
    if (path_.dp_ttl > 0 && echo_usable_) {
      echo = classify_pattern(collect_echo_samples(n, rise_hz_), base.eb, base.em, margins());
    }
    // Too few samples count against clearing, since silence does not show a calm line. The count
    // starts over, so the clean re-checks must be consecutive.
    if (dp != RttPattern::none || echo != RttPattern::none || s.size() < kMinBurstSamples) {
      clean_count_ = 0;
    } else if (++clean_count_ >= kCleanRechecksToClear) {
      report_cleared("jitter settled to idle");
    }
    return;
  }
  // A verdict based on a raised level needs no burst to end: three idle samples whose median is
  // back within the margin suffice, unless the echo path is still raised.
  const std::vector<double> w3 = idle_rtt_window(judged_log(), kRiseRecheckSamples, settle_ms_);
  if (w3.size() >= kRiseRecheckSamples && median(w3) <= b + margins().margin(m) &&
      echo_verdict(kRiseRecheckSamples) != 2) {
    report_cleared("RTT back to idle baseline");
  }
}

void SharedLineMonitor::evaluate() {
  if (wifi_hold_.load()) return;
  // A burst of 5 s at 5 Hz makes 25 probes, and a second one of the same size may follow on the
  // echo path.
  const auto n = static_cast<std::size_t>(std::max(std::lround(busy_secs_ * rise_hz_), kMinConfirmProbes));
  const std::vector<double> s = collect_dp_samples(n, rise_hz_);
  if (s.size() < kMinBurstSamples) return;
  const Baselines base = copy_baselines();
  const MarginParams mp = margins();
  if (below_baseline(s, base.b, base.m, mp)) {
    // The idle RTT fell (a route or the first hop changed): the baseline is
    // stale, and a window around the new idle says nothing about others.
    const MedianMad renewed = median_mad(s);
    set_suspect(std::nullopt);
    add_idle_samples(s);
    {
      std::lock_guard g(state_mutex_);
      detection_baseline_ = idle_baseline_ = renewed.median;
      baseline_mad_ = renewed.mad;
    }
    set_status("    shared-line monitor: idle dp-RTT fell to " + format_ms(renewed.median) + " ms (MAD " +
               format_ms(renewed.mad) + "); baseline renewed");
    return;
  }
  const RttPattern dp = classify_pattern(s, base.b, base.m, mp);
  RttPattern echo = RttPattern::none;
  std::vector<double> e;
  if (path_.dp_ttl > 0 && echo_usable_) {
    e = collect_echo_samples(n, rise_hz_);
    echo = classify_pattern(e, base.eb, base.em, mp);
  }
  // Both paths are calm, so the suspicion ends and a later rise has to persist from its own
  // beginning.
  if (dp == RttPattern::none && echo == RttPattern::none) {
    set_suspect(std::nullopt);
    return;
  }
  // One burst may have met a moment of our own traffic or a passing spike: a
  // verdict needs the pattern again in a later burst.
  if (!suspicion_persists()) return;
  const bool by_dp = dp != RttPattern::none;
  // The report quotes the path that showed the pattern and prefers the data path when both did.
  const double observed = by_dp ? median(s) : median(e);
  const double idle = by_dp ? base.b.value_or(0) : base.eb.value_or(0);
  set_status(clock_now() + "  line shared: " +
             shared_direction_text(path_.dp_ttl, by_dp, echo != RttPattern::none) + " — data-path RTT " +
             format_ms(observed) + " ms vs idle " + format_ms(idle) + " ms" +
             (path_.dp_ttl == 0 ? " (ICMP-only path)" : ""));
  // Decides how detect() will end the verdict: a jittering data path needs clean bursts, while
  // other patterns end on the passive idle window.
  jitter_verdict_.exchange(dp == RttPattern::jittering);
  rtt_shared_.exchange(true);
  publish_shared();
}

// Judges from the WAN meter's byte counts and from the RTT under our own load, and returns true
// when this pass needs no idle RTT check. It has to run on each pass, because the peak window and
// the pass counters are updated here.
bool SharedLineMonitor::cross_check_wan_meter(double b, double m, bool own_busy_now) {
  const std::optional<SharedLineInputs> in = read_inputs();
  if (!in) return false;
  const auto [peak_rx, peak_tx] = own_rate_peaks(in->own_rx, in->own_tx);
  bool rx_busy = false;
  bool tx_busy = false;
  // Over the span of the meter's own reads when there is one: the meter's rates
  // are lumpy against our 0.1 s rates.
  const bool by_span = in->wan_span.seconds > 0;
  // The sign of the span carries the case: positive means byte counts to compare, 0 means only
  // rates are available, and negative means that the meter cannot be judged now, so no rates are
  // compared either.
  const bool unjudged = in->wan_span.seconds < 0;  // a meter, but no span of our own bytes beside it
  if (in->wan_present && by_span) {
    std::tie(rx_busy, tx_busy) =
        others_busy_over_span(in->wan_span, in->rx_line, in->tx_line, kWanBusyLineFraction, kWanBusyFloor_Bps);
  } else if (in->wan_present && !unjudged) {
    rx_busy = other_devices_busy(in->wan_rx, in->own_rx, in->rx_line, kWanBusyLineFraction, kWanBusyFloor_Bps);
    tx_busy = other_devices_busy(in->wan_tx, in->own_tx, in->tx_line, kWanBusyLineFraction, kWanBusyFloor_Bps);
  }
  const bool wan_busy = rx_busy || tx_busy;
  int lan_flows = 0;
  {
    std::lock_guard g(lan_mutex_);
    lan_flows = lan_flows_;
  }
  bool handled = false;

  // LAN traffic: own NIC bytes the gateway never forwarded, over the span of the
  // meter's own reads (the rates only when no span is given at all).
  const bool lan_excess =
      by_span ? own_bytes_exceed_wan(in->wan_span, kLanExcessFloor_Bps)
              : !unjudged && std::max(in->own_rx - in->wan_rx, in->own_tx - in->wan_tx) > kLanExcessFloor_Bps;
  // Without a LAN flow of ours the excess is the meter's lag behind our counters.
  if (own_busy_now && in->wan_present && lan_excess && lan_flows > 0) {
    handled = true;
    // The count rises only while no verdict stands, and three passes in a row with the excess are
    // needed to set one.
    if (!lan_traffic_.load() && ++lan_count_ >= kVerdictPasses) {
      std::string line = clock_now() + "  line shared: local network (LAN) traffic — " +
                         "own NIC bytes exceed the gateway WAN meter";
      if (lan_flows > 0) line += " (" + std::to_string(lan_flows) + " LAN flow(s))";
      set_status(line);
      lan_traffic_.exchange(true);
      publish_shared();
    }
  } else {
    // A single pass without the excess ends the LAN verdict at once, whereas the WAN verdict below
    // counts down.
    lan_count_ = 0;
    if (lan_traffic_.load()) {
      set_status(clock_now() + "  local network (LAN) traffic ended");
      lan_traffic_.exchange(false);
      publish_shared();
      handled = true;
    }
  }

  // WAN verdict: the gateway forwards more than we account for.
  if (wan_busy) {
    handled = true;
    if (wan_shared_.load()) {
      // Refilling the count while others are busy means that three quiet passes in a row are
      // needed to clear: 3 goes to 2, 1 and 0. A pass the meter cannot judge counts as quiet.
      wan_count_ = kVerdictPasses;
    } else if (++wan_count_ >= kVerdictPasses) {
      const double other =
          by_span ? others_rate_over_span(in->wan_span)
                  : std::max(std::max(in->wan_tx - in->own_tx, 0.0), std::max(in->wan_rx - in->own_rx, 0.0));
      const char* direction = rx_busy && tx_busy ? "up+download" : (tx_busy ? "uplink" : "downstream");
      // Rates are in bytes per second: 37500 times 8 is 300000 bit/s, printed as 0.3 Mbit/s.
      set_status(clock_now() + "  line shared: " + direction + " (gateway WAN meter) — other devices ~" +
                 format_1(other * kBitsPerByte / kBitsPerMbit) + " Mbit/s");
      wan_shared_.exchange(true);
      publish_shared();
    }
  } else if (wan_shared_.load()) {
    handled = true;
    if (--wan_count_ <= 0) {
      set_status(clock_now() + "  gateway WAN meter: other devices idle");
      wan_shared_.exchange(false);
      publish_shared();
    }
  } else {
    wan_count_ = 0;
  }

  // Busy path: the RTT rises under modest own traffic.
  if (own_busy_now && !(!in->wan_present && lan_flows > 0)) {
    // Here the raw log is used, because samples taken under our own load are the ones wanted. The
    // branch is skipped when LAN flows exist but no meter does, as our busy rate could then be
    // local traffic that does not use the line.
    const std::vector<double> loaded =
        loaded_rtt_window(ping_log_.samples(), std::max(kWindowSamples, kMinVerdictWindow), kPeakWindow_ms);
    const RttPattern pattern = classify_pattern(loaded, b, m, margins());
    handled = true;
    if (busy_path_shared_.load()) {
      // On wireless the RTT can rise from the radio link alone, so the verdict also ends as soon
      // as the meter stops showing other devices.
      if (pattern == RttPattern::none || (in->wireless && !wan_busy)) {
        set_status(clock_now() + "  busy-path cleared: data-path RTT back to idle / WAN meter idle");
        busy_path_shared_.exchange(false);
        busy_path_count_ = 0;
        publish_shared();
      }
    } else {
      // On wireless the meter must be present and show others. On a wired link a missing meter is
      // no objection, but one that is present has to agree.
      const bool meter_agrees = in->wireless ? (in->wan_present && wan_busy) : (!in->wan_present || wan_busy);
      // An unknown line rate rules out a verdict, since our own share cannot be worked out. With a
      // line of 10000000 bytes/s, an own peak of 5000000 or more already explains the rise.
      if (pattern == RttPattern::none || in->rx_line <= 0 || in->tx_line <= 0 ||
          peak_rx >= kBusyPathLineShare * in->rx_line || peak_tx >= kBusyPathLineShare * in->tx_line ||
          !meter_agrees) {
        busy_path_count_ = 0;
      } else if (++busy_path_count_ >= kVerdictPasses) {
        set_status(clock_now() + "  line shared (concurrent with our own traffic): " +
                   shared_direction_text(path_.dp_ttl, false, false) + " — data-path RTT " +
                   format_ms(median(loaded)) + " ms vs idle " + format_ms(b) + " ms");
        busy_path_shared_.exchange(true);
        publish_shared();
      }
    }
  } else if (busy_path_shared_.load()) {
    handled = true;
    const std::vector<double> idle =
        idle_rtt_window(judged_log(), std::max(kWindowSamples, kMinVerdictWindow), settle_ms_);
    // Once our traffic has ended, the verdict stands until idle samples exist and show no pattern;
    // an empty window proves nothing.
    if (!idle.empty() && classify_pattern(idle, b, m, margins()) == RttPattern::none) {
      set_status(clock_now() + "  busy-path cleared: data-path RTT back to idle baseline");
      busy_path_shared_.exchange(false);
      busy_path_count_ = 0;
      publish_shared();
    }
  }
  return handled;
}

}  // namespace lineest
