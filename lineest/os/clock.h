// Clocks of the platform: a monotonic counter for measurements and the wall
// clock for time stamps. Everything else in the library reads time through
// these functions (or takes it as an argument), never from the system directly.
#pragma once

#include <cstdint>
#include <memory>

#include "lineest/base/clock.h"

namespace lineest::os {

// Monotonic clock in nanoseconds (CLOCK_MONOTONIC); meaningful only as a difference.
std::int64_t monotonic_ns();

// Wall clock in nanoseconds since 1970-01-01 UTC (CLOCK_REALTIME).
std::int64_t realtime_ns();

// Sleeps until the monotonic clock reaches deadline_ns (absolute); returns early on
// nothing but completion (EINTR is retried).
void sleep_until_monotonic_ns(std::int64_t deadline_ns);

}  // namespace lineest::os

namespace lineest {

// Frequency of the monotonic counter in ticks per second (nanosecond ticks here).
std::int64_t qpc_frequency();
// The monotonic counter in microseconds.
std::int64_t qpc_now_us();
// The monotonic counter in seconds.
double qpc_seconds();
// Converts a counter reading (ticks of qpc_frequency) into microseconds.
std::int64_t qpc_to_us(std::int64_t ticks);

// Wall clock: Unix milliseconds (signed 64-bit) and the same instant in seconds.
std::int64_t unix_time_ms();
double unix_time_s();
// Same instant as unix_time_ms; kept as its own name for callers that stamp samples.
std::int64_t wall_clock_ms();
// Steady clock in seconds, meaningful only as a difference.
double steady_now_s();

// The platform's clocks as a Clock (the monotonic and wall clocks above, real
// timed waits); one shared instance.
std::shared_ptr<Clock> real_clock();

}  // namespace lineest
