// Shared helpers of the probe sockets (ICMP echo, TTL-limited UDP): kernel time
// stamping set-up and the reading of one error-queue message. Internal to the
// OS layer.
#pragma once

#include <cstdint>
#include <optional>

namespace lineest::os::probe_detail {

// Turns on software send and receive time stamps (SO_TIMESTAMPING, TSONLY, OPT_ID).
// Done at socket creation: the first error after enabling may carry no stamp.
// Returns false when the kernel refuses (the caller then times in user space).
bool enable_timestamping(int fd);

struct ErrQueueEntry {
  enum class Kind { none, icmp, tx_stamp, other } kind = Kind::none;
  std::uint8_t icmp_type = 0;
  std::uint8_t icmp_code = 0;
  std::uint32_t offender_be = 0;
  // The destination port of the datagram an ICMP error answers (host order; 0
  // when not given): tells apart the answers of datagrams sent to several ports.
  std::uint16_t original_port = 0;
  std::optional<std::int64_t> stamp_realtime_ns;  // kernel stamp carried with it
  std::uint32_t stamp_id = 0;                     // OPT_ID counter of a tx stamp
  // The leading bytes of the original datagram (for ICMP errors of raw/datagram sockets).
  std::uint8_t payload[64] = {};
  std::size_t payload_len = 0;
};

// Reads one message from the socket's error queue; empty when none is queued.
std::optional<ErrQueueEntry> read_error_queue(int fd);

// Realtime stamp (SCM_TIMESTAMPING software slot or SCM_TIMESTAMPNS) of a message's controls.
std::optional<std::int64_t> control_stamp_ns(const void* msghdr_ptr);

std::int64_t realtime_now_ns();

}  // namespace lineest::os::probe_detail
