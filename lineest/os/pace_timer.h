// Timers that pace a high-rate poll on the monotonic clock: "hires" sleeps to an
// absolute deadline with clock_nanosleep (needs a high-resolution clock), "plain"
// arms a timerfd for the relative time and waits on it. Results, never exceptions.
#pragma once

#include <cstdint>
#include <optional>

namespace lineest::os {

class PaceTimerHandle {
 public:
  enum class Kind { hires, plain };
  // Empty when the monotonic clock has no high resolution (timer tick only).
  static std::optional<PaceTimerHandle> create_hires();
  // Empty when no timerfd can be made (errno_out set).
  static std::optional<PaceTimerHandle> create_plain(int* errno_out = nullptr);
  PaceTimerHandle(PaceTimerHandle&& other) noexcept;
  PaceTimerHandle& operator=(PaceTimerHandle&& other) noexcept;
  PaceTimerHandle(const PaceTimerHandle&) = delete;
  PaceTimerHandle& operator=(const PaceTimerHandle&) = delete;
  ~PaceTimerHandle();

  Kind kind() const { return kind_; }
  // Waits until the monotonic clock reaches deadline_ns, or at most max_wait_ns from
  // now_ns. False when the timer could not be armed (the caller then does not wait).
  bool wait_until_ns(std::int64_t deadline_ns, std::int64_t now_ns, std::int64_t max_wait_ns);
  // Disarms and closes; idempotent.
  void close();

 private:
  PaceTimerHandle(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_ = -1;
};

}  // namespace lineest::os
