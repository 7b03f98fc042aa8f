// The time the estimator and its helpers run on: a monotonic clock for
// measurements and waits, the wall clock for time stamps, and waits that end
// early when the caller's stop condition turns true. The real clock lives in
// os/ (real_clock()); tests run on a ManualClock (base/manual_clock.h), so
// nothing that takes a Clock has to sleep in a test.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace lineest {

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic nanoseconds; meaningful only as a difference.
  virtual std::int64_t monotonic_ns() = 0;
  // Wall clock: Unix milliseconds (floored for instants before 1970).
  virtual std::int64_t unix_ms() = 0;
  // Waits on cv (lock held) until stop() is true or seconds of this clock have
  // passed; returns stop(). A spurious wake-up does not end the wait early.
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                        const std::function<bool()>& stop) = 0;
  // Sleeps until the monotonic clock reaches deadline_ns.
  virtual void sleep_until_ns(std::int64_t deadline_ns) = 0;
  // Marks the calling thread as one that runs on this clock (its long-lived
  // threads call it first); a test clock then moves only while it waits.
  virtual void attach_thread() {}

  // The same readings in the units the callers use (ns -> us, s; ms -> s).
  std::int64_t monotonic_us() { return monotonic_ns() / 1000; }
  double steady_s() { return static_cast<double>(monotonic_ns()) / 1e9; }
  double unix_s() { return static_cast<double>(unix_ms()) / 1000.0; }
  // Waits on cv until stop() or the monotonic clock reaches deadline_ns; returns stop().
  bool wait_until_ns(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::int64_t deadline_ns,
                     const std::function<bool()>& stop) {
    return wait_for(lock, cv, static_cast<double>(deadline_ns - monotonic_ns()) / 1e9, stop);
  }
  void sleep_for(double seconds) { sleep_until_ns(monotonic_ns() + static_cast<std::int64_t>(seconds * 1e9)); }
};

}  // namespace lineest
