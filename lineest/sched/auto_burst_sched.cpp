/*
 * Decides when an automatic rx or tx burst may run and words the trace lines about its back-off.
 * auto_burst_decide works on one snapshot: each direction gets a deadline from its newest
 * reference time plus its backed-off period, then either a wait reason or a claim to fire, and at
 * most one claim wins. The count of attempts without a value stretches that period and finally
 * stops the direction; auto_burst_after_attempt computes the next count. Only AutoBurstNoValueBook
 * keeps state between calls, so its network must be entered before counts are read or set.
 */
#include "lineest/sched/auto_burst_sched.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lineest {

std::string press_block(int direction, const PressBlockInputs& in) {
  if (!in.active_name.empty()) return "active";
  if (in.shared) return "shared";
  if (in.lan) return "lan";
  if (direction == 1) return in.te_path ? std::string() : std::string("no_te");
  return in.rx_gate ? *in.rx_gate : std::string("calibration");
}

const char* deadline_source_name(int source) {
  switch (source) {
    case 1: return "busy";
    case 2: return "attempt";
    case 3: return "commit";
    default: return "session start";
  }
}

double auto_burst_period_s(double minutes, double floor_s) {
  if (!std::isfinite(minutes) || !(minutes > 0)) return 0;
  const double s = minutes * 60.0;
  // A disabled period has already returned 0, so the floor can't switch it back on. With a floor
  // of 60 s, 0.5 min gives 60 and 2 min gives 120.
  return floor_s > 0 && floor_s > s ? floor_s : s;
}

int AutoBurstNoValueBook::count(int direction) const {
  const auto it = counts_.find(current_);
  // Looked up with find, so that asking about a network doesn't add an entry for it.
  return it == counts_.end() ? 0 : it->second[direction == 0 ? 0 : 1];
}

void AutoBurstNoValueBook::set(int direction, int count) {
  // A zero for a network without an entry would store what count() already answers; for a known
  // network it must be written to end the streak.
  if (count <= 0 && counts_.find(current_) == counts_.end()) return;
  counts_[current_][direction == 0 ? 0 : 1] = std::max(count, 0);
}

void AutoBurstNoValueBook::clear() { counts_.erase(current_); }

double auto_burst_backoff_period_s(double period_s, int no_value) {
  // The clamp keeps the shift between 0 and 3 whatever count comes in. A period of 3600 s with a
  // count of 2 gives 14400 s.
  const int doublings = std::clamp(no_value, 0, kAutoBurstNoValueStop);
  return period_s * static_cast<double>(1 << doublings);
}

AutoBurstAfter auto_burst_after_attempt(int direction, double period_s, int no_value, bool gave_value) {
  const char* dir = direction == 0 ? "rx" : "tx";
  AutoBurstAfter out;
  char buf[320];
  if (gave_value) {
    // The old count goes into the text while out.no_value stays 0, which ends the streak.
    out.text = auto_burst_backoff_cleared_text(direction, period_s, no_value);
    return out;
  }
  out.no_value = std::max(no_value, 0) + 1;
  if (out.no_value >= kAutoBurstNoValueStop) {
    // Holds the count at the stop value, so a further attempt at 3 reports 3 and not 4.
    out.no_value = kAutoBurstNoValueStop;
    std::snprintf(buf, sizeof buf,
                  "auto %s burst: no value, %d in a row - stopped: no automatic %s burst on this network until a %s "
                  "burst or a MEASURED %s commit gives a value, the history is cleared or the program starts again",
                  dir, out.no_value, dir, dir, dir);
  } else {
    std::snprintf(buf, sizeof buf,
                  "auto %s burst: no value, %d in a row - backing off: the next after %.0f min (stops after %d in a "
                  "row)",
                  dir, out.no_value, auto_burst_backoff_period_s(period_s, out.no_value) / 60.0,
                  kAutoBurstNoValueStop);
  }
  out.text = buf;
  return out;
}

std::string auto_burst_backoff_cleared_text(int direction, double period_s, int no_value) {
  if (no_value <= 0) return {};
  const char* dir = direction == 0 ? "rx" : "tx";
  char buf[200];
  std::snprintf(buf, sizeof buf, "auto %s burst: a %s value after %d without - back to every %.0f min", dir, dir,
                no_value, period_s / 60.0);
  return buf;
}

AutoBurstDecision auto_burst_decide(const AutoBurstInputs& in) {
  AutoBurstDecision d;
  int candidate = -1;
  double candidate_overdue = 0;
  for (int i = 0; i < 2; ++i) {
    const AutoBurstDirection& x = in.dir[i];
    AutoBurstState& st = d.dir[i];
    st.disabled = !(x.period_s > 0);
    if (st.disabled) continue;
    // Newer traffic, attempts or commits all push the deadline out. With last_busy 1000,
    // last_press 4000, the others lower, a period of 3600 and one attempt without a value, the
    // deadline is 4000 + 7200 = 11200.
    const double base = std::max({in.last_busy, in.session_start, x.last_press, x.last_commit});
    // The branches below name which time won; on equal times commit goes before attempt, attempt
    // before busy, and busy before session start.
    if (!(base > 0)) {
      st.source = DeadlineSource::session_start;
    } else if (x.last_commit >= in.last_busy && x.last_commit >= in.session_start && x.last_commit >= x.last_press) {
      st.source = DeadlineSource::commit;
    } else if (x.last_press >= in.last_busy && x.last_press >= in.session_start) {
      st.source = DeadlineSource::attempt;
    } else if (in.last_busy >= in.session_start) {
      st.source = DeadlineSource::busy;
    } else {
      st.source = DeadlineSource::session_start;
    }
    st.deadline = base + auto_burst_backoff_period_s(x.period_s, x.no_value);
    st.due = st.deadline <= in.now;
    if (!st.due) continue;
    // The first match is the reason shown, so a stopped direction reads "no_value" even on a
    // metered network.
    if (x.no_value >= kAutoBurstNoValueStop) {
      st.wait = "no_value";
    } else if (in.metered) {
      st.wait = "metered";
    } else if (!in.active_name.empty()) {
      st.wait = "active";
    } else if (in.now < x.retry_after) {
      st.wait = "hold";
    } else if (!x.block.empty()) {
      st.wait = x.block;
    }
    // A waiting direction never becomes the candidate, so it can't make the other one yield.
    if (!st.wait.empty()) continue;
    const double overdue = in.now - st.deadline;
    if (candidate < 0) {
      candidate = i;
      // The strict comparison keeps rx, visited first, on a tie. With rx 50 s overdue and tx 80 s,
      // tx takes over and rx reads "yield".
      candidate_overdue = overdue;
    } else if (candidate_overdue < overdue) {
      d.dir[candidate].wait = "yield";
      candidate = i;
      candidate_overdue = overdue;
    } else {
      st.wait = "yield";
    }
  }
  d.fire = candidate < 0 ? 0 : candidate + 1;
  return d;
}

}  // namespace lineest
