// The ping log: the newest RTT samples of the idle pings and minimum-RTT
// measurements, each marked loaded when traffic was above the trigger. A loaded
// sample also marks the samples of the load window before it as loaded, since
// a queue that is standing now was building up then.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace lineest {

struct PingSample {
  std::int64_t unix_ms = 0;
  double rtt_ms = 0;
  bool loaded = false;
};

class PingLog {
 public:
  static constexpr std::size_t kCapacity = 256;
  explicit PingLog(std::int64_t load_window_ms = 700) : load_window_ms_(load_window_ms) {}

  void add(std::int64_t unix_ms, double rtt_ms, bool loaded);
  std::optional<PingSample> newest() const;
  std::deque<PingSample> samples() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::int64_t load_window_ms_;
  std::deque<PingSample> samples_;
};

}  // namespace lineest
