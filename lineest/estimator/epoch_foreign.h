// Whether other devices used the line during an epoch, by the gateway's WAN
// meter: the router counted clearly more bytes on its WAN side, in the epoch's
// direction and window, than the client moved itself.
#pragma once

#include <cstdint>

#include "lineest/gateway/gateway_views.h"

namespace lineest {

// direction 0 rx, 1 tx; own_bytes the client's bytes of that direction in the
// window [start_ms, end_ms] (Unix ms). False without a meter or a reading.
bool wan_meter_saw_foreign(WanMeterView* meter, std::int64_t start_ms, std::int64_t end_ms, int direction,
                           std::int64_t own_bytes);

}  // namespace lineest
