/*
 * Turns hints on a line's capacity into a byte rate per direction, above which traffic counts as a
 * transfer worth capturing. A committed line value or else a ballpark settles the rate alone;
 * without both, the smallest of the uplink, link and held figures is taken. Either result is then
 * kept between a floor and the user's setting. The trace text shows both rates with a source name.
 */
#include "lineest/core/capture_trigger.h"

#include <algorithm>
#include <cstdio>

#include "lineest/base/units.h"

namespace lineest {

double trigger_capacity(const CapacityHints& h) {
  if (h.line_Bps > 0) return h.line_Bps;
  if (h.ballpark_Bps > 0) return h.ballpark_Bps;
  if (h.link_Bps > 0) return h.link_Bps;
  return 0;
}

double direction_trigger(double setting_Bps, const CapacityHints& h) {
  if (!(setting_Bps > 0)) return setting_Bps;
  double t = 0;
  if (h.line_Bps > 0 || h.ballpark_Bps > 0) {
    t = (h.line_Bps > 0 ? kTriggerCommittedShare : kTriggerLineShare) * trigger_capacity(h);
  } else {
    // The uplink's whole value: the download of an asymmetric line is at least
    // twice as fast, so this is at most half of it.
    if (h.uplink_Bps > 0) t = h.uplink_Bps;
    // A t of 0 means no hint so far, so this one is taken as it is; a plain min would keep the 0.
    // Uplink 125000 and held 200000 give min(125000, 100000) = 100000.
    if (h.link_Bps > 0) t = t > 0 ? std::min(t, kTriggerLineShare * h.link_Bps) : kTriggerLineShare * h.link_Bps;
    if (h.held_Bps > 0) t = t > 0 ? std::min(t, kTriggerLineShare * h.held_Bps) : kTriggerLineShare * h.held_Bps;
  }
  if (!(t > 0)) return setting_Bps;
  // A setting below the floor is the user's own choice and stands.
  const double floor = std::min(kTriggerMin_Bps, setting_Bps);
  // The floor was capped at the setting because clamp needs a low bound that is not above its high
  // one.
  return std::clamp(t, floor, setting_Bps);
}

CaptureTrigger capture_trigger(double setting_Bps, const CapacityHints& rx, const CapacityHints& tx) {
  return CaptureTrigger{direction_trigger(setting_Bps, rx), direction_trigger(setting_Bps, tx)};
}

namespace {

const char* source_name(const CapacityHints& h) {
  if (h.line_Bps > 0) return "line";
  if (h.ballpark_Bps > 0) return "ballpark";
  if (h.held_Bps > 0) {
    const double held = kTriggerLineShare * h.held_Bps;
    const bool below_uplink = !(h.uplink_Bps > 0) || held < h.uplink_Bps;
    const bool below_link = !(h.link_Bps > 0) || held < kTriggerLineShare * h.link_Bps;
    if (below_uplink && below_link) return "transfer";
  }
  if (h.uplink_Bps > 0 && !(h.link_Bps > 0 && h.link_Bps < h.uplink_Bps)) return "uplink";
  if (h.link_Bps > 0) return "link";
  return "setting";
}

}  // namespace

std::string capture_trigger_text(const CaptureTrigger& t, const CapacityHints& rx, const CapacityHints& tx) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "capture trigger: rx %.2f Mbit/s (%s), tx %.2f Mbit/s (%s)", t.rx_Bps / kBytesPerMbit,
                source_name(rx), t.tx_Bps / kBytesPerMbit, source_name(tx));
  return buf;
}

}  // namespace lineest
