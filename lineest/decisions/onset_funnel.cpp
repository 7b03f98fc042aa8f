/*
 * Renders an onset funnel as one trace line, turning its stage and period-source codes into names
 * and its byte rates into Mbit/s. Codes outside the known sets still print, as "?" for a stage and
 * "none" for a source or direction.
 */
#include "lineest/decisions/onset_funnel.h"

#include <cstdio>

#include "lineest/base/units.h"

namespace lineest {
namespace {
// A batch period of 4000 us prints need_us=12000.
constexpr double kIdleGatePeriods = 3.0;
constexpr std::size_t kFunnelTextBytes = 320;
}  // namespace

const char* onset_stage_name(int stage) {
  switch (stage) {
    case kOnsetNoRxRef: return "no-rx-ref";
    case kOnsetAckStarved: return "ack-starved";
    case kOnsetNoReading: return "no-reading";
    case kOnsetBelowFloor: return "below-floor";
    case kOnsetPeakClass: return "peak-class";
    case kOnsetNotched: return "notched";
    case kOnsetDiag: return "diag";
    case kOnsetGated: return "gated";
    default: return "?";
  }
}

const char* onset_period_source_name(int source) {
  switch (source) {
    case 1: return "active-fp";
    case 2: return "poll-cal";
    case 3: return "regime-grid";
    case 4: return "passive-law";
    default: return "none";
  }
}

std::string onset_funnel_text(bool is_tx, const OnsetFunnel& f) {
  const char* pi = f.pi_dir == 1 ? "rx" : (f.pi_dir == 2 ? "tx" : "none");
  char buf[kFunnelTextBytes];
  std::snprintf(buf, sizeof buf,
                "%s onset funnel: stage=%s read_mbit=%.2f floor_mbit=%.2f pre_idle_us=%.0f pi_dir=%s pi_age_s=%.1f "
                "bp_us=%.0f bp_src=%s need_us=%.0f",
                is_tx ? "tx" : "rx", onset_stage_name(f.stage), f.read_bps / kBytesPerMbit, f.floor_bps / kBytesPerMbit,
                f.pre_idle_us, pi, f.pi_age_s, f.bp_us, onset_period_source_name(f.bp_src),
                kIdleGatePeriods * f.bp_us);
  // Copied out before the acknowledgement part reuses buf.
  std::string text = buf;
  // The suffix appears only when the filler set has_acks, so a count of 0 can be told from no
  // count.
  if (f.has_acks) {
    std::snprintf(buf, sizeof buf, " acks=%.0f mode=%s", f.acks, f.acks_octet ? "octet" : "pkt");
    text += buf;
  }
  return text;
}

}  // namespace lineest
