// The notification-area icon and its menu (an AppIndicator; without a tray host
// the program carries on without one). The tray knows nothing of the window: the
// window hands it what each menu item does when it adds the icon.
#pragma once

#include <functional>
#include <string>

// What the menu's items do, and whether the widget is shown (for "Hide").
struct TrayActions {
  std::function<void()> toggle;          // the title item and the middle click: show or hide the widget
  std::function<void()> open_setup;
  std::function<void()> show_dashboard;
  std::function<void()> hide;
  std::function<void()> quit;
  std::function<bool()> window_shown;    // "Hide" is greyed while this is false
};

// The icon's theme name (also the window's icon).
const char* TrayIconName();
// Adds the icon once. Returns why no tray icon can show (no session bus, no
// StatusNotifier host), or "" when a tray host is there; the indicator is made
// in either case, so it shows itself when a tray host starts later.
std::string AddTrayIcon(TrayActions actions);
// False once AddTrayIcon found no tray host.
bool TrayAvailable();
// Removes the icon at tear-down.
void RemoveTrayIcon();
// Brings the menu's line values and the "Hide" item's state up to date.
void RefreshTrayMenu();
// The tray menu's line values (kbit/s, kbit/s, ms) from the newest sample; values
// of 0 or less read as unknown.
void SetTrayLineValues(double max_rx_kbps, double max_tx_kbps, double min_rtt_ms);
