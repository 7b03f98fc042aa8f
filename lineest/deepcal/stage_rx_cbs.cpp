#include "lineest/deepcal/stages.h"

namespace lineest {

StageResult stage_rx_cbs(DeepCalContext&) { return stage_skipped("not available"); }

}  // namespace lineest
