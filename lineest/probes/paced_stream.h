// The drain of a fast uplink read from paced streams with markers inside them.
// Frames leave the host at a pace above the line, in small batches and never
// in a clump (a sender held up goes on from where it is), with a TTL-limited
// marker about every half millisecond. A shaper's bucket passes the first
// frames at the pace; once it runs dry the router's queue stands and grows,
// and each marker is answered when the line has carried the bytes before it:
//   answer(x) = t0 + x / rate          (x: wire bytes sent before the marker)
// so the rate is the slope of the answers over the bytes, read over the
// stream's tail of tens of milliseconds. A busy host or a busy hop only ever
// delays an answer, so the slope is that of the answers' lower envelope, not
// a least-squares line through them. The hops after the shaper see the frames
// at no more than the pace, where a burst sent at once reaches them faster
// than they may carry it and the markers behind it come late by less and
// less (a slope of their pace, not the line's).
// A run reads the line only where the program's own evidence says so: the
// queue stood at every frame sent along it (no stall of the sender emptied
// it), it grew (the rate read is below the pace sent), both halves of the run
// read one slope (a queue that overflowed, or hops that lagged, bend it), and
// answers lie on the envelope at both ends. And the frames the shaper's bucket
// passed before the run came through at the pace sent: the hops after the
// shaper carried that pace. A stage after the shaper that is slower than the
// pace (a lab's delay relay on a busy machine, a cable modem's channel) backs
// up behind the bucket's frames and lets the markers through at its own pace
// from the stream's start on: a straight run too, but one whose first answers
// come at its rate. The bucket also shows as a head start: taken back, the
// run's line lies before the sends of the first markers,
//   head start = send(x) + path - answer_line(x)   (up to bucket / rate)
// which no queue after the shaper gives, and which a sender held up among the
// bucket's frames (its answers then come at the sender's pace) does not hide.
// A rate is measured when two streams read it alike, one of them with the
// bucket seen.
// Not estimated: lines whose bucket outlasts a stream (no queue forms), lines
// whose queue fills before a run of kMinStreamSpan_ms, lines slower than a
// marker spacing of a few frames resolves (the two-size drain slope reads those),
// lines whose shaper passes no burst ahead of the line (no bucket: nothing
// tells their run from a slower stage's).
#pragma once

#include <string>
#include <vector>

#include "lineest/probes/ttl_train.h"
#include "lineest/probes/tx_read_why.h"

namespace lineest {

enum class StreamVerdict {
  read,           // a run that passed every check
  few_answers,    // too few markers answered to fit anything
  no_queue,       // no marker waited behind a standing queue
  short_run,      // the run the queue stood through is too short
  scattered,      // too few answers on the envelope at one end (delayed answers)
  bent,           // the run's halves read different slopes
  queue_emptied,  // a sender stall let the queue run empty inside the run
  no_growth,      // the rate read is no slower than the pace sent: the sender's pace
};
[[nodiscard]] const char* to_string(StreamVerdict v);

inline constexpr int kMinStreamPoints = 8;
// A run spans this much at least: a busy host's answers scatter by a
// millisecond or two at the run's ends, which over 14 ms moved one run 6 %.
inline constexpr double kMinStreamSpan_ms = 15.0;

// One stream's reading.
struct StreamFit {
  StreamVerdict verdict = StreamVerdict::few_answers;
  double rate_Bps = 0;  // the run's slope (also when not read, where there is one)
  double pace_Bps = 0;  // what the host sent at along the run (the whole stream without one)
  double planned_Bps = 0;  // the pace asked for (0: not given)
  int markers = 0;
  int answered = 0;
  int points = 0;       // the run's
  int near = 0;         // of them on the envelope
  double span_ms = 0;
  double halves = 0;    // the second half's rate over the first's (0: not read)
  double idle_ms = 0;   // the longest time the queue may have stood empty inside the run
  double before_Bps = 0;  // the rate the answers before the run came at (0: too few)
  // How far the run's line, taken back, lies before the sends of the markers
  // ahead of the run (the second most; 0: too few): a bucket's head start.
  double head_start_ms = 0;
  // A read run whose answers before it came clearly faster than the run (the
  // bucket's frames passed at the pace), or clearly slower (held up as a busy
  // lab's hops fell behind): not at the run's rate, as a stage after the
  // shaper slower than the pace would give them. One that did not may be such
  // a stage's pace: it measures only beside a run that saw the bucket, and
  // gives no ballpark alone. A head start of the markers before the run
  // (head_start_ms) shows the bucket too.
  bool bucket_seen = false;
  std::string trims;    // where the run was cut ("" when whole)
  bool ok() const { return verdict == StreamVerdict::read; }
};

// Fits one stream (a marked burst paced from its first frame). `path_ms` is
// the path's own round trip to the hop read before (0: not known; the
// quickest marker then stands for it).
[[nodiscard]] StreamFit fit_paced_stream(const MarkedBurst& burst, double path_ms);

// The plan of a stream at `pace_Bps` (wire bytes per second) for `seconds`.
[[nodiscard]] MarkedBurstPlan paced_stream_plan(double pace_Bps, double seconds);

struct StreamProbe {
  std::string target;
  int dp_ttl = 0;
  int ifindex = 0;
  std::string flood_host;
  int flood_port = 0;
  double path_ms = 0;  // the path's own round trip (0: not known)
};

struct StreamSeries {
  double rate_Bps = 0;  // 0: no value
  bool trusted = false; // two runs read it alike
  double sent_bytes = 0;
  int streams = 0;
  TxReadWhy failure = TxReadWhy::none;  // why there is no value
  std::vector<StreamFit> fits;
  std::string text;     // for the trace
};

// What a series may spend: its share of the line in seconds, taken of the
// reference rate (a first reading's share until a run reads the line, then
// that run's rate), less what the press spent before it. Once give_up_s of the
// line are spent without a run that read, the series stops: a press that
// cannot read stops early.
struct StreamBudget {
  double reference_Bps = 0;
  double spent_bytes = 0;
  double share_s = 0;
  double give_up_s = 0;
};

// Streams at 1.7 times `first_Bps` (a first reading of the line; the pace
// doubles after a stream that built no queue, goes to 1.9 times a run's rate
// after one that read, and below the run's rate after one whose line started
// with the stream), each kStream_s long, within the budget, until two runs
// read within kStreamAgree of each other and their lines start alike before
// the path's time (measured). Runs that read, none two alike, give their
// median as a ballpark where they lie within 15 % of each other.
inline constexpr double kStream_s = 0.018;
inline constexpr double kFirstPace = 1.7;
// What the first stream sends, in seconds of the first reading.
inline constexpr double kFirstStream_s = kFirstPace * kStream_s;
inline constexpr double kStreamAgree = 0.03;
[[nodiscard]] StreamSeries read_by_paced_streams(ActiveProber& prober, const StreamProbe& probe, double first_Bps,
                                                 const StreamBudget& budget);

}  // namespace lineest
