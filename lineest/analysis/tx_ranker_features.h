// Candidate tx line rates read from the ACK clock, and an 11-value feature row
// per candidate for the tx tree model.
//   data bin   = a 0.5 s bin whose tx side sends >= 25 kB in packets >= 800 B
//   ACK series = the small rx packets (<= 150 B mean) of the data bins, each
//                poll counting only its frames of the upload's ACK size
//                (ack_frames.h): the program's own small packets are no ACKs
//   tx rate    = ACKs over l samples x tx bytes per ACK x 1e6 / their span,
//                l = 1, 2, 4 samples, within 100 ms gaps
//   candidate  = a mode of one lag's rates; modes within 5 % are one candidate
// When a packet counter stalls the ACKs are counted from rx octets at the mean
// ACK size (byte path). It does not tell which candidate is the line, nor whether
// the ACKs belong to the upload: both are the model's and the decision's.
#pragma once

#include "lineest/analysis/rx_ranker_features.h"

#include <cstdint>
#include <vector>

namespace lineest {

struct PollSeries;

// What the ACK series build saw; the caller zeroes it and sets sane to 1.
struct TxRankerStats {
  std::uint32_t rx_samples = 0;
  std::uint32_t tx_samples = 0;
  std::int32_t accepted_bins = 0;
  std::uint32_t bins = 0;
  std::int32_t data_bins = 0;
  double rx_bytes_per_packet = 0;  // mean rx packet in the data bins
  double tx_bytes_per_packet = 0;
  double min_tx_bytes_per_packet = 0;  // smallest bin mean (packet path only)
  double max_tx_bytes_per_packet = 0;  // largest bin mean (packet path only)
  std::int64_t acks = 0;
  double ack_frame_bytes = 0;  // the upload's pure ACK size (packet path); 0: every rx packet counted
  double tx_bytes_per_ack = 0;  // with ack_frame_bytes: tx bytes an ACK of the series covers
  std::uint8_t sane = 1;       // cleared by an absurd packet size and on the byte path
  std::uint8_t byte_path = 0;  // ACKs counted from octets: a packet counter stalled
};

struct AckSeries {
  std::vector<std::int64_t> times;   // us, ascending
  std::vector<std::int64_t> values;  // rx packets (packet path) or rx octets (byte path)
  double bytes_per_unit = 0;         // tx octets per unit of value
  double units_per_ack = 0;          // 1 on the packet path; the mean ACK size on the byte path
  bool valid = false;
};

constexpr std::size_t kTxFeatureCount = 11;

// rtt_floor_us and rx_reference (bytes/s) are 0 when unknown.
[[nodiscard]] RankerRows tx_ranker_features(const PollSeries& rx_series, const PollSeries& tx_series,
                                            double rtt_floor_us, double rx_reference, TxRankerStats* stats);
[[nodiscard]] AckSeries tx_ack_series(const PollSeries& rx_series, const PollSeries& tx_series, TxRankerStats* stats);
// The byte path over the given ascending tx bins (0.5 s bin numbers).
[[nodiscard]] AckSeries tx_ack_series_bytes(const PollSeries& rx_series, const PollSeries& tx_series,
                                            const std::vector<std::int64_t>& bins, TxRankerStats* stats);

}  // namespace lineest
