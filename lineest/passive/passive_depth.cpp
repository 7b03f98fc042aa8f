/*
 * Turns one epoch's rx counter ticks into a drain scan, swaps in an unpaced slice when one is due
 * and resolves better, and folds the result into the caller's depth. The state remembers the seat
 * and what has already been said; a new seat key resets it and the depth before anything is
 * scanned. The return value is the caller's cue to save, so small growth does not raise it.
 */
#include "lineest/passive/passive_depth.h"

#include <cstdio>
#include <vector>

#include "lineest/base/units.h"

namespace lineest {
namespace {
constexpr double kSliceSeconds = 1.5;
constexpr double kGrowthFactor = 1.05;
constexpr std::size_t kLineBytes = 320;

std::vector<CounterTick> ticks_of(const PollSeries& s, std::size_t first) {
  std::vector<CounterTick> out;
  for (std::size_t i = first; i < s.t_us.size() && i < s.octets.size(); ++i) {
    // The late flags may be shorter than the series; entries without a flag count as on time.
    if (i < s.late.size() && s.late[i]) continue;
    out.push_back({s.t_us[i] * kNsPerUsInt, s.octets[i]});
  }
  return out;
}

DrainParams drain_params(double link_Bps) {
  DrainParams p;
  p.ceiling_Bps = link_Bps > 0 ? link_Bps : 0;
  return p;
}

}  // namespace

bool measure_passive_depth(PassiveDepthState& st, BufferDepth& depth, const PassiveDepthInput& in,
                           const std::function<void(const std::string&)>& sink) {
  const auto say = [&](const std::string& t) {
    if (sink) sink(t);
  };
  // Cleared ahead of the early return, so an epoch without usable ticks does not report the
  // previous scan's result.
  st.drain_seen = false;
  st.scan_ok = false;
  if (in.seat_key != st.seat_key) {
    st.seat_key = in.seat_key;
    // Without a stored record the depth is emptied, or the previous seat's figure would carry over
    // to this one.
    depth = in.stored ? *in.stored : BufferDepth{};
    st.verdict_said = false;
    st.dirty = false;
    st.line.clear();
    if (!depth.method.empty()) say("buffer depth (restored, this seat): " + buffer_depth_text(depth));
  }
  if (!in.rx || in.rx->size() < 2 || !(in.poll_period_us > 0)) return false;
  const DrainParams params = drain_params(in.link_rx_Bps);
  DrainScan scan = analyze_passive_drain(ticks_of(*in.rx, in.first_own), in.poll_period_us * kNsPerUsInt, params);
  if (in.unpaced_read) {
    const double age = depth.method.empty() ? 0.0 : in.now - depth.t;
    const bool ranked = buffer_depth_source_rank(depth.method) >= buffer_depth_source_rank("passive_drain");
    if (buffer_depth_due(ranked, age, scan.ok, scan.poll_limited)) {
      if (const std::optional<PacedPoll> poll = in.unpaced_read()) {
        const std::vector<CounterTick> ticks = ticks_of(poll->rx, 0);
        const double period_us = poll->median_gap_us;
        if (ticks.size() >= 2 && period_us > 0) {
          DrainScan slice = analyze_passive_drain(ticks, period_us * kNsPerUsInt, params);
          // A slice that resolves nothing is dropped and the paced scan goes on to be folded in.
          if (slice.ok && slice.resolvable) {
            char buf[kLineBytes];
            std::snprintf(buf, sizeof buf,
                          "buffer depth: 1 ms could not resolve a saturating epoch \xE2\x80\x94 unpaced %.1f s slice "
                          "(poll %.2f ms, tick %.2f ms, %d ticks) -> %d drain(s)",
                          kSliceSeconds, slice.poll_ms, slice.tick_ms, slice.ticks, slice.drains);
            say(buf);
            scan = std::move(slice);
          }
        }
      }
    }
  }
  st.drain_seen = scan.drains > 0 || scan.unfilled > 0;
  st.scan_ok = scan.ok;
  if (!st.verdict_said && scan.ticks > 0) {
    st.verdict_said = true;
    char buf[kLineBytes];
    std::snprintf(buf, sizeof buf, "buffer depth: seat is %s (poll %.2f ms, tick %.2f ms, %d ticks) \xE2\x80\x94 passive scan %s",
                  scan.poll_limited ? "POLL-LIMITED" : (scan.batched ? "batched" : "fine"), scan.poll_ms,
                  scan.tick_ms, scan.ticks,
                  scan.resolvable ? "can resolve drains here" : "ABSTAINS (active path must supply the depth)");
    std::string text = buf;
    if (!scan.text.empty()) text += "; " + scan.text;
    say(text);
  }
  // Copied before the fold, which changes depth in place, so the growth can be measured.
  const BufferDepth before = depth;
  add_passive_scan(depth, scan, in.now);
  // A depth of 100000 bytes must pass 105000 to count; a new method counts at any size.
  const bool changed = depth.method != before.method || depth.bytes > kGrowthFactor * before.bytes ||
                       depth.worst_excursion_ms > kGrowthFactor * before.worst_excursion_ms;
  if (!changed) return false;
  const std::string text = buffer_depth_text(depth);
  // Suppresses only a repeated line; the change is still returned as true.
  if (text != st.line) {
    st.line = text;
    say(text);
  }
  st.dirty = false;
  return true;
}

}  // namespace lineest
