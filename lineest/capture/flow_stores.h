// The bounded stores between the capture thread and the estimator thread: UDP
// samples in pooled fixed-size batches (reckoned at 96 bytes a sample: 682 a
// batch = 64 KiB, 349525 in all = 32 MiB), and the ring of the latest ICMP
// witness records. Each counts what it loses instead of growing.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "lineest/capture/capture_records.h"

namespace lineest {

inline constexpr std::uint64_t kUdpBatchSize = 682;
inline constexpr std::uint64_t kUdpSampleCap = 349525;
inline constexpr std::size_t kFlowEventQueueCap = 16384;
inline constexpr int kIcmpRingSize = 1024;

class UdpSampleBatches {
 public:
  explicit UdpSampleBatches(std::uint64_t batch_size = kUdpBatchSize, std::uint64_t cap = kUdpSampleCap);
  bool push(const EtwUdpSample& sample);
  std::uint64_t take(std::vector<EtwUdpSample>& out);
  std::uint64_t peak_bytes() const;
  void clear();
  std::uint64_t drops() const;
  std::size_t spare_batches() const;
  std::size_t queued_batches() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::vector<EtwUdpSample>> queued_;
  std::vector<std::vector<EtwUdpSample>> spare_;
  std::uint64_t batch_size_;
  std::uint64_t cap_;
  std::uint64_t drops_ = 0;
  std::int32_t trim_count_ = 0;
  std::uint64_t peak_batches_ = 0;
};

class IcmpWitnessRing {
 public:
  IcmpWitnessRing() : slots_(kIcmpRingSize) {}
  bool push(const IcmpRecord& record);
  int pop(IcmpRecord* target, int n);
  void clear() { head_ = count_ = 0; }
  int count() const { return count_; }

 private:
  std::vector<IcmpRecord> slots_;
  int head_ = 0;
  int count_ = 0;
};

// The ICMP witness counters, in the order of the status block.
struct IcmpWitnessCounters {
  std::uint64_t records = 0, outbound = 0, outbound_v4 = 0, echo_requests = 0, v6 = 0, admitted = 0,
                time_exceeded = 0, unreachable = 0, echo_replies = 0, no_hop = 0, undecoded = 0,
                ring_drops = 0, discarded = 0;
};

// Counts one ICMP record (undecodable: `decoded` false) and files a witnessed one.
void count_icmp_record(IcmpWitnessCounters& c, IcmpWitnessRing& ring, const IcmpRecord& r, bool decoded);

// "etw icmp witness: ..." summary line.
std::string icmp_witness_text(int capability, int level, const IcmpWitnessCounters& c, int ring_fill);

}  // namespace lineest
