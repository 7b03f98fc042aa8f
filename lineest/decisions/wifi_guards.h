// Wi-Fi guards: does the radio, not the line, explain an epoch's height?
//
// On a Wi-Fi seat an organic burst can overstate the line:
//   falling onset  - the AP drains a backlog at air speed: a least-squares fit
//                    of the window's tick rates starts above the line and falls
//                    (mean > 1.1 x line, fitted onset > line, slope < 0, t >= 2);
//                    at least 2 of the last 4 windows within 30 min
//   air-burst floor- a window shorter than max(2 x longest air burst (PPDU,
//                    at least one EDCA TXOP), 8 x median tick gap), widened by
//                    the learned buffer's drain time depth x 8 / (PHY - line)
//                    and its worst excursion
//   radio scan     - an own-radio scan or roam touched the window
//   dp-RTT         - median dp-RTT > idle baseline + max(floor, k x (MAD + extra))
//   signal         - quality < 35 latches poor, < 50 stays poor
// The guards record a WifiVetoState per epoch; the raise gate turns it into
// holds. They do not estimate the line, nor the air rate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lineest/analysis/paced_poll.h"

namespace lineest {

struct WifiVetoState {
  bool on_wifi = false;
  bool below_air_floor = false;
  bool falling_onset = false;
  bool radio_scan = false;
  bool phy_proximate = false;  // stored false; the raise gate sets it per candidate
  bool dprtt_inflated = false;
  bool operator==(const WifiVetoState&) const = default;
};

struct WifiVetoInputs {
  bool on_wifi = false;
  double span_us = 0;
  double floor_us = 0;
  bool falling_onset = false;
  bool radio_scan = false;
  bool phy_proximate = false;
  bool dprtt_inflated = false;
};
[[nodiscard]] WifiVetoState wifi_veto_state_from(const WifiVetoInputs& in);
// below floor, falling onset, scan, or PHY proximity together with dp-RTT inflation.
[[nodiscard]] bool wifi_veto_any(const WifiVetoState& state);

// ---- the window's ticks ----
struct RatePoint {
  double t_us = 0;
  double bps = 0;  // bits/s
};
[[nodiscard]] std::vector<RatePoint> tick_rate_series(const PollSeries& series);
[[nodiscard]] double median_tick_gap_us(const PollSeries& series);
[[nodiscard]] double tick_span_us(const PollSeries& series);

// ---- the air-burst floor ----
struct AirFloorParams {
  int ppdu_count = 2;
  int tick_count = 8;
  double txop_us = -1;  // -1: the largest EDCA TXOP; 0: none
};
[[nodiscard]] double air_burst_floor_us(int phy_type, double median_gap_us, const AirFloorParams& params);
[[nodiscard]] double widen_air_floor_us(double floor_us, double depth_bytes, double excursion_ms, double phy_bps,
                                        double line_bps);

// ---- the falling onset ----
struct FallingOnsetParams {
  int min_ticks = 5;
  double min_t = 2.0;
  double over = 0.1;
};
struct FallingOnsetFit {
  bool falling = false;
  int n = 0;
  double slope = 0;  // bits/s per microsecond
  double r = 0;
  double t_stat = 0;
  double mean_bps = 0;
  double onset_bps = 0;
  double end_bps = 0;
  const char* text = "";
};
[[nodiscard]] FallingOnsetFit falling_onset_fit(const std::vector<RatePoint>& rates, double line_bps,
                                                const FallingOnsetParams& params);

struct OnsetMark {
  double t = 0;  // Unix seconds
  bool falling = false;
};
struct OnsetHistoryParams {
  int keep = 4;
  int min_count = 2;
  double max_age_s = 1800;
};
[[nodiscard]] std::vector<OnsetMark> prune_onset_history(const std::vector<OnsetMark>& history, double now,
                                                         const OnsetHistoryParams& params);
void push_onset_history(std::vector<OnsetMark>& history, double now, bool falling, const OnsetHistoryParams& params);
[[nodiscard]] bool repeated_onset(const std::vector<OnsetMark>& history, double now, const OnsetHistoryParams& params);

// ---- the signal gate ----
struct SignalParams {
  double threshold = 35;
  double hysteresis = 15;
};
[[nodiscard]] bool signal_poor(bool latched, double quality, bool on_wifi, bool usable, const SignalParams& params);

// ---- the dp-RTT inflation test ----
struct DpRttInflation {
  bool above = false;
  int n = 0;
  double median_ms = 0;
  double baseline_ms = 0;
  double margin_ms = 0;
  double inflation_ms = 0;
  const char* text = "";
};
// samples: (time, RTT ms).
[[nodiscard]] DpRttInflation dprtt_inflation_test(const std::vector<std::pair<double, double>>& samples, double t_lo,
                                                  double t_hi, double baseline_ms, double extra_ms, bool rx_dominant,
                                                  double k, double floor_ms);

}  // namespace lineest
