#include "lineest/os/clock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "lineest/base/units.h"

namespace lineest::os {
namespace {

std::int64_t read_clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSInt + ts.tv_nsec;
}
}  // namespace

std::int64_t monotonic_ns() { return read_clock_ns(CLOCK_MONOTONIC); }
std::int64_t realtime_ns() { return read_clock_ns(CLOCK_REALTIME); }

void sleep_until_monotonic_ns(std::int64_t deadline_ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline_ns / kNsPerSInt);
  ts.tv_nsec = static_cast<long>(deadline_ns % kNsPerSInt);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace lineest::os

namespace lineest {
namespace {
constexpr std::int64_t kTicksPerSecond = 1'000'000'000;  // the counter ticks in ns

class RealClock final : public Clock {
 public:
  std::int64_t monotonic_ns() override { return os::monotonic_ns(); }
  std::int64_t unix_ms() override { return unix_time_ms(); }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                const std::function<bool()>& stop) override {
    // std::chrono::steady_clock is CLOCK_MONOTONIC, the clock of monotonic_ns.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9));
    if (!stop) {
      while (cv.wait_until(lock, deadline) != std::cv_status::timeout) {
      }
      return false;
    }
    return cv.wait_until(lock, deadline, stop);
  }
  void sleep_until_ns(std::int64_t deadline_ns) override { os::sleep_until_monotonic_ns(deadline_ns); }
};
}  // namespace

std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

std::int64_t qpc_frequency() { return kTicksPerSecond; }
std::int64_t qpc_now_us() { return os::monotonic_ns() / kNsPerUsInt; }
double qpc_seconds() { return static_cast<double>(os::monotonic_ns()) / 1e9; }
std::int64_t qpc_to_us(std::int64_t ticks) { return ticks / kNsPerUsInt; }

std::int64_t unix_time_ms() {
  // Integer division toward negative infinity keeps instants before 1970 monotonic.
  const std::int64_t ns = os::realtime_ns();
  std::int64_t ms = ns / kNsPerMsInt;
  if (ns % kNsPerMsInt < 0) --ms;
  return ms;
}
double unix_time_s() { return static_cast<double>(unix_time_ms()) / 1000.0; }
std::int64_t wall_clock_ms() { return unix_time_ms(); }
double steady_now_s() { return static_cast<double>(os::monotonic_ns()) / 1e9; }

}  // namespace lineest
