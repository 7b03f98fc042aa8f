// What the capture back-off watches for while it pauses captures: a new
// transfer. The back-off holds off the traffic whose captures gave nothing, so
// that a long download is not captured epoch after epoch and short fetches do
// not cost a capture each. A transfer that starts after the line went quiet is
// not that traffic; once it has kept a direction above its trigger for a
// second it is no short fetch either, and it ends the pause so that it is
// captured while it lasts.
//   quiet spell  = consecutive counter steps with both directions below the floor
//   new transfer = a quiet spell of >= 0.5 s since the pause began (the tail of
//                  the capture that set it counts), then >= 1 s of consecutive
//                  steps with a direction above its trigger
//   other-direction transfer = >= 1 s of consecutive steps with the direction a
//                  capture did not take above its trigger while the captured one
//                  stays below its own: after a download's capture, an upload
//                  that followed it (and the reverse) is a transfer of its own
// It sees the main loop's steps and the cool-down's reads (raw 32-bit counters,
// the wrapping difference), and each capture's quiet tail from its paced poll.
// Reads more than a second apart, or across a capture, judge nothing: an
// average over a long gap says nothing about when the traffic stopped or began.
// It judges no rate of the line.
#pragma once

#include <cstdint>

#include "lineest/analysis/interface_counters.h"
#include "lineest/analysis/paced_poll.h"

namespace lineest {

// The quiet time at the end of a capture: the 0.1 s bins counted back from
// end_us in which neither direction carried floor_Bps, up to the first busier
// bin or the capture's start. 0 when the capture holds no entry at all (a read
// that failed at once: nothing is known).
double capture_quiet_tail_s(const PollSeries& rx, const PollSeries& tx, std::int64_t start_us, std::int64_t end_us,
                            double floor_Bps);

class BackoffWatch {
 public:
  // The levels the main loop uses for its own steps; they follow the line.
  void set_levels(double rx_trigger_Bps, double tx_trigger_Bps, double floor_Bps);
  // One counter read at now_s (steady seconds).
  void read(const IfCounters& counters, double now_s);
  // A capture polls the counters itself: reads until capture_closed judge nothing.
  void capture_opened();
  // The capture closed at now_s with the counters read then; its last
  // quiet_tail_s were quiet (0: busy to its end, or unknown).
  void capture_closed(const IfCounters& counters, double now_s, double quiet_tail_s);
  // A capture gave nothing: a pause begins. A quiet spell going on counts.
  void pause_began();
  // A new transfer is running: quiet seen since the pause began, then a run
  // above the trigger of at least a second.
  bool new_transfer() const;
  // A transfer in the other direction than a capture of tx (or rx) took has
  // run alone above its trigger for at least a second since the capture closed.
  bool other_direction_transfer(bool captured_tx) const;
  double floor_Bps() const { return floor_Bps_; }
  double run_s() const { return run_s_; }
  double quiet_s() const { return quiet_s_; }

 private:
  void judge(double dt_s, double rx_Bps, double tx_Bps);
  void rebase(const IfCounters& counters, double now_s);

  double rx_trigger_Bps_ = 0;
  double tx_trigger_Bps_ = 0;
  double floor_Bps_ = 0;
  IfCounters base_;
  double base_t_s_ = 0;
  bool have_base_ = false;
  bool capturing_ = false;
  double quiet_s_ = 0;       // the quiet spell going on
  double run_s_ = 0;         // the run above the trigger going on
  double rx_alone_s_ = 0;    // the run with rx above its trigger and tx below its own
  double tx_alone_s_ = 0;    // the reverse
  bool quiet_seen_ = false;  // a long enough quiet spell since the pause began
};

}  // namespace lineest
