// A clock that moves only when told to, for tests of code that waits.
//
// Time stands still until the test lets it run: run_for(s) allows the clock to
// reach now + s. The clock then moves as a discrete-event simulation: once
// every thread that runs on it is waiting on it (a thread joins by
// attach_thread() or its first wait and leaves when it ends; reading the clock
// does not join; the thread that made the clock, and any that calls run_for or
// run_until, drives it and is no member),
// time jumps to the earliest deadline among them, or to the end of the
// allowance, and that waiter goes on. Before any member joined, time stands
// still; once all have ended, it runs to the end of the allowance. So waits take no real
// time, threads see each other's deadlines in order, and nothing runs past the
// allowance. A wait also ends when its stop condition turns true (polled every
// millisecond of real time). advance_s() moves the clock by hand.
//
// A thread that waits on the clock must not wait on anything else that only
// another such thread's timed wait can end, or time stands still.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "lineest/base/clock.h"

namespace lineest {

class ManualClock final : public Clock {
 public:
  static constexpr std::int64_t kDefaultUnixMs = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC
  // The monotonic reading it starts at: a machine up for a while, so that no
  // reading looks like an unset 0.
  static constexpr std::int64_t kStartMonotonicNs = 1'000'000'000'000;  // 1000 s

  explicit ManualClock(std::int64_t unix_ms = kDefaultUnixMs);

  std::int64_t monotonic_ns() override;
  std::int64_t unix_ms() override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                const std::function<bool()>& stop) override;
  void sleep_until_ns(std::int64_t deadline_ns) override;
  void attach_thread() override;

  // Moves the clock forward by seconds at once.
  void advance_s(double seconds);
  // Lets the clock run up to now + seconds; returns once it got there and every
  // waiting thread waits beyond it (true), or after real_timeout (false).
  bool run_for(double seconds, std::chrono::milliseconds real_timeout = std::chrono::seconds(30));
  // Lets the clock run (at most max_seconds further) until done() is true, then
  // holds it where it is. True when done() came true. done() is also asked by
  // the waiting threads before time moves for them (with their own lock held),
  // so it must only take locks no waiter holds while it reads the clock.
  bool run_until(const std::function<bool()>& done, double max_seconds,
                 std::chrono::milliseconds real_timeout = std::chrono::seconds(30));
  // Seconds the clock has moved since it was made.
  double elapsed_s();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  const std::int64_t unix0_ms_;
};

}  // namespace lineest
