// The transfer an epoch took, as the interface counters show it: when it
// began, and whether it still runs.
//   run   = a direction above its capture trigger, from the start of its first
//           0.1 s step above it until it has stayed below it for 2 s of steps
//   ended = below the trigger for those 2 s: longer than a first RTO (at least
//           200 ms plus the path's round trip, doubling after), so a transfer
//           that stalls shows its time-outs before its end is declared, and
//           long enough that a cut of the route (TCP sends nothing) is seen
//           while the transfer it cut is still open
// It is fed with the main loop's and the cool-down's counter reads (the
// interface's 64-bit running totals) and with each capture's polls in 0.1 s
// bins. Steps carry their own time (monotonic microseconds); nothing here
// reads a clock. It judges no rate of the line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "lineest/analysis/paced_poll.h"

namespace lineest {

// Below its trigger this long, a direction's transfer has ended.
inline constexpr double kTransferEndQuiet_s = 2.0;

// Whether a capture's transfer still ran at its close: its direction (series)
// carried its trigger in a 0.1 s bin of the capture's last kTransferEndQuiet_s.
// False for a capture that holds no poll at all (nothing is known of it).
[[nodiscard]] bool capture_transfer_running(const PollSeries& series, double trigger_Bps, std::int64_t start_us,
                                            std::int64_t end_us);

class TransferRuns {
 public:
  // Each direction's capture trigger (bytes/s); they follow the line.
  void set_triggers(double rx_Bps, double tx_Bps);
  // A read of the interface's running totals at t_us.
  void read(std::int64_t t_us, std::uint64_t rx_total, std::uint64_t tx_total);
  // A capture's polls between start_us and end_us, in 0.1 s bins; the read
  // that closes the capture only takes a base (its step is the capture's).
  void add_capture(const PollSeries& rx, const PollSeries& tx, std::int64_t start_us, std::int64_t end_us);
  // dir 0 = rx, 1 = tx: a run goes on (the direction was above its trigger
  // within the last kTransferEndQuiet_s of steps).
  [[nodiscard]] bool running(int dir) const;
  // Where the direction's newest run began (on or ended); empty when none was seen.
  [[nodiscard]] std::optional<std::int64_t> run_start_us(int dir) const;
  // Where the direction's newest run was last above its trigger.
  [[nodiscard]] std::optional<std::int64_t> last_above_us(int dir) const;
  void reset();

 private:
  struct Run {
    bool seen = false;
    bool running = false;
    std::int64_t start_us = 0;
    std::int64_t last_above_us = 0;
    std::int64_t quiet_us = 0;
  };
  void step(std::int64_t t_us, double dt_s, double rx_Bps, double tx_Bps);

  std::array<double, 2> trigger_Bps_{0, 0};
  std::array<Run, 2> runs_;
  bool have_base_ = false;
  std::int64_t base_t_us_ = 0;
  std::uint64_t base_rx_ = 0;
  std::uint64_t base_tx_ = 0;
};

}  // namespace lineest
