/*
 * Holds captured data until it is fetched, within fixed limits. UDP samples fill the last queued
 * batch; a fetch takes the whole queue at once and returns the emptied batches to a pool that
 * later pushes draw on. ICMP records are counted first, and those with a witness go into a ring
 * that overwrites its oldest entry when full. The batch store locks its own mutex, while the ring
 * and the counters take no lock, so their callers must keep those calls from overlapping.
 */
#include "lineest/capture/flow_stores.h"

#include <cstdio>

namespace lineest {
namespace {

constexpr std::size_t kSpareKeep = 4;        // spare batches kept for the next burst
constexpr std::int32_t kTrimAfterTakes = 30; // takes in a row with more spares before the pool shrinks
constexpr std::uint64_t kBytesPerSample = 96;
constexpr std::size_t kWitnessLineChars = 384;

}  // namespace

UdpSampleBatches::UdpSampleBatches(std::uint64_t batch_size, std::uint64_t cap) : batch_size_(batch_size), cap_(cap) {}

bool UdpSampleBatches::push(const EtwUdpSample& sample) {
  std::lock_guard lock(mutex_);
  if (!queued_.empty() && queued_.back().size() < batch_size_) {
    queued_.back().push_back(sample);
    return true;
  }
  // The cap is checked in whole batches before a new one is opened. With 682 a batch and a cap of
  // 349525, 511 full batches give 348502 + 682 = 349184 and the 512th opens; 512 full ones give
  // 349866 and the sample is dropped. An empty queue skips the check, so a first batch opens
  // whatever the cap.
  if (!queued_.empty()) {
    std::uint64_t held = 0;
    // Every queued batch but the last is full, and the last is full here too.
    held = queued_.size() * batch_size_;
    if (held + batch_size_ > cap_) {
      ++drops_;
      return false;
    }
  }
  if (!spare_.empty()) {
    queued_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    queued_.back().clear();
  } else {
    queued_.emplace_back();
    queued_.back().reserve(batch_size_);
  }
  peak_batches_ = std::max<std::uint64_t>(peak_batches_, queued_.size());
  queued_.back().push_back(sample);
  return true;
}

std::uint64_t UdpSampleBatches::take(std::vector<EtwUdpSample>& out) {
  std::deque<std::vector<EtwUdpSample>> taken;
  {
    std::lock_guard lock(mutex_);
    // The swap keeps the locked part short: push can start a new queue while the samples are
    // copied out below.
    taken.swap(queued_);
  }
  std::uint64_t n = 0;
  for (auto& batch : taken) {
    out.insert(out.end(), batch.begin(), batch.end());
    n += batch.size();
    batch.clear();
  }
  std::lock_guard lock(mutex_);
  for (auto& batch : taken) spare_.push_back(std::move(batch));
  // Spares are counted with the batches just returned. The pool shrinks on the 30th take in a row
  // that ends with more than four; a take that ends with four or fewer restarts the count.
  if (spare_.size() <= kSpareKeep) {
    trim_count_ = 0;
  } else if (++trim_count_ >= kTrimAfterTakes) {
    spare_.resize(kSpareKeep);
    trim_count_ = 0;
  }
  return n;
}

std::uint64_t UdpSampleBatches::peak_bytes() const {
  std::lock_guard lock(mutex_);
  return peak_batches_ * batch_size_ * kBytesPerSample;
}

void UdpSampleBatches::clear() {
  std::lock_guard lock(mutex_);
  queued_.clear();
  spare_.clear();
  drops_ = 0;
  trim_count_ = 0;
  peak_batches_ = 0;
}

std::uint64_t UdpSampleBatches::drops() const {
  std::lock_guard lock(mutex_);
  return drops_;
}
std::size_t UdpSampleBatches::spare_batches() const {
  std::lock_guard lock(mutex_);
  return spare_.size();
}
std::size_t UdpSampleBatches::queued_batches() const {
  std::lock_guard lock(mutex_);
  return queued_.size();
}

bool IcmpWitnessRing::push(const IcmpRecord& record) {
  if (count_ < kIcmpRingSize) {
    slots_[(head_ + count_) % kIcmpRingSize] = record;
    ++count_;
    return true;
  }
  // Full: the new record replaces the oldest and head_ moves to the next oldest. False means an
  // old record was lost, not that the new one was refused.
  slots_[head_] = record;
  head_ = (head_ + 1) % kIcmpRingSize;
  return false;
}

// A null target discards the records instead of copying them, and a negative n takes none. With
// head_ 1020, count_ 10 and n 6, slots 1020 to 1023, 0 and 1 are read, then head_ is 2 and count_
// 4.
int IcmpWitnessRing::pop(IcmpRecord* target, int n) {
  const int k = std::min(count_, std::max(n, 0));
  for (int j = 0; target && j < k; ++j) target[j] = slots_[(head_ + j) % kIcmpRingSize];
  head_ = (head_ + k) % kIcmpRingSize;
  count_ -= k;
  return k;
}

void count_icmp_record(IcmpWitnessCounters& c, IcmpWitnessRing& ring, const IcmpRecord& r, bool decoded) {
  ++c.records;
  if (!decoded) {
    ++c.undecoded;
    return;
  }
  const bool outbound_v4 = r.direction == 0 && r.ip_version == 4;
  if (r.direction == 0) {
    ++c.outbound;
    if (outbound_v4) {
      ++c.outbound_v4;
      if (r.type == 8) ++c.echo_requests;
    }
  }
  if (!outbound_v4 && r.ip_version == 6) ++c.v6;
  if (r.witness == 0) return;
  ++c.admitted;
  if (r.witness == 1) ++c.time_exceeded;
  if (r.witness == 2) ++c.unreachable;
  if (r.witness == 3) ++c.echo_replies;
  if (!r.has_hop) ++c.no_hop;
  if (!ring.push(r)) ++c.ring_drops;
}

std::string icmp_witness_text(int capability, int level, const IcmpWitnessCounters& c, int ring_fill) {
  const char* avail = capability == 1 ? "cannot" : capability == 2 ? "level" : capability == 3 ? "available" : "unknown";
  char buf[kWitnessLineChars];
  std::snprintf(buf, sizeof buf,
                "etw icmp witness: avail=%s lvl=%d kw=%s rec=%llu tx=%llu v6=%llu adm=%llu te=%llu unr=%llu "
                "rep=%llu nohop=%llu undec=%llu drop=%llu unrd=%llu ring=%d",
                avail, level, capability == 3 ? "on" : "off", static_cast<unsigned long long>(c.records),
                static_cast<unsigned long long>(c.outbound), static_cast<unsigned long long>(c.v6),
                static_cast<unsigned long long>(c.admitted), static_cast<unsigned long long>(c.time_exceeded),
                static_cast<unsigned long long>(c.unreachable), static_cast<unsigned long long>(c.echo_replies),
                static_cast<unsigned long long>(c.no_hop), static_cast<unsigned long long>(c.undecoded),
                static_cast<unsigned long long>(c.ring_drops), static_cast<unsigned long long>(c.discarded),
                ring_fill);
  return buf;
}

}  // namespace lineest
