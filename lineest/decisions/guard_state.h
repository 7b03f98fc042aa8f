// The estimator members that the raise gate, the Wi-Fi guards, the onset idle
// gate and the WAN floor own, and the seams to the services they read from
// other subsystems. A seam left empty (a test, a build without that service)
// answers its owner's "not available" outcome: no census (0 LAN flows), no usable LAN share, no span
// objection, the counter flow source, no saturation hold, no dp-RTT
// certificate, no connection ledger. The link facts stay unknown (not
// wireless, no link speed) until the start-up and the passive side fill them.
// Estimator thread only.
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
#include "lineest/netenv/wifi_monitor.h"
#include "lineest/store/store_records.h"

namespace lineest {

// The Wi-Fi monitor's events and the link query, as the guards read them. Empty
// (the state's default): the estimator's own WifiMonitor and read_wifi_link of
// the measured interface. Tests script a radio.
class WifiRadio {
 public:
  virtual ~WifiRadio() = default;
  // Grows with every notification the monitor recorded.
  virtual int event_counter() = 0;
  virtual WifiEvents events() = 0;
  virtual WifiLinkInfo read_link(int ifindex) = 0;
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
  std::unique_ptr<WifiRadio> radio;

  // Link facts of the measured interface: the start-up's wireless flag and the
  // per-epoch link speeds in bytes/s (0 = unknown).
  bool link_wireless = false;
  int link_if_type = 0;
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
  WifiLinkInfo wifi_link;
  double wifi_link_refreshed_s = 0;
  WifiEvents wifi_events_cache;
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
