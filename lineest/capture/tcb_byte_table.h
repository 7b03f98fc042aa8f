// Per-connection TCP counters between two drains. Bytes moved in a window are
// the advance of a sequence counter: seq_delta(first, last) = (last - first)
// mod 2^32, summed over the live entries plus those closed in the window.
// Open addressing with linear probing from splitmix64(tcb); deletion shifts the
// following entries back, so no deletion markers pile up. The slot array is
// allocated once; at most three quarters of it is ever used.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lineest/capture/capture_records.h"

namespace lineest {

std::uint64_t splitmix64(std::uint64_t x);
inline std::uint32_t seq_delta(std::uint32_t first, std::uint32_t last) { return last - first; }

// Starts the next drain window of one connection's counters where this one
// ended: every first value becomes its last one and the window's samples are
// cleared (byte-table entries and ledger flows name their counters alike).
template <typename Counters>
void start_next_window(Counters& c) {
  c.rcv_nxt_first = c.rcv_nxt_last;
  c.snd_una_first = c.snd_una_last;
  c.snd_max_first = c.snd_max_last;
  c.seq_no_first = c.seq_no_last;
  c.sender_limited_first = c.sender_limited_last;
  c.receiver_limited_first = c.receiver_limited_last;
  c.congestion_limited_first = c.congestion_limited_last;
  c.srtt_min = 0;
  c.srtt_samples = 0;
  c.rcv_wnd_samples = 0;
  c.zero_window_samples = 0;
}
inline bool seq_before(std::uint32_t base, std::uint32_t value) {
  return static_cast<std::int32_t>(value - base) < 0;
}

struct ByteDrainTotals {
  std::uint64_t rcv_nxt = 0, snd_una = 0, snd_max = 0, seq_no = 0;
  bool operator==(const ByteDrainTotals&) const = default;
};

class TcbByteTable {
 public:
  explicit TcbByteTable(std::int64_t requested_capacity);

  std::int64_t find(std::uint64_t tcb) const;
  // The entry of a connection, or null; valid until the table next changes.
  const EtwByteEntry* entry(std::uint64_t tcb) const;
  bool merge_stats(const TcpStatsSample& sample);
  bool erase(std::uint64_t tcb, EtwByteEntry* out);
  void for_each_active(const std::function<void(const EtwByteEntry&)>& callback) const;
  std::uint64_t sum_rcv_nxt() const;
  std::uint64_t sum_snd_una() const;
  std::uint64_t sum_snd_max() const;
  std::uint64_t sum_seq_no() const;
  void rebase();
  void clear();

  std::uint64_t capacity() const { return slots_.size(); }
  std::int32_t entries() const { return entries_; }
  std::int32_t limit() const { return limit_; }
  std::uint64_t refusals() const { return refusals_; }
  std::uint64_t seq_no_regressions() const { return seq_no_regressions_; }
  std::uint64_t time_regressions() const { return time_regressions_; }

 private:
  struct Slot {
    bool used = false;
    EtwByteEntry entry;
  };
  std::uint64_t home(std::uint64_t tcb) const { return splitmix64(tcb) & mask_; }
  static void update(EtwByteEntry& e, const TcpStatsSample& s);

  std::vector<Slot> slots_;
  std::uint64_t mask_ = 0;
  std::int32_t entries_ = 0;
  std::int32_t limit_ = 0;
  std::uint64_t refusals_ = 0;
  std::uint64_t retired_rcv_nxt_ = 0, retired_snd_una_ = 0, retired_snd_max_ = 0, retired_seq_no_ = 0;
  std::uint64_t seq_no_regressions_ = 0;
  std::uint64_t time_regressions_ = 0;
};

// Byte-lane predicates of the estimator.
bool reached_threshold(double value, double threshold);
int wake_reason(std::int64_t count, std::int64_t threshold, double now, double last, double period);

}  // namespace lineest
