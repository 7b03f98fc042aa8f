/*
 * Checks how the LAN noise floor is chosen for each direction, with index 0 for rx and 1 for tx. A
 * setting of 0 leaves the choice to the link speed, and a positive one is used up to a limit. The
 * resulting kbit/s figure also yields a byte count for the window, a short key and a warning text.
 */
#include "lineest/passive/lan_floor.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

TEST(LanNoiseFloor, AutomaticUserAndCappedFloors) {
  struct Row {
    const char* why;
    int setting_rx, setting_tx;
    double link_Bps, line_rx_Bps;
    int tier;
    int rx, tx;
    const char* key;
  };
  // The line of 2'500'000 B/s is 20000 kbit/s; at tier 3 it pulls the rx floor from 5000 down to
  // 2608, about 13% of it, and the key marks this with c. One set direction is enough for "user".
  const Row rows[] = {
      {"100 Mbit/s NIC", 0, 0, 12'500'000, 0, 0, 500, 100, "500/100/auto"},
      {"no link speed", 0, 0, 0, 0, 0, 5000, 1000, "5000/1000/auto"},
      {"tier 3 line caps", 0, 0, 0, 2'500'000, 3, 2608, 1000, "2608c/1000/auto"},
      {"tier 2 line leaves it", 0, 0, 0, 2'500'000, 2, 5000, 1000, "5000/1000/auto"},
      {"a setting of 1 is 1", 1, 0, 12'500'000, 0, 0, 1, 100, "1/100/user"},
      {"settings above the limits", 9000, 2000, 0, 0, 0, 5000, 1000, "5000/1000/user"},
  };
  for (const Row& r : rows) {
    LanFloorInput in;
    in.setting_kbit[0] = r.setting_rx;
    in.setting_kbit[1] = r.setting_tx;
    in.link_Bps[0] = in.link_Bps[1] = r.link_Bps;
    in.line_Bps[0] = r.line_rx_Bps;
    in.line_tier[0] = r.tier;
    in.seconds = 2;
    const LanFloor f = lan_noise_floor(in);
    EXPECT_EQ(f.kbit[0], r.rx) << r.why;
    EXPECT_EQ(f.kbit[1], r.tx) << r.why;
    EXPECT_EQ(f.key, r.key) << r.why;
    // 1 kbit/s is 125 bytes/s, so 500 kbit/s over 2 s allows 125000 bytes.
    EXPECT_EQ(f.bytes[0], static_cast<std::uint64_t>(r.rx * 125 * 2)) << r.why;
  }
}

TEST(LanNoiseFloor, WarningAndZeroDuration) {
  LanFloorInput in;
  // 4000 of 20000 kbit/s is 20%, beyond the 13% bar; tx has neither a setting nor a line to
  // compare.
  in.setting_kbit[0] = 4000;
  in.line_Bps[0] = 2'500'000;  // 20000 kbit/s, any tier
  in.seconds = 0;
  const LanFloor f = lan_noise_floor(in);
  EXPECT_TRUE(f.warn[0]);
  EXPECT_FALSE(f.warn[1]);
  EXPECT_EQ(f.bytes[0], 0u);
  EXPECT_EQ(lan_floor_line(f, true), "lan-floor: rx=4000 tx=1000 kbit/s (user-set)");
  EXPECT_EQ(lan_floor_warning(0, 4000, 2'500'000).rfind(
                "lan-floor: your download LAN noise floor (4000 kbit/s) is more than 13% of the known line (20000 "
                "kbit/s)",
                0),
            0u);
}

}  // namespace
}  // namespace lineest
