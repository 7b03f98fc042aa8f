// Micro/macro burst structure of an rx-dominant epoch: the step-law fit of the
// counter series gives the windowed ("macro") rate and the rate inside the
// clumps ("micro"); their ratio and the line's peak evidence classify the
// queue shape (upstream-limited, line-shaped, never-queued, unresolved).
// It only measures and reports: one line when the shape changes.
// Pure: the state is the caller's, texts go to the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lineest/analysis/paced_poll.h"
#include "lineest/decisions/queue_shape.h"

namespace lineest {

struct MicroMacroState {
  StepLawFit fit;                       // of the last evaluated epoch
  QueueShape shape = QueueShape::unresolved;
  QueueShapeReason reason = QueueShapeReason::no_steps;
  int logged_shape = 0;
  QueueShapeTally tally;                // the verdicts of the epochs since the reset
};

struct MicroMacroInput {
  double quantum_b = 0;      // the stored byte law's quantum; 0 none
  double idle_period_us = 0; // the onset idle gate's batch period
  double peak_Bps = 0;       // the line's rx peak reference
  double committed_Bps = 0;  // the committed rx value when its tier is 3, else 0
};

void analyze_micro_macro(MicroMacroState& state, const PollSeries& series, bool rx_dominant,
                         const std::vector<std::uint8_t>& gap_marks, const MicroMacroInput& in,
                         const std::function<void(const std::string&)>& sink);
void reset_micro_macro(MicroMacroState& state);

}  // namespace lineest
