// TTL trains and the k-train ballpark of the uplink.
//
// A TTL train is a run of UDP datagrams sent back to back with a TTL that runs
// out at a chosen hop; each draws one Time-Exceeded, time-stamped on arrival.
// A train of large datagrams that queues at the uplink comes back spread by the
// uplink's serialisation time; a train of tiny datagrams shows the spacing at
// which the hop answers and the host counts. With L and S the per-frame gaps of
// large and small trains:
//   L > 2.5 S  ("slow"):  rate = 1500 B / L       (the large frames left one per L)
//   otherwise  ("fast"):  rate = 1471 B / (L - S) (the extra bytes explain the extra gap)
// The overflow probe times a 1-byte marker behind a burst of flood datagrams:
//   excess = marker arrival - base RTT;  drain rate = tx octets / excess.
// Not estimated here: which method suits the line (burst_speed_class advises),
// nor whether the hop's answers are rate-limited (the saturation gate tests that).
//
// The acts that put traffic on the line go through `ActiveProber`, so the logic
// above it runs in tests on a fake one with a manual clock.
#pragma once

#include <atomic>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lineest/probes/probe_series.h"

namespace lineest {

struct TtlTrainResult {
  int te_count = 0;
  std::vector<double> te_times_ms;  // ms from just before the first send, one per arrival
  // Where the socket gave them (empty otherwise), on the clock of te_times_ms:
  // the datagram each arrival answers (0 = the first sent, -1 unknown), when
  // the program read each arrival, and the kernel's send stamp of each
  // datagram (NaN where none came).
  std::vector<int> answered;
  std::vector<double> read_ms;
  std::vector<double> sent_ms;
};

struct TeTrainGaps {
  bool ok = false;
  bool has_tau = false;
  double tau_us = 0;
  bool has_bunch = false;
  double bunch_us = 0;
  bool has_batchgap = false;
  double batchgap_us = 0;
  int n = 0;
};

struct KTrainBallpark {
  bool ok = false;
  double rate_Bps = 0;
  std::string method;  // "slow" or "fast"
  double big_gap_us = 0;
  double small_gap_us = 0;
  bool has_tau = false;
  double tau_us = 0;
  int n_big = 0;
  int n_small = 0;
  double t = 0;
  double sent_bytes = 0;     // what the series' trains put on the wire
  bool budget_stop = false;  // the series ended for its byte allowance
  // The median over the series' filled small trains of their mean answer
  // spacing: the hop's and this host's pace as the gate's tau reads it, on
  // every start and outvoting a train a busy host paused (0: none filled).
  double answer_spacing_us = 0;
  // Each train as sent, for the trace: "L 7/7 1514 us" (large, answers of
  // frames sent, the frame gap read), "short" (under 90 % answered), "few"
  // (too few answers for a gap at the line's speed so far) or "batched"
  // (answers stamped in batches: no spacing of their own).
  std::string trains;
  int batched_trains = 0;  // answered trains whose answers were stamped in batches (a busy host)
};

struct OverflowProbeResult {
  double excess_ms = 0;
  bool has_excess = false;
  double rate_Bps = 0;
  bool has_rate = false;
  bool incomplete = true;
  // The burst did not leave back to back: the sender was held up long enough
  // for the queue to run idle (a busy host), so the drain time is not the
  // queue's. No rate then; idle_ms says how long the queue may have idled.
  bool late_send = false;
  double idle_ms = 0;
  // The marker answered about as soon as it was sent: no queue built behind the
  // burst (it fit in a shaper's bucket, or the host sent slower than the line),
  // so bytes / excess is the sender's pace. No rate then; a larger burst may queue.
  bool sender_paced = false;
};

// What a marked burst sends: `frames` flood frames, a marker after each of
// `positions` frames (ascending, the last at most `frames`; the end of the
// burst always carries one), and from `pace_after` frames on (-1: never) the
// frames at pace_Bps (wire bytes per second) instead of at once.
struct MarkedBurstPlan {
  int frames = 0;
  std::vector<int> positions;
  int pace_after = -1;
  double pace_Bps = 0;
};

// One burst with markers inside it: a marker after each of `positions` frames
// (ascending; the last is the end of the burst). Times are ms from the first
// flood frame's send stamp (the clock read before the first send without one).
struct MarkedBurst {
  bool ok = false;  // the burst and its markers left
  int frames = 0;   // flood frames sent
  std::vector<int> positions;
  std::vector<std::optional<double>> arrival_ms;  // each marker's Time-Exceeded; empty where none came
  std::vector<double> sent_ms;                    // when each marker's send returned
  int paced_from = -1;                            // the plan's pace_after
  std::uint32_t tx_octets = 0;                    // the interface's transmit counter over the burst
  // When each flood frame's send returned (the frames of one batch share it),
  // ms from the same start; and how often the paced part was held up and went
  // on from where it was.
  std::vector<double> frame_sent_ms;
  int pace_stalls = 0;
};

// The timing of one overflow burst, ms from the clock read before its first send.
struct OverflowTiming {
  double marker_ms = 0;               // the marker's Time-Exceeded (kernel receive stamp)
  std::optional<double> first_tx_ms;  // the kernel's send stamp of the first flood frame, when given
  std::vector<double> sent_ms;        // when each send returned: the flood frames, then the marker
};

// The drain reading of a burst: excess = marker - start of the burst - base RTT,
// the start being the first frame's send stamp (the clock read before the
// sends without one); rate = tx octets / excess. The sends' own times bound
// when each frame reached the queue: where the queue could have run empty
// before a frame arrived for more than 2 % of the excess, the reading is
// late_send and has no rate. Where the marker waited behind a queue for less
// than a twentieth of the excess (and 1 ms) beyond its own send, it is
// sender_paced, no rate.
[[nodiscard]] OverflowProbeResult read_overflow_burst(const OverflowTiming& t, double base_rtt_ms,
                                                      std::uint32_t tx_octets);

// The octets a burst put on the wire, for its drain rate: the interface's
// transmit counter over the burst (other traffic that shared the queue
// included). Where the burst left in batches, the counter may have taken each
// batch as one packet with one set of headers; it then falls short of the
// burst's own frames (frames_sent full frames of datagram_bytes with UDP, IP
// and Ethernet headers), which left for sure, and these count instead.
[[nodiscard]] std::uint32_t burst_tx_octets(std::uint32_t counter_octets, int frames_sent,
                                            std::size_t datagram_bytes, bool batched);

// The last destination port a TTL train used (process-wide; 20001..64000, wrapping).
extern std::atomic<int> ttl_train_port;
[[nodiscard]] int next_ttl_train_port();

// What an active measurement may do to the line, and the time it runs on.
class ActiveProber {
 public:
  virtual ~ActiveProber() = default;
  virtual TtlTrainResult send_ttl_train(const std::string& destination, int ttl, int count, int payload_bytes,
                                        double timeout_s, bool early_stop) = 0;
  virtual OverflowProbeResult burst_overflow_probe(const std::string& marker_target, int marker_ttl, int ifindex,
                                                   int frames, double base_rtt_ms, const std::string& flood_target,
                                                   int flood_port) = 0;
  virtual TtlSeriesResult ttl_probe_series(const std::string& destination, const std::vector<int>& ttls,
                                           int count) = 0;
  // A burst of flood frames with TTL-limited markers inside it (see
  // MarkedBurstPlan). A prober without it sends nothing.
  virtual MarkedBurst marked_burst(const std::string& /*marker_target*/, int /*marker_ttl*/, int /*ifindex*/,
                                   const MarkedBurstPlan& /*plan*/, const std::string& /*flood_target*/,
                                   int /*flood_port*/) {
    return {};
  }
  virtual void sleep_s(double seconds) = 0;
  virtual bool cancelled() = 0;
  virtual double unix_now_s() = 0;
  virtual double steady_s() = 0;  // monotonic seconds, only differences count
};

// The prober of the running program: real sockets, the process-wide cancel flag,
// the platform clocks. `flood_permitted` is asked for every flood target; an
// empty one refuses every flood.
class RealActiveProber final : public ActiveProber {
 public:
  using FloodPermit = std::function<bool(const std::string& target)>;
  explicit RealActiveProber(FloodPermit flood_permitted) : flood_permitted_(std::move(flood_permitted)) {}
  TtlTrainResult send_ttl_train(const std::string& destination, int ttl, int count, int payload_bytes,
                                double timeout_s, bool early_stop) override;
  OverflowProbeResult burst_overflow_probe(const std::string& marker_target, int marker_ttl, int ifindex, int frames,
                                           double base_rtt_ms, const std::string& flood_target,
                                           int flood_port) override;
  TtlSeriesResult ttl_probe_series(const std::string& destination, const std::vector<int>& ttls,
                                   int count) override;
  MarkedBurst marked_burst(const std::string& marker_target, int marker_ttl, int ifindex, const MarkedBurstPlan& plan,
                           const std::string& flood_target, int flood_port) override;
  void sleep_s(double seconds) override;
  bool cancelled() override;
  double unix_now_s() override;
  double steady_s() override;
  // The send buffer the kernel granted the last train or burst (bytes, as read back).
  int granted_send_buffer() const { return granted_send_buffer_; }
  // Overflow bursts leave in batches (see os::OverflowBurstRequest): for callers
  // that read the drain over two burst sizes, which a shaper's bucket and the
  // counter's batch headers do not bias.
  void set_batched_bursts(bool on) { batched_bursts_ = on; }

