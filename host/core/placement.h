// Window placement arithmetic per screen group, free of any toolkit.
//
// A saved placement keeps the window's top-left corner in device pixels and its size
// in 96-DPI units (device pixels x 96 / dpi), so a widget saved on a scaled monitor
// comes back at the same apparent size elsewhere. Every size and position is fitted
// to the monitor: the width is limited by the monitor, the height by its work area
// (the monitor without panels), and the top-left corner always lies in the work area.
#pragma once

#include <string>

// Minimum and default window sizes and the default margin, 96-DPI units.
constexpr int kMinWindowW96 = 240;
constexpr int kMinWindowH96 = 44;
constexpr int kDefaultWindowW96 = 380;
constexpr int kDefaultWindowH96 = 230;
constexpr int kDefaultMargin96 = 12;
constexpr int kBaseDpi = 96;

struct WindowPlacement {
  int x = 0;  // left edge, device pixels
  int y = 0;  // top edge, device pixels
  int w = 0;  // width, 96-DPI units
  int h = 0;  // height, 96-DPI units
  bool valid = false;  // w >= 240 and h >= 44
};

bool PlacementSizeValid(int w96, int h96);

struct ScreenRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const ScreenRect&) const = default;
};

// a * b / c rounded to the nearest integer, halves away from zero; -1 when c is 0.
int MulDiv(int a, int b, int c);

// Fits a window of the wanted size (96-DPI units, raised to the minimum) with its
// top-left corner at left, top (device pixels) onto the monitor.
ScreenRect FitWindow(int left, int top, int w96, int h96, int dpi, const ScreenRect& monitor,
                     const ScreenRect& work_area);

// Resizes current to w96 by h96 keeping the corner named by anchor ("tl", "tr",
// "bl", "br"; anything else is "tl") fixed, then fits it as FitWindow does.
ScreenRect ResizeAnchoredRect(const ScreenRect& current, int w96, int h96, const std::string& anchor,
                              int dpi, const ScreenRect& monitor, const ScreenRect& work_area);

// The start-up default: 380 x 230 at the work area's bottom-right corner, 12 units in.
// Not clamped.
ScreenRect DefaultPlacementRect(int dpi, const ScreenRect& work_area);

// The placement to save for a window rectangle at dpi (96 when 0).
WindowPlacement PlacementFromRect(const ScreenRect& rect, int dpi);
