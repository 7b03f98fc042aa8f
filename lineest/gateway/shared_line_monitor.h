// The shared-line monitor: is somebody else using the internet line?
//
// Evidence is the data-path RTT to the first public hop beyond the home router
// while our own traffic is quiet. An idle line gives a stable RTT; another
// device filling the router's queues makes it rise or jitter.
//   idle baseline B, M = median, MAD of a 20-probe burst while idle
//   suspicion       = a window pattern, a newest sample above B + margin(M), or an inflated echo path
//   verdict         = two confirmation bursts (busy_secs * rise_hz probes each), the second at
//                     least kPersist_s after the first, both show "rising" or "jittering"
//   margins         = the floor lifted to the idle bursts' own spread (p90 - p10): a line
//                     or a machine whose idle RTT scatters by 3 ms reads no 3 ms rise as a queue
// A sample is idle only when our own traffic was quiet from a while before it
// left until its answer came (the interface's byte history, read once it has
// caught up with the sample): a fetch that began while a probe was out, or a
// page between two reads of the live rates, is our own queue, not theirs.
// Beside the RTT it compares the gateway's WAN byte rates with our NIC's rates
// (other devices busy, LAN-only traffic) and watches the RTT under modest own
// traffic (busy path). It does not estimate how much of the line the others use.
//
// One thread per monitor; the clock and the probes come through the constructor
// so tests drive it without sleeping or sending. Every verdict writes its status
// line before it changes a flag, so a reader that sees a flag change finds the
// line that explains it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lineest/base/clock.h"
#include "lineest/core/ping_log.h"
#include "lineest/gateway/gateway_views.h"
#include "lineest/gateway/shared_line_verdicts.h"
#include "lineest/gateway/wan_byte_span.h"
#include "lineest/os/clock.h"

namespace lineest {

struct SharedLineSettings {
  double share_idle_secs = 10.0;       // > 0 enables; idle probe interval, s
  double share_busy_hz = 2.0;          // held within 5 .. 20 Hz: rise_hz
  double share_busy_secs = 4.0;        // held within 5 .. 30 s: busy_secs
  double share_recompare_secs = 120.0; // periodic re-baseline interval, s
  double share_sigmas = 4.0;           // k of the jitter margin
  double sat_rtt_min_infl_ms = 1.0;    // floor of the jitter margin, ms
};

// Live values the estimator rewrites every loop iteration (one whole read per field).
struct SharedLineInputs {
  double own_rx = 0;          // bytes/s
  double own_tx = 0;          // bytes/s
  double busy_threshold = 0;  // bytes/s (trigger_mbit * 125000)
  double rx_line = 0;         // committed line, bytes/s; 0 while none
  double tx_line = 0;
  double wan_rx = 0;          // gateway WAN meter rates, bytes/s; 0 without a meter
  double wan_tx = 0;
  bool wan_present = false;
  bool wireless = false;
  // Our own busiest rate (bytes/s, either direction) over the last moments, from
  // the interface's byte history: a short fetch between two reads of own_rx and
  // own_tx still counts as our own traffic.
  double own_recent = 0;
  // Own and WAN bytes over the span between two of the meter's reads (seconds 0
  // when there is none): the LAN-traffic test compares these, not the rates.
  WanByteSpan wan_span;
};
using SharedLineInputsReader = std::function<SharedLineInputs()>;

// Our own traffic over [from_ms, to_ms] (Unix ms), from the interface's byte
// history (OwnByteHistory::peak_between).
using OwnTrafficReader = std::function<OwnPeak(std::int64_t from_ms, std::int64_t to_ms)>;


// The two probes of the monitor; each answers an RTT in ms or nothing.
struct SharedLineProbes {
  // TTL-limited UDP datagram answered by a Time-Exceeded.
  std::function<std::optional<double>(const std::string& target, int ttl, int port, double timeout_s)> udp_ttl;
  // ICMP echo answered with status 0.
  std::function<std::optional<double>(const std::string& address, int ttl, int timeout_ms, int payload_bytes)> echo;
};

struct SharedLinePath {
  std::string hop_address;  // the target's first public hop
  std::uint32_t hop_ip = 0; // IPv4, 0 when none
  int hop_ttl = 0;
  std::string target;
  int dp_ttl = 0;           // 0: ICMP-only path
};

class SharedLineMonitor : public SharedLineView {
 public:
  static constexpr std::size_t kBaselineSamples = 20;
  static constexpr std::size_t kWindowSamples = 4;
  static constexpr std::int64_t kPeakWindow_ms = 4000;
  // A suspicion must hold this long (a second confirmation burst) to be a verdict.
  static constexpr double kPersist_s = 4.0;
  // Own traffic this long before a probe left still has bytes in the line's
  // queues (at least; a longer settle time the log showed counts instead).
  static constexpr std::int64_t kOwnLookback_ms = 1500;
  // The ping log's samples are judged while the byte history (15 s) still
  // covers them with their look-back; older ones keep what they were judged.
  static constexpr std::int64_t kJudgeAge_ms = 10000;
  // How long a burst waits for the byte history to reach its last answer.
  static constexpr double kJudgeWait_s = 1.0;

