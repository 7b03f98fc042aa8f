#include "lineest/deepcal/stages.h"

namespace lineest {

StageResult stage_nicfp(DeepCalContext&) { return stage_skipped("not available"); }

}  // namespace lineest

namespace lineest {
double ladder_cost_bytes() { return 0; }
}  // namespace lineest
