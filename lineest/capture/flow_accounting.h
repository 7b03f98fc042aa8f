// The vocabulary of a flow accounting window: how far a window's flow sums can
// be trusted against the interface counters.
//   counter check  measured when every flow byte fits inside the interface's
//                  octet deltas of the same window, refused otherwise
//   direction state "gap" when the capture lost, dropped or changed what it
//                  records since the window before; "offl" when the NIC may
//                  merge or split datagrams in that direction (its counters
//                  then count something else than the wire); "undec" when
//                  some UDP samples could not be attributed; else "ok"
// Nothing here measures; it only names what the window closing decides.
#pragma once

#include <cstdint>
#include <utility>

#include "lineest/netenv/nic_offloads.h"

namespace lineest {

enum class CounterCheckState : std::int32_t { absent = 0, measured = 1, refused = 2 };

enum class FlowAccountingState : std::uint8_t { none = 0, gap = 1, offl = 2, undec = 3, ok = 4 };
[[nodiscard]] const char* accounting_state_name(FlowAccountingState state);
[[nodiscard]] const char* accounting_state_name(int state);

// 0 not determined, 1 no row, 2 off, 3 on.
enum class OffloadCode : std::uint8_t { undetermined = 0, no_row = 1, off = 2, on = 3 };

struct CounterDeltas {
  bool has_previous = false;
  bool consistent = false;
  std::uint64_t lost = 0;
  std::uint64_t drops = 0;
  std::uint64_t switches = 0;
};

// The interface side of a window: counter deltas over the window.
struct WindowCounters {
  std::uint64_t rx_octets = 0;
  std::uint64_t tx_octets = 0;
  std::uint64_t rx_packets = 0;
  std::uint64_t tx_packets = 0;
  bool valid = false;
};

// Deltas of (current, previous) pairs; a current value below its previous one
// (a restarted capture) reads as a delta of 1, so the window is a gap.
[[nodiscard]] CounterDeltas counter_deltas(bool has_previous, bool consistent, std::uint64_t lost_now,
                                           std::uint64_t lost_before, std::uint64_t drops_now,
                                           std::uint64_t drops_before, std::uint64_t switches_now,
                                           std::uint64_t switches_before);
[[nodiscard]] std::pair<FlowAccountingState, FlowAccountingState> accounting_states(const CounterDeltas& deltas,
                                                                                    OffloadCode rx_code,
                                                                                    OffloadCode tx_code);
[[nodiscard]] FlowAccountingState offload_direction_state(OffloadCode code);
[[nodiscard]] OffloadCode offload_state_code(const NicOffloadRow& row);

}  // namespace lineest
