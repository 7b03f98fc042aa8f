// The ACK clock's sustained rate: the tx ranker's candidates are modes of
// ACK-clock rates over 1, 2 and 4 poll samples, and a window of a few polls
// holds a whole number of ACKs over a whole number of poll periods, so every
// candidate sits on a lattice  n x (bytes per ACK) / (m x poll period).  At
// 10 Mbit/s with 1 ms polls and an ACK every 2.4 ms the lattice points near
// the line are 9.4 and 10.4 Mbit/s: the picked candidate names the line's
// mode, but its rate can be off by half a lattice step.
// Windows long enough to hold many ACKs (at least 500 ms, and at least 16 ACK
// units at the rate asked about) have no such lattice; the strongest mode of
// their rates within the tolerance of a pick is the pick's sustained rate.
//   window rate = (ACK measure after u up to v) x bytes per unit / (t[v] - t[u])
//   with v the first sample at least the span after u; no window spans a gap
//   of more than 100 ms (as the candidates' windows)
// A receiver that coalesces what arrives (GRO, LRO) acks once a batch, and its
// batches grow and shrink with its own load: over an epoch the bytes an ACK
// covers then drift by a factor of 2 to 5, and a count of ACKs times their mean
// coverage no longer follows the bytes delivered (at 1 Gbit/s the sustained
// windows read 1.5 x the line where the ACKs came densest). Such stretch ACKs
// show in their mean coverage: a receiver that acks every other segment covers
// 2 segments an ACK, a coalescing one tens.
// Pure; estimator thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "lineest/analysis/rate_modes.h"
#include "lineest/analysis/tx_ranker_features.h"

namespace lineest {

// Modes (bytes/s, mass) of the series' rates over windows of at least span_us;
// empty with fewer than 50 windows or an invalid series.
[[nodiscard]] std::vector<RateMode> ack_clock_span_modes(const AckSeries& series, std::int64_t span_us);

// The sustained rate of a picked candidate: the strongest span mode within a
// factor 1 + tolerance of the pick (windows of at least 500 ms and 16 ACK
// units at the pick's rate); none when no mode lies that near.
[[nodiscard]] std::optional<double> ack_clock_sustained_rate(const AckSeries& series, double pick_Bps,
                                                             double tolerance);

// Upload bytes an ACK covers, in full segments of the given MTU (tx octets per
// ACK over the series' bins); 0 for an invalid series or MTU.
[[nodiscard]] double ack_segments_per_ack(const AckSeries& series, double mtu);

// From this many segments an ACK on, the ACK count is no clock of the upload.
constexpr double kStretchAckSegments = 4;

// The sustained send rate, for stretch ACKs: the strongest mode of the
// upload's own bytes over long windows (at least 500 ms, none across a gap of
// more than 100 ms). A sender held by the line sends what the ACKs return, so
// over half a second it sends what the line delivered (plus what it resent).
// Polls of small frames alone count nothing (poll_sends_upload_data).
// None when the series holds fewer than 50 windows.
[[nodiscard]] std::optional<double> sent_sustained_rate(const PollSeries& tx);

// True when one of the poll's frames can carry upload data: a frame of at
// least 800 B with the others at their smallest (42 B). A poll of small frames
// alone sends none: the program's own exchanges with the router (a UPnP
// query's handshake, request and close, about 1 kB a second on the LAN, never
// on the line), pure ACKs, probes.
[[nodiscard]] bool poll_sends_upload_data(std::int64_t packets, std::int64_t octets);

// The bytes/s the polls without upload data sent, from the series' first poll
// to its last (the first poll's bytes were counted before that span); 0 for
// fewer than two polls.
[[nodiscard]] double non_data_send_rate(const PollSeries& tx);

}  // namespace lineest