  SharedLineMonitor(SharedLinePath path, SharedLineSettings settings, std::mutex& probe_mutex, PingLog& ping_log,
                    SharedLineProbes probes, std::shared_ptr<Clock> clock = real_clock());
  ~SharedLineMonitor() override;
  SharedLineMonitor(const SharedLineMonitor&) = delete;
  SharedLineMonitor& operator=(const SharedLineMonitor&) = delete;

  void set_inputs(SharedLineInputsReader inputs);
  // The byte history samples are judged against; without it the live rates
  // at each answer decide alone.
  void set_own_traffic(OwnTrafficReader reader);
  void start();
  void stop() override;

  bool line_shared() override { return shared_.load(); }
  bool lan_shared() override { return lan_traffic_.load(); }
  bool housemate_shared() override;
  std::optional<double> idle_baseline_ms() override;
  std::string status_text() override;
  std::optional<double> detection_baseline_ms();
  double baseline_mad_ms() override;
  void set_lan_flows(int count) override;
  void set_wifi_hold(bool hold) override { wifi_hold_.store(hold); }

  bool enabled() const { return enabled_; }
  double rise_hz() const { return rise_hz_; }
  double busy_secs() const { return busy_secs_; }
  bool jitter_verdict() const { return jitter_verdict_.load(); }
  bool rtt_shared() const { return rtt_shared_.load(); }
  bool wan_shared() const override { return wan_shared_.load(); }
  bool busy_path_shared() const { return busy_path_shared_.load(); }
  // A confirmation burst found the path's RTT raised less than a minute ago and
  // the monitor waits to see it again before its verdict.
  bool rtt_suspected() override;

  // ---- the thread's steps, callable one at a time by tests (monitor thread only) ----
  bool establish_baseline(bool initial);
  // One pass of the thread after the baseline: probes when due, then detection.
  void pass();
  // The detection pass with the baselines copied at the start of the pass.
  void detect(std::optional<double> b, double m, bool shared_now);
  void evaluate();
  bool cross_check_wan_meter(double b, double m, bool own_busy);
  std::optional<double> probe_rtt_ms();
  std::optional<double> echo_sample();
  std::vector<double> collect_dp_samples(std::size_t n, double rate_hz);
  std::vector<double> collect_echo_samples(std::size_t n, double rate_hz);
  // 0 no echo information, 1 echo path idle, 2 echo path inflated.
  int echo_verdict(std::size_t n);
  std::int64_t settle_ms() const { return settle_ms_; }
  // Sets the baselines directly (tests of a pass without a baseline burst).
  void set_baselines(double b, double m, std::optional<double> eb, double em);
  // The idle bursts' spread (ms) that lifts the margins' floor (tests set it too).
  double idle_spread() const { return idle_spread_ms_; }
  void add_idle_samples(const std::vector<double>& samples_ms);

 private:
  struct ProbeTake {
    bool taken = false;
    std::optional<double> rtt_ms;
  };
  // One answered probe: when it left, when its answer came, its RTT.
  struct TimedRtt {
    std::int64_t sent_ms = 0;
    std::int64_t recv_ms = 0;
    double rtt_ms = 0;
  };
  enum class OwnAround { quiet, ours, not_read_yet };
  struct Baselines {
    std::optional<double> b;
    double m = 0;
    std::optional<double> eb;
    double em = 0;
  };

