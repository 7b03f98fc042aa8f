// The press verdict shared by both burst buttons, and the automatic-burst
// scheduler's pure decisions. Everything here takes its inputs (and `now`) as
// arguments and touches no state.
#pragma once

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
};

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
// the newest of its reference times; a due one waits on "metered", "active",
// "hold" or its press verdict; of two that may fire the more overdue one does
// (rx on a tie), the other reads "yield".
AutoBurstDecision auto_burst_decide(const AutoBurstInputs& in);

}  // namespace lineest
