/*
 * Copies the idle gate's period and the measured idle gap into the funnel, leaving its other
 * fields alone; both timestamps must share one clock.
 */
#include "lineest/decisions/onset_context.h"

namespace lineest {

void fill_onset_context(OnsetFunnel& funnel, const LineSource& batch_period, double pre_idle_us, int pre_idle_dir,
                        double pre_idle_unix_s, double now_s) {
  funnel.bp_us = batch_period.value;
  funnel.bp_src = batch_period.source;
  funnel.pre_idle_us = pre_idle_us;
  funnel.pi_dir = pre_idle_dir;
  funnel.pi_age_s = pre_idle_unix_s > 0 ? now_s - pre_idle_unix_s : -1.0;
}

}  // namespace lineest
