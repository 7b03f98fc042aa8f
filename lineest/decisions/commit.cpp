/*
 * Decides whether a new rate reading moves the committed line of one direction, and words the
 * outcome as text. apply_line_commit tests the reading against the stored value in a fixed order,
 * raise, then refresh, then step-down, and edits the record and its step-down history in place.
 * Both belong to the caller; no state is kept here between calls. The text functions read the
 * records again, so they describe an outcome correctly only when called after the record was
 * updated.
 */
#include "lineest/decisions/commit.h"

#include "lineest/analysis/rate_compare.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace lineest {
namespace {

constexpr double kMinConfidence = 0.4;         // below this a reading moves nothing
constexpr double kRaiseBand = 1.15;            // uncorroborated raises stay within 15 %
constexpr double kRefreshBand = 0.85;          // a reading within 15 % below re-confirms
constexpr double kStepDownConfidence = 0.8;    // only a confident measured/saturated reading steps down
constexpr double kStepDownHistoryS = 1800.0;   // agreeing readings count for 30 minutes
constexpr int kMeasuredAgreeing = 1;           // a measured reading steps down on its own
constexpr int kSaturatedAgreeing = 2;          // a saturated one needs one earlier agreeing reading
constexpr std::size_t kStampBytes = 32;

}  // namespace

const char* to_string(CommitSource source) {
  switch (source) {
    case CommitSource::passive: return "passive";
    case CommitSource::measured: return "measured";
    case CommitSource::saturated: return "saturated";
  }
  return "passive";
}

const char* to_string(CommitVerdict verdict) {
  switch (verdict) {
    case CommitVerdict::up: return "up";
    case CommitVerdict::down: return "down";
    case CommitVerdict::refresh: return "refresh";
    case CommitVerdict::hold: return "hold";
  }
  return "hold";
}

// Compares against each verdict's own to_string name, so parsing and printing share one spelling.
// The match is exact and case-sensitive.
std::optional<CommitVerdict> commit_verdict_from_string(const std::string& text) {
  for (auto v : {CommitVerdict::up, CommitVerdict::down, CommitVerdict::refresh, CommitVerdict::hold}) {
    if (text == to_string(v)) return v;
  }
  return std::nullopt;
}

std::string local_stamp(std::int64_t unix_ms) {
  const std::time_t now = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  // localtime_r fills the caller's tm, so concurrent calls do not share a static result.
  localtime_r(&now, &local);
  char buf[kStampBytes];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

CommitVerdict apply_line_commit(CommittedLine& record, CandidateHistory& history, double value, double confidence,
                                CommitSource source, double now, double hwm, bool corroborated, bool supersede_weak,
                                bool track_small_drop, const std::string& stamp) {
  // The negated comparisons also reject NaN, which a plain value <= 0 test would let through.
  if (!(value > 0) || !(confidence >= kMinConfidence)) return CommitVerdict::hold;
  const std::string when = stamp.empty() ? local_stamp(static_cast<std::int64_t>(std::floor(now * 1000.0))) : stamp;
  auto take = [&](double v) {
    record.set = true;
    record.value = v;
    record.confidence = confidence;
    record.t = now;
    record.stamp = when;
  };
  // The first accepted reading becomes the line whatever its size, source or corroboration, as
  // there is nothing to compare it with.
  if (!record.set) {
    take(value);
    return CommitVerdict::up;
  }
  const double v_old = record.value;
  if (value >= v_old) {
    const CommitVerdict verdict = value > v_old ? CommitVerdict::up : CommitVerdict::refresh;
    // Against a line of 100, a lone 110 is taken but a lone 120 is held. Holding leaves the
    // record's time and stamp as they were.
    if (verdict == CommitVerdict::up && above_times(value, v_old, kRaiseBand) && !corroborated && !supersede_weak) {
      return CommitVerdict::hold;
    }
    take(value);
    return verdict;
  }
  if (at_least_times(value, v_old, kRefreshBand)) {
    if (track_small_drop || supersede_weak) {
      // The mark limits how far a small drop is followed. With a line of 100 and a reading of 90,
      // a mark of 95 gives 95, a mark of 120 keeps 100, and no mark gives 90.
      record.value = hwm > 0 ? std::max(value, std::min(hwm, v_old)) : value;
    }
    record.confidence = std::max(record.confidence, confidence);
    record.t = now;
    record.stamp = when;
    return CommitVerdict::refresh;
  }
  // With a mark of 100, a reading of 80 is blocked: supersede_weak no longer drops the line at
  // once, and the step-down below needs one more agreeing reading.
  const bool hwm_blocks = hwm > 0 && below_times(value, hwm, kRefreshBand);
  if (supersede_weak && !hwm_blocks) {
    take(value);
    history.clear();
    return CommitVerdict::down;
  }
  const bool strong_source = source == CommitSource::measured || source == CommitSource::saturated;
  if (!(confidence >= kStepDownConfidence) || !strong_source) return CommitVerdict::hold;
  // Stored before the count, so the reading counts as agreeing with itself. That is why a measured
  // reading can pass with a requirement of 1.
  history.emplace_back(now, value);
  history.erase(std::remove_if(history.begin(), history.end(),
                               [&](const auto& e) { return now - e.first > kStepDownHistoryS; }),
                history.end());
  const int required =
      (source == CommitSource::measured ? kMeasuredAgreeing : kSaturatedAgreeing) + (hwm_blocks ? 1 : 0);
  const auto agreeing = std::count_if(history.begin(), history.end(),
                                      [&](const auto& e) { return rates_agree(e.second, value); });
  if (agreeing >= required) {
    take(value);
    // Readings that justified this drop must not count again towards the next one.
    history.clear();
    return CommitVerdict::down;
  }
  return CommitVerdict::hold;
}

std::string commit_verdict_name(CommitVerdict verdict, const std::array<CommittedLine, 2>& records, int direction) {
  if (verdict == CommitVerdict::up) return "committed";
  if (verdict == CommitVerdict::down) return "STEP-DOWN (line dropped)";
  const CommittedLine& line = records[direction == 0 ? 0 : 1];
  if (!line.set) return "no commit";
  if (verdict == CommitVerdict::refresh) return "re-confirmed (" + format_mbit(line.value) + ")";
  return "held (" + format_mbit(line.value) + " stands)";
}

std::string commit_verdict_text(CommitVerdict verdict, const std::array<CommittedLine, 2>& records, int direction,
                                double& held_candidate) {
  std::string text = commit_verdict_name(verdict, records, direction);
  if (verdict == CommitVerdict::up || verdict == CommitVerdict::down) {
    const CommittedLine& line = records[direction == 0 ? 0 : 1];
    if (held_candidate > 0 && line.set && rates_agree(held_candidate, line.value)) {
      text += "; supersedes HELD " + format_mbit(held_candidate);
    }
    held_candidate = 0;
  }
  return "[" + text + "]";
}

}  // namespace lineest
