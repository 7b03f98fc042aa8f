// Whether other devices used the line during an epoch, by the gateway's WAN
// meter: the router counted clearly more bytes on its WAN side, in the epoch's
// direction, than the client moved itself over the same span.
//
// The span is the one between two of the meter's reads that both fall inside
// the epoch's polls, and the client's bytes are its polls' over that span. A
// window wider than the polls (the reads that enclose them, or an end taken
// after the capture) counts seconds of the client's own transfer that ran on
// before or after the polls, and reads them as other devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lineest/analysis/paced_poll.h"
#include "lineest/gateway/gateway_views.h"
#include "lineest/gateway/wan_meter_floor.h"

namespace lineest {

// The client's polls of one direction on the Unix clock: poll time + offset_us
// is Unix µs; the span judged starts at start_us (poll clock, the capture's
// start: polls before it are the ring's pre-roll).
struct OwnPolls {
  const PollSeries* series = nullptr;
  std::int64_t start_us = 0;
  std::int64_t offset_us = 0;
};

// The polls with the capture's start, on the Unix clock (start_ms) and on the
// poll clock (start_us).
[[nodiscard]] OwnPolls own_polls_on_unix_clock(const PollSeries& series, std::int64_t start_ms, std::int64_t start_us);
// The capture's start on the poll clock: kept_us where it was kept (> 0), else
// one period before its first poll after the pre-roll (preroll samples); 0
// without a poll.
[[nodiscard]] std::int64_t capture_start_of(const PacedPoll& poll, std::int64_t kept_us, std::int64_t preroll);

// direction 0 rx, 1 tx; reads the meter's reads oldest first. False without
// two reads inside the polls or with no own bytes between them.
[[nodiscard]] bool wan_meter_saw_foreign(const std::vector<WanRead>& reads, const OwnPolls& own, int direction);

// What the check found: whether it judged at all, the router's bytes over the
// client's own on the span, and the span.
struct WanForeignCheck {
  bool judged = false;
  bool foreign = false;
  double ratio = 0;
  double span_s = 0;
  // What the router counted over the span (bytes/s): the line carried it.
  double counted_Bps = 0;
};
[[nodiscard]] WanForeignCheck wan_meter_check(const std::vector<WanRead>& reads, const OwnPolls& own, int direction);
// "gateway WAN meter: the router counted 112 % of this epoch's own tx bytes over 3.0 s — other devices used the line"
[[nodiscard]] std::string wan_check_text(const WanForeignCheck& check, int direction);

// The same for a captured epoch's polls of the direction, with the meter's
// reads inside them (start_ms, start_us: the capture's start on the Unix and
// the poll clock). An upload's polls count wire bytes (the router's): one set
// of headers a segment, not one an offload super-packet. Not judged without a
// meter.
[[nodiscard]] WanForeignCheck epoch_wan_meter_check(WanMeterView* meter, const PollSeries& series,
                                                    std::int64_t start_ms, std::int64_t start_us, int direction);

}  // namespace lineest
