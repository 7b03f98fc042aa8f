// Own bytes against the WAN meter over the span of the meter's own reads.
#include "lineest/gateway/wan_byte_span.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

constexpr double kFloor = 37500;  // 0.3 Mbit/s

TEST(WanByteSpan, LanExcessNeedsMoreThanOneMeterStepOfOwnBytes) {
  struct Case {
    const char* name;
    WanByteSpan span;
    bool lan;
  };
  const Case cases[] = {
      // An own upload of 1 MB/s over 3 s; the meter saw its bytes up to a 0.4 s queue late.
      {"own upload, queue still filling", {3, 1, 0, 3.0e6, 0, 2.6e6}, false},
      {"own upload, totals equal", {3, 1, 3e4, 3.0e6, 3e4, 3.0e6}, false},
      {"own download, meter one read behind", {2, 1, 2.0e6, 0, 1.1e6, 0}, false},
      // A copy to the NAS: the NIC moves 6 MB/s the gateway never sees.
      {"LAN copy", {3, 1, 18e6, 1e5, 2e5, 1e5}, true},
      {"LAN copy beside an upload", {3, 1, 0, 21e6, 0, 3e6}, true},
      // Small own traffic: the floor x span decides.
      {"0.2 Mbit/s nowhere to be seen", {4, 1, 1e5, 0, 0, 0}, false},
      {"1 Mbit/s nowhere to be seen", {4, 1, 5e5, 0, 0, 0}, true},
      {"no span", {0, 1, 18e6, 0, 0, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(own_bytes_exceed_wan(c.span, kFloor), c.lan) << c.name;
}

TEST(WanByteSpan, OwnHistoryInterpolatesFoldsWrapsAndRestarts) {
  OwnByteHistory h;
  // 1 MB/s sent, 0.1 MB/s received, read every 100 ms; the send counter wraps.
  std::uint32_t in = 0, out = 0xFFF00000u;
  for (int i = 0; i <= 40; ++i) {
    h.add(1000 + i * 100, in, out, true);
    in += 10000;
    out += 100000;
  }
  const auto b = h.bytes_between(1250, 3750);
  ASSERT_TRUE(b);
  EXPECT_NEAR(b->first, 250000, 1);
  EXPECT_NEAR(b->second, 2500000, 1);
  EXPECT_FALSE(h.bytes_between(500, 3000)) << "before the history";
  EXPECT_FALSE(h.bytes_between(2000, 6000)) << "after the history";
  EXPECT_FALSE(h.bytes_between(3000, 3000));
  // Reads 10 ms apart add nothing; a failed read starts over.
  h.add(5010, in, out, true);
  EXPECT_FALSE(h.bytes_between(4000, 5010));
  h.add(5100, 0, 0, false);
  h.add(5200, 7, 7, true);
  EXPECT_FALSE(h.bytes_between(4000, 5200));
  // A counter that went backwards (reset) starts over too.
  h.add(5300, 1000, 1000, true);
  h.add(5400, 0, 500, true);
  h.add(5500, 100, 600, true);
  const auto after = h.bytes_between(5400, 5500);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first, 100);
  EXPECT_FALSE(h.bytes_between(5300, 5500));
}

}  // namespace
}  // namespace lineest
