// The common opening of the upload stages that flood towards the sink and read
// a hop's Time-Exceeded answers: the flood permit, a prober bound to it, and
// the Time-Exceeded cool-down.
//
// Cool-down: short trains of tiny datagrams to the hop (TTL-limited) until 9 of
// 10 answer or 5 s have passed, so the hop's answer allowance is full before a
// stage times its markers against it. It measures nothing of the line.
#pragma once

#include <string>

#include "lineest/deepcal/deepcal.h"
#include "lineest/probes/ttl_train.h"

namespace lineest {

// The run's flood permit allows a flood towards host (false without a permit).
bool flood_permitted(const DeepCalContext& ctx, const std::string& host);

// A prober on the real sockets whose floods ask the run's flood permit.
RealActiveProber stage_prober(DeepCalContext& ctx);

struct TeCooldown {
  double waited_s = 0;
  int replies = 0;  // answers to the last train
};

// Runs the cool-down against host at ttl (ends early when the run is cancelled)
// and emits its "te-cooldown: ..." line.
TeCooldown te_cooldown(DeepCalContext& ctx, ActiveProber& prober, const std::string& host, int ttl);

}  // namespace lineest
