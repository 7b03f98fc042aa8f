/*
 * Polls interface counters in a loop, turns successive readings into deltas per direction, and
 * packs the polls that moved octets into series. Records and gaps pile up while the loop runs; the
 * late flags are set afterwards because they need the median gap of the finished capture. The loop
 * reaches its clock, counters, cancel flag and wait through PollSource, and the timer kind passed
 * in decides whether it paces or polls back to back. PaceTimer owns the timer handle, and its wait
 * has the signature that PollSource::wait expects.
 */
#include "lineest/analysis/paced_poll.h"

#include "lineest/analysis/interface_counters.h"
#include "lineest/analysis/stats.h"
#include "lineest/base/units.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace lineest {
namespace {

constexpr double kMaxPlausibleBps = 2.5e10;          // 200 Gbit/s: faster deltas are counter glitches
constexpr double kMinGapS = 1e-6;                     // floor of a poll gap when turning it into a rate
constexpr double kLateGapFactor = 8.0;                // a gap this many medians long marks a late poll
constexpr std::int64_t kQuietEndAfterUs = 1'000'000;  // no quiet end before the first second
constexpr std::int64_t kQuietEndGapUs = 750'000;      // this long without a change ends the capture
constexpr std::int64_t kMaxTimerWaitUs = 100'000;     // one wait never blocks longer than 100 ms
constexpr std::size_t kPaceTextBytes = 96;

// Rounds half away from zero; false when the value does not fit an int64.
bool round_to_int64(double v, std::int64_t& out) {
  // Converting a NaN, an infinity or an out-of-range double to an integer is undefined, so both
  // tests come before the cast. The limit 9.2e18 sits just under the int64 maximum of about
  // 9.223e18.
  if (!std::isfinite(v)) return false;
  const double r = std::round(v);
  if (r < -9.2e18 || r > 9.2e18) return false;
  out = static_cast<std::int64_t>(r);
  return true;
}

}  // namespace

const char* to_string(PaceTimerKind kind) {
  switch (kind) {
    case PaceTimerKind::hires: return "hires";
    case PaceTimerKind::plain: return "plain";
    case PaceTimerKind::none: return "none";
  }
  return "none";
}

// A period that rounds below 1 us returns before a handle is opened: 0.4 rounds to 0 and yields
// none, 0.5 rounds to 1 and is accepted.
PaceTimer PaceTimer::create(double period_us) {
  PaceTimer t;
  std::int64_t u = 0;
  if (!round_to_int64(period_us, u) || u < 1) return t;
  if (auto h = os::PaceTimerHandle::create_hires()) {
    t.handle_ = std::move(h);
    t.kind_ = PaceTimerKind::hires;
  } else if (auto p = os::PaceTimerHandle::create_plain()) {
    t.handle_ = std::move(p);
    t.kind_ = PaceTimerKind::plain;
  }
  return t;
}

bool PaceTimer::wait(std::int64_t deadline_us, std::int64_t now_us) {
  if (!handle_) return false;
  return handle_->wait_until_ns(deadline_us * kNsPerUsInt, now_us * kNsPerUsInt, kMaxTimerWaitUs * kNsPerUsInt);
}

// Emptying the optional makes a second call a no-op, which the destructor relies on after an
// explicit release. From then on wait returns false.
void PaceTimer::release() {
  if (handle_) handle_->close();
  handle_.reset();
}

PollSeries build_poll_series(const std::vector<PollRecord>& records, const std::vector<double>& gaps) {
  // gaps also covers polls that moved nothing, so the median describes the whole capture and not
  // just these records. A median of 1000 us puts the bound at 8000 us: a gap of 8000 is on time,
  // 8001 is late. Without gaps the bound is infinite and no record is flagged.
  const double bound = gaps.empty() ? std::numeric_limits<double>::infinity() : kLateGapFactor * median(gaps);
  PollSeries s;
  s.t_us.reserve(records.size());
  s.octets.reserve(records.size());
  s.pkts.reserve(records.size());
  s.late.reserve(records.size());
  for (const auto& r : records) {
    s.t_us.push_back(r.t_us);
    s.octets.push_back(r.octets);
    s.pkts.push_back(r.pkts);
    s.late.push_back(static_cast<double>(r.gap_us) > bound ? 1 : 0);
  }
  return s;
}

