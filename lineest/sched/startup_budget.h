// The byte budget of one start-up pass: what its probes may put up the line.
// A fresh seat may spend one second of its uplink, a known seat (one with a
// remembered line, or a tx ballpark of the last half hour) a tenth of that: it reuses what it stored and re-measures
// only what is missing or stale. Before any uplink rate is known the budget is
// one second of 0.5 Mbit/s. Heavy steps ask before
// they send; every step's bytes are added as they are counted; the pass traces
// what it spent.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace lineest {

inline constexpr double kStartupBudgetFloorBytes = 62500;  // 1 s of 0.5 Mbit/s
// 1 s of the slowest uplink served (0.25 Mbit/s): the floor once a reading
// shows an uplink that slow.
inline constexpr double kStartupBudgetSlowestBytes = 31250;
inline constexpr double kStartupBudgetFreshS = 1.0;        // seconds of the uplink, fresh seat
inline constexpr double kStartupBudgetKnownS = 0.1;        // seconds of the uplink, known seat
// A ballpark is read from trains or bursts shorter than an uplink's token
// bucket: on a line sold with a boost it shows the bucket's peak, not the rate
// the line keeps up (a 20 Mbit/s peak over a 5 Mbit/s line took the k-trains'
// series to 1.45 s of the line). Until an upload has measured the line, a
// budget counted on a ballpark takes a quarter of it: it still holds on a line
// whose bursts run at up to four times its sustained rate. No budget counted so
// falls below one second of the reading itself, nor below that of 0.5 Mbit/s
// (kStartupBudgetFloorBytes) when the reading is faster: a reading of 0.25
// Mbit/s keeps the rest of the pass to one second of that, not of 0.5.
inline constexpr double kStartupBudgetBallparkShare = 0.25;

struct StartupBudget {
  bool known_seat = false;
  double uplink_Bps = 0;  // the reference rate; 0 = none yet
  std::string basis;      // where the rate comes from ("measured tx line", "tx ballpark", ...)
  double spent_bytes = 0;

  // Takes a rate as the reference; a measured rate is never replaced by a
  // ballpark, and a ballpark only lowers another: the lowest reading of the
  // pass stands (a later peak reading does not raise it).
  void set_uplink(double rate_Bps, const std::string& source, bool measured);
  // What would be left were `rate_Bps` read as a ballpark now (a series sizing
  // itself to the rate it has just seen).
  [[nodiscard]] double left_at_reading(double rate_Bps) const;
  [[nodiscard]] double limit_bytes() const;
  // The rate the limit is counted on: the measured one, or a ballpark's share.
  [[nodiscard]] double counted_Bps() const;
  [[nodiscard]] double left_bytes() const;
  // What a fresh seat's budget would leave (the known seat's own is a tenth).
  [[nodiscard]] double fresh_left_bytes() const;

  [[nodiscard]] bool allows(double cost_bytes) const { return spent_bytes + cost_bytes <= limit_bytes(); }
  // The seconds of the uplink this pass may spend: a tenth on a known seat,
  // one on a fresh seat or on a known seat spending its one second.
  [[nodiscard]] double seconds() const;
  // A known seat's pass spends its one second (the router FIFO reading it
  // takes once): from here on the limit is a fresh seat's.
  void grant_fresh_second() { fresh_second_ = true; }
  [[nodiscard]] bool fresh_second() const { return fresh_second_; }
  // Adds what a step sent up the line, under the step's name for the trace.
  void spend(double bytes, const std::string& step = "other");

  // What each step spent, in the order the steps first spent.
  std::vector<std::pair<std::string, double>> by_step;

  // The spending so far, to give back what was counted after it: steps that
  // ran while others' traffic (a download's acknowledgements) filled the send
  // counter were not the pass's to pay for.
  struct Spent {
    double bytes = 0;
    std::vector<std::pair<std::string, double>> by_step;
  };
  [[nodiscard]] Spent spent() const { return {spent_bytes, by_step}; }
  void give_back_since(const Spent& s) {
    spent_bytes = s.bytes;
    by_step = s.by_step;
  }

 private:
  bool measured_ = false;
  bool fresh_second_ = false;
};

// Whether a start-up pass sends its tx sweep. A fresh seat does. A known seat
// with a tx ballpark of the last half hour reuses it (what is fresh is not
// measured again); one with only a remembered tx line sweeps when the sweep
// fits its budget; one with neither sweeps.
enum class TxSweepChoice { run, reuse_ballpark, keep_tx_line };
[[nodiscard]] TxSweepChoice tx_sweep_choice(bool known_seat, bool fresh_ballpark, bool tx_line, bool sweep_fits);

// "startup bytes: 123 KB up the line of a 1000 KB budget (1 s of the 8 Mbit/s uplink, tx ballpark counted
// 75 % low): k-trains 110 KB, other 13 KB".
[[nodiscard]] std::string startup_budget_line(const StartupBudget& b);

// A known seat spends a tenth of a second of its uplink a start: too little for
// one router FIFO reading (three bursts of at least 96 full frames, 426 KB).
// One with a measured uplink and no reading takes one once, within the one
// second of the uplink a fresh start may spend: that seat's second, spent once
// (again only when the reading it took has aged out of reuse, 30 days).
// last_grant_t: Unix s of the seat's last such second (0: never).
[[nodiscard]] bool fifo_second_due(bool known_seat, bool measured_uplink, double last_grant_t, double now_s);

// Whether the router uplink FIFO's burst series starts: it needs a rate to
// convert its queue delay into bytes, and room in the budget for the bursts of
// one reading (three clean bursts of the first size).
struct FifoStart {
  bool start = false;
  double byte_cap = 0;  // the series' own cap, no more than the budget left
  std::string why;      // the trace line when it does not start
};
// ref_Bps: the measured tx line or the tx ballpark (0: none). budget_left < 0:
// no budget applies (the deep calibration's click).
[[nodiscard]] FifoStart router_fifo_start(double ref_Bps, double budget_left, int first_packets, double series_cap);

}  // namespace lineest
