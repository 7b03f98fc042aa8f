// The tx burst's guard against a shaper's token bucket: the band search reads
// the uplink from bursts of one size, which a bucket lets partly pass without
// queueing; the drain slope over two burst sizes does not see the bucket, nor
// do paced streams (paced_stream.h), which read fast lines.
#pragma once

#include <string>
#include <vector>

#include "lineest/probes/band_search.h"
#include "lineest/probes/paced_stream.h"
#include "lineest/probes/ttl_train.h"
#include "lineest/probes/tx_read_why.h"

namespace lineest {

struct BucketSlopeProbe {
  std::string target;
  int dp_ttl = 0;
  int ifindex = 0;
  std::string flood_host;
  int flood_port = 0;
  double queue_bytes = 0;  // the router's usable uplink queue; 0 when unknown
  double spent_bytes = 0;  // what the search before it put on the wire (0: not known)
  // The fast first reading the search ended on (BandResult::first_Bps; 0: none).
  double fast_first_Bps = 0;
};

// Bursts at the second size a slope needs: each may read late on its own (a
// sender held up on a busy host), the median of them does not.
inline constexpr int kSecondSizeBursts = 3;
// Bursts more, at a size whose shortest drain no second burst met yet: on a
// fast uplink a size's drain spans 20 ms or so, and a floor a millisecond late
// moves the slope by 5 %. They spend at most kFloorAllowance_s of the reading,
// and keep the whole press (the search, the second size, these) within
// kPressShare_s of it: 1/20 of a 10 s upload test, the reading being high by a
// shaper's bucket.
inline constexpr int kMaxFloorBursts = 4;
inline constexpr double kFloorAllowance_s = 0.15;
inline constexpr double kPressShare_s = 0.4;
// A press that cannot read stops within a hundredth of a 10 s upload test,
// less a margin for the counting (see paced_stream.h).
inline constexpr double kPressGiveUp_s = 0.09;
// Readings from here up go to paced streams (see paced_stream.h): the drains
// of a fast line's bursts bend between sizes (the bucket's frames delay the
// markers behind them at a stage after the shaper no faster than the line;
// the larger sizes overrun short queues), and on a busy host the two sizes'
// shortest drains, 15 ms apart, moved a 42 Mbit/s reading by 4 %, where a
// stream's run spans 25 ms and more. A first reading this high is at least
// about 32 Mbit/s of line (one size reads a 4 ms bucket 20-30 % high); slower
// lines keep the slope (a marker every few frames is milliseconds apart there).
inline constexpr double kStreamLine_Bps = 40e6 / 8;
// Where the two-size slope gives no value, streams read the line from here up
// (their markers, a few frames apart, resolve it).
inline constexpr double kStreamFallback_Bps = 30e6 / 8;

// On a fast line (a reading of kStreamLine_Bps or more) replaces the one-size
// reading `rate_Bps` by what paced streams read (paced_stream.h). Otherwise
// replaces it by the drain slope over two burst
// sizes when the slope agrees with it; when the search used one size, first
// sends bursts at twice that size (within the queue, or nine tenths of the
// search's cap where no queue is known; half of it at the cap).
// While a size's shortest drain came only once, sends more bursts at that size
// (kMaxFloorBursts, within kFloorAllowance_s of the reading). Where the line
// through the two sizes may bend (the larger near the cap of a queue not known,
// or the smaller drained short of the search's band), a size between them must
// lie on it. Bytes over the drain of one size count a shaper's bucket as line:
// where no slope over two sizes holds (one size only, a slope that disagrees
// with the reading, no size between that drained twice alike, or one that lies
// off the line), `rate_Bps` becomes 0, no value. Returns the trace text.
// Where the slope gives no value on a reading of kStreamFallback_Bps or more,
// paced streams read the line with what is left of the press's share. A search
// that ended on a fast first reading (probe.fast_first_Bps of kStreamLine_Bps
// or more) showed a fast line even where its confirming burst read under
// kStreamLine_Bps (held up): from kStreamFallback_Bps up streams read it
// straight away, paced from the first reading, and the slope's bursts are
// not sent (on a 42 Mbit/s uplink they spent a 43rd of an upload test and
// disagreed).
// Where streams that took the pace unqueued end a press whose bursts drained
// a queue of kFirstReadingMin_ms or more, the bursts read the line slow:
// `why` says so (TxReadWhy::read_slow), not that the uplink queued nothing.
// `timing_trusted` (when given) says whether the result is a measurement: the
// slope agreed with the reading and the shortest drain of each size it used was
// met by a second burst (or, with one size only, that size's was), or two
// streams read alike. A busy host or a jittery path delays some markers; a
// floor seen once may be one of them. `why` (when given) says why there is no
// value (none when there is one).
[[nodiscard]] std::string correct_for_bucket(ActiveProber& prober, const BucketSlopeProbe& probe,
                                             std::vector<OverflowReading>& readings, double& rate_Bps,
                                             bool* timing_trusted = nullptr, TxReadWhy* why = nullptr);

}  // namespace lineest
