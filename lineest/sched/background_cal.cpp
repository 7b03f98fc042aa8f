#include "lineest/sched/background_cal.h"

#include <cmath>
#include <cstdio>

namespace lineest {
namespace {

constexpr double kNeverAge = 1e18;  // a stage never measured is older than any
constexpr double kSPerDay = 86400.0;

bool spacing_over(double now, double last, double spacing) {
  const double since = now - last;
  return last <= 0 || std::isnan(since) || since < 0 || since >= spacing;
}

}  // namespace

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
    if (!s.eligible) continue;
    if (s.attempt_t > 0 && now - s.attempt_t >= 0 && now - s.attempt_t < retry) continue;
    double age = s.measured_t <= 0 ? kNeverAge : now - s.measured_t;
    if (age < 0) age = kNeverAge;
    if (age <= max_age_days * kSPerDay) continue;
    if (age > best_age) {
      best = &s;
      best_age = age;
    }
  }
  return best ? best->name : "";
}

std::string background_cal_status_text(const std::vector<BackgroundStage>& stages, double now, bool idle,
                                       double last, double spacing, double max_age_days, double retry) {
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
    std::snprintf(line, sizeof line,
                  "background cal: %s due (%s), deferred (last acquisition %.0fs ago, spacing %.0fs)", due.c_str(),
                  age.c_str(), now - last, spacing);
  }
  return line;
}

std::vector<std::string> background_stage_plan(const std::string& stage) {
  if (stage == "tx_cbs" || stage == "tx_timeline") return {"dprtt", stage};
  return {stage};
}

}  // namespace lineest
