// The highest rate a transfer held steady, per direction, from the main loop's
// counter steps. A transfer that holds its rate for two seconds shows at least
// that much capacity, so the capture trigger can follow it when nothing else
// says what the line carries (a router that answers no probe, no start-up
// ballpark): a slow line's next transfer is then captured.
//   bin    = the bytes of 0.5 s of steps over their time
//   held   = four consecutive bins (2 s) each within 15 % of their mean, the
//            mean at least 100 kbit/s
//   result = the highest held mean seen since the last reset
// A step longer than half a second (the loop paused for a probe or a capture)
// starts the bins afresh: its average says nothing about a steady rate.
#pragma once

#include <array>

namespace lineest {

class HeldRateWatch {
 public:
  // One main-loop step: the rates it read and when it ended (steady seconds).
  void step(double rx_Bps, double tx_Bps, double now_s);
  // The highest rate a direction held, 0 when none yet.
  double held_Bps(bool tx) const { return dirs_[tx ? 1 : 0].best_Bps; }
  void reset();

 private:
  static constexpr int kBins = 4;
  struct Direction {
    std::array<double, kBins> bins{};
    int filled = 0;
    double bytes = 0;
    double best_Bps = 0;
  };
  void close_bin(Direction& d, double span_s);

  Direction dirs_[2];
  double bin_start_s_ = -1;
  double last_s_ = -1;
};

}  // namespace lineest
