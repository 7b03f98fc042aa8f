/*
 * Reads the kernel's monotonic and wall clocks in nanoseconds and derives the coarser units from
 * them. The counter readings and steady_now_s go through os::monotonic_ns, the Unix times through
 * os::realtime_ns. No reading is kept between calls.
 */
#include "lineest/base/units.h"
#include "lineest/os/clock.h"

#include <cerrno>
#include <ctime>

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
  // The deadline is absolute, so repeating the call after a signal does not lengthen the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace lineest::os

namespace lineest {
namespace {
constexpr std::int64_t kTicksPerSecond = 1'000'000'000;  // the counter ticks in ns
}  // namespace

std::int64_t qpc_frequency() { return kTicksPerSecond; }
std::int64_t qpc_now_us() { return os::monotonic_ns() / kNsPerUsInt; }
double qpc_seconds() { return static_cast<double>(os::monotonic_ns()) / 1e9; }
std::int64_t qpc_to_us(std::int64_t ticks) { return ticks / kNsPerUsInt; }

std::int64_t unix_time_ms() {
  // Integer division toward negative infinity keeps instants before 1970 monotonic.
  const std::int64_t ns = os::realtime_ns();
  // Integer division truncates toward zero: -1,500,000 ns first gives -1, and the negative
  // remainder then lowers it to -2.
  std::int64_t ms = ns / kNsPerMsInt;
  if (ns % kNsPerMsInt < 0) --ms;
  return ms;
}
double unix_time_s() { return static_cast<double>(unix_time_ms()) / 1000.0; }
std::int64_t wall_clock_ms() { return unix_time_ms(); }
double steady_now_s() { return static_cast<double>(os::monotonic_ns()) / 1e9; }

}  // namespace lineest