  void run();
  bool wait_for(double seconds);
  ProbeTake try_probe(bool echo);
  // The rate (bytes/s) above which our own traffic counts as busy; 0 without inputs.
  double own_busy_bar() const;
  // Our own traffic from kOwnLookback_ms (or the settle time) before sent_ms to
  // recv_ms, against the busy bar.
  OwnAround own_traffic_around(std::int64_t sent_ms, std::int64_t recv_ms, double bar_Bps);
  // A burst's samples that were quiet at their answer, judged again once the
  // byte history has caught up with the last (waiting for it up to
  // kJudgeWait_s): those our own traffic touched go. A sample the history has
  // still not reached (the estimator is busy elsewhere and reads nothing) keeps
  // the verdict of the live rates at its answer.
  std::vector<double> keep_quiet(const std::vector<TimedRtt>& samples);
  std::vector<double> collect_samples(bool echo, std::size_t n, double rate_hz);
  // The ping log with every sample our own traffic touched marked loaded, and
  // without those the byte history has not reached yet.
  std::deque<PingSample> judged_log();
  bool own_busy(const std::optional<SharedLineInputs>& in) const;
  std::optional<SharedLineInputs> read_inputs() const;
  bool own_load_recent();
  Baselines copy_baselines();
  std::pair<double, double> own_rate_peaks(double own_rx, double own_tx);
  void publish_shared();
  void report_cleared(const std::string& reason);
  void set_status(const std::string& line);
  // The margins with the floor lifted to the idle spread.
  MarginParams margins() const { return margin_.with_idle_spread(idle_spread_ms_); }
  // True once a suspicion first seen at least kPersist_s ago is seen again;
  // otherwise it starts (or keeps) the suspicion and answers false.
  bool suspicion_persists();
  std::string clock_now();

  // path
  const SharedLinePath path_;
  const bool echo_usable_;
  // settings
  const SharedLineSettings settings_;
  const double rise_hz_;
  const double busy_secs_;
  const bool enabled_;
  const MarginParams margin_;
  // references
  std::mutex& probe_mutex_;
  PingLog& ping_log_;
  const SharedLineProbes probes_;
  const std::shared_ptr<Clock> clock_;
  SharedLineInputsReader inputs_;
  OwnTrafficReader own_traffic_;

  // monitor-thread state
  std::uint32_t probe_count_ = 0;
  std::int64_t settle_ms_ = 300;
  std::int64_t last_echo_ms_ = 0;
  std::deque<TimedRtt> echo_window_;
  std::int64_t last_sent_ms_ = 0;     // when the newest probe left
  std::deque<std::int64_t> ours_ms_;  // ping-log samples (Unix ms) found to be our own traffic's
  std::deque<std::array<double, 3>> own_rate_window_;  // unix ms, rx, tx
  int lan_count_ = 0;
  int wan_count_ = 0;
  int busy_path_count_ = 0;
  int clean_count_ = 0;
  double last_jitter_check_s_ = 0;
  double last_baseline_s_ = 0;
  std::optional<double> suspect_since_s_;  // steady s of the first confirmation that found a pattern
  std::atomic<double> suspect_mirror_s_{-1.0};  // the same for other threads; < 0: none
  void set_suspect(std::optional<double> since_s);
  std::deque<double> idle_samples_;        // the last idle bursts' samples
  double idle_spread_ms_ = 0;

  // flags
  std::atomic<bool> rtt_shared_{false};
  std::atomic<bool> busy_path_shared_{false};
  std::atomic<bool> wan_shared_{false};
  std::atomic<bool> lan_traffic_{false};
  std::atomic<bool> shared_{false};
  std::atomic<bool> jitter_verdict_{false};
  std::atomic<bool> wifi_hold_{false};

  std::mutex lan_mutex_;
  int lan_flows_ = 0;
  std::mutex state_mutex_;
  std::optional<double> idle_baseline_;
  std::optional<double> detection_baseline_;
  std::optional<double> echo_baseline_;
  double baseline_mad_ = 0;
  double echo_mad_ = 0;
  std::mutex status_mutex_;
  std::string status_line_;
  std::mutex control_mutex_;
  std::condition_variable control_cv_;
  bool stop_requested_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace lineest
