// The start-up pass of the estimator thread as pure sequencing: which step runs
// when, what progress is published, when a busy line defers the calibration and
// when it is retried. The steps themselves (probes, store, trace) are behind
// StartupSteps; the estimator's adapter implements it, tests drive it with fakes.
//
//   thread  = entry; then pass, main loop, pass, ... until a pass ends with the stop
//   pass    = reset, step 0, path flags, [gate], step 1, TE set-up, step 2, minRTT,
//             step 3, NIC law, NIC calibration and remembered line, step 4, tx sweep,
//             calibration end, shared-line monitor, main loop, monitor stop
//   retry   = now >= retry_at; retry_at = now + min(base x 2^n, cap), n counted per episode
//
// It does not measure anything and holds no lock; the running flag is asked
// between steps, so a stop ends the pass without publishing further steps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lineest {

inline constexpr int kStartupSteps = 5;

// Deferral of the start-up calibration: one episode fixes one retry time.
struct StartupDeferral {
  bool startup_deferred = false;  // the tx sweep waits
  bool nic_law_deferred = false;  // the NIC-law step waits
  bool defer_armed = false;       // this episode's retry time is set
  double retry_at = 0;            // steady s; no deferred step runs before it
  int defer_count = 0;            // back-off exponent
  bool defer_logged = false;      // the deferral line was written; no quiet check since
  int lan_idle_confirmations = 0;
};

// The wait of the n-th deferral (n >= 1): base x 2^n capped; a base <= 0 is
// 1 s and a cap <= 0 is 300 s.
double startup_backoff_s(int n, double base_s, double cap_s);

// Defers the calibration at steady now: arms the episode's retry time (once
// per episode) and marks the tx sweep deferred. True when the deferral's trace
// line is due (the first deferral since the last quiet check).
[[nodiscard]] bool defer_startup(StartupDeferral& d, double now_s, double base_s, double cap_s);

// A quiet check let the calibration go on: the back-off starts again. True when
// "startup calibration resumed: traffic quiet" is due.
[[nodiscard]] bool resume_startup(StartupDeferral& d);

// Whether the main loop retries a deferred step now.
bool startup_retry_due(const StartupDeferral& d, double now_s);

// The hop TTLs of the path survey: 2, 3, ... up to max_udp_hops held to 2..8.
std::vector<int> startup_ttl_list(int max_udp_hops);

// The step counter the user interface shows.
struct StartupProgress {
  bool running = false;
  int step = 0;
  int steps = 0;
};

// The operations one pass orders. Each returns after its own trace lines.
class StartupSteps {
 public:
  virtual ~StartupSteps() = default;
  virtual bool running() = 0;
  virtual void publish_progress(const StartupProgress& p) = 0;
  // Per-pass resets, the interface, the attachment and its names.
  virtual void begin_pass() = 0;
  // Path flags and probe direction; the probe host of the pass.
  virtual std::string path_flags() = 0;
  virtual void saturation_gate(const std::string& host) = 0;  // only with the gate option
  virtual void te_setup(const std::string& host) = 0;         // loads the store, summary line
  virtual void min_rtt(const std::string& host) = 0;
  virtual void nic_law(const std::string& host) = 0;
  // Poll calibration, offloads, seat baseline and medium, remembered line, seeds.
  virtual void nic_calibration(const std::string& host) = 0;
  virtual void tx_sweep(const std::string& host) = 0;
  // The sweep counts as an active measurement (the progress is cleared after it).
  virtual void end_calibration() = 0;
  virtual void start_monitor(const std::string& host) = 0;
  // True when the loop wants the start-up again.
  virtual bool main_loop(const std::string& host) = 0;
  virtual void stop_monitor() = 0;
  virtual void reset_for_rerun() = 0;
};

enum class PassEnd { stopped, rerun, done };
const char* to_string(PassEnd end);

struct PassOptions {
  bool saturation_gate = false;
};

// One pass in its order; the running flag is asked between steps.
PassEnd run_startup_pass(StartupSteps& steps, const PassOptions& options);
// Passes until one does not ask for a re-run.
void run_startup_passes(StartupSteps& steps, const PassOptions& options);

// The counter-poll-only mode (no probes): rates from two counter reads every
// 0.2 s, a publication about once a second.
struct CounterPollRead {
  bool ok = false;
  std::uint32_t rx_octets = 0;
  std::uint32_t tx_octets = 0;
  std::uint32_t rx_packets = 0;
  std::uint32_t tx_packets = 0;
};
struct CounterPollOps {
  // Waits up to seconds; true when the estimator stopped.
  std::function<bool(double seconds)> wait;
  std::function<double()> now_s;  // steady
  std::function<CounterPollRead()> read;
  std::function<void()> each_turn;  // history reset request, resource watch
  // Differences of one turn (unsigned 32-bit) over dt seconds.
  std::function<void(const CounterPollRead& delta, double dt_s)> rates;
  std::function<void()> publish;  // shaper status and sample
};
inline constexpr double kCounterPollPeriod_s = 0.2;
void run_counter_poll(const CounterPollOps& ops);

}  // namespace lineest
