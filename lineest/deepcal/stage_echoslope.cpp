// echoslope: the two-component first-byte fit over the echo-ladder points the
// fingerprint stage collected, with the tx reference rate subtracted,
//   first byte(size) = fixed + size / tx_rate + size / burst_pass_rate
// A burst-pass rate it yields is merged into the line's stored BurstPass.
// Sends nothing.
#include <algorithm>
#include <cstdio>

#include "lineest/deepcal/stages.h"
#include "lineest/probes/burst_pass.h"

namespace lineest {
namespace {

constexpr std::size_t kMinRungs = 4;
constexpr double kBitsPerByte = 8.0;
constexpr double kBitsPerMbit = 1e6;

// Zero, negative and NaN rates all print as 0; 12,500,000 bytes per second prints as 100.
double mbit(double Bps) { return Bps > 0 ? Bps * kBitsPerByte / kBitsPerMbit : 0.0; }

}  // namespace

StageResult stage_echoslope(DeepCalContext& ctx) {
  // The fit subtracts the time spent sending, size / tx_rate, so it cannot start without a
  // positive tx rate.
  if (!(ctx.tx_ref_bps > 0)) return stage_skipped("no tx ballpark to subtract (stage tx_ball abstained)");
  if (ctx.ladder_points.size() < kMinRungs) {
    return stage_skipped("no two-component ladder (reflector unusable / gateway-only / <4 rungs)");
  }
  // The band needs both estimates, sorted so that lo is never above hi. With only one of them,
  // both edges stay 0.
  const bool band = ctx.overflow_bps > 0 && ctx.ktrain_bps > 0;
  const double lo = band ? std::min(ctx.overflow_bps, ctx.ktrain_bps) : 0.0;
  const double hi = band ? std::max(ctx.overflow_bps, ctx.ktrain_bps) : 0.0;
  FirstByteLadder ladder;
  double max_size = 0;
  for (const auto& p : ctx.ladder_points) {
    ladder.rungs.push_back({p.octets, p.onset_us, p.span_us});
    // The largest rung goes to first_byte_summary along with the fit and the time.
    max_size = std::max(max_size, p.octets);
  }
  ladder.tx_Bps = ctx.tx_ref_bps;
  ladder.band_lo_Bps = lo;
  ladder.band_hi_Bps = hi;
  const FirstByteFit fit = analyze_first_byte_ladder(ladder);
  const std::string verdict = first_byte_verdict_name(fit.verdict);
  const BurstPass summary = first_byte_summary(fit, ctx.wall_seconds(), max_size);
  // A summary without a positive rate leaves the record and the context untouched, and nothing is
  // saved.
  const bool stored = summary.bps > 0;
  if (stored) {
    LineRecord& rec = ctx.line_record();
    // Merged, not overwritten, so what the line already holds takes part in the result. The
    // context then copies the merged record, so later stages see the same value that is saved.
    rec.burst_pass = merge_burst_pass(rec.burst_pass, summary);
    ctx.burst_pass = rec.burst_pass;
    if (ctx.options.persist) (void)ctx.store.save();
  }
  // The zeros serve the log line only. The JSON uses or_null instead, so a value that was not
  // obtained stays distinct from a real 0.
  const double span = fit.span_valid ? fit.span_Bps : 0.0;
  const double crossing = fit.crossing_valid ? fit.crossing_Bps : 0.0;
  const int n = static_cast<int>(ctx.ladder_points.size());
  char suffix[64] = "";
  if (fit.span_zero > 0) std::snprintf(suffix, sizeof suffix, " span_zero=%d/%d(censored)", fit.span_zero, n);
  char line[512];
  std::snprintf(line, sizeof line,
                "verdict=%s span=%.0fMbit/s crossing=%.0fMbit/s tx_used=%.0fMbit/s (band %.0f-%.0f) rungs=%d%s "
                "burst_pass=%s",
                verdict.c_str(), mbit(span), mbit(crossing), mbit(ctx.tx_ref_bps), mbit(lo), mbit(hi), n, suffix,
                stored ? "stored" : "abstain");
  ctx.emit(line);
  // The log shows the note only for verdict 0, while the abstain field carries any note that is
  // not empty.
  if (fit.verdict == 0 && !fit.note.empty()) ctx.emit("abstain: " + fit.note);
  auto or_null = [](bool valid, double v) { return valid ? nlohmann::json(v) : nlohmann::json(nullptr); };
  // A fit that yields no rate still returns ok; readers must look at burst_pass_bps for null
  // rather than at the stage status.
  return stage_ok({{"verdict", verdict},
                   {"span_bps", or_null(fit.span_valid, fit.span_Bps)},
                   {"crossing_bps", or_null(fit.crossing_valid, fit.crossing_Bps)},
                   {"burst_pass_bps", or_null(stored, summary.bps)},
                   {"ratio", or_null(fit.ratio_valid, fit.ratio)},
                   {"knee_b", or_null(fit.knee_found, fit.knee_bytes)},
                   {"tx_used_bps", ctx.tx_ref_bps},
                   {"span_zero_sizes", fit.span_zero},
                   {"abstain", fit.note.empty() ? nlohmann::json(nullptr) : nlohmann::json(fit.note)},
                   {"n_rungs", n}});
}

}  // namespace lineest
