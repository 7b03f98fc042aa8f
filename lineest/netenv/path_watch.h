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
//   stall = a connection that carried the transfer stopped being answered.
//           A gateway that stops answering while its link and route stay up
//           shows only this way (its neighbour entry stays REACHABLE for tens
//           of seconds). Read per socket from the kernel's TCP table:
//             carrying = its bytes acknowledged + received grew by kCarry
//                        within kCarrySpan; it stays the transfer's for
//                        kCarryMemory after its last such growth
//             silence  = max(floor, 3 x its RTO before back-off): longer than
//                        one time-out and the retry that repairs it
//             sender stall   = carrying, data in flight, and the RTO timer
//                              fired twice with no ACK between (back-off >= 2)
//                              or no ACK came for a silence
//             receiver stall = carrying, no data arrived for a silence, then
//                              data came again that this end had not asked for
//                              (sent nothing since the silence began)
//           A look that came late (the loop ran a long probe job) still
//           finds a stall the path has answered since: the socket's count of
//           time-outs grew by >= 2 and its time recovering from them by a
//           silence (Linux 6.7); it ended by that look.
//           One time-out that the next try repairs is no stall: a bucket
//           running dry, a policer or a shallow queue overflowing leave the
//           transfer delivering at the rate of the line it met. A silence
//           that never ends is the end of the transfer, not a stall. The
//           retry that succeeds when the path answers again opens "the rest".
// A transfer over [start, end] is disturbed when
//   a cut overlaps [start - lead margin, end], or
//   a stall falls in [start - lead margin, end], or
//   it began within the return window after a cut or a stall ended:
//     start - its end <= max(lead margin, min(its length + return grace, return cap)), or
//   a connection that carried into a cut or a stall carried again within it
//   (within the return cap of the return): the rest, however late its capture began
// What it does not tell: whether the line itself (beyond the gateway) holds
// its rate, or what the transfer carried. Connections that carried nothing of
// late (another program's idle connection, a connection attempt that never
// opened) never count, whatever their timers do; a transfer over UDP (QUIC)
// has no TCP socket to watch, so only cuts show for it.
// Pure: observations carry their own monotonic time (microseconds); memory is
// bounded (the newest kMaxCuts cuts, kMaxStalls stall records, kMaxSockets
// tracked sockets, and only those the newest look still listed).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lineest/netenv/socket_key.h"
#include "lineest/os/sock_diag.h"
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
  // The TCP sockets as a dump at t_us listed them, each with its tcp_info
  // progress (rows without one, and sockets not yet open, are passed over).
  // A socket seen first is only a base; one missing from the look is let go.
  void see_sockets(std::int64_t t_us, const std::vector<os::TcpSocketRow>& rows);
  // The cut going on at the newest attachment read (none when whole).
  [[nodiscard]] PathCut cut_now() const { return open_ ? cuts_.back().cut : PathCut::none; }
  // Why a transfer that ran over [start_us, end_us] was disturbed; empty when
  // nothing was seen.
  [[nodiscard]] std::optional<PathDisturbance> disturbance(std::int64_t start_us, std::int64_t end_us) const;
  // A new attachment is measured: what was seen belongs to the old one.
  void reset();

  // How many sockets the watch follows at once.
  [[nodiscard]] std::size_t sockets_tracked() const { return sockets_.size(); }

  static constexpr std::size_t kMaxCuts = 32;
  static constexpr std::size_t kMaxStalls = 64;
  static constexpr std::size_t kMaxSockets = 256;
  // A socket stays the transfer's this long after it last carried: a silent
  // gateway's back-off runs tens of seconds before the rest goes out.
  static constexpr std::int64_t kCarryMemory_us = 30'000'000;

 private:
  struct Cut {
    PathCut cut = PathCut::none;
    std::int64_t from_us = 0;  // the first read that showed it
    std::int64_t to_us = 0;    // the first read that showed the path back (open: the newest read)
  };
  // One silence of the transfer's connections.
  struct Stall {
    std::int64_t from_us = 0;  // the last answer (ACK or data) before it
    std::int64_t to_us = 0;    // the newest look that showed it (sender), or data back (receiver)
    bool sending = true;       // an upload's connection went unanswered; else a download's received nothing
  };
  // When the path came back after a cut (cut set) or a stall (none) that a
  // connection carried into.
  struct Crossed {
    std::int64_t back_us = 0;
    PathCut cut = PathCut::none;
  };
  // The looks that found such a connection carrying again after the return.
  struct Rest {
    std::int64_t back_us = 0;
    std::int64_t from_us = 0, to_us = 0;
    PathCut cut = PathCut::none;
    bool sending = true;
  };
  struct Tracked {
    std::uint64_t acked = 0, received = 0;            // at the newest look
    std::uint64_t mark_acked = 0, mark_received = 0;  // at the carry mark
    std::int64_t mark_us = 0;                         // when the mark was set
    std::int64_t carried_us = -1;                     // the newest look that found it carrying (-1: never)
    std::int64_t seen_us = 0;                         // the newest look that listed it
    std::int64_t first_us = 0;                        // the look that first listed it
    std::int64_t unacked_since_us = -1;   // the first look of its current data in flight (-1: none in flight)
    std::int64_t rx_silent_from_us = -1;  // a receiving silence long enough to count began here (-1: none)
    bool sending = false;                 // its newest carrying was acknowledged bytes (an upload's)
    // Its time-outs and their recovery time (ms) already accounted for; from
    // the connection's start for one first seen young.
    std::uint32_t rtos_seen = 0, rto_ms_seen = 0;
    bool in_cut = false;  // it carried as the newest cut began
    std::optional<Crossed> crossed;  // the newest cut or stall it carried into
  };
  void track_socket(std::int64_t t_us, const os::TcpSocketRow& row, const os::TcpProgressInfo& p);
  void note_stall(std::int64_t from_us, std::int64_t to_us, bool sending);
  // A stall of the tracked connection s: noted, and s carries its rest.
  void stalled(Tracked& s, std::int64_t from_us, std::int64_t to_us, bool sending);
  void note_rest(std::int64_t back_us, std::int64_t t_us, PathCut cut, bool sending);
  [[nodiscard]] std::optional<PathDisturbance> cut_disturbance(std::int64_t start_us, std::int64_t end_us) const;
  [[nodiscard]] std::optional<PathDisturbance> stall_disturbance(std::int64_t start_us, std::int64_t end_us) const;

  std::deque<Cut> cuts_;
  bool open_ = false;  // the newest cut goes on
  std::deque<Stall> stalls_;
  std::deque<Rest> rests_;
  std::map<SocketKey, Tracked> sockets_;
};

}  // namespace lineest
