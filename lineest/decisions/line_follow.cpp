#include "lineest/decisions/line_follow.h"

#include <algorithm>
#include <vector>

#include "lineest/analysis/rate_compare.h"

namespace lineest {
namespace {

// Adds the reading to a run, counts the readings that agree with it (within
// the window) into v and, when enough agree across distinct transfers, sets
// v.target to their median and empties the run: true then.
bool join_run(CandidateHistory& run, LineFollowVerdict& v, double reading, double now, double min_span_s,
              const LineFollowParams& p) {
  run.erase(std::remove_if(run.begin(), run.end(),
                           [&](const auto& e) { return now - e.first > p.window_s || e.first > now; }),
            run.end());
  run.emplace_back(now, reading);
  std::vector<double> agree;
  double first_t = now;
  for (const auto& [t, value] : run) {
    if (!rates_agree(value, reading, 1.0 + p.tol)) continue;
    agree.push_back(value);
    first_t = std::min(first_t, t);
  }
  v.agreeing = static_cast<int>(agree.size());
  std::sort(agree.begin(), agree.end());
  v.lo = agree.front();
  v.hi = agree.back();
  if (v.agreeing < v.needed || now - first_t < min_span_s) return false;
  // Readings that span more than the band were taken while the line moved on
  // (a drift): their median is no level the line held. The run keeps those
  // near the newest reading and decides when enough of them agree.
  if (v.lo < p.band * v.hi) {
    run.erase(std::remove_if(run.begin(), run.end(),
                             [&](const auto& e) { return !rates_agree(e.second, reading, 1.0 / p.band); }),
              run.end());
    v.agreeing = static_cast<int>(run.size());
    v.lo = v.hi = reading;
    for (const auto& e : run) {
      v.lo = std::min(v.lo, e.second);
      v.hi = std::max(v.hi, e.second);
    }
    return false;
  }
  const std::size_t n = agree.size();
  v.target = n % 2 ? agree[n / 2] : (agree[n / 2 - 1] + agree[n / 2]) / 2;
  run.clear();
  return true;
}

}  // namespace

LineFollowVerdict line_follow_observe(LineFollowState& st, const CommittedLine& line, bool line_grade,
                                      double reading, double now, int extra_needed, const LineFollowParams& p) {
  LineFollowVerdict v;
  // Never fewer than two: one low reading is never the line.
  v.needed = std::max(2, p.min_count + extra_needed);
  if (!line.set || !line_grade || !(line.value > 0) || !(reading > 0)) return v;
  if (reading <= p.up_band * line.value) st.high.clear();
  if (reading >= p.band * line.value) {
    // The line still carries its value: a low run so far was the transfers', not the line's.
    st.low.clear();
    return v;
  }
  if (!join_run(st.low, v, reading, now, p.min_span_s, p)) return v;
  st.prior = line.value;
  st.prior_t = now;
  // The median of a run on a drifting line lags its newest reading.
  if (reading < p.band * v.target) {
    st.low.emplace_back(now, reading);
    v.restarted = true;
  }
  return v;
}

LineFollowVerdict line_follow_up_observe(LineFollowState& st, const CommittedLine& line, bool line_grade,
                                         double reading, double now, const LineFollowParams& p) {
  LineFollowVerdict v;
  v.needed = std::max(2, p.up_count);
  if (!line.set || !line_grade || !(line.value > 0) || !(reading > 0)) return v;
  if (reading <= p.up_band * line.value) {
    st.high.clear();
    return v;
  }
  st.low.clear();
  if (join_run(st.high, v, reading, now, p.up_min_span_s, p) && reading > p.up_band * v.target) {
    st.high.emplace_back(now, reading);
    v.restarted = true;
  }
  return v;
}

std::string follow_range_text(const LineFollowVerdict& v) {
  const std::string lo = format_mbit(v.lo), hi = format_mbit(v.hi);
  if (lo == hi) return hi;
  return lo.substr(0, lo.find(' ')) + "\xE2\x80\x93" + hi;
}

bool line_follow_reached(LineFollowState& st, const CommittedLine& line, double bound, const LineFollowParams& p) {
  if (!line.set || !(line.value > 0) || !(bound >= p.band * line.value)) return false;
  st.low.clear();
  return true;
}

void drop_before(CandidateHistory& history, double since) {
  std::erase_if(history, [since](const auto& e) { return e.first < since; });
}

bool line_follow_back(const LineFollowState& st, double reading, double now, const LineFollowParams& p) {
  return st.prior > 0 && reading > 0 && now - st.prior_t <= p.prior_keep_s && now >= st.prior_t &&
         rates_agree(reading, st.prior, 1.0 + p.tol);
}

bool readings_agree(std::initializer_list<double> readings, double tol) {
  if (readings.size() == 0) return false;
  double lo = *readings.begin(), hi = lo;
  for (double r : readings) {
    if (!(r > 0)) return false;
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  return rates_agree(hi, lo, 1.0 + tol);
}

}  // namespace lineest
