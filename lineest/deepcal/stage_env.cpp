#include "lineest/deepcal/stages.h"

namespace lineest {

StageResult stage_env(DeepCalContext&) { return stage_skipped("not available"); }

}  // namespace lineest
