// What one upload reads of the uplink, before anything is decided from it.
//   pick     = the tx ranker's ACK-clock rate, read again over long windows
//              (sustained ACK clock); where the ACK count is no clock (stretch
//              ACKs) or agrees with them, the upload's own bytes sent while the
//              line held it, less what was resent
//   held     = the uplink queue stood through the upload (or a loss held it):
//              the line, not the sender, set its pace; a queue that stood and
//              overflowed (more than a tenth resent) held it too where the
//              upload delivered steadily (its window rates between what it
//              sent while sending, less what it resent, and that plus what it
//              resent): that delivered rate, never above the window rates, is
//              the reading; the drain, which counts the dropped segments, is none
//   disputed = the ACK clock and the upload's own bytes part by more than a
//              tenth, or a boost bucket ran dry under the pick: no reading,
//              the reason said
//   sent     = its bytes in its busy 100 ms bins, less the program's own
//              exchanges and what was resent: no reading of it is above this
//   carried  = what the line carried of it while it held it (the queue's drain
//              over a second or more, else its bytes over long windows): none
//              is below this
// A slowest stretch of the upload (the RTT sampler's, while the queue stood)
// stands for a boost bucket running dry only where the upload shows one: it
// ran fast first and slower to its end, on a capture that kept its pace, and
// the slow part is no pause of the sender. Then the stretch caps what the
// upload says of the line; otherwise the upload as a whole stands.
// What it does not do: decide, commit or publish anything; the decision and
// the reading gate do, with this as the transfer's evidence.
#pragma once

#include <optional>
#include <string>

#include "lineest/analysis/paced_poll.h"
#include "lineest/analysis/tree_model.h"
#include "lineest/analysis/tx_ranker_features.h"
#include "lineest/decisions/transfer_bound.h"

namespace lineest {

struct TxDecisionInput;
struct TxDecisionHooks;

struct TxReading {
  RankerPick pick;  // after its rewrites
  TxRankerStats stats;
  bool basis_flagged = false;  // the counter-basis check kept the ranker out
  double ack_rate_Bps = 0;     // the pick's ACK-clock rate before a sent-bytes rewrite
  std::optional<double> sent_long_Bps;  // the upload's bytes over long windows
  double drain_net_Bps = 0;    // the queue's drain without our own exchanges (any span)
  bool hold_broken = false;    // the queue emptied later while the sender sent on below the line
  bool queue_stood = false;    // the uplink queue stood through the upload
  bool overflowed = false;     // it stood and more than a tenth was resent: it overflowed
  bool overflow_steady = false;  // and the upload delivered at its window rates: the line held it
  bool drain_read = false;     // its drain spans a second or more
  double drain_Bps = 0;        // that drain, without our own exchanges
  double segments_per_ack = 0;
  bool unclocked = false;      // stretch ACKs: the ACK count is no clock
  bool sent_read = false;      // the pick is the upload's own bytes the line held
  bool stretched = false;      // nothing the ACK count reads is a reading
  std::string unread;          // why the sent bytes gave no reading
  std::string disputed;        // why the pick is no reading (a sentence for the bound)
  double disputed_sent_Bps = 0;
  bool bucket_dispute = false;  // the pick ran above the slowest stretch of a bucket that ran dry
  double slowest_Bps = 0;       // the queue's slowest stretch, without our own exchanges
  bool bucket_shape = false;    // the upload ran fast first and slower to its end
  bool line_held = false;       // the queue stood, nothing foreign, few resent
  double upload_Bps = 0;        // its busy-bin rate without our own exchanges
  TransferBound transfer;       // sent and carried, as the gate takes them
  double held_bound_Bps = 0;    // what the line carried while the queue stood (disputed or no pick)
};

// The reading of the epoch's upload; writes its rewrites' sentences to the note.
[[nodiscard]] TxReading read_tx_transfer(const TxDecisionInput& in, const TxDecisionHooks& hooks, double reference_Bps);

// An upload that ran fast first and slower to its end: its first quarter of
// busy time at least kStretchBucketExcess x its last half, the last half no
// faster than the slowest stretch allows and never back near the first, on a
// capture that kept its pace. series is the upload's send counter.
[[nodiscard]] bool upload_shows_bucket(const PollSeries& series, double slowest_Bps, double active_Bps);

}  // namespace lineest
