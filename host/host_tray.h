// The notification-area icon and its menu (an AppIndicator; without a tray host
// the program carries on without one).
#pragma once

// The icon's theme name (also the window's icon).
const char* TrayIconName();
// Adds the icon once; harmless when no tray host runs.
void AddTrayIcon();
// Removes the icon at tear-down.
void RemoveTrayIcon();
// Brings the menu's line values and the "Hide" item's state up to date.
void RefreshTrayMenu();
