/*
 * Reduces capture counters and NIC offload rows to one trust state for each direction of a window.
 * counter_deltas and offload_state_code prepare the inputs, and accounting_states combines them
 * into a receive and send pair. Nothing here keeps state between calls or yields undec, which is
 * only given a name.
 */
#include "lineest/capture/flow_accounting.h"

namespace lineest {

const char* accounting_state_name(FlowAccountingState state) {
  switch (state) {
    case FlowAccountingState::none: return "-";
    case FlowAccountingState::gap: return "gap";
    case FlowAccountingState::offl: return "offl";
    case FlowAccountingState::undec: return "undec";
    case FlowAccountingState::ok: return "ok";
  }
  return "-";
}

const char* accounting_state_name(int state) {
  // The upper bound relies on ok staying the highest enumerator; a state added after it would
  // print as "-".
  if (state < 0 || state > static_cast<int>(FlowAccountingState::ok)) return "-";
  return accounting_state_name(static_cast<FlowAccountingState>(state));
}

namespace {

// For 3 after 10 the unsigned subtraction would wrap to a huge number; 1 is enough, as
// accounting_states only tests for nonzero.
std::uint64_t delta_of(std::uint64_t now, std::uint64_t before) { return now < before ? 1 : now - before; }

}  // namespace

CounterDeltas counter_deltas(bool has_previous, bool consistent, std::uint64_t lost_now, std::uint64_t lost_before,
                             std::uint64_t drops_now, std::uint64_t drops_before, std::uint64_t switches_now,
                             std::uint64_t switches_before) {
  CounterDeltas d;
  d.has_previous = has_previous;
  d.consistent = consistent;
  d.lost = delta_of(lost_now, lost_before);
  d.drops = delta_of(drops_now, drops_before);
  d.switches = delta_of(switches_now, switches_before);
  return d;
}

FlowAccountingState offload_direction_state(OffloadCode code) {
  // An undetermined code counts as offl, just like on.
  return code == OffloadCode::no_row || code == OffloadCode::off ? FlowAccountingState::ok : FlowAccountingState::offl;
}

std::pair<FlowAccountingState, FlowAccountingState> accounting_states(const CounterDeltas& deltas, OffloadCode rx_code,
                                                                      OffloadCode tx_code) {
  if (!deltas.has_previous) return {FlowAccountingState::none, FlowAccountingState::none};
  // These counters are not split by direction, so one change marks both and outranks the offload
  // codes.
  if (deltas.lost != 0 || deltas.drops != 0 || deltas.switches != 0 || !deltas.consistent)
    return {FlowAccountingState::gap, FlowAccountingState::gap};
  return {offload_direction_state(rx_code), offload_direction_state(tx_code)};
}

OffloadCode offload_state_code(const NicOffloadRow& row) {
  if (row.st == "unavail") return OffloadCode::undetermined;
  if (row.st == "no_row") return OffloadCode::no_row;
  if (row.st != "ok") return OffloadCode::undetermined;
  // One enabled family suffices for on, while off needs each relevant family at 0: with per_family
  // set, en4 0 and en6 1 gives on. en6 is ignored without per_family.
  if (row.en4 == 1 || (row.per_family && row.en6 == 1)) return OffloadCode::on;
  if (row.en4 == 0 && (!row.per_family || row.en6 == 0)) return OffloadCode::off;
  return OffloadCode::undetermined;
}

}  // namespace lineest
