// The rules of the learned-state hooks: how a fresh fact measured by another
// subsystem is folded into the NIC's or the line's record. A query that failed
// never erases what an earlier one learned; a trace line (and a save) follows
// only when the record's trace line changed.
#pragma once

#include <functional>
#include <string>

#include "lineest/store/store_records.h"

namespace lineest {

// A feature status that says something: neither empty nor "unavail".
bool offload_status_known(const std::string& status);

// fresh, except that a feature whose query came back "unavail" keeps a stored
// known feature, and an "unknown" (or empty) UDP event declaration keeps a
// stored "yes" or "no". udp_cap, glob and t always come from fresh.
NicOffloads merge_nic_offloads(const NicOffloads& stored, const NicOffloads& fresh);

// The record to store for a fresh UDP-offload verdict: a manifest-only refresh
// (no evidence window) keeps the sums of an earlier window and takes only the
// availability words and levels.
UdpOffload udp_offload_candidate(const UdpOffload& stored, const UdpOffload& fresh);

// The common pattern: stored = value; true (with the new line) when the trace
// line of the new value differs from the stored value's.
template <typename T>
bool store_learned(T& stored, const T& value, const std::function<std::string(const T&)>& line_of,
                   std::string* new_line) {
  const std::string old_line = line_of(stored);
  const std::string line = line_of(value);
  stored = value;
  if (line == old_line) return false;
  if (new_line != nullptr) *new_line = line;
  return true;
}

// The rx peak reference of a line: its rx_peak bps, else its fit peak, else the
// burst pass's peak rate; never below 0 (NaN gives 0).
double rx_peak_reference(const SeatFacts& line);

// Whether an rx peak update is worth a save: bps moved (NaN on either side
// counts as moved) or the history changed length.
bool rx_peak_changed(const RxPeak& before, const RxPeak& after);

}  // namespace lineest
