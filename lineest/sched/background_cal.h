// Background calibration policy: which of the two ageing deep-calibration
// verdicts (the tx token-bucket knee "tx_cbs" and the tx marker timeline
// "tx_timeline") is due for a quiet re-measure without a click.
//   due = the eligible stage with the largest age above 30 days (never = oldest),
//         not stopped, not tried within its wait, on an idle line, and at least
//         300 s after the previous acquisition;
//   wait after a try = 900 s x 2^n, n = the stage's tries in a row on this
//         network that ended without a verdict (1800 s, then 3600 s); the
//         third such try stops the stage on that network.
// So a stage that never reaches a verdict costs three tries in an hour and a
// half, then nothing on that network until Deep Calibration is clicked or the
// program starts again: at most 3 tries of each stage, 6 in all, a day on one
// network. It only decides; the estimator runs the stage, dates the verdict
// and keeps the tries of each network it met.
#pragma once

#include <string>
#include <vector>

#include "lineest/store/store_records.h"

namespace lineest {

inline constexpr double kBackgroundSpacingS = 300.0;
inline constexpr double kBackgroundMaxAgeDays = 30.0;
inline constexpr double kBackgroundRetryS = 900.0;
// Tries in a row without a verdict that stop a stage on a network: the
// automatic bursts' rule (kAutoBurstNoValueStop), so a stage that keeps
// failing costs three of its runs, not one every quarter of an hour.
inline constexpr int kBackgroundNoVerdictStop = 3;
// The stages background calibration keeps fresh (background_stage_list).
inline constexpr int kBackgroundStageCount = 2;
// The most background runs a day on one network while the program runs: each
// stage's tries before its stop (a verdict dates it for 30 days).
inline constexpr int kBackgroundMaxTriesPerDay = kBackgroundNoVerdictStop * kBackgroundStageCount;

struct BackgroundStage {
  std::string name;
  double measured_t = 0;  // wall s; 0 = never
  double attempt_t = 0;   // wall s of the last try on this network in this life; 0 = none
  bool eligible = false;
  int no_verdict = 0;     // tries in a row on this network that ended without a verdict
};

// A stage's tries on one network in this life of the estimator.
struct BackgroundTries {
  double attempt_t = 0;  // wall s of the last try
  int no_verdict = 0;    // tries in a row that ended without a verdict
};

// The wait after a try: retry_s doubled for each try in a row without a
// verdict (at most kBackgroundNoVerdictStop times).
double background_retry_wait_s(double retry_s, int no_verdict);

// After a try of the stage that ran with the stage's status ("ok" is a
// verdict): the new count of tries in a row without a verdict and the trace
// line that says what follows (empty after a verdict, whose dating has its own).
struct BackgroundAfter {
  int no_verdict = 0;
  std::string text;
};
BackgroundAfter background_after_try(const std::string& stage, const std::string& status, int no_verdict,
                                     double retry_s);

// The bg_verdict_t entry of the stage; 0 when absent.
double stage_verdict_time(const LineRecord& line, const std::string& stage);
std::string next_background_stage(const std::vector<BackgroundStage>& stages, double now, bool line_idle,
                                  double last_acquisition, double spacing_s, double max_age_days, double retry_s);
std::string background_cal_status_text(const std::vector<BackgroundStage>& stages, double now, bool line_idle,
                                       double last_acquisition, double spacing_s, double max_age_days,
                                       double retry_s);
// The stage with its prerequisite: tx_cbs and tx_timeline run after dprtt.
std::vector<std::string> background_stage_plan(const std::string& stage);

}  // namespace lineest
