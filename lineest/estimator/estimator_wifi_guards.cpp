// The estimator's side of the Wi-Fi guards: once per evaluated epoch it reads
// the Wi-Fi link (at most every 5 s of epoch time) and the monitor's events
// (only when the monitor counted new ones), records the epoch's WifiVetoState
// and the latched signal verdict for the raise gate, learns the seat's buffer
// depth from dp-RTT inflation under load, and notes only the transitions of
// the drain guard and the signal gate. Estimator thread only; the settings are
// read under the main mutex, each alone.
#include <cstdio>
#include <mutex>

#include "lineest/analysis/buffer_depth.h"
#include "lineest/base/units.h"
#include "lineest/decisions/guard_state.h"
#include "lineest/estimator/real_estimator.h"
#include "lineest/os/clock.h"

namespace lineest {
namespace {

// The Wi-Fi link query costs system calls: at most once per this much epoch time.
constexpr double kLinkRefreshS = 5.0;
// The signal latch: poor below 35, good again from 50.
constexpr SignalParams kSignal{35, 15};
constexpr AirFloorParams kAirFloor{2, 8, -1};
constexpr FallingOnsetParams kFallingOnset{5, 2.0, 0.1};
constexpr OnsetHistoryParams kOnsetHistory{4, 2, 1800};
constexpr std::size_t kFallingFitMinPoints = 5;
// A scan counts from 0.2 s before the window to 3 s after it; an open
// transition at most 8 s old.
constexpr WifiOverlapMargins kEventMargins{3'000'000, 8'000'000, 200'000};
// A depth reading worth saving: a new method, or 5 % more bytes.
constexpr double kDepthGrowthFactor = 1.05;
constexpr const char* kPersistFpTag = "persist_fp";
constexpr std::uint64_t kUsPerMs = 1000;

// 802.11 PHY type numbers of the link generations (2 legacy, 7 HT, 8 VHT, 10 HE, 11 EHT).
int phy_type_of(WifiGeneration generation) {
  switch (generation) {
    case WifiGeneration::legacy: return kPhyDsss;
    case WifiGeneration::n11: return kPhyHt;
    case WifiGeneration::ac11: return kPhyVht;
    case WifiGeneration::ax11: return kPhyHe;
    case WifiGeneration::be11: return kPhyEht;
    case WifiGeneration::unknown:
    case WifiGeneration::wired:
    case WifiGeneration::other: return 0;
  }
  return 0;
}

std::string whole_ms(double us) { return std::to_string(static_cast<std::uint64_t>(us) / kUsPerMs); }

const char* held_reason(const WifiVetoState& s) {
  if (s.radio_scan) return "own-radio scan/roam across the window";
  if (s.falling_onset) return "repeated falling onset above the line (AP backlog draining)";
  if (s.below_air_floor) return "window below the air-burst floor";
  return "PHY-proximate candidate + dp-RTT inflation";
}

}  // namespace

void RealEstimator::wifi_guards(const PollSeries& series, double line_bps, bool is_rx, double epoch_time_s,
                                const std::function<void(const std::string&)>& note) {
  DecisionGuardState& g = guard_state();
  bool drain_guard = false;
  {
    std::lock_guard lock(mutex_);
    drain_guard = setup_.wifi_drain_guard;
  }
  const std::optional<DpRttInflation> cert =
      g.hooks.rx_dprtt_certificate ? g.hooks.rx_dprtt_certificate(series, is_rx, note) : std::nullopt;
  if (!g.link_wireless) {
    g.signal_poor = false;
    g.wifi_veto = {};
    if (g.drain_raises_held) {
      note("wifi-drain-guard: clear \xE2\x80\x94 raises re-enabled (seat now wired)");
      g.drain_raises_held = false;
    }
    return;
  }
  if (epoch_time_s - g.wifi_link_refreshed_s >= kLinkRefreshS) {
    // The monitor follows the measured interface, so both name the same link.
    g.wifi_link = g.radio ? g.radio->read_link(ifindex_) : read_wifi_link(ifindex_);
    g.wifi_link_refreshed_s = epoch_time_s;
  }
  const std::uint32_t quality = g.wifi_link.signal_quality;
  const bool usable = g.wifi_link.connected && quality > 0;
  const bool poor = signal_poor(g.signal_poor, quality, true, usable, kSignal);
  bool signal_gate = false;
  {
    std::lock_guard lock(mutex_);
    signal_gate = setup_.wifi_signal_gate;
  }
  if (signal_gate && poor != g.signal_poor) {
    note(poor ? "wifi-signal-gate: signal poor (quality " + std::to_string(quality) +
                    ") \xE2\x80\x94 line raises held"
              : "wifi-signal-gate: signal recovered (quality " + std::to_string(quality) +
                    ") \xE2\x80\x94 raises re-enabled");
  }
  g.signal_poor = poor;
  const int counter = g.radio ? g.radio->event_counter() : wifi_monitor_.notifications();
  if (!g.wifi_events_valid || counter != g.wifi_events_counter) {
    g.wifi_events_cache = g.radio ? g.radio->events() : wifi_monitor_.events();
    g.wifi_events_counter = counter;
    g.wifi_events_valid = true;
  }
  const double span_us = tick_span_us(series);
  const double floor_us =
      air_burst_floor_us(phy_type_of(g.wifi_link.generation), median_tick_gap_us(series), kAirFloor);
  const double phy_bps = g.rx_link_Bps > 0 ? g.rx_link_Bps * kBitsPerByte : 0.0;
  const double widened_us =
      widen_air_floor_us(floor_us, g.buffer_depth.bytes, g.buffer_depth.worst_excursion_ms, phy_bps, line_bps);
  if (widened_us != floor_us && !g.air_floor_widened_logged) {
    g.air_floor_widened_logged = true;
    note("wifi-drain-guard: window floor widened by the learned buffer depth (" + whole_ms(floor_us) + " -> " +
         whole_ms(widened_us) + " ms) \xE2\x80\x94 " + buffer_depth_text(g.buffer_depth));
  }
  const std::vector<RatePoint> rates = tick_rate_series(series);
  if (rates.size() >= kFallingFitMinPoints && line_bps > 0) {
    const FallingOnsetFit fit = falling_onset_fit(rates, line_bps, kFallingOnset);
    ++g.onset_windows_seen;
    const bool mark = fit.falling || g.pending_drain_sign;
    g.pending_drain_sign = false;
    push_onset_history(g.onset_history, epoch_time_s, mark, kOnsetHistory);
  }
  const bool repeated = repeated_onset(g.onset_history, epoch_time_s, kOnsetHistory);
  const bool radio = !series.t_us.empty() && g.wifi_events_cache.overlaps(series.t_us.front(), series.t_us.back(),
                                                                         clock_->monotonic_us(), kEventMargins);
  const bool inflated = cert.has_value() && cert->above;
  g.wifi_veto = wifi_veto_state_from({true, span_us, widened_us, repeated, radio, false, inflated});
  if (is_rx && inflated && g.active_depth_armed && cert->inflation_ms > 0 && phy_bps > 0 && line_bps > 0) {
    const BufferDepth d = active_rtt_buffer_depth(cert->inflation_ms, phy_bps, line_bps, epoch_time_s);
    if (!d.method.empty()) {
      const BufferDepth old = g.buffer_depth;
      merge(g.buffer_depth, d);
      if (g.buffer_depth.method != old.method || g.buffer_depth.bytes > kDepthGrowthFactor * old.bytes) {
        {
          // The seat record is shared with the threads that read the store
          // (the snapshot, the setup screen): changed under the main mutex.
          std::lock_guard lock(mutex_);
          merge(current_seat_record(store_).buffer_depth, g.buffer_depth);
        }
        persist(kPersistFpTag, 0, 0, 0, 0);
        g.air_floor_widened_logged = false;
        const std::string text = buffer_depth_text(g.buffer_depth);
        if (text != g.depth_text_logged) {
          g.depth_text_logged = text;
          note("buffer depth (active dp-RTT under load): " + text);
        }
      }
    }
  }
  const bool held = drain_guard && wifi_veto_any(g.wifi_veto);
  if (held != g.drain_raises_held) {
    if (held) {
      note(std::string("wifi-drain-guard: ") + held_reason(g.wifi_veto) + " \xE2\x80\x94 line raises held (" +
           wifi_generation_name(g.wifi_link.generation) + ")");
    } else {
      note("wifi-drain-guard: clear \xE2\x80\x94 raises re-enabled");
    }
    g.drain_raises_held = held;
  }
}

void RealEstimator::reset_guard_state() {
  DecisionGuardState& g = guard_state();
  g.wifi_veto = {};
  g.drain_raises_held = false;
  g.onset_windows_seen = 0;
  g.pending_drain_sign = false;
  g.signal_poor = false;
  g.wifi_link = {};
  g.wifi_link_refreshed_s = 0;
  g.wifi_events_cache = {};
  g.wifi_events_counter = 0;
  g.wifi_events_valid = false;
  g.onset_history.clear();
  g.depth_text_logged.clear();
  g.active_depth_armed = false;
  if (g.hooks.reset_saturation_baseline) g.hooks.reset_saturation_baseline();
}

}  // namespace lineest
