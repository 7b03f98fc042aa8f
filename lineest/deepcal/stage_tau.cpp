#include "lineest/deepcal/stages.h"

namespace lineest {

StageResult stage_tau(DeepCalContext&) { return stage_skipped("not available"); }

}  // namespace lineest

namespace lineest {
int DeepCalContext::reuse_ttl() { return dp_ttl; }
}  // namespace lineest
