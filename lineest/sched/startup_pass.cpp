/*
 * Runs the start-up steps in a fixed order through StartupSteps, and times the retries of steps
 * that a busy line put off. The deferral functions work on a record the caller owns: defer_startup
 * sets the retry time, startup_retry_due tests it, and resume_startup resets the back-off. A
 * separate loop turns pairs of counter reads into rates and uses neither the steps nor the
 * deferral record.
 */
#include "lineest/sched/startup_pass.h"

#include <algorithm>
#include <cmath>

namespace lineest {
namespace {

constexpr double kDefaultBackoffBase_s = 1.0;  // a cooldown of 0 still waits between retries
constexpr double kDefaultBackoffCap_s = 300.0;  // a few minutes: a long download ends, the retry follows soon
constexpr int kFirstSurveyTtl = 2;              // TTL 1 is the home router: it carries no line
constexpr int kLastSurveyTtl = 8;               // the setup screen's highest TTL ceiling
constexpr double kMinPollDt_s = 0.001;          // one turn never divides by less than 1 ms
constexpr double kPublishPeriod_s = 1.0;

}  // namespace

double startup_backoff_s(int n, double base_s, double cap_s) {
  const double base = base_s > 0 ? base_s : kDefaultBackoffBase_s;
  const double cap = cap_s > 0 ? cap_s : kDefaultBackoffCap_s;
  // With base 1 and cap 300, n = 1 waits 2 s, n = 8 waits 256 s and n = 9 is held to 300 s. The
  // power is a double, so a huge n ends at the cap instead of overflowing an integer.
  return std::min(base * std::ldexp(1.0, std::max(n, 0)), cap);
}

bool defer_startup(StartupDeferral& d, double now_s, double base_s, double cap_s) {
  // Further calls while armed neither move retry_at nor raise the exponent. The count rises before
  // it is used, so the first wait is twice the base. resume_startup leaves defer_armed as it is.
  if (!d.defer_armed) {
    d.defer_armed = true;
    ++d.defer_count;
    d.retry_at = now_s + startup_backoff_s(d.defer_count, base_s, cap_s);
  }
  d.startup_deferred = true;
  if (d.defer_logged) return false;
  d.defer_logged = true;
  return true;
}

bool resume_startup(StartupDeferral& d) {
  // The back-off count is cleared only if the tx sweep was deferred; a deferral of the NIC law
  // alone keeps it.
  if (d.startup_deferred) {
    d.startup_deferred = false;
    d.defer_count = 0;
  }
  if (!d.defer_logged) return false;
  d.defer_logged = false;
  return true;
}

bool startup_retry_due(const StartupDeferral& d, double now_s) {
  return (d.startup_deferred || d.nic_law_deferred) && d.retry_at <= now_s;
}

std::vector<int> startup_ttl_list(int max_udp_hops) {
  std::vector<int> ttls;
  // The clamp keeps the list from being empty: a ceiling of 0 gives just TTL 2, one of 20 gives 2
  // to 8.
  const int last = std::clamp(max_udp_hops, kFirstSurveyTtl, kLastSurveyTtl);
  for (int t = kFirstSurveyTtl; t <= last; ++t) ttls.push_back(t);
  return ttls;
}

const char* to_string(PassEnd end) {
  switch (end) {
    case PassEnd::stopped:
      return "stopped";
    case PassEnd::rerun:
      return "rerun";
    case PassEnd::done:
      return "done";
  }
  return "";
}

PassEnd run_startup_pass(StartupSteps& s, const PassOptions& options) {
  const auto step = [&](int n) { s.publish_progress({true, n, kStartupSteps}); };
  s.begin_pass();
  step(0);
  const std::string host = s.path_flags();
  if (!s.running()) return PassEnd::stopped;
  // Path and Time-Exceeded phase: steps 0 to 2.
  if (options.saturation_gate) s.saturation_gate(host);
  if (!s.running()) return PassEnd::stopped;
  step(1);
  s.te_setup(host);
  if (!s.running()) return PassEnd::stopped;
  step(2);
  s.min_rtt(host);
  if (!s.running()) return PassEnd::stopped;
  // NIC calibration and remembered line: steps 3 and 4.
  step(3);
  s.nic_law(host);
  if (!s.running()) return PassEnd::stopped;
  s.nic_calibration(host);
  if (!s.running()) return PassEnd::stopped;
  step(4);
  s.tx_sweep(host);
  // This and the cleared progress come before the running check, so a stop during the sweep still
  // closes the calibration.
  s.end_calibration();
  s.publish_progress({});
  if (!s.running()) return PassEnd::stopped;
  s.start_monitor(host);
  const bool again = s.main_loop(host);
  // Runs before the loop's answer is looked at, so the monitor is stopped whether the pass ends or
  // asks for a rerun.
  s.stop_monitor();
  if (!again) return PassEnd::done;
  s.reset_for_rerun();
  return PassEnd::rerun;
}

void run_startup_passes(StartupSteps& s, const PassOptions& options) {
  while (s.running()) {
    if (run_startup_pass(s, options) != PassEnd::rerun) return;
  }
}

void run_counter_poll(const CounterPollOps& ops) {
  CounterPollRead prev = ops.read();
  double prev_t = ops.now_s();
  double last_pub = prev_t;
  for (;;) {
    if (ops.wait(kCounterPollPeriod_s)) return;
    ops.each_turn();
    const CounterPollRead cur = ops.read();
    const double now = ops.now_s();
    // Needs two good reads in a row. A failed read becomes the next baseline too, so the first
    // good one after it yields no rates.
    if (cur.ok && prev.ok) {
      CounterPollRead delta;
      delta.ok = true;
      // Unsigned subtraction survives one counter wrap: from 4294967290 to 10 gives 16.
      delta.rx_octets = cur.rx_octets - prev.rx_octets;
      delta.tx_octets = cur.tx_octets - prev.tx_octets;
      delta.rx_packets = cur.rx_packets - prev.rx_packets;
      delta.tx_packets = cur.tx_packets - prev.tx_packets;
      ops.rates(delta, std::max(now - prev_t, kMinPollDt_s));
    }
    // Outside the check above, so publishing goes on while reads fail.
    if (now - last_pub >= kPublishPeriod_s) {
      ops.publish();
      last_pub = now;
    }
    prev = cur;
    prev_t = now;
  }
}

}  // namespace lineest
