/*
 * Reads and writes a line's per-direction marks and decides when a committed value or a WAN rate
 * may drop. The two writers of a mark save the store in the same call; the WAN and demotion
 * functions touch only the struct passed in, so keeping their result is up to the caller.
 * Direction 0 is rx and any other value tx.
 */
#include "lineest/decisions/commit_store.h"

#include <algorithm>

namespace lineest {

HighWater& line_high_water(LineRecord& line, int direction) { return direction == 0 ? line.rx_hwm : line.tx_hwm; }
WanRate& line_wan_rate(LineRecord& line, int direction) { return direction == 0 ? line.wan_rx : line.wan_tx; }

double seat_line_value_fresh(const LineRecord& line, int direction, double now, double max_age) {
  const HighWater& m = direction == 0 ? line.rx_hwm : line.tx_hwm;
  if (m.bps == 0) return 0;  // exactly 0 is unset (NaN counts as set)
  return max_age >= now - m.t ? m.bps : 0;
}

bool seat_line_value(const LineRecord& line, int direction, double& value, double& t) {
  const HighWater& m = direction == 0 ? line.rx_hwm : line.tx_hwm;
  if (m.bps == 0) return false;
  value = m.bps;
  t = m.t;
  return true;
}

double raise_line_high_water(LineRecord& line, LineStore& store, int direction, const HighWater& candidate,
                             bool& rose, bool allowed, StoreSaveResult* saved) {
  HighWater& m = line_high_water(line, direction);
  const double c = m.bps;
  // Equality passes too, so an equal reading renews time and evidence and is saved, yet rose stays
  // false.
  if (candidate.bps >= c && allowed) {
    m = candidate;
    const StoreSaveResult r = store.save();
    if (saved) *saved = r;
    rose = candidate.bps > c;
    return candidate.bps;
  }
  rose = false;
  return c;
}

// Unlike the raise, this compares nothing, so it can also lower the mark.
StoreSaveResult store_line_high_water(LineRecord& line, LineStore& store, int direction, const HighWater& mark,
                                      bool allowed) {
  if (!allowed) return StoreSaveResult::dropped_stale;
  line_high_water(line, direction) = mark;
  return store.save();
}

bool lower_wan_cap_for_seat(WanRate& rate, const std::string& nic_key, double value) {
  // The negated comparisons also reject NaN.
  if (!(rate.bps > 0) || !(value > 0) || nic_key.empty() || rate.seat != nic_key || !(value < rate.bps)) return false;
  rate.bps = value;
  return true;
}

double demote_run_observe(DemoteRun& run, double now, double value, double committed, int min_count,
                          double min_span, double max_gap, double floor) {
  if (!(committed > 0) || !(value > 0)) return 0;
  if (value >= committed) {
    run = DemoteRun{};
    return 0;
  }
  // Such a reading leaves t_last alone, so the gap to the last counted reading keeps growing.
  if (floor > 0 && value < floor) return 0;
  if (run.n > 0 && now - run.t_last > max_gap) run = DemoteRun{};
  run.t_last = now;
  if (run.n == 0) {
    run.n = 1;
    run.t_first = now;
    run.max_bps = value;
  } else {
    ++run.n;
    run.max_bps = std::max(run.max_bps, value);
  }
  // With min_count 3 and min_span 10, readings 60, 70, 65 at t = 0, 5, 10 against committed 100
  // return 70.
  if (run.n < min_count || now - run.t_first < min_span) return 0;
  const double target = floor > 0 ? std::max(run.max_bps, floor) : run.max_bps;
  // Committed may have dropped during the run: a maximum of 90 against 80 demotes nothing and
  // keeps the run.
  if (target >= committed) return 0;
  run = DemoteRun{};
  return target;
}

}  // namespace lineest
