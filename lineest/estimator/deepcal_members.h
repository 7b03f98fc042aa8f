// The estimator's state of the deep calibration control and the background
// calibration (estimator thread only).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lineest/sched/background_cal.h"
#include "lineest/sched/network_cost.h"

namespace lineest {

struct DeepCalMembers {
  // (stage id, status) of the last run, in run order.
  std::vector<std::pair<std::string, std::string>> stage_results;
  double bg_last_acquisition = 0;  // wall s
  // The tries of each stage on each network met in this life, by network (the
  // store's seat key) and stage: a return to a network finds its stops.
  std::map<std::string, std::map<std::string, BackgroundTries>> bg_tries;
  bool bg_off_logged = false;
  NetworkCost bg_cost = NetworkCost::unknown;
  bool bg_cost_logged = false;
  std::string bg_last_status;
};

}  // namespace lineest
