// The console uplink tool: exercises the uplink by hand, apart from the estimator.
//   default mode:  bursts towards a hop; the time the queue takes to drain back
//                  to the idle RTT gives  rate = bytes sent / busy time
//   --rtt-monitor: RTT samples for a while, optionally under a background flood
//   --flood-probe: a flood stepped through rates; what reached the first hops
// A flood or burst whose TTL reaches the end host (32 or more) goes only to a
// documentation address that the caller's permit accepts.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace lineest {

struct ToolOptions {
  std::string host;  // no built-in target: the tool probes only a host it is given
  int epochs = 10;
  double target_ms = 40;
  double max_burst_mb = 4;
  double burst_mb = 0;
  int pktsize = 1472;
  double burst_rate = 0;
  double max_drain_ms = 400;
  int tcp_port = 443;
  std::string probe = "te";
  int burst_ttl = 0;
  std::string ttls = "2,3,4,5";
  bool rtt_monitor = false;
  double seconds = 8;
  double udp_flood = 0;
  bool flood_probe = false;
  std::string flood_rates = "100,160,250,400";
  double flood_secs = 1.5;
  int flood_ttl = 0;
  bool verbose = false;
  std::string log;
};

// Options from the whole argument list (element 0 is the program path).
[[nodiscard]] ToolOptions parse_tool_options(const std::vector<std::string>& args);
[[nodiscard]] std::vector<double> parse_number_list(const std::string& text);

// The next adaptive burst after an epoch, and the epoch's classification.
enum class EpochOutcome { no_queue, rate, no_return };
[[nodiscard]] double next_burst_bytes(EpochOutcome outcome, double bytes, double largest, double rate_bps,
                                      double target_ms);
// "RESULT: ..." line of the burst exercise; empty rates give the no-estimate line.
[[nodiscard]] std::string tool_result_line(std::vector<double> rates_bps);
// The REFUSED text of a full-TTL flood to a host that is not a permitted sink (empty: allowed).
[[nodiscard]] std::string full_ttl_refusal(int ttl, const std::string& host, bool permitted);

using FloodPermit = std::function<bool(const std::string& target)>;

// The sentence printed when no "--host" was given.
inline constexpr const char* kToolNeedsHost =
    "tx-exercise: no target given; pass --host ADDRESS (no built-in host is probed)\n";

// Runs the tool; returns the exit code (0 success, 1 failure).
int tx_exercise_main(const std::vector<std::string>& args, const FloodPermit& permit);

}  // namespace lineest
