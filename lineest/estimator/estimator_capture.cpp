// The estimator's adapter to the per-flow capture: the access decision at each
// start-up pass and at refreshCaps, and the capture session on the measured
// interface while the tier is on. Without the helper or the group the tier is
// off and everything runs on the interface counters.
#include "lineest/estimator/real_estimator.h"
#include "lineest/os/interfaces.h"

namespace lineest {

EtwAccess RealEstimator::etw_access_state() {
  bool enabled = false;
  bool declined = false;
  std::string ifname;
  {
    std::lock_guard lock(mutex_);
    enabled = setup_.etw_elevate;
    declined = grant_declined_;
    ifname = adapter_info_.interface;
  }
  const EtwAccess access = compute_etw_access(enabled, declined, ifname);
  const bool grant_possible = capture_grant_possible();
  std::lock_guard lock(mutex_);
  etw_tier_ = etw_tier_name(access.tier);
  etw_reason_ = etw_reason_name(access.reason);
  capture_grant_possible_ = grant_possible;
  return access;
}

void RealEstimator::startup_etw_capture(int ifindex) {
  const EtwAccess access = etw_access_state();
  std::string ifname;
  std::string source;
  {
    std::lock_guard lock(mutex_);
    ifname = adapter_info_.interface;
    source = flow_source_;
  }
  log(std::string("etw tier: ") + etw_tier_name(access.tier) + " (" + etw_reason_name(access.reason) +
      "); flow source: " + source);
  const bool want = etw_tier_on(access.tier) && ifindex > 0 && !ifname.empty();
  if (!want || ifname != etw_capture_if_) {
    if (!etw_capture_if_.empty()) log("etw capture: stopped on " + etw_capture_if_);
    EtwFlowCapture::stop(etw_capture_);
    etw_capture_if_.clear();
  }
  if (!want || !etw_capture_if_.empty()) return;
  EtwFlowCapture::set_interface(etw_capture_, ifname);
  if (EtwFlowCapture::start(etw_capture_)) {
    etw_capture_if_ = ifname;
    const EtwCaptureStatus st = EtwFlowCapture::status(etw_capture_);
    log("etw capture: started on " + ifname + " (" + etw_capture_state_name(st.state) + ", " +
        std::to_string(st.rundown_events) + " open connections)");
    return;
  }
  const EtwCaptureStatus st = EtwFlowCapture::status(etw_capture_);
  log("etw capture: start failed on " + ifname + " (" + st.failed_step.value_or("start") + ", error " +
      std::to_string(st.error) + "); per-flow bytes off, counters carry on");
}

}  // namespace lineest
