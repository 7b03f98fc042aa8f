// Warm flight: the line rate of a seat whose rx counter moves on a timer grid
// (interrupt moderation). While the latched rx regime is grid_batched, each
// download epoch is cut into organic flights (runs of batches on the grid);
// the flights of many epochs, kept per seat (the newest 512), give the rate
// from how they fill the grid. Epochs a Wi-Fi disturbance or the Wi-Fi
// warm-up would taint are counted and left out. A 1.5 s unpaced slice is read
// only when the epoch's own grid failed and fewer than 5 qualified flights are
// stored. It estimates; the rx decision decides whether to commit.
// Pure: the slice read is the caller's function, texts go to the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lineest/analysis/batch_grid.h"
#include "lineest/analysis/counter_regime.h"
#include "lineest/analysis/paced_poll.h"

namespace lineest {

struct WarmFlightState {
  bool engaged = false;
  std::vector<OrganicFlight> flights;
  BatchGrid seat_grid;
  bool grid_established = false;
  int epochs_used = 0;
  std::int64_t taint_dropped = 0;
  std::int64_t warmup_dropped = 0;
  std::int64_t nogrid_dropped = 0;
  bool measurability_traced = false;
};

struct WarmFlightInput {
  bool rx_side = false;
  CounterRegimeResult regime_rx;    // latched
  const PollSeries* rx = nullptr;
  std::size_t first_own = 0;        // pre-roll count
  double poll_period_us = 0;
  bool wifi = false;                // the measured link is Wi-Fi
  bool wifi_tainted = false;        // veto, drain episode or a radio event across the epoch
  int onset_windows_seen = 0;
  // The 1.5 s unpaced read; empty when not allowed (no probes, cancel, no interface).
  std::function<std::optional<PacedPoll>()> unpaced_read;
};

// Changes of a series from index first on: unmarked samples with bytes > 0.
std::vector<CounterChange> counter_changes(const PollSeries& series, std::size_t first);

std::optional<ModerationRate> warm_flight_step(WarmFlightState& state, const WarmFlightInput& in,
                                               const std::function<void(const std::string&)>& note);

}  // namespace lineest
