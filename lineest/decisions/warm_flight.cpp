/*
 * Turns one download epoch's counter polls into changes, a batch grid and then flights, and pools
 * the flights in the caller's WarmFlightState. A step passes the regime gate first, may replace
 * the epoch's own grid with that of an unpaced slice, and then either counts the epoch as dropped
 * or adds its flights. The estimate reads the pooled flights with the last accepted grid, so a
 * step whose own epoch was dropped can still return a rate.
 */
#include "lineest/decisions/warm_flight.h"

#include <algorithm>
#include <cstdio>

namespace lineest {
namespace {
constexpr std::size_t kMaxFlights = 512;
// Only printed in the trace; the length of the slice is up to in.unpaced_read.
constexpr double kSliceSeconds = 1.5;
constexpr int kWarmupWindows = 2;
constexpr std::size_t kSliceLineBytes = 224;
constexpr std::size_t kMeasurabilityBytes = 288;
}  // namespace

// A missing late mark counts as not late and a missing packet count as 0, since those arrays may
// be shorter than the times. The bytes of a late sample are left out with it, not carried to the
// next change.
std::vector<CounterChange> counter_changes(const PollSeries& s, std::size_t first) {
  std::vector<CounterChange> out;
  for (std::size_t i = first; i < s.t_us.size() && i < s.octets.size(); ++i) {
    if (i < s.late.size() && s.late[i]) continue;
    if (s.octets[i] <= 0) continue;
    out.push_back({s.t_us[i], s.octets[i], i < s.pkts.size() ? s.pkts[i] : 0});
  }
  return out;
}

std::optional<ModerationRate> warm_flight_step(WarmFlightState& st, const WarmFlightInput& in,
                                               const std::function<void(const std::string&)>& note) {
  const auto say = [&](const std::string& t) {
    if (note) note(t);
  };
  const bool engaged =
      in.rx_side && in.regime_rx.regime == kRegimeGridBatched && in.regime_rx.reason == kRegimeReasonOk;
  // Only a change of engagement is announced. The stored flights and grid outlive a disengagement
  // and are used again on return.
  if (engaged != st.engaged) {
    st.engaged = engaged;
    say(engaged ? std::string("warm-flight: engaged (regime=grid_batched)")
                : "warm-flight: disengaged (regime=" + counter_regime_name(in.regime_rx.regime) + ")");
  }
  if (!engaged || !in.rx) return std::nullopt;
  std::vector<CounterChange> changes = counter_changes(*in.rx, in.first_own);
  BatchGrid grid = measure_batch_grid(changes, in.poll_period_us);
  // Counted before this epoch's flights are added, so the slice decision rests on earlier epochs.
  const int qualified = static_cast<int>(
      std::count_if(st.flights.begin(), st.flights.end(), [](const OrganicFlight& f) { return f.qualified; }));
  if (warm_flight_wants_slice(grid.ok, qualified) && in.unpaced_read) {
    if (const std::optional<PacedPoll> poll = in.unpaced_read()) {
      std::vector<CounterChange> slice = counter_changes(poll->rx, 0);
      const BatchGrid slice_grid = measure_batch_grid(slice, poll->median_gap_us);
      if (slice_grid.ok) {
        char buf[kSliceLineBytes];
        std::snprintf(buf, sizeof buf,
                      "warm-flight: 1 ms could not resolve the grid \xE2\x80\x94 unpaced %.1f s slice -> T=%.0fus "
                      "quantum=%.0fB (%d batches, %d unit gaps)",
                      kSliceSeconds, slice_grid.period_us, slice_grid.quantum_bytes, slice_grid.batches,
                      slice_grid.unit_gaps);
        say(buf);
        // Grid and changes are replaced together, because the flights below are cut from the
        // changes with the grid's period.
        grid = slice_grid;
        changes = std::move(slice);
      }
    }
  }
  const bool tainted = in.wifi && in.wifi_tainted;
  const bool warmup = in.wifi && in.onset_windows_seen < kWarmupWindows;
  // Dropped epochs count here too. The chain below books an epoch under its first reason only: a
  // tainted warm-up epoch adds to taint_dropped alone.
  ++st.epochs_used;
  if (tainted) {
    ++st.taint_dropped;
  } else if (warmup) {
    ++st.warmup_dropped;
  } else if (!grid.ok) {
    ++st.nogrid_dropped;
  } else {
    const std::vector<CounterBatch> batches = coalesce_counter_changes(changes, grid.period_us);
    for (const OrganicFlight& f : extract_organic_flights(batches, grid)) st.flights.push_back(f);
    // New flights are appended, so the oldest stand in front: 510 stored and 5 new make 515, and
    // the first 3 go.
    if (st.flights.size() > kMaxFlights)
      st.flights.erase(st.flights.begin(), st.flights.end() - static_cast<std::ptrdiff_t>(kMaxFlights));
    st.seat_grid = grid;
    st.grid_established = true;
  }
  // Traced once per state, at the first accepted grid, with the drops counted up to then.
  if (!st.measurability_traced && st.grid_established) {
    st.measurability_traced = true;
    const int q = static_cast<int>(
        std::count_if(st.flights.begin(), st.flights.end(), [](const OrganicFlight& f) { return f.qualified; }));
    char buf[kMeasurabilityBytes];
    std::snprintf(buf, sizeof buf,
                  "warm-flight: seat measurability \xE2\x80\x94 grid T=%.0fus quantum=%.0fB floor=%.0fB; epochs used=%d "
                  "taint-dropped=%lld warmup-dropped=%lld nogrid-dropped=%lld candidates=%zu qualified=%d",
                  st.seat_grid.period_us, st.seat_grid.quantum_bytes, moderation_floor(st.seat_grid), st.epochs_used,
                  static_cast<long long>(st.taint_dropped), static_cast<long long>(st.warmup_dropped),
                  static_cast<long long>(st.nogrid_dropped), st.flights.size(), q);
    say(buf);
  }
  if (!st.grid_established) return std::nullopt;
  const ModerationEstimate est = estimate_moderation_rate(st.flights, st.seat_grid);
  if (!est.ok) return std::nullopt;
  return static_cast<const ModerationRate&>(est);
}

}  // namespace lineest
