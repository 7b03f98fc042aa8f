// The notification-area icon and its menu (an AppIndicator; without a tray host
// the program carries on without one).
#pragma once

#include <string>

// The icon's theme name (also the window's icon).
const char* TrayIconName();
// Adds the icon once. Without a session bus or a StatusNotifier host it writes
// one trace line; the window then keeps its taskbar entry and stays reachable by
// the socket's "activate" (a second start).
void AddTrayIcon();
// False once AddTrayIcon found no tray host.
bool TrayAvailable();
// Removes the icon at tear-down.
void RemoveTrayIcon();
// Brings the menu's line values and the "Hide" item's state up to date.
void RefreshTrayMenu();

// Implemented by the window: the tray's click road. A hidden, minimised or
// fading-out widget is surfaced ("tray click"); a shown one is hidden.
void TrayClick();
// The full path of the running program, for the sign-in start entry.
void SetProgramPath(const std::string& path);
