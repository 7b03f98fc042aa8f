// Other traffic beside ours over the window a line value comes from.
//
// A value read from our own bytes is the line's capacity only when nothing else
// used the line (or our counters) meanwhile. The gateway WAN meter counts every
// byte the line carried; our interface counts ours, LAN copies included. Over
// the span between two of the meter's reads (own bytes over the same span):
//   others  (a direction)  <=>  wan - own_wide > bar x seconds + own x step / seconds,
//                               bar = line > 0 ? max(line x 5 %, 0.3 Mbit/s) : 0.3 Mbit/s
//   LAN bytes (a direction) <=>  own_narrow - wan > 0.3 Mbit/s x seconds + own x step / seconds
// (one meter step of our own bytes is the tolerance for the router's read time).
// A transfer's acknowledgements travel the other way: when others used that
// direction, carrying half of it or more, and it ran nearly full (the meter's
// bytes at 80 % of its committed line or more), they queued behind the others'
// bytes and held the transfer back, so its reading is no more than a lower bound:
//   acks held (a direction) <=>  others the other way >= 50 % x line_other
//                                and (wan_other >= 80 % x line_other x seconds
//                                     or 2 s of reads >= 80 % x line_other)
// The router takes its count somewhere between a read's request and its answer
// (tens of ms, more on a busy host): own_wide counts our bytes from the first
// read's request to the last one's answer, own_narrow from the first answer to
// the last request, so a slow read never shows our own bytes as others' or LAN's.
// Flows of ours to on-link peers (the census, whatever the address range) and
// the shared-line monitor's meter and LAN verdicts count too. Without a meter
// (no UPnP IGD, or one that gives no counters) the monitor's path-RTT verdicts
// are the only witness of others on the line, and count as well.
// Without a meter nothing witnesses the others at all: another device's stream
// below the line's rate (a video, a paced download) raises no RTT while we are
// idle and takes its share of our transfer unseen. Such a window is unwitnessed,
// and a reading from it is what the line carried at least, unless unwitnessed
// readings of the same value repeat it over an hour (two earlier ones, the
// oldest at least an hour older): another device's stream rarely holds one
// share beside all our transfers that long.
//
// What the commit gate does with a measured-tier reading:
//   nothing shared in its direction              -> pass
//   our counters carry LAN bytes that way         -> hold (the reading is not the line's)
//   below the committed value                     -> hold (a shared window never lowers it)
//   others used the line that way                 -> lower bound (tier 2: not "measured")
//   others filled the other way (acks held)       -> lower bound
//   LAN flows, the meter shows none of it that way and no others -> pass
//   LAN flows or a monitor verdict, nothing to judge by -> lower bound
//   unwitnessed (no meter), not repeated over an hour -> lower bound
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace lineest {

struct ShareWindow {
  double seconds = 0;  // span of the meter's two reads; 0 or less: no meter span
  double step_s = 0;   // the meter's read interval
  double own_rx = 0;   // bytes over the span
  double own_tx = 0;
  double own_rx_wide = -1;    // over the longest span the router's counts may cover; < 0: own_rx
  double own_tx_wide = -1;
  double own_rx_narrow = -1;  // over the shortest; < 0: own_rx
  double own_tx_narrow = -1;
  double wan_rx = 0;
  double wan_tx = 0;
  double rx_line = 0;  // committed lines, bytes/s; 0 while none
  double tx_line = 0;
  // The highest rate the meter read over 2 s or more of its reads inside the
  // span (bytes/s; 0: none): a direction the others filled for the second
  // half of a transfer only has a mean well below the line.
  double wan_rx_held = 0;
  double wan_tx_held = 0;
  int lan_flows = 0;             // our flows to on-link peers in the epoch's census
  bool monitor_foreign = false;  // the shared-line monitor's WAN-meter verdict stands
  bool monitor_lan = false;      // its LAN-traffic verdict stands
  bool monitor_rtt = false;      // its path-RTT or busy-path verdict stands, or a raised RTT awaits it
  bool meter = false;            // the gateway WAN meter gives rates
};

struct LineShare {
  std::array<bool, 2> foreign{false, false};    // others used the line (rx, tx)
  std::array<bool, 2> lan_bytes{false, false};  // our counters carry LAN bytes (rx, tx)
  std::array<bool, 2> acks_held{false, false};  // others filled the other direction (rx, tx)
  std::array<double, 2> others_Bps{0, 0};       // what the others moved, bytes/s
  bool lan_flows = false;                       // LAN flows of ours, direction unknown
  bool monitor = false;                         // a monitor verdict without a meter span
  bool judged = false;                          // a meter span judged the window
  bool unwitnessed = false;                     // no meter: others on the line would go unseen
  [[nodiscard]] bool any(int direction) const;
};

[[nodiscard]] LineShare line_share(const ShareWindow& w);

enum class SharedCommit { pass, lower_bound, hold };

// tier: the reading's tier (3 and above: measured); line_set and line_value: the
// direction's committed line (bytes/s); repeated: unwitnessed readings repeat
// the value over an hour (unwitnessed_repeat).
[[nodiscard]] SharedCommit shared_commit(int direction, const LineShare& share, int tier, double reading,
                                         bool line_set, double line_value, bool repeated = false);

// Whether history (time s, bytes/s) holds two readings or more within 5 % of
// reading before now, the oldest of them at least an hour before.
[[nodiscard]] bool unwitnessed_repeat(const std::vector<std::pair<double, double>>& history, double now,
                                      double reading);

// "other devices ~20.0 Mbit/s", "LAN bytes in our counters", "LAN flows", ... for a trace line.
[[nodiscard]] std::string line_share_text(int direction, const LineShare& share);

}  // namespace lineest
