/*
 * Fills a PollSource with callbacks over a local counter reader and pacing timer, runs the poll
 * loop on it and returns that loop's result.
 */
#include "lineest/probes/paced_capture.h"

#include <cstdint>
#include <optional>

#include "lineest/base/cancel.h"
#include "lineest/os/clock.h"
#include "lineest/os/if_counters.h"

namespace lineest {

PacedPoll paced_counter_poll(std::uint32_t if_index, double duration_s, double period_us,
                             const std::function<bool()>& cancelled, const PollStop& stop) {
  PaceTimer timer = PaceTimer::create(period_us);
  std::optional<os::LinkCounterReader> reader;
  // Zero, or an index too large for int, leaves the reader empty, and each read below then returns
  // false.
  if (if_index > 0 && if_index <= static_cast<std::uint32_t>(INT32_MAX)) {
    reader = os::LinkCounterReader::open(static_cast<int>(if_index));
  }
  PollSource source;
  source.now_us = [] { return qpc_now_us(); };
  source.read = [&](PollCounterRead& c) {
    os::LinkCounters k;
    if (!reader || reader->read(k) != 0) return false;
    // The cast keeps the low 32 bits: a total of 4294967301 reads as 5, so differences need
    // unsigned 32-bit arithmetic.
    c.in_octets = static_cast<std::uint32_t>(k.rx_bytes);
    c.in_ucast = static_cast<std::uint32_t>(k.rx_packets - k.rx_multicast);
    c.out_octets = static_cast<std::uint32_t>(k.tx_bytes);
    c.out_ucast = static_cast<std::uint32_t>(k.tx_packets);
    return true;
  };
  source.cancelled = cancelled ? cancelled : std::function<bool()>([] { return cancel_requested(); });
  source.wait = [&](std::int64_t deadline_us, std::int64_t now_us) { return timer.wait(deadline_us, now_us); };
  source.stop = stop;
  PacedPoll out = paced_counter_poll_with(source, timer.kind(), duration_s, period_us);
  // The wait callback holds the timer by reference, so the release has to follow the poll.
  timer.release();
  return out;
}

}  // namespace lineest
