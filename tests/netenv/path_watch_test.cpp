// The path watch: which transfers crossed a cut or a stall, or began as the
// rest of one, from looks at the path every 0.1 s as the main loop takes them
// (times are the test's own: the watch reads no clock).
#include "lineest/netenv/path_watch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace lineest {
namespace {

constexpr std::int64_t kStep_us = 100'000;  // the main loop's pass

std::int64_t us(double s) { return static_cast<std::int64_t>(std::llround(s * 1e6)); }

// A scripted path: what it lost, and when, and when TCP timed out.
struct Shape {
  struct Cut {
    PathCut cut;
    double from_s;
    double to_s;
  };
  std::vector<Cut> cuts;
  std::vector<double> timeouts_s;  // each one time-out of TCP's
};

// The watch after looks every 0.1 s from 0 to until_s (the time-out count
// starts at 40: the first look only takes it as a base).
PathWatch watched(const Shape& shape, double until_s) {
  PathWatch w;
  for (std::int64_t t = 0; t <= us(until_s); t += kStep_us) {
    PathCut now = PathCut::none;
    for (const Shape::Cut& c : shape.cuts)
      if (t >= us(c.from_s) && t < us(c.to_s)) now = c.cut;
    w.see_attachment(t, now);
    std::uint64_t count = 40;
    for (const double s : shape.timeouts_s) count += t >= us(s) ? 1 : 0;
    w.see_tcp_timeouts(t, count);
  }
  return w;
}

TEST(PathWatch, TransfersThatCrossedACutOrAStallOrBeganAsTheRestOfOne) {
  struct Row {
    const char* name;
    Shape shape;
    double start_s, end_s;  // the transfer: its start, and when it is decided
    const char* reason;     // "" : whole
  };
  const Row rows[] = {
      {"a clean upload", {}, 1.0, 6.0, ""},
      {"route lost and back within the capture (0.2 s of the upload's first second)",
       {{{PathCut::route_gone, 1.6, 1.8}}, {}}, 1.0, 4.0, "the default route went away 0.6 s into the transfer"},
      {"route lost after the capture closed, before the transfer ended",
       {{{PathCut::route_gone, 3.0, 5.0}}, {}}, 1.0, 5.0, "the default route went away 2.0 s into the transfer"},
      {"the link went down and is still down at the decision",
       {{{PathCut::link_down, 2.5, 99.0}}, {}}, 1.0, 4.5, "the link went down 1.5 s into the transfer"},
      {"the route moved to another gateway", {{{PathCut::route_moved, 2.0, 2.3}}, {}}, 1.0, 4.0,
       "the default route moved to another gateway 1.0 s into the transfer"},
      {"a transfer that began while the link was down (on the LAN)", {{{PathCut::link_down, 0.5, 3.0}}, {}}, 1.0,
       2.5, "the link was down when the transfer began"},
      {"a silent gateway's time-outs before the end was declared", {{}, {3.25, 3.75, 4.75}}, 1.0, 5.0,
       "TCP timed out 3 times (the path stopped answering)"},
      {"one time-out", {{}, {2.3}}, 1.0, 5.0, "TCP timed out once (the path stopped answering)"},
      {"the rest after the route came back (2 s cut, TCP's try 0.6 s after the return)",
       {{{PathCut::route_gone, 3.0, 5.0}}, {}}, 5.6, 9.0,
       "it began 0.6 s after the default route came back: the rest of a cut transfer"},
      {"the rest of an 8 s cut, 7.5 s after the return (within cut + 1 s)",
       {{{PathCut::route_gone, 2.0, 10.0}}, {}}, 17.5, 22.0,
       "it began 7.5 s after the default route came back: the rest of a cut transfer"},
      {"a new transfer 9.5 s after an 8 s cut came back", {{{PathCut::route_gone, 2.0, 10.0}}, {}}, 19.5, 24.0, ""},
      {"a short cut's return window is the lead margin (2 s)", {{{PathCut::route_gone, 2.0, 2.2}}, {}}, 3.9, 6.0,
       "it began 1.7 s after the default route came back: the rest of a cut transfer"},
      {"a minute-long cut: its window is capped at 20 s", {{{PathCut::route_gone, 2.0, 62.0}}, {}}, 83.0, 86.0, ""},
      {"the rest after a stall: TCP's successful retransmission opened it",
       {{}, {3.25, 3.75, 4.75, 6.75, 10.75}}, 11.3, 14.0,
       "it began 0.5 s after TCP timed out once: the rest of a stalled transfer"},
      {"a time-out long before the transfer", {{}, {2.0}}, 30.0, 35.0, ""},
      {"a cut long before the transfer", {{{PathCut::route_gone, 2.0, 3.0}}, {}}, 30.0, 35.0, ""},
      {"a time-out after the transfer was decided", {{}, {8.0}}, 1.0, 6.0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PathWatch w = watched(row.shape, row.end_s + 5.0);  // what came later changes nothing
    const auto d = w.disturbance(us(row.start_s), us(row.end_s));
    if (*row.reason == '\0') {
      EXPECT_FALSE(d.has_value()) << d->reason;
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->reason, row.reason);
    }
  }
}

TEST(PathWatch, TheCutGoingOnAndTheCounterBase) {
  PathWatch w;
  w.see_tcp_timeouts(0, 500);  // a base, not 500 time-outs
  w.see_attachment(0, PathCut::none);
  EXPECT_EQ(w.cut_now(), PathCut::none);
  w.see_attachment(us(1.0), PathCut::route_gone);
  EXPECT_EQ(w.cut_now(), PathCut::route_gone);
  w.see_attachment(us(1.1), PathCut::none);
  EXPECT_EQ(w.cut_now(), PathCut::none);
  EXPECT_FALSE(w.disturbance(us(5.0), us(6.0)).has_value()) << "nothing timed out, the cut ended 3.9 s before";
  w.see_tcp_timeouts(us(7.0), 10);  // another namespace's count, or a reset: a new base
  w.see_tcp_timeouts(us(7.1), 10);
  EXPECT_FALSE(w.disturbance(us(6.5), us(8.0)).has_value());
  w.see_tcp_timeouts(us(7.2), 12);
  EXPECT_EQ(w.disturbance(us(6.5), us(8.0))->reason, "TCP timed out 2 times (the path stopped answering)");
  w.reset();
  EXPECT_FALSE(w.disturbance(us(6.5), us(8.0)).has_value()) << "a new attachment starts clean";
}

// Memory stays bounded however often the path flaps: the newest cuts are kept.
TEST(PathWatch, KeepsTheNewestCutsOnly) {
  PathWatch w;
  for (int i = 0; i < 100; ++i) {
    w.see_attachment(us(10.0 * i), PathCut::route_gone);
    w.see_attachment(us(10.0 * i + 0.1), PathCut::none);
  }
  EXPECT_FALSE(w.disturbance(us(0.0), us(1.0)).has_value()) << "the first cut was let go";
  EXPECT_EQ(w.disturbance(us(989.0), us(991.0))->kind, DisturbanceKind::cut);
}

// The attachment a transfer ran on goes away: the link, the route, or its gateway.
TEST(PathWatch, TheLinkTheRouteOrTheGatewayGoingAwayIsACut) {
  const LineIdentity start{"aa:bb:cc:00:00:07", "11:22:33:44:55:66", "192.168.1.1", 7};
  struct Row {
    const char* name;
    LineIdentity now;
    bool carries;
    bool iface_given;
    PathCut cut;
  };
  const Row rows[] = {
      {"the same attachment", start, true, false, PathCut::none},
      {"the same route read without its keys (a read that never waits)", LineIdentity{"_", "_", "192.168.1.1", 7},
       true, false, PathCut::none},
      {"the link stopped carrying", start, false, false, PathCut::link_down},
      {"no default route left", LineIdentity{}, true, false, PathCut::route_gone},
      {"the route leads through another gateway",
       LineIdentity{"aa:bb:cc:00:00:07", "11:22:33:44:55:77", "192.168.1.254", 7}, true, false, PathCut::route_moved},
      {"the route left through another interface",
       LineIdentity{"aa:bb:cc:00:00:08", "11:22:33:44:55:66", "192.168.1.1", 8}, true, false, PathCut::route_moved},
      {"... which a given interface does not follow",
       LineIdentity{"aa:bb:cc:00:00:08", "11:22:33:44:55:66", "192.168.1.1", 8}, true, true, PathCut::none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(attachment_cut(start, row.now, row.carries, row.iface_given), row.cut) << to_string(row.cut);
  }
  EXPECT_EQ(no_reading_text("TCP timed out once (the path stopped answering)"),
            "epoch discarded, no reading: TCP timed out once (the path stopped answering)");
}

}  // namespace
}  // namespace lineest
