// The shaping verdict of a line's burst-pass rate against its line rate:
//   "tolerant" burst pass >= 1.5 x line (the access port lets bursts through)
//   "shaped"   burst pass <= 1.2 x line (bursts are held to the line)
//   "unknown"  in between, or either rate not above 0
#pragma once

namespace lineest {

const char* shaping_verdict_name(double burst_pass_Bps, double line_Bps);

}  // namespace lineest
