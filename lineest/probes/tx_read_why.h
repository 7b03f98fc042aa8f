// Why an upload burst gave no value, as one word for the press log and one
// sentence for the trace and the burst button. A press that cannot read says
// what stopped it, not only that it stopped.
#pragma once

#include <string>

namespace lineest {

enum class TxReadWhy {
  none,
  few_answers,   // the line's first hop answered too few of the probes
  no_queue,      // no burst built a queue to time (a large speed-boost allowance, or a host no faster than the line)
  busy,          // answers or sends were held up: a busy computer or hop
  disagree,      // readings came, but too far apart to trust
  budget,        // the press's share of the line ran out first
  drains_bent,   // the drains of several burst sizes did not lie on one line
  one_size,      // only one burst size could be read (the router's queue leaves no room for a second)
  unreachable,   // the bursts never filled the router's queue enough to time
  over_link,     // the reading came out above the adapter's own link speed
  held,          // an uncertain reading below a measured line, which it may not lower
  slow_hop,      // runs read, but none showed the shaper's bucket: they may be a slower hop's pace after it
  read_slow,     // the bursts drained a queue, but read the line so slow that streams paced from them never outran it
  no_growth,     // a larger burst drained no longer than the smaller one it was to confirm
  shallow_queue, // larger bursts overflowed the router's queue: their drains stopped growing short of a reading
};

[[nodiscard]] const char* to_string(TxReadWhy why);
// One sentence for the user (empty for `none`).
[[nodiscard]] std::string tx_read_why_sentence(TxReadWhy why);
// The band search's reason text (its first word) as a why.
[[nodiscard]] TxReadWhy tx_read_why_of_band_reason(const std::string& reason);

}  // namespace lineest
