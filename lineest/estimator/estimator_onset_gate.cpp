// The onset idle gate's batch period: how long must the line have been idle
// before an onset reading counts? The rule is in
// lineest/decisions/onset_gate_period.h; nothing here measures a period: it
// gathers the stored ones and traces which passive source is used.
#include <algorithm>
#include <cstdio>

#include "lineest/decisions/commit.h"
#include "lineest/decisions/guard_state.h"
#include "lineest/decisions/onset_gate_period.h"
#include "lineest/estimator/epoch_evaluation.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/os/clock.h"

namespace lineest {
namespace {

// A poll-cal cadence older than 30 days no longer describes the NIC's driver.
constexpr double kPollCalMaxAgeS = 2'592'000.0;
// The plausibility bound of the passive periods (the same bound best_line_source applies).
constexpr double kPlausiblePeriodMaxUs = 10'000.0;
constexpr std::size_t kSourceLineBytes = 192;
constexpr std::size_t kShutLineBytes = 224;
constexpr int kSourceActive = 1;
constexpr int kSourceShutTraced = -1;

const char* passive_source_name(int source) {
  switch (source) {
    case 2: return "poll-cal modal cadence";
    case 3: return "counter-regime grid";
    case 4: return "passive NIC law";
    case kSourcePerPacketCadence: return "poll-cal cadence of a per-packet counter: the line's frame spacing";
    default: return "";
  }
}

OnsetGatePeriods period_inputs(LineStore& store, const EpochEvaluationState& epoch, bool is_tx, double now_s) {
  const NicRecord& nic = store.nic_record(store.cur_nic);
  OnsetGatePeriods in;
  if (nic.nic_fp.is_passive()) {
    in.passive_us = nic.nic_fp.onset_res_us;
  } else {
    in.active_us = nic.nic_fp.onset_res_us;
  }
  const PollCal& cal = nic.poll_cal;
  if (cal.cadence_min_us > 0 && now_s - cal.t <= kPollCalMaxAgeS) in.cadence_us = cal.cadence_mod_us;
  in.grid_us = is_tx ? 0.0 : epoch.regime_rx.grid_us;
  in.per_packet = (is_tx ? epoch.regime_tx : epoch.regime_rx).reason == kRegimeReasonPerPacketDelivery;
  return in;
}

}  // namespace

LineSource RealEstimator::passive_batch_period(bool is_tx) {
  return onset_gate_period(period_inputs(store_, epoch_state(), is_tx, clock_->unix_s()));
}

double RealEstimator::onset_idle_gate_period(bool is_tx) {
  const char* dir = is_tx ? "tx" : "rx";
  int& last = guard_state().onset_gate_traced[is_tx ? 1 : 0];
  const LineSource best = passive_batch_period(is_tx);
  if (best.source >= 2) {
    if (best.source != last) {
      last = best.source;
      char buf[kSourceLineBytes];
      std::snprintf(buf, sizeof buf,
                    "%s onset idle-gate: no active fingerprint -> passive batch period ~%.0f us (source: %s)", dir,
                    best.value, passive_source_name(best.source));
      log(buf);
    }
  } else if (best.source == kSourceActive) {
    last = 0;
  } else if (last != kSourceShutTraced) {
    const OnsetGatePeriods in = period_inputs(store_, epoch_state(), is_tx, clock_->unix_s());
    const double largest = std::max(in.grid_us, std::max(in.passive_us, in.cadence_us));
    if (in.active_us <= 0 && largest > 0) {
      char buf[kShutLineBytes];
      std::snprintf(buf, sizeof buf,
                    "%s onset idle-gate SHUT: no active fingerprint and every passive batch period is implausible "
                    "(largest %.0f us > %.0f us max) -> onsets stay diagnostic and cannot commit",
                    dir, largest, kPlausiblePeriodMaxUs);
      log(buf);
      last = kSourceShutTraced;
    }
  }
  return best.value;
}

}  // namespace lineest