PacedPoll paced_counter_poll_with(PollSource& source, PaceTimerKind kind, double duration_s, double period_us) {
  std::int64_t u = 0;
  // The same period test as in PaceTimer::create, so an unusable period switches pacing off and
  // the result reports none.
  if (!round_to_int64(period_us, u) || u < 1) kind = PaceTimerKind::none;
  const bool paced = kind != PaceTimerKind::none;

  const std::int64_t start = source.now_us();
  std::int64_t deadline = start;
  // A NaN, infinite or too large duration becomes 0, which ends the loop before its first read.
  const double duration_us_d = std::trunc(duration_s * 1e6);
  const std::int64_t duration_us =
      std::isfinite(duration_us_d) && duration_us_d < 9.2e18 ? static_cast<std::int64_t>(duration_us_d) : 0;

  std::vector<PollRecord> rx_records, tx_records;
  std::vector<double> gaps;
  std::optional<std::int64_t> prev_t;
  std::optional<PollCounterRead> prev_c;
  std::int64_t last_change = 0;
  bool changed = false;

  for (;;) {
    if (source.now_us() - start >= duration_us) break;
    if (source.cancelled && source.cancelled()) break;
    PollCounterRead c;
    if (!source.read(c)) break;
    const std::int64_t t = source.now_us();
    std::int64_t gap = 0;
    if (prev_t) {
      gap = t - *prev_t;
      gaps.push_back(static_cast<double>(gap));
    }
    prev_t = t;
    std::int64_t rx_moved = 0, tx_moved = 0;
    if (prev_c) {
      // Two polls can see the same clock value; the floor keeps the interval handed to the delta
      // check above zero.
      const double dt_s = std::max(static_cast<double>(gap) / 1e6, kMinGapS);
      const std::int64_t rx = capped_counter_delta(prev_c->in_octets, c.in_octets, dt_s, kMaxPlausibleBps);
      const std::int64_t tx = capped_counter_delta(prev_c->out_octets, c.out_octets, dt_s, kMaxPlausibleBps);
      if (rx > 0) {
        // The unsigned 32-bit subtraction survives a counter wrap: from 4294967290 to 4 it gives
        // 10. Packets that arrive without an octet delta create no record.
        rx_records.push_back({t, rx, static_cast<std::int64_t>(static_cast<std::uint32_t>(c.in_ucast - prev_c->in_ucast)), gap});
      }
      if (tx > 0) {
        tx_records.push_back({t, tx, static_cast<std::int64_t>(static_cast<std::uint32_t>(c.out_ucast - prev_c->out_ucast)), gap});
      }
      rx_moved = rx;
      tx_moved = tx;
      if (rx > 0 || tx > 0) {
        last_change = t;
        changed = true;
      }
    }
    // The reading becomes the next reference even when nothing moved, so a delta spans one gap and
    // no more.
    prev_c = c;
    if (source.stop && source.stop(t, rx_moved, tx_moved)) break;
    // Needs an earlier change, so an idle interface is polled until another condition ends the
    // capture. With the last change at 0.4 s the loop ends at the first poll after 1.15 s; with it
    // at 0.1 s, at the first poll after 1 s.
    if (changed && t - start > kQuietEndAfterUs && t - last_change > kQuietEndGapUs) break;
    if (paced) {
      deadline += u;
      // With a 1000 us period from 0, a poll at 200 waits for 1000. If the next one happens at
      // 2500, its deadline of 2000 has passed and moves to 2500, the loop polls at once, and the
      // poll after that waits for 3500.
      if (deadline - t > 0) {
        if (source.wait) source.wait(deadline, t);
      } else {
        deadline = t;  // late: poll at once and re-anchor, no catch-up burst
      }
    }
  }

  PacedPoll out;
  out.rx = build_poll_series(rx_records, gaps);
  out.tx = build_poll_series(tx_records, gaps);
  out.median_gap_us = gaps.empty() ? 0.0 : median(gaps);
  out.timer = kind;
  out.period_us = period_us;
  return out;
}

std::string poll_pace_text(PaceTimerKind timer, double period_us, double achieved_us) {
  const char* name = to_string(timer);
  char buf[kPaceTextBytes];
  std::int64_t x = -1;
  bool have = false;
  if (period_us > 0 && achieved_us > 0) {
    std::int64_t r = 0;
    // The ratio is rounded to a whole multiple: 2100 us achieved against 1000 us requested prints
    // 2x. The int32 range test protects the cast to int for %d; a zero, negative or NaN input
    // prints a question mark.
    if (round_to_int64(achieved_us / period_us, r) && r >= INT32_MIN && r <= INT32_MAX) x = r;
    have = x >= 0;
  }
  if (have) {
    std::snprintf(buf, sizeof buf, "poll pace: timer=%s period=%gms achieved=%dx", name, period_us / 1000.0,
                  static_cast<int>(x));
  } else {
    std::snprintf(buf, sizeof buf, "poll pace: timer=%s period=%gms achieved=?", name, period_us / 1000.0);
  }
  return buf;
}

}  // namespace lineest
