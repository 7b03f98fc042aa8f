// Counter basis: a NIC that merges segments before counting them (receive
// coalescing, segmentation offload) reports fewer, larger "packets"; an epoch
// whose average bytes per packet exceeds what one wire frame can carry shows a
// POST-MERGE counter, whose per-packet features are meaningless.
//   wire bound = max(MTU + 22, 1522) bytes (MTU 1500 when unknown)
// A send counter is judged against what the kernel hands the driver: while TCP
// segmentation offload runs, a "packet" of the send counter is a whole
// super-packet of up to the link's GSO maximum, which leaves as wire frames.
// Such a counter is not merged beyond the wire; only a unit larger than the
// GSO maximum is.
//   send bound = max(wire bound, GSO maximum + 22) with TSO active, else the wire bound
#pragma once

#include <cstdint>
#include <string>

#include "lineest/analysis/paced_poll.h"
#include "lineest/store/store_records.h"

namespace lineest {

[[nodiscard]] double counter_wire_bound(double mtu);
// gso_max_bytes 0 when the link does not tell (Linux's 64 KiB default applies).
[[nodiscard]] double send_counter_unit_bound(double wire_bound, const NicOffloads& offloads, double gso_max_bytes);

// Wire bytes of a send counter that counts segmentation-offload super-packets.
// Such a counter adds a super-packet's length, which holds its headers once,
// while the line carries one set of headers per wire segment; the shaper at
// the far end counts whole frames. Each poll's segments are restored from its
// payload and its octets raised by the headers of the extra segments:
//   segments = max(packets, ceil((octets - packets x H) / MSS))
//   wire     = octets + (segments - packets) x H
//   H = 66 (Ethernet 14, IPv4 20, TCP 20, time stamps 12), MSS = MTU - 52
// A poll of whole frames (one segment a packet), or one that counted no
// packet (a lagging packet counter), is left as it is.
[[nodiscard]] PollSeries wire_basis_send_series(const PollSeries& series, double mtu);
// True when the send counter counted super-packets: polls whose packets
// average more than one wire frame carry at least half the series' bytes.
[[nodiscard]] bool counts_super_packets(const PollSeries& series, double mtu);
// The sum of a series' octets.
[[nodiscard]] std::int64_t series_octets(const PollSeries& series);

// Records a POST-MERGE finding for a direction (0 rx, 1 tx) in the certificate;
// false when that direction was already recorded (nothing changes then).
bool record_post_merge(BasisCert& cert, int direction, double avg_bpp, double ub, double now_unix_s);
[[nodiscard]] std::string post_merge_line(int direction, double avg_bpp, double ub, double max_step_bpp,
                                          long long pkts);

}  // namespace lineest
