// Band search: the uplink rate of a fast line from bursts that overflow into the
// router's uplink queue. A burst of full-size flood datagrams goes to a sink that
// never answers and a TTL-limited marker behind it times the queue's drain
// (burst_overflow_probe). The burst is steered until the marker's excess delay
// lands in 11..26 ms, where
//   drain rate = tx octets during the excess / excess
// reads cleanly; the result is the median of at least three in-band readings
// (trimmed by one at each end from four on). The largest queue seen before a
// burst was lost is an "overflow_edge" candidate for the router's FIFO.
// Not estimated: the downlink; a line whose queue never reaches 11 ms at the
// frame cap gives no reading ("band_unreachable"), nor does one whose smallest
// burst drains past the band twice in a row (the same size would follow).
//
// Also here: the rolling ballpark history (30 min, at most 30 samples).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lineest/probes/ttl_train.h"

namespace lineest {

struct BandResult {
  double rate_Bps = 0;
  bool ok = false;
  // The fast first reading a search with stop_at_Bps ended on (0: none): the
  // line showed itself fast, whatever the confirming burst read.
  double first_Bps = 0;
};

struct BandSample {
  double rate_Bps = 0;
  bool at_cap = false;
};

// The overflow edge a search saw: the largest queue before a lost burst.
struct OverflowEdge {
  double q_bytes = 0;
  double q_delay_ms = 0;
  double band_low = 0;   // = q_bytes
  double band_high = 0;  // bytes of the burst that was then lost
  bool set() const { return q_bytes > 0; }
};

// One answered overflow probe: its size and the queue's drain time.
struct OverflowReading {
  int frames = 0;
  double excess_ms = 0;
  double bytes = 0;    // the interface's transmit octets over the probe
  double base_ms = 0;  // the base RTT the excess was taken over (0: not known)
};

// (value bytes/s, Unix s), oldest first.
using RateHistory = std::vector<std::pair<double, double>>;

constexpr int kBandFloodPort = 40000;
// A flood datagram as the interface counts it: 1472 B of payload with UDP, IP
// and Ethernet headers.
inline constexpr double kFloodFrameWireBytes = 1514.0;

struct BandSearchOptions {
  // The caller corrects the band's reading for a shaper's token bucket with
  // drain_slope_rate over `readings`. Only then may a burst aimed at 16 ms of
  // the line or shrunk after a lost one go below 40 frames (down to 8), which a
  // slow uplink needs to land in the band at all: a small burst partly passes
  // the bucket unqueued and reads high on its own. And a burst that drained
  // past the band gives no reading, as it may have overrun the router's queue.
  bool slope_corrected = false;
  // The most the search may put on the wire (0: no cap beyond its own). No
  // burst is sent that would take it past; the search then ends, and says so.
  double max_bytes = 0;
  // A fast line is read by other means (paced streams): the search ends at its
  // first burst that drained for kFirstReadingMin_ms or more at this rate or
  // above (0: never), once a burst twice its size drained about twice as long
  // (a drain that is a hold-up's alone does not grow), and gives that larger
  // burst's reading as its result. Where no larger burst fits under the frame
  // cap, one half its size follows, and the slower of the two readings is the
  // result where it drained clearly shorter. A burst that confirmed nothing
  // gives no band sample: the search goes on, under give_up_s.
  double stop_at_Bps = 0;
  // A press that cannot read stops early: once the search has no reading yet
  // (no burst in the band, no fast first reading waiting for its larger
  // burst), it sends no burst that would take it past this many seconds of
  // the line (0: no such stop). The line is the fastest that is known: the
  // caller's rate, or what a burst of the search carried within its drain and
  // a shaper's usual 4 ms bucket (one the line took unqueued too; not a burst
  // that was to confirm a fast first reading and did not). Its first burst always
  // leaves. The reason then says what kept the bursts from reading.
  double give_up_s = 0;
  // What the caller sends after a fast first reading before it may have a
  // value, in seconds of that reading (0: nothing). Where the burst that would
  // confirm the first reading and this much more would take a press that
  // cannot read past give_up_s of the line, the search ends at the first
  // reading unconfirmed (first_Bps and rate_Bps both that reading): what
  // follows confirms it, or stops.
  double reserve_s = 0;
  // The first burst where the caller knows no rate (0: 80 frames).
  int blind_frames = 0;
};
// A drain this long reads a shaper's 4 ms bucket at most half again as line.
inline constexpr double kFirstReadingMin_ms = 8.0;

[[nodiscard]] BandResult band_search(ActiveProber& prober, const std::string& hop, int ttl, int ifindex,
                                     const std::string& flood_target, double queue_bytes, double line_rate_Bps,
                                     OverflowEdge* edge, std::string* reason, std::string* trace,
                                     std::vector<OverflowReading>* readings = nullptr,
                                     const BandSearchOptions& options = {});

// The drain rate from readings of at least two burst sizes: the slope of bytes
// over drain time between the smallest and the largest size. A shaper's token
// bucket lets its depth pass without queueing, so bytes / drain time of one size
// overstates the rate by bucket / (rate x drain time); the slope does not. Each
// size counts with its shortest drain: a busy host or a jittery path only ever
// adds delay to the marker, never takes it away, so the shortest is the queue's
// own drain. Sizes burst at least twice are preferred. Needs sizes whose
// shortest drains differ by at least min_spread_ms; nullopt otherwise.
struct DrainSlope {
  double rate_Bps = 0;
  int lo_frames = 0;
  int hi_frames = 0;
  double lo_ms = 0;  // the two sizes' shortest drains
  double hi_ms = 0;
  double lo_next_ms = 0;  // and their next shortest (the shortest again with one burst)
  double hi_next_ms = 0;
  // At both sizes a second burst drained within drain_floor_tolerance_ms of the
  // shortest: the floor is the queue's, not one reading that happened to be quick
  // among delayed ones.
  bool confirmed = false;
  bool lo_confirmed = false;  // each size on its own
  bool hi_confirmed = false;
};
[[nodiscard]] std::optional<DrainSlope> drain_slope(const std::vector<OverflowReading>& readings,
                                                    double min_spread_ms);

// Each size's drains over the readings' lowest base RTT, smallest size first:
// the shortest (floor), the next shortest (the floor again with one reading),
// how many, and the median of their octets.
struct SizeFloor {
  int frames = 0;
  int count = 0;
  double floor_ms = 0;
  double second_ms = 0;
  double bytes = 0;
};
[[nodiscard]] std::vector<SizeFloor> drain_floors(const std::vector<OverflowReading>& readings);

// How close a second drain must come to a size's shortest for the floor to
// count as confirmed: 2 % of the span the rate is read over, at least 0.25 ms
// (what two clean drains of one size differ by on a quiet host) and at least
// one frame's wire time at the line (a drain varies by that much with where the
// shaper's clock stood when the burst came). A marker a busy host or a jittery
// path held up is later by milliseconds.
[[nodiscard]] double drain_floor_tolerance_ms(double span_ms, double frame_wire_ms);
// The readings of `frames` have a confirmed floor (see DrainSlope::confirmed),
// the span being that floor itself (a one-size reading is read over its drain).
[[nodiscard]] bool drain_floor_confirmed(const std::vector<OverflowReading>& readings, int frames);

[[nodiscard]] BandResult band_median(const std::vector<BandSample>& samples, int cap_hits, std::string* reason);

// Bytes 16 bursts at the frame cap would send (0 without a queue size).
[[nodiscard]] double tx_ball_burst_bytes(double queue_bytes);
// The most one band_search may send, in wire bytes: every probe at the frame cap
// (three quarters of a known queue, else the fixed cap) plus its markers.
[[nodiscard]] double band_search_worst_case_bytes(double queue_bytes);

// The largest burst in frames: three quarters of a known queue (queue_bytes > 0),
// never more than the search's cap.
[[nodiscard]] int band_frame_cap(double queue_bytes);

// The base RTT to `hop` at `ttl` in ms: the fastest first answer of five
// single-datagram trains; 0 when none answered.
[[nodiscard]] double band_base_rtt_ms(ActiveProber& prober, const std::string& hop, int ttl);

void drop_undated_samples(RateHistory& samples);
// Keeps the samples at most 30 min old (the newest 30) and gives their median.
[[nodiscard]] std::optional<double> history_median(RateHistory& samples, double now_s);
// Band-search samples first, else more than two k-train samples; trims both lists.
[[nodiscard]] std::optional<double> ballpark_from_history(RateHistory& line_est, RateHistory& ballpark,
                                                          double now_s);
// The tx ballpark a known seat's restart reuses instead of sending a sweep:
// the history's (as above), else the median of the one or two k-train readings
// of the last 30 min that the history alone does not take yet. Reads copies and
// trims nothing.
struct StoredBallpark {
  double rate_Bps = 0;
  double age_s = 0;            // of the newest sample it rests on
  int samples = 0;
  bool from_readings = false;  // fewer k-train readings than the history takes
};
[[nodiscard]] std::optional<StoredBallpark> stored_ballpark(const RateHistory& line_est,
                                                            const RateHistory& ballpark, double now_s);
[[nodiscard]] std::optional<double> ballpark_ceiling(RateHistory& line_est, RateHistory& ballpark, double now_s);

}  // namespace lineest
