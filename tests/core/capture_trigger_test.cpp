/*
 * Checks how the rate that triggers a capture is derived, for each direction by itself, from the
 * user's setting and whatever is known of the line's capacity. direction_trigger turns one
 * direction's hints into a rate; capture_trigger does so for both, and capture_trigger_text names
 * the hint that decided. Rates are in bytes per second, and a hint of zero means unknown.
 */
#include "lineest/core/capture_trigger.h"

#include <gtest/gtest.h>

namespace lineest {
namespace {

constexpr double kMbit = 125000.0;
constexpr double kSetting = 8 * kMbit;

TEST(CaptureTrigger, FollowsWhatTheLineCarries) {
  struct Case {
    const char* name;
    CapacityHints hints;
    double want_Bps;
  };
  // The first known of line, ballpark, then link or held transfer decides: 0.4 of a line, half of
  // the others. An uplink's value counts whole, but half a slower link caps it: 0.4 / 2 = 0.2
  // beats 0.8. The result is then kept between 0.1 Mbit/s and the setting, so 0.15 / 2 = 0.075
  // rises to 0.1 and 0.4 * 100 = 40 falls to 8.
  const Case cases[] = {
      {"nothing known: the setting", {}, kSetting},
      {"a 3 Mbit/s committed line: 0.4 of it (a line that halves still fills past it)", {3 * kMbit, 0, 0}, 1.2 * kMbit},
      {"a 0.15 Mbit/s ballpark: never below 100 kbit/s", {0, 0.15 * kMbit, 0}, 0.1 * kMbit},
      {"a 100 Mbit/s line: the setting is the ceiling", {100 * kMbit, 0, 0}, kSetting},
      {"the committed line before the ballpark", {2 * kMbit, 40 * kMbit, 0}, 0.8 * kMbit},
      {"the ballpark before the link", {0, 1 * kMbit, 1250 * kMbit}, 0.5 * kMbit},
      {"a slow link alone", {0, 0, 6 * kMbit}, 3 * kMbit},
      {"a download with only the uplink known: the uplink's value", {0, 0, 1250 * kMbit, 0.8 * kMbit}, 0.8 * kMbit},
      {"... but never above half a slower link", {0, 0, 0.4 * kMbit, 0.8 * kMbit}, 0.2 * kMbit},
      {"... and a 10 Mbit/s uplink leaves the setting", {0, 0, 0, 10 * kMbit}, kSetting},
      {"its own ballpark comes first", {0, 3 * kMbit, 1250 * kMbit, 0.8 * kMbit}, 1.5 * kMbit},
      {"a held 2.8 Mbit/s transfer on a 100 Mbit/s link: half of it", {0, 0, 100 * kMbit, 0, 2.8 * kMbit}, 1.4 * kMbit},
      {"a held transfer alone", {0, 0, 0, 0, 0.76 * kMbit}, 0.38 * kMbit},
      {"... never above the uplink's value", {0, 0, 0, 0.5 * kMbit, 2.8 * kMbit}, 0.5 * kMbit},
      {"... a held 40 Mbit/s leaves the setting", {0, 0, 100 * kMbit, 0, 40 * kMbit}, kSetting},
      {"... and a ballpark comes first", {0, 2 * kMbit, 0, 0, 0.5 * kMbit}, 1 * kMbit},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(direction_trigger(kSetting, c.hints), c.want_Bps) << c.name;
  // A setting below the floor is the user's and stands; a zero setting stays off.
  EXPECT_DOUBLE_EQ(direction_trigger(0.05 * kMbit, {0.1 * kMbit, 0, 0}), 0.05 * kMbit);
  // Neither the known line nor the 0.1 Mbit/s floor may lift a setting of zero.
  EXPECT_DOUBLE_EQ(direction_trigger(0, {3 * kMbit, 0, 0}), 0);
}

TEST(CaptureTrigger, DirectionsAreIndependentAndTraced) {
  // Each direction has a different kind of hint, so a mix-up would show: 0.4 * 3 = 1.2 from the
  // line, 0.8 / 2 = 0.4 from the ballpark.
  const CapacityHints rx{3 * kMbit, 0, 0, 0};
  const CapacityHints tx{0, 0.8 * kMbit, 0};
  const CaptureTrigger t = capture_trigger(kSetting, rx, tx);
  EXPECT_DOUBLE_EQ(t.rx_Bps, 1.2 * kMbit);
  EXPECT_DOUBLE_EQ(t.tx_Bps, 0.4 * kMbit);
  EXPECT_DOUBLE_EQ(t.of(true), t.tx_Bps);
  EXPECT_EQ(capture_trigger_text(t, rx, tx), "capture trigger: rx 1.20 Mbit/s (line), tx 0.40 Mbit/s (ballpark)");
  const CapacityHints up_only{0, 0, 1250 * kMbit, 0.8 * kMbit};
  EXPECT_EQ(capture_trigger_text(capture_trigger(kSetting, up_only, tx), up_only, tx),
            "capture trigger: rx 0.80 Mbit/s (uplink), tx 0.40 Mbit/s (ballpark)");
  // Half the link would be 6.25 Mbit/s; the held transfers give the lower 1.4 and 0.38, so the
  // text must name them and not the link.
  const CapacityHints held_rx{0, 0, 12.5 * kMbit, 0, 2.8 * kMbit};
  const CapacityHints held_tx{0, 0, 12.5 * kMbit, 0, 0.76 * kMbit};
  EXPECT_EQ(capture_trigger_text(capture_trigger(kSetting, held_rx, held_tx), held_rx, held_tx),
            "capture trigger: rx 1.40 Mbit/s (transfer), tx 0.38 Mbit/s (transfer)");
}

}  // namespace
}  // namespace lineest
