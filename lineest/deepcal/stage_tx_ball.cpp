#include "lineest/deepcal/stages.h"

namespace lineest {

StageResult stage_tx_ball(DeepCalContext&) { return stage_skipped("not available"); }

}  // namespace lineest
