// What a capture watches for while it polls: the other direction taking over.
// A capture holds the loop for its whole span; when the transfer it opened on
// is over and a transfer in the other direction begins (an upload a second
// after a download, an upload right after a web fetch), the rest of the span
// would only hold the new transfer's start hostage: it is not the captured
// direction, so nothing reads it, and when the capture and its cool-down are
// over the new transfer runs without its start from idle, or is over.
//   bins           = 0.1 s of the capture's poll (the main loop's step), or the
//                    cool-down's own steps
//   taken over     = the captured direction at or below its trigger for the last
//                    >= 0.5 s, and the other direction above its own trigger in
//                    the last two bins (the main loop's burst: two steps above)
//                    (cool-down steps: each counts for its own length)
//   idle before it = the quiet bins (both directions <= 4096 B/s, the main
//                    loop's quiet, beside the program's own probes and their
//                    answers: the RTT sampler probes on through the capture)
//                    before the other direction's first bin above
//                    its trigger; up to five lighter bins just before it (the new
//                    transfer's handshakes and ramp) do not end the quiet
// It says when to hand over and how long the line was idle before the new
// transfer; it judges no rate of the line.
#pragma once

#include <cstdint>

namespace lineest {

class CaptureHandover {
 public:
  // captured_tx: the capture took an upload. Triggers in bytes/s; start_us: the
  // capture's first poll time on the poll's clock.
  CaptureHandover(bool captured_tx, double rx_trigger_Bps, double tx_trigger_Bps, std::int64_t start_us);
  // One poll's octets since the previous one at t_us; true once the other
  // direction has taken over (and from then on).
  // own_rx/own_tx: the program's own probe octets among them (quiet is judged
  // without them).
  bool add(std::int64_t t_us, std::int64_t rx_octets, std::int64_t tx_octets, std::int64_t own_rx_octets = 0,
           std::int64_t own_tx_octets = 0);
  // One step of reads already about a bin apart (the cool-down's): dt_s long
  // at these rates (own: the program's own probes among them); true once the
  // other direction has taken over. A step longer than a second counts only
  // when it was quiet; else it is a gap.
  bool step(double dt_s, double rx_Bps, double tx_Bps, double own_rx_Bps = 0, double own_tx_Bps = 0);
  // Time that went unjudged (reads too far apart): the quiet and the runs
  // going on are unknown from here.
  void gap();
  bool taken_over() const { return taken_over_; }
  // The line's idle time before the new transfer began (seconds).
  double idle_before_s() const { return idle_before_s_; }
  // When the handover was seen, seconds after the capture's start.
  double at_s() const { return at_s_; }
  // Where the new transfer began on the poll's clock (us): the start of its
  // first bin above the trigger, or of the lighter bins just before it (its
  // handshakes and ramp), never before the captured direction's last bin
  // above its own trigger. The capture's epoch ends there: what follows is
  // the other direction's, captured next.
  std::int64_t begun_us() const { return start_us_ + static_cast<std::int64_t>(begun_s_ * 1e6 + 0.5); }

 private:
  void close_bin();
  void judge(double dt_s, double rx_Bps, double tx_Bps, bool quiet);

  bool captured_tx_;
  double rx_trigger_Bps_;
  double tx_trigger_Bps_;
  std::int64_t start_us_;
  std::int64_t bin_end_us_;
  double elapsed_s_ = 0;  // the judged time since the start
  double bin_rx_bytes_ = 0;
  double bin_tx_bytes_ = 0;
  double bin_own_rx_bytes_ = 0;
  double bin_own_tx_bytes_ = 0;
  double captured_low_s_ = 0;  // the run of bins with the captured direction at or below its trigger
  int other_above_ = 0;        // the run of bins with the other direction above its trigger
  double quiet_s_ = 0;         // the quiet spell going on
  double quiet_before_ramp_s_ = 0;
  int ramp_bins_ = 0;
  double idle_at_onset_s_ = 0;  // the idle time before the current run of the other direction began
  double ramp_start_s_ = 0;     // where the current run of lighter bins began
  double captured_above_end_s_ = 0;  // the end of the captured direction's last bin above its trigger
  double onset_s_ = 0;          // where the current run of the other direction began (with its ramp)
  double begun_s_ = 0;
  bool taken_over_ = false;
  double idle_before_s_ = 0;
  double at_s_ = 0;
};

}  // namespace lineest
