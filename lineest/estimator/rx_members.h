// The estimator members of the rx decision and of the steps it stands on:
// the decision's histories, the fused picks, warm flight, the saturation
// guard, the rx bucket summary and knee, micro/macro and the passive buffer
// depth. Estimator thread only.
#pragma once

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "lineest/analysis/batch_grid.h"
#include "lineest/decisions/fused_picks.h"
#include "lineest/decisions/micro_macro.h"
#include "lineest/decisions/rx_bursts.h"
#include "lineest/decisions/rx_decision.h"
#include "lineest/decisions/rx_saturation.h"
#include "lineest/decisions/warm_flight.h"
#include "lineest/passive/passive_depth.h"

namespace lineest {

struct RxMembers {
  RxDecisionState rx;
  FusedPickState fused;
  WarmFlightState warm;
  std::optional<ModerationRate> warm_flight;
  SaturationGuardState sat;
  RxBucketState bucket;
  MicroMacroState micro;
  PassiveDepthState depth;
  int lan_flows = 0;
  // The clear generation the self-heal history belongs to: a user clear (on
  // another thread) empties it before the next decision reads it.
  std::uint64_t heal_generation = 0;  // the LAN flow count of the epoch's census (none: 0)
  bool floor_save_failed_logged = false;
  bool evidence_save_failed_logged = false;
  // The evidence copy of the environment snapshot, read from other threads.
  std::mutex snapshot_mutex;
  nlohmann::ordered_json evidence_json;
};

}  // namespace lineest
