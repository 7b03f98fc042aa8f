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

namespace lineest {

// The once-a-second heartbeat of the published samples. Its own thread reads the
// interface's 32-bit octet counters a few times a second, whatever the
// estimator thread is doing (a capture, a probe run, a calibration stage), and
// publishes a sample with the rates of the last second whenever no sample went
// out for a period. Pure: the caller gives the reads and the steady times.
class SampleHeartbeat {
 public:
  static constexpr double kPeriod_s = 1.0;

  // One read of the counters at steady now_s; a failed read forgets the window
  // (the next rates start from the next good read). Counters wrap at 2^32.
  void read(double now_s, bool ok, std::uint32_t rx_octets, std::uint32_t tx_octets);
  // A sample went out at now_s (from any thread).
  void published(double now_s);
  // True when no sample went out for a period up to now_s. Before the estimator's
  // first publication (which carries a known seat's remembered line) never.
  [[nodiscard]] bool due(double now_s) const;
  // The mean rates over the last period ending at the newest read, when that
  // read is at most max_age_s old at now_s; nothing otherwise.
  [[nodiscard]] std::optional<MeanRates> rates(double now_s, double max_age_s = 0.5) const;

 private:
  LiveRateWindow window_;
  bool have_last_ = false;
  std::uint32_t last_rx_ = 0;
  std::uint32_t last_tx_ = 0;
  std::uint64_t rx_total_ = 0;
  std::uint64_t tx_total_ = 0;
  double newest_s_ = -1;
  double last_pub_s_ = -1;
};

}  // namespace lineest
