// The live rate the widget shows: the mean of the interface's running octet
// totals over the last second, not the rate of one sampling step. A step of
// 0.1 s read once a second sees a tenth of the time: a small exchange that
// repeats every second (a gateway counter poll, a probe) falls into every
// published step or into none, and the number shown stays at ten times the
// real rate, or at zero, for as long as the two cadences keep their phase.
//   rate = (total_newest - total_then) / (t_newest - t_then)
//   then = the newest read at least `span` older than the newest one
//          (the oldest kept read while none is that old)
// Pure; a fixed ring, no allocation after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace lineest {

struct MeanRates {
  double rx_Bps = 0;
  double tx_Bps = 0;
  double span_s = 0;  // the time the mean covers
};

class LiveRateWindow {
 public:
  // One read of the running totals at t_us (monotonic microseconds). A read
  // that is not newer than the last one, or totals that went backwards (a new
  // counter base), start the window again from this read.
  void add(std::int64_t t_us, std::uint64_t rx_total, std::uint64_t tx_total);
  void clear() { count_ = 0; }
  // The mean over at least span_us ending at the newest read; nothing with
  // fewer than two reads.
  [[nodiscard]] std::optional<MeanRates> rates(std::int64_t span_us) const;

 private:
  struct Read {
    std::int64_t t_us = 0;
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
  };
  static constexpr std::size_t kSlots = 64;  // 6.4 s of 0.1 s steps: more than any span asked for
  const Read& at(std::size_t i) const { return reads_[(head_ + i) % kSlots]; }  // 0 = oldest
  std::array<Read, kSlots> reads_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace lineest
