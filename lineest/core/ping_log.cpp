/*
 * Bounded history of ping samples behind one mutex, whose readers get copies that a later add
 * cannot change.
 */
#include "lineest/core/ping_log.h"

namespace lineest {

void PingLog::add(std::int64_t unix_ms, double rtt_ms, bool loaded) {
  std::lock_guard lock(mutex_);
  if (loaded) {
    for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
      // Stopping here relies on samples arriving in time order: at 10000 with a 700 ms window,
      // 9300 is marked and 9299 ends the walk.
      if (unix_ms - it->unix_ms > load_window_ms_) break;
      it->loaded = true;
    }
  }
  samples_.push_back({unix_ms, rtt_ms, loaded});
  while (samples_.size() > kCapacity) samples_.pop_front();
}

std::optional<PingSample> PingLog::newest() const {
  std::lock_guard lock(mutex_);
  if (samples_.empty()) return std::nullopt;
  return samples_.back();
}

std::deque<PingSample> PingLog::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

void PingLog::clear() {
  std::lock_guard lock(mutex_);
  samples_.clear();
}

}  // namespace lineest
