// The Wi-Fi monitor and link snapshot as the line decisions' Wi-Fi guards read
// them (their WifiRadio seam): the watched interface, the notification count,
// the event block and a link snapshot (none when no Wi-Fi service answers).
#pragma once

#include <memory>

#include "lineest/decisions/guard_state.h"
#include "lineest/netenv/wifi_monitor.h"

namespace lineest {

// A radio view over the monitor, which must outlive it (both are estimator members).
[[nodiscard]] std::unique_ptr<WifiRadio> make_wifi_radio(const WifiMonitor& monitor);
// The guards' event block and link snapshot of the environment's records.
[[nodiscard]] WifiEventBlock wifi_event_block(const WifiEvents& events);
[[nodiscard]] std::optional<WifiLinkSnapshot> wifi_link_snapshot(const WifiLinkInfo& link);

}  // namespace lineest
