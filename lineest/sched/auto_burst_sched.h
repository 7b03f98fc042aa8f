// The press verdict shared by both burst buttons, and the automatic-burst
// scheduler's pure decisions. Everything here takes its inputs (and `now`) as
// arguments and touches no state.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

namespace lineest {

// What the press verdict looks at; filled by the estimator from its state.
struct PressBlockInputs {
  std::string active_name;                // the active measurement, empty when none runs
  bool shared = false;                    // the line is shared
  bool lan = false;                       // LAN traffic is present
  bool te_path = false;                   // a Time-Exceeded path exists for tx measurements
  std::optional<std::string> rx_gate;     // the rx gate's block name; empty text: open; absent: not run yet
};

// The verdict for direction 0 (rx) or 1 (tx): empty text when the button is
// available, else its block token. Order: "active", "shared", "lan", then the
// direction's own gate ("no_te" for tx, the rx gate's token or "calibration").
std::string press_block(int direction, const PressBlockInputs& in);

// What set a direction's automatic-burst deadline: the newest of its reference times.
enum class DeadlineSource : int { session_start = 0, busy = 1, attempt = 2, commit = 3 };
// "session start", "busy", "attempt", "commit"; any other value names itself "session start".
const char* deadline_source_name(int source);

// Seconds of a period setting in minutes: 0 (disabled) unless minutes is a finite
// number above 0; raised to floor_s when that is larger.
double auto_burst_period_s(double minutes, double floor_s);

struct AutoBurstDirection {
  double period_s = 0;     // 0 disables the direction
  double last_commit = 0;  // last measured commit (steady s)
  double last_press = 0;   // last successful press or automatic attempt
  double retry_after = 0;
  std::string block;       // the direction's press verdict
  int no_value = 0;        // automatic attempts in a row that ran and gave no value
};

// Automatic bursts that keep giving no value back off: each attempt that ran
// and gave nothing doubles the period before the next, and this many in a row
// stop the direction on that network (wait reason "no_value") until a value
// comes (a burst of that direction that reads the line, pressed or automatic,
// or a measured commit), the user clears the history or the program starts
// again. Another network keeps its own count (AutoBurstNoValueBook). With the
// default periods a line that never gives a value costs three upload bursts in
// 14 hours and three download bursts in 28, then nothing.
inline constexpr int kAutoBurstNoValueStop = 3;

// The no-value counts of each network met in this session, by network key
// (the store's seat: the adapter and the gateway's line key). Each start-up
// pass enters the network it measures: one met for the first time starts at 0,
// and a return to one met before finds its counts as they were, so an
// attachment that flips between two networks neither lifts a stop nor gives
// either one fresh attempts.
class AutoBurstNoValueBook {
 public:
  void enter(const std::string& network) { current_ = network; }
  const std::string& network() const { return current_; }
  // The current network's count of the direction (0 rx, 1 tx).
  int count(int direction) const;
  void set(int direction, int count);
  // Both directions of the current network start afresh (the history cleared).
  void clear();

 private:
  std::map<std::string, std::array<int, 2>> counts_;
  std::string current_;
};

// The period before the next automatic attempt after `no_value` attempts in a
// row gave nothing: period_s doubled for each (at most kAutoBurstNoValueStop times).
double auto_burst_backoff_period_s(double period_s, int no_value);

// After an automatic attempt that ran: the direction's new count of no-value
// attempts in a row and the trace line that says so (empty after a value that
// ended no back-off). direction 0 rx, 1 tx; period_s its set period.
struct AutoBurstAfter {
  int no_value = 0;
  std::string text;
};
AutoBurstAfter auto_burst_after_attempt(int direction, double period_s, int no_value, bool gave_value);

// When a value of the direction comes from elsewhere (a pressed burst, a
// measured commit) while it backs off: the line that says it is back to its
// period (empty when it did not back off).
std::string auto_burst_backoff_cleared_text(int direction, double period_s, int no_value);

struct AutoBurstInputs {
  double now = 0;
  double last_busy = 0;
  double session_start = 0;
  std::string active_name;
  bool metered = false;
  AutoBurstDirection dir[2];  // rx, tx
};

struct AutoBurstState {
  bool disabled = true;
  bool due = false;
  double deadline = 0;
  DeadlineSource source = DeadlineSource::session_start;
  std::string wait;  // why a due direction waits; empty when it does not
};

struct AutoBurstDecision {
  int fire = 0;  // 0 none, 1 rx, 2 tx
  AutoBurstState dir[2];
};

// Which direction (if any) fires now: each direction falls due a period after
// the newest of its reference times (its backed-off period, see
// auto_burst_backoff_period_s); a due one waits on "no_value" (stopped after
// kAutoBurstNoValueStop attempts in a row without a value), "metered", "active",
// "hold" or its press verdict; of two that may fire the more overdue one does
// (rx on a tie), the other reads "yield".
AutoBurstDecision auto_burst_decide(const AutoBurstInputs& in);

}  // namespace lineest
