// The gateway WAN meter: the home router's own WAN byte counters, read once a
// second over UPnP IGD (igd_client.h), as rates and a 15-minute history.
//
//   rate = accepted counter delta / poll interval
//   accepted: a delta of at most 2e9 bytes/s x dt + 1 (what any line can carry
//             in the interval): for 32-bit counters the delta modulo 2^32 (one
//             wrap absorbed), for 64-bit counters one that did not fall
//   window_delta(t0, t1) = totals at the first entry >= t1 less the totals at
//             the last entry <= t0
// The totals only grow by accepted deltas, so a router reboot or an
// implausible jump never shows as traffic. The meter does not estimate the
// line's capacity; its Layer-1 link label is informational only.
//
// The meter finds the router by an SSDP search on the measured interface, or
// by well-known description URLs on the gateway, and only ever talks to the
// configured gateway: a LOCATION or control URL naming another host is not
// followed. All network work runs on the meter's own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lineest/gateway/igd_client.h"
#include "lineest/gateway/wan_byte_span.h"
#include "lineest/gateway/wan_meter_floor.h"

namespace lineest {

struct GatewayWanMeterConfig {
  bool enabled = true;
  double poll_interval_s = 1.0;
  int discovery_ms = 2500;
  int http_timeout_ms = 1500;
  int max_failures = 30;
  std::string gateway;  // the default gateway's IPv4 address text
  int ifindex = 0;      // the measured interface: SSDP searches leave only through it
  // Replaces the direct probe's description fetch (tests); empty in operation.
  std::function<std::string(const std::string& host, int port, const std::string& path)> fetch_override;
};

// What the meter does to the network and the clock; empty members take the real ones.
struct GatewayWanMeterIo {
  IgdExchangeFn exchange;
  // Sends the searches and returns the gateway's answers that arrived within
  // listen_ms (or until stop is set); nullopt when no socket could be opened.
  std::function<std::optional<std::vector<std::string>>(const std::vector<std::string>& searches, int listen_ms,
                                                        const std::atomic<bool>& stop)>
      ssdp_search;
  std::function<std::int64_t()> unix_ms;
  // One step of the wait between polls or of the pause before a rediscovery.
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct WanHistoryEntry {
  std::int64_t unix_ms = 0;  // the read was asked for
  std::uint64_t total_rx = 0;
  std::uint64_t total_tx = 0;
  std::int64_t done_ms = 0;  // its answer came (0: not known, taken as unix_ms)
};

struct WanDelta {
  bool ok = false;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};

struct WanLinkProps {
  bool valid = false;
  std::uint64_t down_bps = 0;  // bit/s
  std::uint64_t up_bps = 0;    // bit/s
  std::string access_type;
  std::string link_status;
};

// fraction x reference > value; false when reference is 0.
[[nodiscard]] bool below_fraction(std::uint64_t value, std::uint64_t reference, double fraction);

// One direction's counter step: the accepted delta, or nullopt when rejected.
[[nodiscard]] std::optional<std::uint64_t> accepted_counter_delta(bool counters_64, std::uint64_t previous,
                                                                  std::uint64_t current, double dt_s);

// The span of reads the meter's byte comparisons use, among the reads at most
// max_span_ms before the newest: from the oldest to the newest read whose
// totals moved (a router may serve a cached counter for a while; a moved total
// is fresh to within one poll interval), or, with fewer than two such reads,
// from the oldest read to the newest moved one (or the newest read).
// The reads that enclose [t0_ms, t1_ms] (the last read when none follows t1 yet)
// and the bytes between them; nullopt when they cover less than half the window.
[[nodiscard]] std::optional<WanReadSpan> wan_window_span(const std::deque<WanHistoryEntry>& history,
                                                         std::int64_t t0_ms, std::int64_t t1_ms);
[[nodiscard]] std::optional<WanReadSpan> wan_read_span(const std::deque<WanHistoryEntry>& history,
                                                       std::int64_t max_span_ms);

// The bytes between the last read at or before t0_ms and the first at or after
// t1_ms (not ok when the history does not enclose the window).
[[nodiscard]] WanDelta wan_window_delta(const std::deque<WanHistoryEntry>& history, std::int64_t t0_ms,
                                        std::int64_t t1_ms);
// The reads asked for and answered inside [t0_ms, t1_ms], oldest first.
[[nodiscard]] std::vector<WanRead> wan_reads_within(const std::deque<WanHistoryEntry>& history, std::int64_t t0_ms,
                                                    std::int64_t t1_ms);

// The number of 100 ms steps of the wait between polls.
[[nodiscard]] int poll_wait_steps(double poll_interval_s);

class GatewayWanMeter {
 public:
  explicit GatewayWanMeter(GatewayWanMeterConfig config, GatewayWanMeterIo io = {});
  ~GatewayWanMeter();
  GatewayWanMeter(const GatewayWanMeter&) = delete;
  GatewayWanMeter& operator=(const GatewayWanMeter&) = delete;

