#include "lineest/analysis/capture_pace.h"

#include <algorithm>

namespace lineest {
namespace {

// The middle of a transfer: its bytes from 5 % to 95 % (ramp and tail left out).
constexpr double kPaceHeadShare = 0.05;
constexpr double kPaceTailShare = 0.95;
// A capture held up for a twentieth of the transfer: on an idle machine late
// polls take well under 1 % of it; with the CPU loaded (a parallel build) 25 %
// to 70 %.
constexpr double kPaceUntrustedShare = 0.05;

}  // namespace

CapturePace capture_pace(const PollSeries& series) {
  CapturePace out;
  const std::size_t n = series.size();
  if (n < 2 || series.octets.size() != n) return out;
  double total = 0;
  for (const std::int64_t v : series.octets) total += static_cast<double>(v);
  if (!(total > 0)) return out;
  // The first entry after kPaceHeadShare of the bytes, the last up to kPaceTailShare.
  std::size_t first = n, last = 0;
  double before = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double after = before + static_cast<double>(series.octets[i]);
    if (before >= kPaceHeadShare * total && after <= kPaceTailShare * total) {
      if (first == n) first = i;
      last = i;
    }
    before = after;
  }
  if (first == n || last <= first) return out;
  const double span_us = static_cast<double>(series.t_us[last] - series.t_us[first]);
  if (!(span_us > 0)) return out;
  double late_us = 0;
  for (std::size_t i = first + 1; i <= last; ++i) {
    ++out.polls;
    if (i < series.late.size() && series.late[i] != 0) {
      ++out.late_polls;
      late_us += static_cast<double>(series.t_us[i] - series.t_us[i - 1]);
    }
  }
  out.late_share = std::min(late_us / span_us, 1.0);
  out.untrusted = out.late_share >= kPaceUntrustedShare;
  return out;
}

}  // namespace lineest
