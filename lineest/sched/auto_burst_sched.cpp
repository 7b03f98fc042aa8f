#include "lineest/sched/auto_burst_sched.h"

#include <algorithm>
#include <cmath>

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
  return floor_s > 0 && floor_s > s ? floor_s : s;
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
    const double base = std::max({in.last_busy, in.session_start, x.last_press, x.last_commit});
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
    st.deadline = base + x.period_s;
    st.due = st.deadline <= in.now;
    if (!st.due) continue;
    if (in.metered) {
      st.wait = "metered";
    } else if (!in.active_name.empty()) {
      st.wait = "active";
    } else if (in.now < x.retry_after) {
      st.wait = "hold";
    } else if (!x.block.empty()) {
      st.wait = x.block;
    }
    if (!st.wait.empty()) continue;
    const double overdue = in.now - st.deadline;
    if (candidate < 0) {
      candidate = i;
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
