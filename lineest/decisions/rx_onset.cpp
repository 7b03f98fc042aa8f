/*
 * Sorts a download's onset reading into a line candidate or a refusal, and decides whether an
 * epoch's best window may raise the historic floor. rx_onset first writes the gap context to the
 * funnel and settles whether the epoch began from idle, then tries two refusals in order; a
 * reading that passes both comes back unchanged. Nothing is kept between calls: results leave
 * through return values, the out pointers and the context's callbacks.
 */
#include "lineest/decisions/rx_onset.h"

#include <cstdio>

#include "lineest/analysis/rate_compare.h"
#include "lineest/base/units.h"
#include "lineest/decisions/commit.h"
#include "lineest/decisions/shaping_verdict.h"

namespace lineest {
namespace {
constexpr double kIdleGatePeriods = 3.0;
constexpr double kNotchShare = 0.75;
// Appears in the held text alone. The threshold comes from super_bucket_threshold_plain, so
// changing this number changes the wording, not the rule.
constexpr double kDilutionPercent = 15.0;
constexpr std::size_t kPeakClassBytes = 216;
constexpr std::size_t kNotchedBytes = 160;
constexpr std::size_t kWindowTextBytes = 192;
}  // namespace

void fill_onset_context(OnsetFunnel& f, const RxOnsetContext& ctx, double now) {
  f.bp_us = ctx.idle_period_us;
  f.bp_src = ctx.period_source;
  f.pre_idle_us = ctx.pre_idle_us;
  f.pi_dir = ctx.pi_dir;
  // -1 marks a gap that was never stamped; 0 would read as one stamped just now.
  f.pi_age_s = ctx.pi_unix_s > 0 ? now - ctx.pi_unix_s : -1.0;
}

std::optional<double> rx_onset(std::optional<double> reading, const RxOnsetContext& ctx, double now,
                               bool* idle_gated_out, OnsetFunnel* funnel,
                               const std::function<void(const std::string&)>& note) {
  const auto say = [&](const std::string& t) {
    if (note) note(t);
  };
  // Cleared before the early return, so a missing reading cannot leave the caller an old flag.
  if (idle_gated_out) *idle_gated_out = false;
  if (funnel) fill_onset_context(*funnel, ctx, now);
  if (!reading) return std::nullopt;
  const bool idle_gated = ratio_at_least(ctx.pre_idle_us, ctx.idle_period_us, kIdleGatePeriods);
  if (idle_gated_out) *idle_gated_out = idle_gated;
  // Runs ahead of the refusals, so a reading they turn down still reaches the knee. One window
  // exactly, since the call pairs one window's bytes with one rate.
  if (idle_gated && ctx.windows_b.size() == 1 && ctx.passive_knee) ctx.passive_knee(ctx.windows_b.front(), *reading);
  if (ctx.bursts.klass == BucketClass::all_sub) {
    char buf[kPeakClassBytes];
    std::snprintf(buf, sizeof buf,
                  "rx onset %s is PEAK-CLASS (from-idle burst %.0f B < bucket %.0f B) - measures the bucket peak, not "
                  "the line: no line candidate",
                  format_mbit(*reading).c_str(), ctx.bursts.value, ctx.bracket.lo);
    say(buf);
    if (ctx.update_rx_peak) ctx.update_rx_peak(*reading);
    if (funnel) funnel->stage = kOnsetPeakClass;
    return std::nullopt;
  }
  if (!ctx.no_port_notch) {
    const double bp = ctx.burst_pass_Bps;
    const double ref = ctx.line_ref_Bps;
    // With a burst pass of 900 Mbit/s judged tolerant over the line, a reading of 675 or more is
    // refused and 600 passes. An unknown (zero) burst pass or line skips the rule.
    if (*reading > 0 && bp > 0 && ref > 0 && std::string(shaping_verdict_name(bp, ref)) == "tolerant" &&
        at_least_times(*reading, bp, kNotchShare)) {
      char buf[kNotchedBytes];
      std::snprintf(buf, sizeof buf, "rx onset %s notched (port-class; burst-pass ~%.0f, line %.0f, tolerant)",
                    format_mbit(*reading).c_str(), bp / kBytesPerMbit, ref / kBytesPerMbit);
      say(buf);
      if (funnel) funnel->stage = kOnsetNotched;
      return std::nullopt;
    }
  }
  return reading;
}

HistoricFloorPlan historic_floor_plan(double peak, const BucketBracket& bracket, bool veto_clear,
                                      const std::string& veto_reason) {
  HistoricFloorPlan plan;
  const double threshold = super_bucket_threshold_plain(bracket);
  const double carried = peak;  // bytes of the best one-second window
  // A threshold of zero asks nothing of the window, so the veto decides alone.
  const bool window_ok = !(threshold > 0) || carried >= threshold;
  if (veto_clear && window_ok) {
    plan.raise = true;
    return plan;
  }
  // When both checks fail the veto text comes first, joined to the window text by a semicolon.
  plan.held_reason = veto_clear ? std::string() : veto_reason;
  if (!window_ok) {
    char buf[kWindowTextBytes];
    std::snprintf(buf, sizeof buf, "sub-bucket window (carried %.0f B, needs %.0f B to dilute a %.0f B bucket to within %.0f%%)",
                  carried, threshold, bracket.hi, kDilutionPercent);
    plan.held_reason = plan.held_reason.empty() ? std::string(buf) : plan.held_reason + "; " + buf;
  }
  return plan;
}

}  // namespace lineest