 private:
  FloodPermit flood_permitted_;
  int granted_send_buffer_ = 0;
  bool batched_bursts_ = false;
};

// Free forms on the real sockets (no flood target involved).
[[nodiscard]] TtlTrainResult send_ttl_train(const std::string& destination, int ttl, int count, int payload_bytes,
                                            double timeout_s, bool early_stop);

// The early-stop rule of a train's wait: with at least 2 arrivals, the wait is
// over once the time since the last arrival exceeds 32 x max(first stamp, largest gap).
[[nodiscard]] bool train_wait_over(const std::vector<double>& arrivals_ms, double elapsed_ms);

[[nodiscard]] TeTrainGaps te_gap_stats(int arrivals, const std::vector<double>& stamps_ms);
// A train needs 40 arrivals for a spacing, or `min_arrivals` when the caller
// knows the line is slow enough for a few gaps to be read exactly. The gaps
// are read between anchored answers: answers a busy host (or a coalesced
// interrupt) stamped in one batch, and a head a shaper's bucket let through
// at once, are read over the stretch that holds them, never as gaps of their
// own; no spacing when such batches fill over half the train.
// floor_us: the shortest gap the train's frames can have on the line (a large
// frame's time at the fastest rate read); answers closer are batched.
[[nodiscard]] std::optional<double> train_frame_gap_us(int arrivals, const std::vector<double>& stamps_ms,
                                                       int min_arrivals = 40, double floor_us = 0);
// The same with what else the socket told of the train: a gap the send stamps
// show the sender made (it held a datagram back) is no gap of the line.
[[nodiscard]] std::optional<double> train_frame_gap_us(const TtlTrainResult& train, int min_arrivals = 40,
                                                       double floor_us = 0);

// Needs `min_gaps` gaps of each kind (two, or one from a slow uplink's series
// that could afford no second pair: each of its gaps is read exactly).
[[nodiscard]] KTrainBallpark k_train_ballpark(const std::vector<double>& big_gaps_us,
                                              const std::vector<double>& small_gaps_us, bool has_tau, double tau_us,
                                              double now_s, std::size_t min_gaps = 2);
// What a k-train series may put on the wire in all, given the uplink rate its
// large trains have shown so far (0 before the first). The first train is sized
// to what the allowance gives at the slowest uplink served (kSlowestUplinkBps),
// so that a line that turns out that slow still has its reading within it.
inline constexpr double kSlowestUplinkBps = 31250;  // 0.25 Mbit/s
using KTrainAllowance = std::function<double(double rate_Bps)>;
// Trains of `frames` datagrams; when a large train loses its tail (a router queue
// shorter than the train), the following trains carry 80 % of what came back.
// A slow uplink (large frames 1 ms or more apart) holds few frames even in a
// deep queue, but each of its gaps is read exactly: there, 6 arrivals a train
// are enough, and a large train that lost its tail to the full queue still
// reads (the frames it queued left one per gap). With an allowance, no pair is
// sent that would take the series past it: trains shrink to fit until the
// series has a settled reading (two pairs whose readings agree within 10 %, or
// three gaps of each kind) and then it stops; it also stops when no readable
// pair fits, and a slow uplink's series that stops so reads from the one pair
// it has. A slow uplink's series stops as soon as its reading is settled, and
// its trains after the first carry no more frames than span 150 ms of the rate
// seen (nor fewer than the first train's).
[[nodiscard]] KTrainBallpark run_k_trains(ActiveProber& prober, const std::string& destination, int ttl,
                                          bool has_tau, double tau_us, int frames, int pairs,
                                          const KTrainAllowance& allowance = {});

// "fast", "slow", or empty when the rate or tau is not positive.
[[nodiscard]] std::string burst_speed_class(double rate_Bps, double tau_us);
// The tau a k-train reading is classed with: the gate's, or the series' own
// answer spacing where that is lower (the gate's is one train's mean, which a
// busy host's pause within it lengthens; the series reads the same spacing on
// every start from several trains). The gate's when the series has none; none
// (0) when the gate has none.
[[nodiscard]] double k_train_regime_tau_us(const KTrainBallpark& k, double gate_tau_us);

}  // namespace lineest
