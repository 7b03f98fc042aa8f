// The estimator members that the raise gate, the Wi-Fi guards, the onset idle
// gate and the WAN floor own, and the seams to the services they read from subsystems that
// are not built yet. Every empty seam answers its owner's "not available"
// outcome: no census (0 LAN flows), no usable LAN share, no span objection, the
// counter flow source, no saturation hold, no dp-RTT certificate, no Wi-Fi
// monitor and no readable Wi-Fi link. Estimator thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lineest/decisions/raise_gate.h"
#include "lineest/decisions/wan_floor.h"
#include "lineest/decisions/wifi_guards.h"
#include "lineest/store/store_records.h"

namespace lineest {

// The Wi-Fi link as the environment reads it (generation: 0 unknown, 1 wired,
// 2 legacy, 3 11n, 4 11ac, 5 11ax, 6 11be, 7 other; quality 0..100).
struct WifiLinkSnapshot {
  bool connected = false;
  int generation = 0;
  std::uint32_t signal_quality = 0;
};

// The Wi-Fi monitor's event block (performance-counter microseconds; -1 none).
struct WifiEventBlock {
  bool present = false;
  std::int64_t open_transition_start_us = -1;
  std::int64_t last_transition_begin_us = -1;
  std::int64_t last_transition_end_us = -1;
  std::int64_t last_scan_us = -1;
  int transitions = 0;
  int scans = 0;
};
struct WifiEventMargins {
  std::int64_t before_us = 0;
  std::int64_t open_max_age_us = 0;
  std::int64_t after_us = 0;
};
// Did a scan or a connection transition touch the window [t0_us, t1_us]?
[[nodiscard]] bool wifi_events_overlap(const WifiEventBlock& events, std::int64_t t0_us, std::int64_t t1_us,
                                       std::int64_t now_us, const WifiEventMargins& margins);

// The network environment's Wi-Fi link query and monitor. The defaults answer
// "no monitor, no link, no events".
class WifiRadio {
 public:
  virtual ~WifiRadio() = default;
  // The interface the monitor was started on; 0 or less when none.
  virtual int monitor_ifindex() { return 0; }
  // Grows with every notification the monitor recorded.
  virtual int event_counter() { return 0; }
  virtual WifiEventBlock events() { return {}; }
  // The link snapshot; none when it cannot be read.
  virtual std::optional<WifiLinkSnapshot> read_link(int /*ifindex*/) { return std::nullopt; }
};

struct GuardHooks {
  RaiseGateHooks raise;
  // The rx dp-RTT saturation certificate of the window. Empty: none.
  std::function<std::optional<DpRttInflation>(const PollSeries& series, bool is_rx,
                                              const std::function<void(const std::string&)>& note)>
      rx_dprtt_certificate;
  // The rx saturation guard's cached baseline state, reset with the guards. Empty: nothing to reset.
  std::function<void()> reset_saturation_baseline;
};

struct DecisionGuardState {
  GuardHooks hooks;
  std::unique_ptr<WifiRadio> radio = std::make_unique<WifiRadio>();

  // Link facts of the measured interface: the start-up's wireless flag and the
  // per-epoch link speeds in bytes/s (0 = unknown).
  bool link_wireless = false;
  double rx_link_Bps = 0;
  double tx_link_Bps = 0;

  // Raise gate: LAN vetoes counted (rx, tx).
  std::array<std::uint64_t, 2> lan_span_vetoes{0, 0};
  std::array<std::uint64_t, 2> lan_phi_vetoes{0, 0};

  // Wi-Fi guards.
  WifiVetoState wifi_veto;
  bool drain_raises_held = false;
  int onset_windows_seen = 0;
  bool pending_drain_sign = false;
  bool signal_poor = false;
  WifiLinkSnapshot wifi_link;
  double wifi_link_refreshed_s = 0;
  WifiEventBlock wifi_events_cache;
  int wifi_events_counter = 0;
  bool wifi_events_valid = false;
  std::vector<OnsetMark> onset_history;
  bool air_floor_widened_logged = false;
  std::string depth_text_logged;
  // Owned by the passive side's buffer-depth step.
  BufferDepth buffer_depth;
  bool active_depth_armed = false;

  // WAN floor: the ledger and byte lane, and the byte-window count last assessed.
  std::unique_ptr<WanFloorSource> wan_source = std::make_unique<WanFloorSource>();
  int wan_floor_assessed_windows = 0;

  // Onset idle gate: the last traced source (rx, tx); -1 = the SHUT line was traced.
  std::array<int, 2> onset_gate_traced{0, 0};
};

}  // namespace lineest
