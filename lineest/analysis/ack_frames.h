// The upload's ACKs among the frames a counter poll received. During an
// upload the receiver's pure ACKs all have one size A (66 B over IPv4 with
// time stamps, 86 B over IPv6) or A plus one to three SACK blocks
// (+12, +20, +28 B); the program's own small packets that arrive meanwhile
// (probe replies, UPnP answers, DNS) have other sizes. On a slow uplink they
// are a quarter of the rx packets and come in clumps: an ACK clock that counts
// them reads its clean windows that share low.
//   A          = the commonest size of the single-frame polls (small frames
//                only), when it holds half of them
//   ACKs(p, o) = p            when o - p A is a sum of p SACK extras
//              = the largest j < p whose remainder o - j A fits p - j
//                frames of any other size (42 .. 1518 B)
// A poll that also holds a frame too large for any ACK (above max_ack_bytes)
// marks an exchange of the program's own (a UPnP query's answer): that
// exchange's own pure ACKs have the ACK size, so the caller leaves the polls
// around it out. Another flow's pure ACKs of the same size far from such a
// frame still count.
#pragma once

#include <cstdint>
#include <vector>

namespace lineest {

struct PollSeries;

// No pure ACK (with options, over IPv6) is larger.
inline constexpr double kLargestAck_bytes = 150;

// The pure ACK size A of the polls (packets and octets per poll, same length),
// 0 when no size dominates. Frames above max_ack_bytes never vote.
[[nodiscard]] std::int64_t learn_ack_frame_bytes(const std::vector<std::int64_t>& pkts,
                                                 const std::vector<std::int64_t>& octets, double max_ack_bytes);

// The ACKs among the packets and octets of one poll; with ack_bytes 0 every
// packet counts.
[[nodiscard]] std::int64_t ack_frames_of_poll(std::int64_t packets, std::int64_t octets, std::int64_t ack_bytes);

// True when the poll holds, beside its ACKs, a frame larger than max_ack_bytes
// (ack_bytes 0: never).
[[nodiscard]] bool poll_holds_exchange_frame(std::int64_t packets, std::int64_t octets, std::int64_t ack_bytes,
                                             double max_ack_bytes);

// The upload's ACKs of each poll of an rx series: its frames of the ACK size,
// none in the polls within the margin of an exchange frame (those polls are
// flagged). With ack_bytes 0 every packet counts and nothing is flagged.
struct UploadAcks {
  std::vector<std::int64_t> acks;
  std::vector<std::uint8_t> near_exchange;
  std::vector<std::int64_t> exchange_us;  // the exchange frames' poll times, ascending
  // True when t_us lies within the margin of an exchange frame.
  [[nodiscard]] bool near(std::int64_t t_us) const;
};
[[nodiscard]] UploadAcks upload_acks(const PollSeries& rx, std::int64_t ack_bytes);

}  // namespace lineest
