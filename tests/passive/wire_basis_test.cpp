// Wire bytes of a send counter that counts offload super-packets: one set of
// headers a super-packet is counted, the line carries one a segment.
#include <gtest/gtest.h>

#include "lineest/passive/counter_basis.h"

namespace lineest {
namespace {

PollSeries polls(const std::vector<std::pair<std::int64_t, std::int64_t>>& octets_pkts) {
  PollSeries s;
  std::int64_t t = 0;
  for (const auto& [o, p] : octets_pkts) {
    s.t_us.push_back(t += 1000);
    s.octets.push_back(o);
    s.pkts.push_back(p);
    s.late.push_back(0);
  }
  return s;
}

TEST(WireBasis, SuperPacketsGetTheHeadersOfTheirSegments) {
  struct Row {
    const char* why;
    std::int64_t octets, pkts, wire;
  };
  const Row rows[] = {
      {"two-segment super-packet", 66 + 2 * 1448, 1, 2 * 1514},
      {"44-segment super-packet", 66 + 44 * 1448, 1, 44 * 1514},
      {"two super-packets of three segments", 2 * (66 + 3 * 1448), 2, 6 * 1514},
      {"a short last segment still carries headers", 66 + 1448 + 100, 1, 1514 + 166},
      {"whole frames stay", 3 * 1514, 3, 3 * 1514},
      {"a frame and an ACK stay", 1514 + 66, 2, 1514 + 66},
      {"pure ACKs stay", 5 * 66, 5, 5 * 66},
      {"no packet counted: nothing to restore", 3028, 0, 3028},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const PollSeries wire = wire_basis_send_series(polls({{r.octets, r.pkts}}), 1500);
    EXPECT_EQ(wire.octets[0], r.wire);
  }
  // Times, packets and marks are untouched; the sum follows the polls.
  const PollSeries in = polls({{66 + 2 * 1448, 1}, {1514, 1}});
  const PollSeries out = wire_basis_send_series(in, 1500);
  EXPECT_EQ(out.t_us, in.t_us);
  EXPECT_EQ(out.pkts, in.pkts);
  EXPECT_EQ(series_octets(out), 3 * 1514);
  // A smaller MTU makes smaller segments.
  EXPECT_EQ(wire_basis_send_series(polls({{66 + 2 * 1348, 1}}), 1400).octets[0], 2 * 1414);
}

TEST(WireBasis, SuperPacketCounterIsTheBytesInPacketsAboveAFrame) {
  EXPECT_TRUE(counts_super_packets(polls({{66 + 2 * 1448, 1}, {1514, 1}}), 1500));
  EXPECT_FALSE(counts_super_packets(polls({{3 * 1514, 3}, {66, 1}}), 1500));
  EXPECT_FALSE(counts_super_packets(polls({{3028, 0}}), 1500));  // no packet: no mean
  EXPECT_FALSE(counts_super_packets(polls({{9000, 1}}), 9000));  // a jumbo frame on a jumbo link
  // An upload through a shallow queue: each data poll one super-packet of 8
  // segments, and as many polls of one 106-byte packet of its own. The mean
  // packet (under a frame) read the counter as whole frames and the upload
  // 3.5 % low.
  std::vector<std::pair<std::int64_t, std::int64_t>> mixed;
  for (int i = 0; i < 40; ++i) {
    mixed.push_back({66 + 8 * 1448, 1});
    for (int k = 0; k < 40; ++k) mixed.push_back({106, 1});
  }
  EXPECT_TRUE(counts_super_packets(polls(mixed), 1500));
  // A per-frame counter whose packet count lagged its octets in a few polls.
  std::vector<std::pair<std::int64_t, std::int64_t>> lagging(50, {2 * 1514, 2});
  lagging.push_back({2 * 1514, 1});
  EXPECT_FALSE(counts_super_packets(polls(lagging), 1500));
}

}  // namespace
}  // namespace lineest
