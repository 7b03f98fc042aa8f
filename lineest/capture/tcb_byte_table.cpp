/*
 * Keeps one entry per TCP connection in a fixed-size hash table with linear probing, and sums how
 * far the sequence counters moved. Samples enter through merge_stats, which finds or creates the
 * entry and records first and last values. Erasing an entry adds its progress to the retired sums,
 * so the totals do not fall when a connection ends. Lookups stop at the first unused slot, which
 * is why an erase has to close the gap it makes. The table does not grow: new connections are
 * refused once it is three quarters full.
 */
#include "lineest/capture/tcb_byte_table.h"

#include <algorithm>

namespace lineest {
namespace {

constexpr std::int64_t kMinSlots = 8;  // the smallest table: one cache line of probing at least

std::uint64_t slots_for(std::int64_t requested) {
  // Doubling from 8 keeps the size a power of two, which masking with size - 1 relies on: a
  // request for 100 gives 128 slots, one of 8 or less gives 8.
  std::uint64_t n = kMinSlots;
  while (static_cast<std::int64_t>(n) < requested) n <<= 1;
  return n;
}

}  // namespace

std::uint64_t splitmix64(std::uint64_t x) {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

TcbByteTable::TcbByteTable(std::int64_t requested_capacity) : slots_(slots_for(requested_capacity)) {
  mask_ = slots_.size() - 1;
  // With 128 slots at most 96 are used. The free quarter keeps probe runs short and guarantees the
  // unused slot that ends the shifting loop in erase.
  limit_ = static_cast<std::int32_t>(slots_.size() * 3 / 4);
}

std::int64_t TcbByteTable::find(std::uint64_t tcb) const {
  std::uint64_t i = home(tcb);
  for (std::uint64_t step = 0; step < slots_.size(); ++step, i = (i + 1) & mask_) {
    // An unused slot proves the connection absent, since an insert would have taken it.
    if (!slots_[i].used) return -1;
    if (slots_[i].entry.tcb == tcb) return static_cast<std::int64_t>(i);
  }
  return -1;
}

const EtwByteEntry* TcbByteTable::entry(std::uint64_t tcb) const {
  const std::int64_t i = find(tcb);
  return i < 0 ? nullptr : &slots_[static_cast<std::uint64_t>(i)].entry;
}

void TcbByteTable::update(EtwByteEntry& e, const TcpStatsSample& s) {
  auto seq = [](bool present, std::uint32_t v, std::uint32_t& first, std::uint32_t& last, bool& valid) {
    if (!present) return;
    last = v;
    // The first value marks the start of the window and stays, while the last one follows each
    // sample; their difference is the progress that the sums report.
    if (!valid) {
      first = v;
      valid = true;
    }
  };
  seq(s.present & kStatRcvNxt, s.rcv_nxt, e.rcv_nxt_first, e.rcv_nxt_last, e.rcv_nxt_valid);
  seq(s.present & kStatSndUna, s.snd_una, e.snd_una_first, e.snd_una_last, e.snd_una_valid);
  seq(s.present & kStatSndMax, s.snd_max, e.snd_max_first, e.snd_max_last, e.snd_max_valid);
  // A zero is taken as no measurement, or it would become the minimum and stay there.
  if (s.present & kStatSRtt && s.srtt != 0) {
    if (e.srtt_samples == 0 || s.srtt < e.srtt_min) e.srtt_min = s.srtt;
    ++e.srtt_samples;
  }
  if (s.present & kStatRcvWnd) {
    ++e.rcv_wnd_samples;
    if (s.rcv_wnd == 0) ++e.zero_window_samples;
  }
  if (s.present & kStatLimited) {
    if (!e.limited_valid) {
      e.sender_limited_first = s.sender_limited;
      e.receiver_limited_first = s.receiver_limited;
      e.congestion_limited_first = s.congestion_limited;
      e.limited_valid = true;
    }
    e.sender_limited_last = s.sender_limited;
    e.receiver_limited_last = s.receiver_limited;
    e.congestion_limited_last = s.congestion_limited;
  }
}

bool TcbByteTable::merge_stats(const TcpStatsSample& s) {
  // Id 0 and empty samples are turned away without counting as refusals; refusals_ grows when a
  // new connection finds no room.
  if (s.tcb == 0 || s.present == 0) return false;
  std::uint64_t i = home(s.tcb);
  for (std::uint64_t step = 0; step < slots_.size(); ++step, i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    if (slot.used && slot.entry.tcb != s.tcb) continue;
    if (!slot.used) {
      // The limit applies to new connections. Those already in the table are still updated when it
      // is full.
      if (entries_ >= limit_) break;
      slot.used = true;
      slot.entry = EtwByteEntry{};
      slot.entry.tcb = s.tcb;
      slot.entry.first_time = slot.entry.last_time = s.time;
      ++entries_;
    }
    EtwByteEntry& e = slot.entry;
    update(e, s);
    if (s.present & kStatSeqNo) {
      if (e.seq_no_valid) {
        // The flag stays set for the rest of the window and keeps this entry out of sum_seq_no, as
        // its first and last values no longer measure progress.
        if (seq_before(e.seq_no_last, s.seq_no)) {
          e.seq_no_backwards = true;
          ++seq_no_regressions_;
        }
        e.seq_no_last = s.seq_no;
      } else {
        e.seq_no_first = e.seq_no_last = s.seq_no;
        e.seq_no_valid = true;
      }
    }
    if (s.time < e.last_time) ++time_regressions_;
    e.last_time = std::max(e.last_time, s.time);
    return true;
  }
  ++refusals_;
  return false;
}

bool TcbByteTable::erase(std::uint64_t tcb, EtwByteEntry* out) {
  const std::int64_t found = find(tcb);
  if (found < 0) return false;
  auto hole = static_cast<std::uint64_t>(found);
  const EtwByteEntry& e = slots_[hole].entry;
  // e refers to the slot itself, so the copy and the retired sums must be finished before the
  // shift below overwrites it.
  if (out) *out = e;
  if (e.rcv_nxt_valid) retired_rcv_nxt_ += seq_delta(e.rcv_nxt_first, e.rcv_nxt_last);
  if (e.snd_una_valid) retired_snd_una_ += seq_delta(e.snd_una_first, e.snd_una_last);
  if (e.snd_max_valid) retired_snd_max_ += seq_delta(e.snd_max_first, e.snd_max_last);
  if (e.seq_no_valid && !e.seq_no_backwards) retired_seq_no_ += seq_delta(e.seq_no_first, e.seq_no_last);
  slots_[hole].used = false;
  // Backward shift: pull each following entry into the hole unless its home
  // lies cyclically in (hole, i], where it is already reachable.
  for (std::uint64_t i = (hole + 1) & mask_; slots_[i].used; i = (i + 1) & mask_) {
    const std::uint64_t h = home(slots_[i].entry.tcb);
    // Compares the distance from home to i with the distance from the hole to i, both modulo the
    // table size. With 8 slots, hole 2 and i 4, an entry with home 4 gives 0 < 2 and stays; one
    // with home 2 gives 2 < 2, which is false, and moves into the hole.
    const bool reachable = ((i - h) & mask_) < ((i - hole) & mask_);
    if (reachable) continue;
    slots_[hole] = slots_[i];
    slots_[i].used = false;
    hole = i;
  }
  --entries_;
  return true;
}

namespace {
bool active(const EtwByteEntry& e) {
  return e.rcv_nxt_valid || e.snd_una_valid || e.snd_max_valid || e.seq_no_valid || e.srtt_samples != 0 ||
         e.limited_valid || e.rcv_wnd_samples != 0;
}
}  // namespace

// Skips connections without any sample in the fields tested by active. The callback gets a
// reference into the table, and an erase may move another entry into that slot.
void TcbByteTable::for_each_active(const std::function<void(const EtwByteEntry&)>& callback) const {
  if (!callback) return;
  for (const Slot& s : slots_) {
    if (s.used && active(s.entry)) callback(s.entry);
  }
}

std::uint64_t TcbByteTable::sum_rcv_nxt() const {
  std::uint64_t sum = retired_rcv_nxt_;
  for (const Slot& s : slots_)
    if (s.used && s.entry.rcv_nxt_valid) sum += seq_delta(s.entry.rcv_nxt_first, s.entry.rcv_nxt_last);
  return sum;
}
std::uint64_t TcbByteTable::sum_snd_una() const {
  std::uint64_t sum = retired_snd_una_;
  for (const Slot& s : slots_)
    if (s.used && s.entry.snd_una_valid) sum += seq_delta(s.entry.snd_una_first, s.entry.snd_una_last);
  return sum;
}
std::uint64_t TcbByteTable::sum_snd_max() const {
  std::uint64_t sum = retired_snd_max_;
  for (const Slot& s : slots_)
    if (s.used && s.entry.snd_max_valid) sum += seq_delta(s.entry.snd_max_first, s.entry.snd_max_last);
  return sum;
}
std::uint64_t TcbByteTable::sum_seq_no() const {
  std::uint64_t sum = retired_seq_no_;
  for (const Slot& s : slots_)
    if (s.used && s.entry.seq_no_valid && !s.entry.seq_no_backwards)
      sum += seq_delta(s.entry.seq_no_first, s.entry.seq_no_last);
  return sum;
}

// Starts a new window without forgetting the connections: entries keep their slots and the retired
// sums return to zero. The refusal and regression counters run on until clear.
void TcbByteTable::rebase() {
  for (Slot& s : slots_) {
    if (!s.used) continue;
    start_next_window(s.entry);
    s.entry.seq_no_backwards = false;
  }
  retired_rcv_nxt_ = retired_snd_una_ = retired_snd_max_ = retired_seq_no_ = 0;
}

void TcbByteTable::clear() {
  // Old contents may stay in the slots, because merge_stats resets an entry when it claims an
  // unused one.
  for (Slot& s : slots_) s.used = false;
  entries_ = 0;
  refusals_ = 0;
  retired_rcv_nxt_ = retired_snd_una_ = retired_snd_max_ = retired_seq_no_ = 0;
  seq_no_regressions_ = 0;
  time_regressions_ = 0;
}

// Zero does not reach even a threshold of 0.
bool reached_threshold(double value, double threshold) { return value > 0 && value >= threshold; }

int wake_reason(std::int64_t count, std::int64_t threshold, double now, double last, double period) {
  if (count > 0 && count >= threshold) return 1;
  const double p = period > 0 ? period : 0;
  // Reason 2 is the timeout: no wake so far, or four periods gone by. With period 0.05 and last
  // 10.0, a call at 10.25 returns 2 because 0.25 is at least 0.2. A period of zero or less makes
  // it due whenever now is not before last.
  if (last <= 0 || now - last >= 4 * p) return 2;
  return 0;
}

}  // namespace lineest
