// The rx bursts summary and the passive knee of a token-bucket line.
//   bracket: the burst pass's knee [k, k] when known, else the rx peak record's
//            learned knee bracket, else none
//   summary: the epoch's from-idle windows (50 ms gap, 600 ms span, 4 changes)
//            against the bracket: sub-bucket / super-bucket / indeterminate
//   knee:    (window bytes, onset rate) pairs of single-window idle-gated
//            epochs split into a peak mode and a CIR mode: the bucket bracket
// Also the shaping verdict of a burst-pass rate against the line. It measures
// nothing itself and never commits; the rx onset reads the summary.
// Pure: the state is the caller's, texts go to the sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lineest/analysis/paced_poll.h"
#include "lineest/decisions/bucket_verdicts.h"
#include "lineest/decisions/shaping_verdict.h"
#include "lineest/store/store_records.h"

namespace lineest {

using TextSink = std::function<void(const std::string&)>;

struct RxBucketState {
  BucketBracketVerdict bursts;        // of the last rx-dominant epoch
  BucketBracket bracket;              // used for it
  std::vector<double> windows_b;      // its from-idle windows' bytes
  int logged_klass = 0;
  BytesRatePairs knee_pairs;
};

// The bracket the line's records give (empty: none known).
BucketBracket rx_bucket_bracket(const SeatFacts& line);

void summarize_rx_bursts(RxBucketState& state, const SeatFacts& line, const PollSeries& series, bool rx_dominant,
                         const std::vector<std::uint8_t>& gap_marks, const TextSink& sink);

// Adds a knee pair and, when the pair modes moved, rewrites peak with the new
// bracket; true when peak changed (the caller refreshes and saves).
bool rx_passive_knee(RxBucketState& state, double window_b, double rate_Bps, RxPeak& peak, double now,
                     const TextSink& sink);

}  // namespace lineest
