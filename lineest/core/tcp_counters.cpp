/*
 * Copies the system's sent and retransmitted TCP segment counts into those outputs the caller
 * passes.
 */
#include "lineest/core/tcp_counters.h"

#include "lineest/os/proc_net.h"

namespace lineest {

bool read_tcp_segment_counters(std::uint32_t* out_segs_v4, std::uint32_t* out_segs_v6,
                               std::uint32_t* retrans_v4, std::uint32_t* retrans_v6) {
  const auto counts = os::read_tcp_segment_counts();
  if (!counts) return false;
  // The cast keeps the low 32 bits: a total of 4294967300 would be written as 4.
  if (out_segs_v4 != nullptr) *out_segs_v4 = static_cast<std::uint32_t>(counts->out_segs);
  if (out_segs_v6 != nullptr) *out_segs_v6 = 0;
  if (retrans_v4 != nullptr) *retrans_v4 = static_cast<std::uint32_t>(counts->retrans_segs);
  if (retrans_v6 != nullptr) *retrans_v6 = 0;
  return true;
}

}  // namespace lineest
