/*
 * Picks the one stage due for a background re-measure and words the status and back-off lines.
 * next_background_stage filters the stages by eligibility, stop, retry wait and age, then takes
 * the oldest. background_after_try turns a try's status into the count that lengthens the next
 * wait or stops the stage. The status text runs the same selection with the idle and spacing gates
 * held open, so it can name a stage that is due but deferred. Nothing is kept between calls: times
 * and counts come in as arguments.
 */
#include "lineest/sched/background_cal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lineest {
namespace {

constexpr double kNeverAge = 1e18;  // a stage never measured is older than any
constexpr double kSPerDay = 86400.0;
constexpr double kSPerMin = 60.0;

// A missing, future or NaN time counts as over, so a clock set back can't hold off acquisitions
// until it catches up.
bool spacing_over(double now, double last, double spacing) {
  const double since = now - last;
  return last <= 0 || std::isnan(since) || since < 0 || since >= spacing;
}

}  // namespace

double background_retry_wait_s(double retry_s, int no_verdict) {
  // The clamp bounds the shift. With 900 s, a count of 1 gives 1800 s and a count of 2 gives 3600
  // s.
  const int doublings = std::clamp(no_verdict, 0, kBackgroundNoVerdictStop);
  return retry_s * static_cast<double>(1 << doublings);
}

BackgroundAfter background_after_try(const std::string& stage, const std::string& status, int no_verdict,
                                     double retry_s) {
  BackgroundAfter out;
  // The default result carries count 0 and no text, so one verdict ends the streak.
  if (status == "ok") return out;
  out.no_verdict = std::min(std::max(no_verdict, 0) + 1, kBackgroundNoVerdictStop);
  const std::string why = status.empty() ? std::string("no status") : status;
  char buf[320];
  if (out.no_verdict >= kBackgroundNoVerdictStop) {
    std::snprintf(buf, sizeof buf,
                  "background cal: %s ended without a verdict (%s), %d in a row - stopped: no background %s on this "
                  "network until Deep Calibration is clicked or the program starts again",
                  stage.c_str(), why.c_str(), out.no_verdict, stage.c_str());
  } else {
    std::snprintf(buf, sizeof buf,
                  "background cal: %s ended without a verdict (%s), %d in a row - backing off: the next try after "
                  "%.0f min (stops after %d in a row)",
                  stage.c_str(), why.c_str(), out.no_verdict,
                  background_retry_wait_s(retry_s, out.no_verdict) / kSPerMin, kBackgroundNoVerdictStop);
  }
  out.text = buf;
  return out;
}

double stage_verdict_time(const LineRecord& line, const std::string& stage) {
  const auto it = line.bg_verdict_t.find(stage);
  return it == line.bg_verdict_t.end() ? 0.0 : it->second;
}

std::string next_background_stage(const std::vector<BackgroundStage>& stages, double now, bool idle, double last,
                                  double spacing, double max_age_days, double retry) {
  if (!idle || !spacing_over(now, last, spacing)) return "";
  const BackgroundStage* best = nullptr;
  double best_age = -1;
  for (const auto& s : stages) {
    // The stop is tested apart from the wait, so the passing of time alone doesn't bring a stopped
    // stage back.
    if (!s.eligible || s.no_verdict >= kBackgroundNoVerdictStop) continue;
    const double wait = background_retry_wait_s(retry, s.no_verdict);
    // A try dated in the future is ignored here, otherwise a clock set back would stretch the
    // wait.
    if (s.attempt_t > 0 && now - s.attempt_t >= 0 && now - s.attempt_t < wait) continue;
    double age = s.measured_t <= 0 ? kNeverAge : now - s.measured_t;
    // A measurement dated in the future can't be aged, so it ranks with the never measured ones.
    if (age < 0) age = kNeverAge;
    if (age <= max_age_days * kSPerDay) continue;
    // Equal ages keep the earlier entry, so of two stages never measured the first in the list
    // goes first.
    if (age > best_age) {
      best = &s;
      best_age = age;
    }
  }
  return best ? best->name : "";
}

std::string background_cal_status_text(const std::vector<BackgroundStage>& stages, double now, bool idle,
                                       double last, double spacing, double max_age_days, double retry) {
  // Passing idle as true and the last acquisition as 0 opens both gates; the real values are
  // checked below to say which one defers the stage.
  const std::string due = next_background_stage(stages, now, true, 0, spacing, max_age_days, retry);
  if (due.empty()) return "background cal: nothing due";
  std::string age = "never measured";
  for (const auto& s : stages) {
    if (s.name != due) continue;
    if (s.measured_t > 0 && now - s.measured_t >= 0) {
      char b[64];
      std::snprintf(b, sizeof b, "measured %.0fd ago", (now - s.measured_t) / kSPerDay);
      age = b;
    }
    break;
  }
  char line[256];
  if (!idle) {
    std::snprintf(line, sizeof line, "background cal: %s due (%s), deferred (line busy)", due.c_str(), age.c_str());
  } else if (spacing_over(now, last, spacing)) {
    std::snprintf(line, sizeof line, "background cal: %s due (%s) \u2014 acquiring", due.c_str(), age.c_str());
  } else {
    // Reached only when the last acquisition lies between 0 s and the spacing ago, so the printed
    // age is never negative.
    std::snprintf(line, sizeof line,
                  "background cal: %s due (%s), deferred (last acquisition %.0fs ago, spacing %.0fs)", due.c_str(),
                  age.c_str(), now - last, spacing);
  }
  return line;
}

std::vector<std::string> background_stage_plan(const std::string& stage) {
  // The order matters: the prerequisite has to come before the stage that needs it.
  if (stage == "tx_cbs" || stage == "tx_timeline") return {"dprtt", stage};
  return {stage};
}

}  // namespace lineest
