// The assist flood: paced full-size UDP datagrams with the full TTL towards a
// sink address that never answers, so the flood costs upload only and dies at
// the provider. The sender spins inside 20 ms windows:
//   send while bytes of this window < (now - window start) x rate
// and a window's deficit is not carried over. It stops within one window of
// stop(), the process-wide cancel flag or the byte cap.
// The top-up ramps such a flood in steps while timing TTL-limited probes to the
// data-path hop, and stops at the first inflated probe. Also here: the duty
// gate every active burst asks first, and the flood's cross-check.
//
// Safety: a flood goes only to a target the caller's permit accepts (the
// documentation ranges, routed through the default gateway); without a permit
// nothing is sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "lineest/analysis/interface_counters.h"
#include "lineest/probes/ttl_train.h"

namespace lineest {

struct AssistStrategy {
  virtual ~AssistStrategy() = default;
  virtual std::string name() const = 0;
  virtual bool available() const = 0;
  virtual double reply_ratio() const = 0;
  virtual std::pair<double, double> traffic_cost(double rate_Bps, double seconds) const = 0;  // (rx, tx) bytes
};

class BlackholeFloodStrategy final : public AssistStrategy {
 public:
  using FloodPermit = std::function<bool(const std::string& target)>;
  BlackholeFloodStrategy(std::string target, int port, const FloodPermit& permit);
  ~BlackholeFloodStrategy() override;
  BlackholeFloodStrategy(const BlackholeFloodStrategy&) = delete;
  BlackholeFloodStrategy& operator=(const BlackholeFloodStrategy&) = delete;

  std::string name() const override { return "blackhole_flood"; }
  bool available() const override { return usable_; }
  double reply_ratio() const override { return 0.0; }
  std::pair<double, double> traffic_cost(double rate_Bps, double seconds) const override;

  bool start();
  void set_rate(double bytes_per_s);
  double rate() const { return rate_.load(); }
  // Total bytes after which the sender stops sending (0: no cap).
  void set_byte_cap(std::uint64_t bytes) { byte_cap_.store(bytes); }
  bool stop();
  bool running() const { return running_.load(); }
  std::uint64_t bytes_sent() const { return bytes_sent_.load(); }
  int granted_send_buffer() const { return granted_.load(); }

 private:
  void sender();
  std::string target_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<double> rate_{0.0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> byte_cap_{0};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<int> granted_{0};
  bool usable_ = false;
};

// The flood the top-up drives (a BlackholeFloodStrategy in the program, a fake in tests).
struct FloodControl {
  std::function<bool()> start;
  std::function<void(double)> set_rate;
  std::function<void()> stop;
};

struct FloodTopupResult {
  bool found = false;
  bool has_value = false;
  double value = 0;
  double peak_rtt_ms = 0;
};

[[nodiscard]] FloodTopupResult run_flood_topup(ActiveProber& prober, const FloodControl& flood,
                                               const std::string& hop, int dp_ttl, double base_rtt_ms,
                                               double max_rate_Bps, const std::function<double()>& value,
                                               double ratio, double min_inflation_ms, int steps, double window_s);

// The ramp with a real flood towards the sink: the flood is built for flood_host
// (the documentation range and the permit are checked there, at the point of
// use), capped at the most the ramp's schedule can send, started, ramped and
// always stopped and joined before this returns.
struct SinkFloodTopup {
  FloodTopupResult ramp;
  bool started = false;             // the flood ran (target usable, thread started)
  std::uint64_t bytes_sent = 0;     // what the kernel took from the flood
  std::uint64_t byte_cap = 0;
};
[[nodiscard]] SinkFloodTopup run_sink_flood_topup(ActiveProber& prober, const std::string& flood_host, int port,
                                                  const BlackholeFloodStrategy::FloodPermit& permit,
                                                  const std::string& hop, int dp_ttl, double base_rtt_ms,
                                                  double max_rate_Bps, const std::function<double()>& value,
                                                  double ratio, double min_inflation_ms, int steps, double window_s);

// The most a ramp can send: every step i runs at i x max / steps for at most its
// window plus one unanswered probe.
[[nodiscard]] std::uint64_t flood_topup_byte_cap(double max_rate_Bps, int steps, double window_s);

// The outbound rate between two counter reads elapsed_s apart (32-bit wrap
// taken); 0 when a read failed, no time passed or the difference is not a rate
// any link carries.
[[nodiscard]] double counter_tx_rate(const IfCounters& before, const IfCounters& after, double elapsed_s);

struct ActiveDutyInputs {
  int direction = 0;
  double now_s = 0;
  double last_end_s = 0;
  double spacing_s = 60;
  bool te_available = false;
  bool foreign_traffic = false;
  bool startup_calibration = false;
  double used = 0;
  double budget = 0;
  bool forced = false;
  bool require_headroom = false;
  double spacing2_s = 0;
  double idle_level = 0;
  double idle_bound = 1e18;
};

struct ActiveDutyVerdict {
  bool allowed = false;
  double headroom = 0;
  std::string reason;
};

[[nodiscard]] ActiveDutyVerdict active_duty_gate(const ActiveDutyInputs& in);

struct FloodCrossCheck {
  double total = 0;
  bool ok = false;
  double offered = 0;
  double excess = 0;
};

[[nodiscard]] FloodCrossCheck flood_cross_check(double total, double organic, double offered, double tolerance);

}  // namespace lineest
