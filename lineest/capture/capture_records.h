// Records of the per-flow capture. On Linux the per-flow "trace" is a packet
// capture of the measured interface (headers only) plus sock_diag dumps of the
// open TCP connections (at start, and their smoothed RTT once a second); the
// decoder turns both into these records:
//
//   EtwByteEntry   per TCP connection: the sequence counters at the start of
//                  the window and now (bytes moved = last - first, mod 2^32);
//   EtwFlowEvent   connection lifecycle: rundown (open at start), connect,
//                  close (FIN from both sides or RST), UDP flow close;
//   EtwUdpSample   one UDP datagram;
//   IcmpRecord     one ICMP message (inbound errors and echo replies witness hops).
//
// Times are event times on the capture clock: CLOCK_MONOTONIC nanoseconds
// (kCaptureTicksPerSecond ticks a second). A connection's `tcb` is a 64-bit
// hash of its two ends, the same for every record of one connection, never 0.
// Nothing here estimates anything; it only carries what the packets say.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace lineest {

// Ticks of the capture clock a second (CLOCK_MONOTONIC nanoseconds).
inline constexpr std::int64_t kCaptureTicksPerSecond = 1000000000;

// One side of a connection.
struct EtwEndpoint {
  std::string addr;  // dotted IPv4, IPv6 text; an IPv4-mapped IPv6 address as plain IPv4; empty when absent
  std::uint16_t port = 0;  // host order
  bool is_v6 = false;
  bool loopback = false;     // 127.0.0.0/8 or ::1
  bool unspecified = false;  // 0.0.0.0 or ::
  bool link_local = false;   // 169.254.0.0/16 or fe80::/10
  bool operator==(const EtwEndpoint&) const = default;
};

// The accumulated TCP counters of one connection since the last drain.
struct EtwByteEntry {
  std::uint64_t tcb = 0;
  std::int64_t first_time = 0;
  std::int64_t last_time = 0;
  std::uint32_t rcv_nxt_first = 0, rcv_nxt_last = 0;  // our ACK numbers: bytes received in order
  bool rcv_nxt_valid = false;
  std::uint32_t snd_una_first = 0, snd_una_last = 0;  // the peer's ACK numbers: bytes acknowledged
  bool snd_una_valid = false;
  std::uint32_t snd_max_first = 0, snd_max_last = 0;  // end of our latest segment
  bool snd_max_valid = false;
  std::uint32_t seq_no_first = 0, seq_no_last = 0;    // sequence number of our latest segment
  bool seq_no_valid = false;
  bool seq_no_backwards = false;
  std::uint32_t srtt_min = 0;  // microseconds
  std::int32_t srtt_samples = 0;
  std::uint64_t sender_limited_first = 0, sender_limited_last = 0;
  std::uint64_t receiver_limited_first = 0, receiver_limited_last = 0;
  std::uint64_t congestion_limited_first = 0, congestion_limited_last = 0;
  bool limited_valid = false;
  std::int32_t rcv_wnd_samples = 0;
  std::int32_t zero_window_samples = 0;
  bool operator==(const EtwByteEntry&) const = default;
};

// The kind of a decoded event.
enum class EtwFlowKind : std::int32_t {
  none = 0,
  rundown = 1,
  connect = 2,
  close = 3,
  udp_close = 4,
  update = 5,
  udp_datagram = 6,
  tcp_stats = 7,
  tcp_stats_alt = 8,
  offload_segments = 9,
  icmp = 10,
  tcp_stats_ext = 11,
  interface_offload = 12,
};

// Event ids the decoder gives its records (the kind follows from the id).
inline constexpr std::uint16_t kEventRundown = 1300;      // open at start (sock_diag)
inline constexpr std::uint16_t kEventConnect = 1033;      // handshake seen from the opening side
inline constexpr std::uint16_t kEventAccept = 1002;       // handshake seen from the answering side
inline constexpr std::uint16_t kEventCloseFin = 1038;     // FIN seen in both directions
inline constexpr std::uint16_t kEventCloseReset = 1040;   // RST
inline constexpr std::uint16_t kEventUdpClose = 1397;
inline constexpr std::uint16_t kEventUdpSend = 1169;
inline constexpr std::uint16_t kEventUdpReceive = 1170;
inline constexpr std::uint16_t kEventTcpStats = 1156;
inline constexpr std::uint16_t kEventIcmp = 1422;

// TCP state value of an established connection in flow events.
inline constexpr std::uint32_t kFlowStateEstablished = 4;

