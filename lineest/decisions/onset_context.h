// The idle context of an onset funnel: the batch period the idle gate used (and
// where it came from), the idle gap the main loop measured before the epoch's
// first tick, its direction and how old that measurement is at the epoch.
#pragma once

#include "lineest/decisions/commit.h"
#include "lineest/decisions/onset_funnel.h"

namespace lineest {

// pi_age_s = now_s - pre_idle_unix_s, or -1 while no gap was ever measured
// (pre_idle_unix_s <= 0).
void fill_onset_context(OnsetFunnel& funnel, const LineSource& batch_period, double pre_idle_us, int pre_idle_dir,
                        double pre_idle_unix_s, double now_s);

}  // namespace lineest
