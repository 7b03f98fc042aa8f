// Fitting saved and requested window sizes onto a monitor's work area.
#include <gtest/gtest.h>

#include <vector>

#include "host/core/placement.h"

namespace {

// The four numbers are left, top, right and bottom edges, not a size. With the panel on the left
// the work area runs from 60 to 1920 and is 1860 wide.
const ScreenRect kFullHd{0, 0, 1920, 1080};
const ScreenRect kFullHdTaskbarBottom{0, 0, 1920, 1040};  // 40-px panel at the bottom
const ScreenRect kFullHdPanelLeft{60, 0, 1920, 1080};     // 60-px panel on the left

// The size is raised to the minimum, scaled from 96 DPI and cut; then the window is moved. Right
// and bottom are corrected before left and top, so the top-left corner wins a conflict. Off the
// corner, left becomes 1920 - 380 = 1540 and top 1040 - 230 = 810. At 144 DPI a width of 301 gives
// 451.5, rounded to 452.
TEST(Placement, FitTable) {
  struct Case {
    const char* why;
    int left, top, w96, h96, dpi;
    ScreenRect monitor, work, expect;
  };
  const std::vector<Case> cases = {
      {"fits as it is", 100, 100, 380, 230, 96, kFullHd, kFullHdTaskbarBottom, {100, 100, 480, 330}},
      {"too large: cut to monitor width and work-area height, moved to 0,0", 100, 100, 2000, 1200, 96,
       kFullHd, kFullHdTaskbarBottom, {0, 0, 1920, 1040}},
      {"monitor-wide window with a left panel keeps the monitor width from the work area's left", 0, 0,
       1920, 300, 96, kFullHd, kFullHdPanelLeft, {60, 0, 1980, 300}},
      {"below the minimum: raised to 240 x 44 first", 10, 10, 100, 10, 96, kFullHd, kFullHd,
       {10, 10, 250, 54}},
      {"off the bottom-right edge: pulled back in", 1800, 1000, 380, 230, 96, kFullHd, kFullHdTaskbarBottom,
       {1540, 810, 1920, 1040}},
      {"above and left of the work area: top-left corner wins", -500, -300, 380, 230, 96, kFullHd,
       kFullHdPanelLeft, {60, 0, 440, 230}},
      {"scale 2: sizes doubled", 0, 0, 380, 230, 192, {0, 0, 3840, 2160}, {0, 0, 3840, 2160},
       {0, 0, 760, 460}},
      {"150 %: 96-DPI size scaled with rounding", 0, 0, 301, 45, 144, {0, 0, 2880, 1620}, {0, 0, 2880, 1620},
       {0, 0, 452, 68}},
      {"second monitor to the right", 2000, 100, 380, 230, 96, {1920, 0, 3840, 1080}, {1920, 0, 3840, 1080},
       {2000, 100, 2380, 330}},
  };
  for (const Case& c : cases) {
    const ScreenRect r = FitWindow(c.left, c.top, c.w96, c.h96, c.dpi, c.monitor, c.work);
    EXPECT_EQ(r, c.expect) << c.why << ": got " << r.left << "," << r.top << " " << r.width() << "x"
                           << r.height();
  }
}

// The anchor names the corner that stays put while the size changes, and the work area is applied
// afterwards. For "tr" the right edge stays at 1380, so a width of 500 puts left at 880. For the
// last case the height is cut to 1040, and 830 - 1040 = -210 is then raised to 0.
TEST(Placement, ResizeAnchoredKeepsTheCorner) {
  const ScreenRect current{1000, 600, 1380, 830};
  struct Case { const char* anchor; int w, h; ScreenRect expect; };
  const std::vector<Case> cases = {
      {"tl", 600, 470, {1000, 570, 1600, 1040}},  // bottom would leave the work area: pulled up
      {"br", 380, 400, {1000, 430, 1380, 830}},   // grows upwards, bottom-right kept
      {"tr", 500, 230, {880, 600, 1380, 830}},
      {"bl", 500, 300, {1000, 530, 1500, 830}},
      {"xx", 380, 300, {1000, 600, 1380, 900}},   // unknown anchor is "tl"
      {"br", 380, 2000, {1000, 0, 1380, 1040}},   // taller than the work area: cut, top stays inside
  };
  for (const Case& c : cases) {
    const ScreenRect r = ResizeAnchoredRect(current, c.w, c.h, c.anchor, 96, kFullHd, kFullHdTaskbarBottom);
    EXPECT_EQ(r, c.expect) << c.anchor << " " << c.w << "x" << c.h << ": got " << r.left << "," << r.top
                           << " " << r.width() << "x" << r.height();
  }
}

TEST(Placement, DefaultAndSave) {
  // The default is 380 x 230 with a 12-pixel gap to the right and bottom of the work area: 1920 -
  // 12 - 380 = 1528 and 1040 - 12 - 230 = 798. At 192 DPI the gap doubles along with the size.
  EXPECT_EQ(DefaultPlacementRect(96, kFullHdTaskbarBottom), (ScreenRect{1528, 798, 1908, 1028}));
  EXPECT_EQ(DefaultPlacementRect(192, {0, 0, 3840, 2160}), (ScreenRect{3056, 1676, 3816, 2136}));

  // Saved at 150 %: position in device pixels, size in 96-DPI units.
  const WindowPlacement p = PlacementFromRect({300, 200, 300 + 570, 200 + 345}, 144);
  EXPECT_EQ(p.x, 300);
  EXPECT_EQ(p.y, 200);
  EXPECT_EQ(p.w, 380);
  EXPECT_EQ(p.h, 230);
  EXPECT_TRUE(p.valid);
  // ... and restored at 100 %: same position, same 96-DPI size.
  EXPECT_EQ(FitWindow(p.x, p.y, p.w, p.h, 96, kFullHd, kFullHd), (ScreenRect{300, 200, 680, 430}));

  // One pixel under the minimum width of 240 makes the placement invalid.
  EXPECT_FALSE(PlacementFromRect({0, 0, 239, 44}, 96).valid);
  EXPECT_EQ(PlacementFromRect({0, 0, 400, 100}, 0).w, 400) << "dpi 0 counts as 96";
}

// A zero divisor gives -1, which a caller cannot tell from a real result of -1.
TEST(Placement, MulDivRoundsHalvesAwayFromZero) {
  EXPECT_EQ(MulDiv(3, 1, 2), 2);
  EXPECT_EQ(MulDiv(-3, 1, 2), -2);
  EXPECT_EQ(MulDiv(5, 144, 96), 8);  // 7.5
  EXPECT_EQ(MulDiv(1, 1, 0), -1);
}

}  // namespace
