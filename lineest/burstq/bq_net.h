// The two views of the network that the burst-queue measurements work through.
//
// BqkNet is one measurement path at packet level: send one datagram (a 1472-byte
// body towards the flood host, or a one-byte marker that expires at the hop TTL),
// learn when the send completed, learn when Time-Exceeded answers arrived, read
// the interface's octet counters and keep time. BqSeriesIo is the coarser view of
// the burst-tail series: one hop round trip, one counter read, a sleep and a
// whole burst schedule. The engines never touch sockets or clocks themselves, so
// tests drive them with scripted fakes.
//
// Times of BqkNet are milliseconds of one monotonic clock (now_ms); BqSeriesIo
// keeps seconds of the same clock and answers round trips in milliseconds.
#pragma once

#include <cstdint>
#include <vector>

namespace lineest {

// One completed send, as taken from the system by poll_completions.
struct BqkCompletion {
  std::int64_t seq = 0;
  double t_done_ms = 0;  // the time of the poll that took it; one time per poll
  std::int32_t failed = 0;
};

// One point of the octet sampler: the counter changed to out_octets at t_ms.
struct OctetSample {
  double t_ms = 0;
  std::uint64_t out_octets = 0;
};

// Packet kinds: 0 and 9 are body packets, everything else is a marker.
constexpr bool bqk_is_body_kind(std::int32_t kind) { return kind == 0 || kind == 9; }

class BqkNet {
 public:
  virtual ~BqkNet() = default;
  virtual double now_ms() = 0;
  // True when sent (t_done_ms >= 0) or pending (t_done_ms = -1, one completion
  // follows); false when the sequence number was refused or the send failed.
  virtual bool send(std::int64_t seq, std::int32_t kind, double& t_send_ms, double& t_done_ms) = 0;
  virtual void poll_completions(std::uint32_t timeout_ms, std::vector<BqkCompletion>& out) = 0;
  virtual std::uint64_t te_count() = 0;
  virtual double te_time_ms(std::uint64_t i) = 0;
  virtual bool octets(std::uint64_t& out_octets, std::uint64_t& in_octets) = 0;
  virtual void wait_until(double t_ms) = 0;
  virtual double link_bytes_per_s() = 0;
  virtual double wall_ms() = 0;
  virtual bool cancelled() = 0;
  virtual void on_body_start(double t_ms) = 0;
  virtual void on_body_end() = 0;
  // Ends the sampler and hands over every sample; false when the back end has none.
  virtual bool octet_samples(std::vector<OctetSample>& out) = 0;
};

struct BurstPlan;
struct BurstDetail;
struct BurstRun;

class BqSeriesIo {
 public:
  virtual ~BqSeriesIo() = default;
  virtual double now_s() = 0;
  // One hop round trip in ms; -1 on a failed read or send, a time-out or a cancel.
  virtual double hop_rtt_ms(double timeout_s) = 0;
  // The interface's transmitted octets; -1 when they cannot be read.
  virtual double out_octets() = 0;
  virtual void sleep_ms(double ms) = 0;
  virtual bool cancelled() = 0;
  virtual BurstRun run_bursts(const BurstPlan& plan, BurstDetail* detail) = 0;
};

}  // namespace lineest