  void start();
  void stop();

  [[nodiscard]] bool counters_available() const { return counters_available_.load(); }
  [[nodiscard]] double rx_rate() const { return rx_rate_.load(); }
  [[nodiscard]] double tx_rate() const { return tx_rate_.load(); }
  [[nodiscard]] WanDelta window_delta(std::int64_t t0_ms, std::int64_t t1_ms) const;
  // The same window with the times of its two reads: the last read at or before
  // t0 and the first at or after t1; nullopt when the history does not enclose it.
  [[nodiscard]] std::optional<WanReadSpan> window_span(std::int64_t t0_ms, std::int64_t t1_ms) const;
  // wan_read_span over the meter's history.
  [[nodiscard]] std::optional<WanReadSpan> read_span(std::int64_t max_span_ms) const;
  // The reads asked for and answered inside [t0_ms, t1_ms], oldest first.
  [[nodiscard]] std::vector<WanRead> reads_within(std::int64_t t0_ms, std::int64_t t1_ms) const;
  [[nodiscard]] std::vector<std::string> take_log_lines();
  [[nodiscard]] WanLinkProps link_props() const;
  [[nodiscard]] IgdIdentity identity() const;
  [[nodiscard]] const GatewayWanMeterConfig& config() const { return config_; }
  void log(const std::string& text);

  // The thread's body and its steps, public for tests (call them from one thread only).
  void run();
  bool discover();
  bool probe_direct();
  void choose_counter_action();
  bool poll_counters();
  void read_link_properties(bool initial);
  [[nodiscard]] bool uses_64() const { return use_64_; }
  [[nodiscard]] const IgdControl& control() const { return control_; }

 private:
  // Takes a description fetched from (host, port) when it yields a control
  // point on the gateway.
  bool accept_description(const std::string& text, const std::string& host, int port);
  std::string soap(const char* action);
  std::string exchange(const std::string& host, int port, const std::string& request, int connect_timeout_ms);
  std::int64_t now_ms() const;
  void sleep_step(std::chrono::milliseconds step);
  std::optional<std::vector<std::string>> real_ssdp_search(const std::vector<std::string>& searches, int listen_ms);

  GatewayWanMeterConfig config_;
  GatewayWanMeterIo io_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> counters_available_{false};
  std::atomic<double> rx_rate_{0.0};
  std::atomic<double> tx_rate_{0.0};

  IgdControl control_;
  mutable std::mutex identity_mutex_;
  IgdIdentity identity_;
  bool use_64_ = false;

  // Meter thread only.
  std::uint64_t total_rx_ = 0;
  std::uint64_t total_tx_ = 0;
  std::uint64_t prev_rx_ = 0;
  std::uint64_t prev_tx_ = 0;
  bool has_prev_ = false;
  std::int64_t prev_ms_ = 0;
  int failures_ = 0;
  std::int64_t link_props_ms_ = 0;

  mutable std::mutex history_mutex_;
  std::deque<WanHistoryEntry> history_;
  std::mutex log_mutex_;
  std::deque<std::string> log_;
  mutable std::mutex link_mutex_;
  WanLinkProps link_;
};

}  // namespace lineest
