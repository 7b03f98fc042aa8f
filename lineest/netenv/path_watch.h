// Whether a transfer crossed a path that stayed whole and answering.
//
// A transfer reads the line only while every byte it sends can reach the far
// end. Two things break that without the line changing:
//   cut   = the attachment the estimator measures is not there: its link does
//           not carry, no IPv4 default route is left, or the route leads
//           through another gateway (or, with no interface given, out of
//           another interface). TCP sends nothing while it lasts (nothing is
//           in flight, so no time-out either); when the path is back, the send
//           queue goes out at once on TCP's next try, which backs off like a
//           time-out: up to about the cut's length after the return.
//   stall = TCP's retransmission timer fired (TcpExt TCPTimeouts grew): data
//           in flight went unanswered for a whole RTO. A gateway that stops
//           answering while its link and route stay up shows only this way
//           (its neighbour entry stays REACHABLE for tens of seconds); whole
//           transfers on a healthy line time out never (fast retransmit
//           repairs their losses). The retransmission that succeeds when the
//           path answers again is itself a time-out: it opens "the rest".
// A transfer over [start, end] is disturbed when
//   a cut overlaps [start - lead margin, end], or
//   a stall falls in [start - lead margin, end], or
//   it began within the return window after a cut ended:
//     start - cut end <= min(cut length + return grace, return cap)
// What it does not tell: whether the line itself (beyond the gateway) holds
// its rate, or what the transfer carried; a time-out of another connection in
// the same network namespace counts as ours (the counter is the namespace's).
// Pure: observations carry their own monotonic time (microseconds); memory is
// bounded (the newest kMaxCuts cuts and kMaxStalls stall records).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "lineest/store/line_identity.h"

namespace lineest {

// What keeps the measured attachment from carrying a transfer.
enum class PathCut { none, link_down, route_gone, route_moved };
const char* to_string(PathCut cut);

// The cut an attachment read shows against the one the estimator measures:
// the link no longer carries, no default route is left, or it leads through
// another gateway (or, with no interface given, out of another interface).
[[nodiscard]] PathCut attachment_cut(const LineIdentity& measured, const LineIdentity& now, bool link_carries,
                                     bool iface_given);

// Why a transfer was disturbed, as the trace and the epoch record carry it.
enum class DisturbanceKind { cut, stall, rest_after_cut, rest_after_stall };
const char* to_string(DisturbanceKind kind);
struct PathDisturbance {
  DisturbanceKind kind = DisturbanceKind::cut;
  // A sentence-ready reason: "the default route went away 2.1 s into the transfer".
  std::string reason;
};

// "epoch discarded, no reading: <reason>": the one sentence an epoch whose
// transfer was disturbed ends with.
[[nodiscard]] std::string no_reading_text(std::string_view reason);

class PathWatch {
 public:
  // The attachment as a read at t_us found it.
  void see_attachment(std::int64_t t_us, PathCut cut);
  // TcpExt TCPTimeouts of the namespace as a read at t_us found it. The first
  // read (and one below the last: another namespace, a reset) is only a base.
  void see_tcp_timeouts(std::int64_t t_us, std::uint64_t count);
  // The cut going on at the newest attachment read (none when whole).
  [[nodiscard]] PathCut cut_now() const { return open_ ? cuts_.back().cut : PathCut::none; }
  // Why a transfer that ran over [start_us, end_us] was disturbed; empty when
  // nothing was seen.
  [[nodiscard]] std::optional<PathDisturbance> disturbance(std::int64_t start_us, std::int64_t end_us) const;
  // A new attachment is measured: what was seen belongs to the old one.
  void reset();

  static constexpr std::size_t kMaxCuts = 32;
  static constexpr std::size_t kMaxStalls = 64;

 private:
  struct Cut {
    PathCut cut = PathCut::none;
    std::int64_t from_us = 0;  // the first read that showed it
    std::int64_t to_us = 0;    // the first read that showed the path back (open: the newest read)
  };
  struct Stall {
    std::int64_t from_us = 0;  // the read before the count grew
    std::int64_t to_us = 0;    // the read that showed it grown
    std::uint64_t timeouts = 0;
  };
  [[nodiscard]] std::optional<PathDisturbance> cut_disturbance(std::int64_t start_us, std::int64_t end_us) const;
  [[nodiscard]] std::optional<PathDisturbance> stall_disturbance(std::int64_t start_us, std::int64_t end_us) const;

  std::deque<Cut> cuts_;
  bool open_ = false;  // the newest cut goes on
  std::deque<Stall> stalls_;
  std::optional<std::uint64_t> timeouts_;
  std::int64_t timeouts_t_us_ = 0;
};

}  // namespace lineest
