// Paced high-rate capture of one interface's counters: every period_us the octet
// and unicast-packet counters are read and, per direction, each poll at which the
// octets moved becomes one entry (time, octets, packets, late flag) of a series.
//   poll k is due at start + k * period; a late poll re-anchors the grid at itself
//   late = gap since the previous poll > 8 * median gap of the capture
// The capture ends at duration_s, on cancellation, on a failed read, after the
// first second once 0.75 s pass without any change, or when its caller's stop
// test, shown each poll's octets, says so. It does not judge the traffic.
#pragma once

#include "lineest/os/pace_timer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lineest {

struct PollSeries {
  std::vector<std::int64_t> t_us;    // time of the poll, after its read returned
  std::vector<std::int64_t> octets;  // octets since the previous poll (> 0)
  std::vector<std::int64_t> pkts;    // unicast packets since the previous poll (may be 0)
  std::vector<std::uint8_t> late;    // 1 when the poll's gap exceeded 8 x the median gap
  std::size_t size() const { return t_us.size(); }
};

enum class PaceTimerKind : std::int32_t { hires = 0, plain = 1, none = 2 };
const char* to_string(PaceTimerKind kind);

struct PacedPoll {
  PollSeries rx;
  PollSeries tx;
  double median_gap_us = 0;  // 0 with fewer than two polls
  PaceTimerKind timer = PaceTimerKind::none;
  double period_us = 0;  // as requested
};

// The pacing resources of one capture. Linux needs no timer-resolution change, so
// releasing only disarms and closes the timer.
class PaceTimer {
 public:
  // hires when the period rounds to at least 1 us and the clock has high
  // resolution, else plain (timerfd), else none.
  static PaceTimer create(double period_us);
  PaceTimerKind kind() const { return kind_; }
  // Waits until deadline_us (monotonic us) but at most 100 ms; false when arming failed.
  bool wait(std::int64_t deadline_us, std::int64_t now_us);
  void release();
  ~PaceTimer() { release(); }
  PaceTimer(PaceTimer&&) = default;
  PaceTimer& operator=(PaceTimer&&) = default;

 private:
  PaceTimer() = default;
  PaceTimerKind kind_ = PaceTimerKind::none;
  std::optional<os::PaceTimerHandle> handle_;
};

// One record of a capture before the series are built.
struct PollRecord {
  std::int64_t t_us = 0;
  std::int64_t octets = 0;
  std::int64_t pkts = 0;
  std::int64_t gap_us = 0;
};

// The counters one poll reads (32-bit wrapping values).
struct PollCounterRead {
  std::uint32_t in_octets = 0;
  std::uint32_t in_ucast = 0;
  std::uint32_t out_octets = 0;
  std::uint32_t out_ucast = 0;
};

// Shown each poll's octets since the previous poll (0 for the first); true ends
// the capture after that poll.
using PollStop = std::function<bool(std::int64_t t_us, std::int64_t rx_octets, std::int64_t tx_octets)>;

// What a capture reads, its clock, its cancel flag and its pacing wait. The real
// capture binds these to the kernel; tests bind a scripted clock and counters.
struct PollSource {
  std::function<std::int64_t()> now_us;
  std::function<bool(PollCounterRead&)> read;  // false: the read failed
  std::function<bool()> cancelled;
  std::function<bool(std::int64_t deadline_us, std::int64_t now_us)> wait;  // false: not armed
  PollStop stop;  // may be empty
};

// The capture loop over a given source, paced as kind says.
PacedPoll paced_counter_poll_with(PollSource& source, PaceTimerKind kind, double duration_s, double period_us);

PollSeries build_poll_series(const std::vector<PollRecord>& records, const std::vector<double>& gaps);

std::string poll_pace_text(PaceTimerKind timer, double period_us, double achieved_us);

}  // namespace lineest
