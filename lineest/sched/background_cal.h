// Background calibration policy: which of the two ageing deep-calibration
// verdicts (the tx token-bucket knee "tx_cbs" and the tx marker timeline
// "tx_timeline") is due for a quiet re-measure without a click.
//   due = the eligible stage with the largest age above 30 days (never = oldest),
//         not attempted in the last 900 s, on an idle line, and at least 300 s
//         after the previous acquisition.
// It only decides; the estimator runs the stage and dates the verdict.
#pragma once

#include <string>
#include <vector>

#include "lineest/store/store_records.h"

namespace lineest {

inline constexpr double kBackgroundSpacingS = 300.0;
inline constexpr double kBackgroundMaxAgeDays = 30.0;
inline constexpr double kBackgroundRetryS = 900.0;

struct BackgroundStage {
  std::string name;
  double measured_t = 0;  // wall s; 0 = never
  double attempt_t = 0;   // wall s of the last attempt in this life; 0 = none
  bool eligible = false;
};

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
