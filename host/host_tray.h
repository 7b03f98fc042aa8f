// The notification-area icon and its menu (an AppIndicator; without a tray host
// the program carries on without one).
#pragma once

#include <string>

// The icon's theme name (also the window's icon).
const char* TrayIconName();
// Adds the icon once; harmless when no tray host runs.
void AddTrayIcon();
// Removes the icon at tear-down.
void RemoveTrayIcon();
// Brings the menu's line values and the "Hide" item's state up to date.
void RefreshTrayMenu();

// Implemented by the window: the tray's click road. A hidden, minimised or
// fading-out widget is surfaced ("tray click"); a shown one is hidden.
void TrayClick();
// The full path of the running program, for the sign-in start entry.
void SetProgramPath(const std::string& path);
