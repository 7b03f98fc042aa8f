#include "lineest/decisions/onset_funnel.h"

#include <cstdio>


namespace lineest {
namespace {

constexpr double kBytesPerMbit = 125000.0;
// An idle gap must cover three batch periods (the onset idle gate).
constexpr double kNeedPeriods = 3.0;
constexpr std::size_t kFunnelTextBytes = 320;
constexpr int kPreIdleRx = 1;
constexpr int kPreIdleTx = 2;

const char* pre_idle_dir_name(int dir) {
  if (dir == kPreIdleRx) return "rx";
  if (dir == kPreIdleTx) return "tx";
  return "none";
}

}  // namespace

const char* to_string(FunnelStage stage) {
  switch (stage) {
    case FunnelStage::no_rx_ref: return "no-rx-ref";
    case FunnelStage::ack_starved: return "ack-starved";
    case FunnelStage::no_reading: return "no-reading";
    case FunnelStage::below_floor: return "below-floor";
    case FunnelStage::peak_class: return "peak-class";
    case FunnelStage::notched: return "notched";
    case FunnelStage::diag: return "diag";
    case FunnelStage::gated: return "gated";
  }
  return "no-reading";
}

const char* batch_period_source_name(int source) {
  switch (source) {
    case 1: return "active-fp";
    case 2: return "poll-cal";
    case 3: return "regime-grid";
    case 4: return "passive-law";
    default: return "none";
  }
}

std::string onset_funnel_text(bool is_tx, const OnsetFunnel& f) {
  char buf[kFunnelTextBytes];
  int n = std::snprintf(buf, sizeof buf,
                        "%s onset funnel: stage=%s read_mbit=%.2f floor_mbit=%.2f pre_idle_us=%.0f pi_dir=%s "
                        "pi_age_s=%.1f bp_us=%.0f bp_src=%s need_us=%.0f",
                        is_tx ? "tx" : "rx", to_string(f.stage), f.read / kBytesPerMbit, f.floor / kBytesPerMbit,
                        f.pre_idle_us, pre_idle_dir_name(f.pi_dir), f.pi_age_s, f.bp_us,
                        batch_period_source_name(f.bp_src), kNeedPeriods * f.bp_us);
  if (n < 0) return {};
  std::string text(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
  if (is_tx && f.has_acks) {
    char acks[64];
    std::snprintf(acks, sizeof acks, " acks=%.0f mode=%s", f.acks, f.octet ? "octet" : "pkt");
    text += acks;
  }
  return text;
}

void fill_onset_context(OnsetFunnel& funnel, const LineSource& batch_period, double pre_idle_us, int pre_idle_dir,
                        double pre_idle_unix_s, double now_s) {
  funnel.bp_us = batch_period.value;
  funnel.bp_src = batch_period.source;
  funnel.pre_idle_us = pre_idle_us;
  funnel.pi_dir = pre_idle_dir;
  funnel.pi_age_s = pre_idle_unix_s > 0 ? now_s - pre_idle_unix_s : -1.0;
}

}  // namespace lineest
