// What one transfer itself proves of the line, and what it cannot.
//
// A reading that goes out as a lower bound, as a follow-run reading or as the
// row's newest reading is bounded by the transfer it came from:
//   sent    = its own bytes over the time it was sending (100 ms bins at
//             least half as busy as its median busy bin, above the capture
//             trigger), less what it resent: it carried no more than that;
//   carried = what the line carried of it while the line held it (an
//             upload's queue drain over a second or more, a download's held
//             second while the downlink queue stood): at least that.
//   bounded = min(max(reading, carried), sent)   (sent wins where they cross)
// A stretch of the transfer (its slowest 300 ms, one clump of ACKs) and the
// transfer as a whole can disagree: the transfer as a whole is what the line
// carried, unless the stretch shows a boost bucket running dry.
// What it does not do: tell whether the line or the sender held the transfer;
// that is the decision's evidence (the standing queue, the resent share).
#pragma once

#include <optional>
#include <string>

#include "lineest/analysis/paced_poll.h"

namespace lineest {

// The rate of the busy part of a series (bytes/s, as counted): its
// bytes in the 100 ms bins that ran at least half its median busy bin and above
// active_Bps, over their time; nullopt without such a bin. The first poll's
// delta was counted before the series began and is left out.
[[nodiscard]] std::optional<double> busy_rate(const PollSeries& series, double active_Bps);

struct TransferBound {
  double carried_Bps = 0;  // 0: nothing shows what the line carried
  double sent_Bps = 0;     // 0: unknown, nothing caps a reading
  // The reading bounded by the transfer: raised to what it carried, capped at
  // what it sent. 0 stays 0 (no reading).
  [[nodiscard]] double bound(double reading_Bps) const;
  // The same, with why it moved ("" where it did not move).
  [[nodiscard]] double bound(double reading_Bps, std::string& why) const;
};

}  // namespace lineest
