// Placement arithmetic: fitting, anchored resizing, default position, saving.
#include "host/core/placement.h"

#include <algorithm>
#include <cstdint>

namespace {

// The minimum is applied before scaling, so it grows with the DPI: a wanted width of 100 at 144
// DPI is raised to 240 and becomes 360 pixels.
int SizePx(int size96, int min96, int dpi) { return MulDiv(std::max(size96, min96), dpi, kBaseDpi); }

// Steps shared by every fit once the size is known: keep the window inside the work
// area's right and bottom edges, then let its left and top edges win.
ScreenRect ClampInto(int left, int top, int width, int height, const ScreenRect& work) {
  if (left + width > work.right) left = work.right - width;
  if (top + height > work.bottom) top = work.bottom - height;
  // Last, so that a window larger than the work area keeps its top-left corner visible. With a
  // work area from 0 to 1000, left 100 and width 1200, left first moves to -200 and then back to
  // 0, and the window overhangs on the right.
  left = std::max(left, work.left);
  top = std::max(top, work.top);
  return ScreenRect{left, top, left + width, top + height};
}

}  // namespace

bool PlacementSizeValid(int w96, int h96) { return w96 >= kMinWindowW96 && h96 >= kMinWindowH96; }

int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  // Widened first, since the product of two ints can exceed 32 bits.
  const std::int64_t num = static_cast<std::int64_t>(a) * b;
  // Integer division truncates toward zero, so half the divisor is added to the magnitude and the
  // sign is put back afterwards. For -5 * 1 / 2: (5 + 1) / 2 = 3, returned as -3.
  const std::int64_t half = (c < 0 ? -static_cast<std::int64_t>(c) : c) / 2;
  const bool negative = (num < 0) != (c < 0);
  const std::int64_t abs_num = num < 0 ? -num : num;
  const std::int64_t abs_c = c < 0 ? -static_cast<std::int64_t>(c) : c;
  const std::int64_t q = (abs_num + half) / abs_c;
  return static_cast<int>(negative ? -q : q);
}

ScreenRect FitWindow(int left, int top, int w96, int h96, int dpi, const ScreenRect& monitor,
                     const ScreenRect& work_area) {
  // The monitor cap comes after the minimum, so on a monitor narrower than the scaled minimum the
  // monitor wins.
  const int width = std::min(SizePx(w96, kMinWindowW96, dpi), monitor.width());
  const int height = std::min(SizePx(h96, kMinWindowH96, dpi), work_area.height());
  return ClampInto(left, top, width, height, work_area);
}

ScreenRect ResizeAnchoredRect(const ScreenRect& current, int w96, int h96, const std::string& anchor,
                              int dpi, const ScreenRect& monitor, const ScreenRect& work_area) {
  const int width = std::min(SizePx(w96, kMinWindowW96, dpi), monitor.width());
  const int height = std::min(SizePx(h96, kMinWindowH96, dpi), work_area.height());
  const bool right_fixed = anchor == "tr" || anchor == "br";
  const bool bottom_fixed = anchor == "bl" || anchor == "br";
  // The size is settled first, then the free edge is derived from the fixed one: with "tr", a
  // right edge at 1000 and a new width of 300, left becomes 700. ClampInto may still move the
  // anchored corner to fit the work area.
  const int left = right_fixed ? current.right - width : current.left;
  const int top = bottom_fixed ? current.bottom - height : current.top;
  return ClampInto(left, top, width, height, work_area);
}

// At 144 DPI on a work area of 1920 x 1040 from 0, 0: width 570, height 345 and margin 18, so left
// is 1332 and top is 677.
ScreenRect DefaultPlacementRect(int dpi, const ScreenRect& work_area) {
  const int width = MulDiv(kDefaultWindowW96, dpi, kBaseDpi);
  const int height = MulDiv(kDefaultWindowH96, dpi, kBaseDpi);
  const int margin = MulDiv(kDefaultMargin96, dpi, kBaseDpi);
  const int left = work_area.right - margin - width;
  const int top = work_area.bottom - margin - height;
  return ScreenRect{left, top, left + width, top + height};
}

WindowPlacement PlacementFromRect(const ScreenRect& rect, int dpi) {
  // With a zero divisor MulDiv would return -1 for both sizes and the placement would be marked
  // invalid.
  if (dpi == 0) dpi = kBaseDpi;
  WindowPlacement p;
  p.x = rect.left;
  p.y = rect.top;
  // Undoes the scaling of SizePx: 570 pixels at 144 DPI are saved as 380. The validity test below
  // needs these converted sizes, because its minimums are in 96-DPI units.
  p.w = MulDiv(rect.width(), kBaseDpi, dpi);
  p.h = MulDiv(rect.height(), kBaseDpi, dpi);
  p.valid = PlacementSizeValid(p.w, p.h);
  return p;
}
