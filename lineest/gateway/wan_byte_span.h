// Own NIC bytes against the gateway WAN meter over one and the same span.
//
// The meter reads the router's counters about once a second, so its rate is
// lumpy; our own rate comes from the NIC every 0.1 s. Comparing the two rates
// reads a timing mismatch as bytes the gateway never forwarded. Compared here
// are byte totals over the span between two of the meter's own reads (own
// totals interpolated at the read times), with one meter step of our own
// traffic as the tolerance: the router may count a read up to one interval
// late, and a queue between the NIC and the meter holds bytes that the meter
// counts only later.
//   LAN excess (a direction)     <=>  own_narrow - wan > floor x seconds + own x step / seconds
//   others busy (a direction)    <=>  wan - own_wide > bar x seconds + own x step / seconds
//                                     bar = line > 0 ? max(line x fraction, floor) : floor
// The router takes its count between a read's request and its answer: own_wide
// runs from the first request to the last answer, own_narrow from the first
// answer to the last request (each own when not known).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lineest {

struct WanByteSpan {
  // > 0: the span; 0: no span given (the rates are compared); < 0: the meter runs
  // but no span with our own bytes exists now (nothing is compared).
  double seconds = 0;
  double step_s = 0;   // the meter's read interval
  double own_rx = 0;   // bytes
  double own_tx = 0;
  double wan_rx = 0;
  double wan_tx = 0;
  double own_rx_wide = -1;  // < 0: not known, own_rx
  double own_tx_wide = -1;
  double own_rx_narrow = -1;
  double own_tx_narrow = -1;
};

// Two of the meter's reads and the bytes it counted between them.
struct WanReadSpan {
  std::int64_t t0_ms = 0;  // the reads were asked for
  std::int64_t t1_ms = 0;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  std::int64_t t0_done_ms = 0;  // and answered (0: not known, taken as asked); the
  std::int64_t t1_done_ms = 0;  // router took its count somewhere in between
};

[[nodiscard]] bool own_bytes_exceed_wan(const WanByteSpan& span, double floor_Bps);
// Whether the gateway forwarded more than our own bytes in each direction (rx, tx).
[[nodiscard]] std::pair<bool, bool> others_busy_over_span(const WanByteSpan& span, double rx_line_Bps,
                                                          double tx_line_Bps, double fraction, double floor_Bps);
// The larger rate (bytes/s) the others moved over the span, 0 without a span.
[[nodiscard]] double others_rate_over_span(const WanByteSpan& span);

// Bytes counted by one poll of a capture, stamped with the poll's time.
struct OwnByteStep {
  std::int64_t unix_ms = 0;
  std::int64_t rx = 0;
  std::int64_t tx = 0;
};

// Our own traffic over a stretch of time (OwnByteHistory::peak_between).
struct OwnPeak {
  double peak_Bps = 0;  // the busiest rate (bytes/s, either direction) inside it
  bool read = false;    // the history reaches its end, with no gap of reads inside
};

// The own interface's byte totals over time: 32-bit counters folded into
// 64-bit totals, kept for a short while. Safe to use from several threads.
class OwnByteHistory {
 public:
  static constexpr std::int64_t kKeep_ms = 15000;

  // A failed read (ok false) or a counter that went backwards restarts the history.
  void add(std::int64_t unix_ms, std::uint32_t in_octets, std::uint32_t out_octets, bool ok);
  // The polls of a capture since the last counter read, in time order; the next
  // counter read still counts from that last read. base_in and base_out: the
  // counters read just before the capture's first poll, whose steps count
  // from there (the bytes since the last counter read come first).
  void add_steps(const std::vector<OwnByteStep>& steps, std::optional<std::pair<std::uint32_t, std::uint32_t>> base = {});
  // Bytes received and sent over [t0, t1], interpolated between reads; nullopt
  // when the history does not cover the span or either end falls in a gap of
  // more than a second between reads.
  [[nodiscard]] std::optional<std::pair<double, double>> bytes_between(std::int64_t t0_ms,
                                                                     std::int64_t t1_ms) const;
  // The busiest rate (bytes/s, either direction) between two neighbouring
  // entries of the last span_ms before the newest entry; 0 when none.
  [[nodiscard]] double recent_peak_Bps(std::int64_t span_ms) const;
  // Our traffic over [t0, t1]: the busiest rate between two neighbouring
  // entries whose interval overlaps it, and whether the history has read all
  // of it (an entry at or after t1, no gap of more than a second between reads
  // inside). An empty history (no reads yet, or reads that fail) knows nothing:
  // 0, read.
  [[nodiscard]] OwnPeak peak_between(std::int64_t t0_ms, std::int64_t t1_ms) const;

 private:
  struct Entry {
    std::int64_t unix_ms = 0;
    double rx = 0;
    double tx = 0;
  };
  [[nodiscard]] std::optional<Entry> at(std::int64_t t_ms) const;

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint32_t last_in_ = 0;
  std::uint32_t last_out_ = 0;
  double counted_rx_ = 0;  // the totals at the last counter read
  double counted_tx_ = 0;
};

// Fills a comparison window (the shared-window check's or the live byte
// span's) with the WAN meter's bytes between two reads and ours over the same
// span: as requested, and widened or narrowed to the reads' answers, since the
// router counts somewhere between request and answer. False, and the window
// untouched, when our history does not cover the span.
template <class Window>
bool fill_own_and_wan_bytes(Window& w, const WanReadSpan& reads, const OwnByteHistory& own, double step_s) {
  const auto mine = own.bytes_between(reads.t0_ms, reads.t1_ms);
  if (!mine) return false;
  w.seconds = static_cast<double>(reads.t1_ms - reads.t0_ms) / 1000.0;
  w.step_s = step_s;
  w.own_rx = mine->first;
  w.own_tx = mine->second;
  w.wan_rx = static_cast<double>(reads.rx);
  w.wan_tx = static_cast<double>(reads.tx);
  const std::int64_t t0_done = reads.t0_done_ms > reads.t0_ms ? reads.t0_done_ms : reads.t0_ms;
  const std::int64_t t1_done = reads.t1_done_ms > reads.t1_ms ? reads.t1_done_ms : reads.t1_ms;
  if (const auto wide = own.bytes_between(reads.t0_ms, t1_done)) {
    w.own_rx_wide = wide->first;
    w.own_tx_wide = wide->second;
  }
  if (const auto narrow = own.bytes_between(t0_done, reads.t1_ms)) {
    w.own_rx_narrow = narrow->first;
    w.own_tx_narrow = narrow->second;
  }
  return true;
}

}  // namespace lineest
