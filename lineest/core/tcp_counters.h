// System-wide TCP segment counters for the retransmission and sent-segment
// figures of the main loop and the burst capture. Linux keeps one Tcp counter
// set for IPv4 and IPv6 together: it is reported in the IPv4 outputs and the
// IPv6 outputs are 0, so sums over both families stay right.
#pragma once

#include <cstdint>

namespace lineest {

// False (outputs untouched) when the statistics cannot be read; else writes the
// outputs that are given (32-bit, as callers take wrapping differences).
bool read_tcp_segment_counters(std::uint32_t* out_segs_v4, std::uint32_t* out_segs_v6,
                               std::uint32_t* retrans_v4, std::uint32_t* retrans_v6);

}  // namespace lineest
