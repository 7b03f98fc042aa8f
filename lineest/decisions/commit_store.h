// Policy over the learned records of a line: its high-water mark (the historic
// floor per direction), the per-gateway WAN rate a seat proved, and the runs of
// below-line readings that demote a committed value.
//   fresh mark = mark when set and now - t <= max_age, else 0
//   a WAN rate is lowered only by the NIC that proved it, never raised here
//   demotion target = max of a run of >= min_count below-line readings spanning
//   >= min_span with no gap > max_gap (at least the floor)
#pragma once

#include "lineest/store/line_store.h"

namespace lineest {

HighWater& line_high_water(LineRecord& line, int direction);
WanRate& line_wan_rate(LineRecord& line, int direction);

double seat_line_value_fresh(const LineRecord& line, int direction, double now, double max_age);
bool seat_line_value(const LineRecord& line, int direction, double& value, double& t);
// Raises (or re-stamps) the mark to candidate (its value, time and evidence)
// when candidate >= mark and allowed, saving the store (the save's outcome in
// saved, when given and a save was made).
double raise_line_high_water(LineRecord& line, LineStore& store, int direction, const HighWater& candidate,
                             bool& rose, bool allowed, StoreSaveResult* saved = nullptr);
// Sets the mark to mark and saves the store, when allowed; dropped_stale when
// not allowed (nothing changed, nothing written).
[[nodiscard]] StoreSaveResult store_line_high_water(LineRecord& line, LineStore& store, int direction,
                                                    const HighWater& mark, bool allowed);
bool lower_wan_cap_for_seat(WanRate& rate, const std::string& nic_key, double value);

// One below-line reading of a persistent-below run (DemoteRun::observe): the
// demotion target, or 0 while the run is not yet long enough.
double demote_run_observe(DemoteRun& run, double now, double value, double committed, int min_count,
                          double min_span, double max_gap, double floor);

}  // namespace lineest