// One connection lifecycle event (kinds 1 to 5).
struct EtwFlowEvent {
  EtwFlowKind kind = EtwFlowKind::none;
  std::uint16_t event_id = 0;
  std::uint8_t version = 0;
  std::int64_t time = 0;
  std::uint64_t tcb = 0;
  EtwEndpoint local, remote;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> state;
  EtwByteEntry final_entry;  // kinds 3 and 4: the entry removed from the byte table at the close
  bool has_final_entry = false;
  // Linux: the socket's owner, from the start-up dump (0 when unknown). The
  // owning process is found from the inode where it matters.
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// Flag bits of EtwUdpSample::flags.
inline constexpr std::uint8_t kUdpFlagSend = 1;
inline constexpr std::uint8_t kUdpFlagV6 = 2;
inline constexpr std::uint8_t kUdpFlagLoopback = 4;
inline constexpr std::uint8_t kUdpFlagUnspecified = 8;
inline constexpr std::uint8_t kUdpFlagLinkLocal = 16;
inline constexpr std::uint8_t kUdpFlagRemoteValid = 32;

// One UDP datagram.
struct EtwUdpSample {
  std::int64_t time = 0;
  std::uint64_t bytes = 0;     // UDP payload bytes
  std::uint32_t messages = 0;
  std::uint32_t pid = 0;       // the program's pid on one of its own sockets' ports, else 0 (not known from a packet)
  std::uint16_t remote_port = 0, local_port = 0;
  std::uint8_t flags = 0;
  std::uint8_t addr_text_len = 0;
  std::array<std::uint8_t, 16> addr_raw{};  // 4 bytes (IPv4, network order) or 16 (IPv6)
  std::array<char, 46> addr_text{};
};

// One ICMP message.
struct IcmpRecord {
  std::int64_t time = 0;
  bool has_hop = false;       // a usable source address: the hop that sent it
  std::uint8_t witness = 0;   // 0 none, 1 time exceeded, 2 destination unreachable, 3 echo reply
  std::uint8_t code = 0;
  std::uint8_t ip_version = 0;  // 4, 6 or 0
  std::uint8_t direction = 0;   // 0 outbound, 1 inbound
  std::uint8_t type = 0;
  std::array<std::uint8_t, 16> source{};  // the sender's address (4 or 16 bytes)
};

// A decoded TCP statistics sample (one TCP segment on Linux).
struct TcpStatsSample {
  std::uint64_t tcb = 0;
  std::int64_t time = 0;
  std::uint32_t rcv_nxt = 0, snd_una = 0, snd_max = 0, seq_no = 0, srtt = 0, rcv_wnd = 0;
  std::uint64_t sender_limited = 0, receiver_limited = 0, congestion_limited = 0;
  std::uint8_t present = 0;
};
// Bits of TcpStatsSample::present.
inline constexpr std::uint8_t kStatRcvNxt = 1;
inline constexpr std::uint8_t kStatSndUna = 2;
inline constexpr std::uint8_t kStatSndMax = 4;
inline constexpr std::uint8_t kStatSeqNo = 8;
inline constexpr std::uint8_t kStatSRtt = 16;
inline constexpr std::uint8_t kStatRcvWnd = 32;
inline constexpr std::uint8_t kStatLimited = 64;

enum class EtwCaptureState : std::int32_t {
  idle = 0,
  starting = 1,
  seeded = 2,
  unseeded = 3,
  degraded = 4,
  failed = 5,
};
const char* etw_capture_state_name(EtwCaptureState state);

// Interface offload-state events: Linux has none from the capture (ethtool
// feature notifications are read elsewhere); kept for the status layout.
struct InterfaceOffloadTally {
  std::array<std::uint64_t, 7> counts{};  // ids 1226, 1514, 1516, 1613, 1614, 1627, 1628
  std::uint64_t invalid = 0;
  struct Value {
    bool present = false;
    std::uint32_t value = 0;
  };
  // TcpRscDisabledMask, UdpUroDisabledMask, UdpUsoDisabledMask, TcpRscEnabledIpv4,
  // OffloadRscEnabledIpv4, TcpRscEnabledIpv6, OffloadRscEnabledIpv6, SwUroEnabled,
  // HwUroEnabled, Event, IfIndex
  std::array<Value, 11> values{};
  bool if_index_changed = false;
};

// The capture's status snapshot.
struct EtwCaptureStatus {
  EtwCaptureState state = EtwCaptureState::idle;
  std::int64_t last_event_time = 0;
  std::int32_t rundown_events = 0;
  std::uint8_t rundown_version = 0;
  std::uint64_t events = 0;
  std::uint64_t flow_event_drops = 0;
  std::uint64_t udp_sample_drops = 0;
  std::uint64_t udp_parse_failures = 0;
  std::uint64_t udp_batch_peak_bytes = 0;
  double events_per_s = 0;
  double consumer_cpu = 0;  // 1.0 = one full processor
  bool extended_keywords = false;
  std::int32_t keyword_switches = 0;
  std::int32_t layouts_learned = 0, layouts_failed = 0, layouts_disabled = 0, layouts_trusted = 0,
               layouts_pending = 0;
  std::uint32_t layout_versions = 0;
  std::uint64_t table_refusals = 0;
  std::uint64_t seq_no_regressions = 0, time_regressions = 0;
  std::uint32_t events_lost = 0;   // frames the kernel dropped at the ring (PACKET_STATISTICS)
  std::uint32_t buffers_read = 0;  // ring blocks read
  std::int32_t icmp_capability = 0, icmp_level = 0;
  std::uint64_t icmp_records = 0, icmp_tx = 0, icmp_tx_v4 = 0, icmp_echo_requests = 0, icmp_v6 = 0,
                icmp_admitted = 0, icmp_time_exceeded = 0, icmp_unreachable = 0, icmp_echo_replies = 0,
                icmp_no_hop = 0, icmp_undecoded = 0, icmp_ring_drops = 0, icmp_discarded = 0;
  std::int32_t icmp_ring_fill = 0;
  bool offload_probed = false;
  std::array<std::int32_t, 3> offload_capability{};
  std::array<std::int32_t, 3> offload_level{};
  bool extended_bit = false;
  InterfaceOffloadTally interface_offload;
  std::int32_t error = 0;  // errno of the failed step, 0 when none
  std::optional<std::string> failed_step;  // "start", "open", "enable", "keywords", "rsclevel", "processtrace"

  bool is_seeded() const { return state == EtwCaptureState::seeded; }
};

}  // namespace lineest
