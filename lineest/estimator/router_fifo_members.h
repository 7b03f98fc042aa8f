// The estimator's state of the router uplink FIFO acquisition and the radio knee
// deferral (estimator thread; the fields marked "main mutex" under mutex_).
#pragma once

#include <cstdint>
#include <string>

namespace lineest {

struct RouterFifoMembers {
  // The Time-Exceeded set-up of this start-up pass: measured only when te_ok.
  bool te_ok = false;
  int te_ttl = 0;
  bool refused_this_pass = false;  // a burst-tail refusal: no further attempt this pass
  bool prestep_active = false;     // the deep-calibration click runs the acquisition
  // Radio knee deferral, per seat.
  std::string knee_refused_seat;
  double knee_spent_b = 0;
  double knee_spent_t = 0;
  std::int32_t knee_not_ready_attempts = 0;
  double knee_refused_until = 0;  // steady s; 0 = none
  bool knee_resume_check = false;
  bool knee_spacing_logged = false;
  bool knee_budget_logged = false;
  bool knee_metered_logged = false;
  bool knee_pending = false;      // main mutex
  bool knee_awaits_pace = false;  // main mutex
  std::string knee_pace_note;     // main mutex
  bool fifo_priority_logged = false;  // the real-time priority refusal was traced
  double startup_tx_ballpark = 0;     // main mutex; bytes/s, 0 until the start-up ballpark lands
  double ref_ballpark_Bps = 0;        // the burst series' reference without a measured tx line (this
                                      // pass's ballpark, or the seat's ballpark history)
};

}  // namespace lineest
