// A line whose rate drops (a retrain, evening congestion) shows it in every
// transfer that fills it, and the committed value has to follow it there and
// back. Passive readings cannot step a line down through the commit gate, and
// the self-heal and persistent-below demotions compare against clusters that
// remember the old rate for half an hour, so a dropped line kept its old value.
//
// Follow-down: readings of transfers that filled the line (the epoch's views of
// its rate agree, no foreign traffic shared the window, nothing says the queue
// never stood) that sit more than 8 % below a line-grade committed value are
// collected; when three of them (two when the data-path RTT showed the queue
// filling) agree within 15 % across distinct transfers, the line drops to
// their median. One or two low readings (a slow server, a
// shared window) never move it; a filled reading inside the 8 % band or above
// it ends the run. Readings of a filled line scatter by a few per cent (the
// measured values of the lab's lines: 90 % within 2 %, none past 5 %): a line
// that moved by more than 8 % shows past that scatter, and one that drifted by
// 10 % must not keep its old value as a measurement. The value the line had before is remembered for half an
// hour: a later filled reading that agrees with it is the line coming back, and
// may raise the line in one step.
//
// Follow-up: a line can rise too (a retrain, an upgrade, congestion ending),
// past any level it had before. Filled readings more than 8 % above a
// line-grade value are collected the same way; two that agree, from two
// captures, raise it to their median. A line cannot carry more than it can:
// two readings of transfers it held above its value need no transfers apart in
// time, as the low ones do (a slow sender, twice, reads like a dropped line). While such a run is open the committed
// value is no measurement of the line: it is shown as a lower bound, which it
// still is whether the line rose or the reading was wrong. A filled reading at
// or below the line ends the run. Where a transfer met a boost bucket within
// the remembered time, a shorter one after idle runs at the bucket's rate
// throughout and reads like a risen line: the run then only contests.
#pragma once

#include <initializer_list>
#include <string>

#include "lineest/decisions/commit.h"

namespace lineest {

// Past these shares of a line's value a reading of a filled line is no longer
// the same line (the scatter of readings of one line stays well inside them).
inline constexpr double kLineFollowBand = 0.92;
inline constexpr double kLineFollowUpBand = 1.08;

// Whether a line's value moved from `from` to `to` past those shares.
[[nodiscard]] inline bool line_moved_by(double from, double to) {
  return from > 0 && to > 0 && (to < kLineFollowBand * from || to > kLineFollowUpBand * from);
}

struct LineFollowParams {
  int min_count = 3;          // agreeing low readings needed
  double band = kLineFollowBand;       // a reading below band x committed is low
  double up_band = kLineFollowUpBand;  // a reading above up_band x committed is high
  double tol = 0.15;          // readings agree within 1 + tol
  double window_s = 900;      // low readings older than this are dropped
  double min_span_s = 20;     // first to last agreeing low reading: distinct transfers
  double up_min_span_s = 5;   // first to last agreeing high reading: two captures
  double prior_keep_s = 1800; // how long the level before a drop is remembered
  int up_count = 2;           // agreeing high readings that raise the line
};

struct LineFollowState {
  CandidateHistory low;   // (Unix s, bytes/s) filled readings below the line
  CandidateHistory high;  // filled readings above it
  double prior = 0;      // the committed value before the last follow-down
  double prior_t = 0;
  double bucket_t = 0;   // when a transfer last met a boost bucket (0: never)
  void clear() { *this = LineFollowState{}; }
};

struct LineFollowVerdict {
  double target = 0;  // bytes/s; 0 = no change
  int agreeing = 0;   // low readings agreeing with this one (itself included)
  int needed = 0;
  double lo = 0, hi = 0;  // range of the agreeing readings
  // With a target: the newest reading is itself past the band of the target
  // (a line that drifted on while the run gathered): it starts the next run
  // and still contests the value it was taken against.
  bool restarted = false;
};

// Observes one filled reading against the committed line (line_grade: tier 3).
// extra_needed changes the count: +1 for a fresh high-water mark above the
// reading, -1 when the epoch showed the queue rising (never below two).
// On a target the run is emptied and the committed value kept as the prior;
// a reading past the band of the target starts the next run (restarted).
LineFollowVerdict line_follow_observe(LineFollowState& state, const CommittedLine& line, bool line_grade,
                                      double reading, double now, int extra_needed,
                                      const LineFollowParams& params = {});

// The same for a reading above the line: past up_band of it the reading joins
// the high run (and ends a low one); two agreeing across up_min_span_s give the
// median as target, and the run is emptied. A reading at or below the line
// only ends a high run (line_follow_observe does that too).
LineFollowVerdict line_follow_up_observe(LineFollowState& state, const CommittedLine& line, bool line_grade,
                                         double reading, double now, const LineFollowParams& params = {});

// "50 Mbit/s", or "49–51 Mbit/s" when the agreeing readings spread.
std::string follow_range_text(const LineFollowVerdict& verdict);

// A lower bound the line carried (a transfer that may not have filled it): at
// or above the band under the committed value it shows the line still carries
// that value, so a low run so far was the transfers', not the line's; the run
// is emptied and true returned.
bool line_follow_reached(LineFollowState& state, const CommittedLine& line, double bound,
                         const LineFollowParams& params = {});

// Drops the entries of a (Unix s, value) history taken before `since`: once
// the line moved, what was read on it before speaks for another line.
void drop_before(CandidateHistory& history, double since);

// True when the reading agrees with the level the line had before its last
// follow-down, within the remembered time.
bool line_follow_back(const LineFollowState& state, double reading, double now, const LineFollowParams& params = {});

// The readings' own agreement: all above 0, the largest within 1 + tol of the
// smallest.
bool readings_agree(std::initializer_list<double> readings, double tol = 0.15);

}  // namespace lineest
