// The organic capture trigger of each direction: the rate above which traffic
// counts as a transfer worth capturing (and as a busy line).
//
// The setting (default 8 Mbit/s) is the ceiling. Once something says what the
// line can carry in a direction, the trigger of that direction follows it:
//   trigger = clamp(half the line's capacity, 100 kbit/s, setting)
// so a transfer that fills a 1 Mbit/s line is captured as surely as one on a
// 100 Mbit/s line. Against a committed value the share is 0.4: a line that
// halved (a re-sync, an evening's congestion) still fills well past the
// trigger, so its first transfer at the new rate is captured and read. The capacity is, in this order, the committed line value
// (any tier), the start-up ballpark, the link speed. A download direction with
// neither line value nor ballpark takes the uplink's whole value as its trigger
// (the lines people have carry at least twice as much down as up, so that is
// at most half the download): a slow line's download is captured even when the
// start-up could only size its uplink. Without line value or ballpark, a rate a
// transfer held for two seconds shows the line carries at least that much, and
// the trigger comes down to half of it (a router that answers no probe leaves
// a slow line with nothing else). With none of them the setting stands.
#pragma once

#include <string>

namespace lineest {

struct CapacityHints {
  double line_Bps = 0;      // the committed value of the direction, 0 when none
  double ballpark_Bps = 0;  // the start-up ballpark (or candidate), 0 when none
  double link_Bps = 0;      // the link's speed, 0 when unknown
  double uplink_Bps = 0;    // rx only: the uplink's line value or ballpark, 0 when none
  double held_Bps = 0;      // the highest rate a transfer held for 2 s, 0 when none
};

struct CaptureTrigger {
  double rx_Bps = 0;
  double tx_Bps = 0;
  double of(bool tx) const { return tx ? tx_Bps : rx_Bps; }
  bool operator==(const CaptureTrigger&) const = default;
};

inline constexpr double kTriggerLineShare = 0.5;
inline constexpr double kTriggerCommittedShare = 0.4;
inline constexpr double kTriggerMin_Bps = 12500.0;  // 100 kbit/s

// The capacity a direction's trigger follows, 0 when nothing is known.
double trigger_capacity(const CapacityHints& h);

// One direction's trigger from the setting (bytes/s) and the hints.
double direction_trigger(double setting_Bps, const CapacityHints& h);

CaptureTrigger capture_trigger(double setting_Bps, const CapacityHints& rx, const CapacityHints& tx);

// "capture trigger: rx 1.50 Mbit/s (line), tx 0.40 Mbit/s (ballpark)" for the trace;
// "(transfer)" names a trigger that follows a held transfer.
std::string capture_trigger_text(const CaptureTrigger& t, const CapacityHints& rx, const CapacityHints& tx);

}  // namespace lineest
