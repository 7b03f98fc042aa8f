// The widget window and the host services around it, and the seam to the web view
// bridge.
//
// One GTK main thread owns everything here: the window, its fade engine, the
// screen groups with their placements, the preference document of window.json, the
// tray and the timers. Other threads reach it only through PostToGui.
//
// The seam: the window is a GtkWindow (a GtkBin) into which the bridge adds its web
// view as the only child. The window calls the bridge through the functions of the
// second block below ("provided by the web view bridge"); this program carries weak
// do-nothing versions of them (host_bridge_defaults.cpp), so the window builds and
// runs headless-in-a-window before the bridge is linked in. The bridge calls the
// window through the first block.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "lineest/core/config.h"

// ---- provided by the window (host_window.cpp, placement, window.json, tray) ----

// The host window; null before it is created and after it is destroyed.
GtkWidget* HostWindow();

// True from the first step of the tear-down on: web view callbacks test it.
bool HostClosing();

// Runs fn on the GTK main thread. Safe from any thread. Closures still queued when
// the tear-down drains the queue are dropped unrun (with what they captured).
void PostToGui(std::function<void()> fn);

// Whether the web view should render now: the window is meant to be seen, the
// session is unlocked and the display is on.
bool WebViewShouldRender();

// Visibility and close road.
void ShowWindowFaded();
void HideWindowFaded();
void CloseHost();
void SurfaceWindow(const char* trigger);  // trigger may be null
void StartFullScreenTimer();
// "set-always-on-top": stores the flag, moves the window in or out of the keep-above
// band, starts or stops the full-screen check (showing a window hidden for a
// full-screen one again when switched off).
void SetAlwaysOnTop(bool on);

// The UI watchdog: StartEstimator stops it when "ui-ready" came first.
void StopUiWatchdog();

// Screen groups and placements (sizes in 96-DPI units, positions as noted).
const std::string& CurrentGroup();                  // "graphs" or "panel"
void SetCurrentGroup(const std::string& group);     // anything but "panel" is "graphs"
bool CurrentPlacementValid();
void ApplyGroupStyle();
void ApplyCurrentPlacement();                        // the current group's saved placement
void SavePlacement();
void MoveWindowTo(int w, int h, int x, int y, bool has_position);
void ResizeAnchored(int w, int h, const std::string& anchor);
void StartPlacementSaveTimer();                      // timer 1: 400 ms, one shot
// "drag-start": lets the window manager move the window with the pointer.
void BeginWindowDrag();

// The two groups' saved placements for the page's "config" message:
// {"graphs": PlacementToJson(graphs), "panel": PlacementToJson(panel)}.
nlohmann::json GeomJson();

// The preference document ("prefs" of window.json); replace it whole or change
// its "consent" member, then SaveWindowJson.
nlohmann::json& Prefs();
void SaveWindowJson();
// Hands UsageUploadAllowed(Prefs()) to the estimator (through the bridge).
void PassUsageConsent();

// Sign-in start, trace access, host trace lines, data folder.
void SetAutostart(bool on);
// Where the login start entry lives and what it starts ({"file", "program"}, the
// file with ~ for the home folder); null where no entry can be written.
nlohmann::json AutostartWhere();
void CopyTrace(const std::string& scope);  // answers through PushTraceCopied
void HostLog(const std::string& text);
std::string DataDir();

// The tray menu's line values (kbit/s, kbit/s, ms) from the newest sample; values
// of 0 or less read as unknown.
void SetTrayLineValues(double max_rx_kbps, double max_tx_kbps, double min_rtt_ms);

// The options the widget was started with; StartEstimator builds the estimator
// from them.
lineest::Config& HostConfig();

// ---- used by the program entry (main.cpp) ----

// The widget: window, tray, single instance, timers and the main loop; returns the
// process exit code. has_display is false when GTK found no display: the widget
// then runs without window and tray, and the UI watchdog starts the estimator.
int RunWidget(bool has_display);

// ---- provided by the web view bridge (weak defaults do nothing) ----

// Start-up: create the web view inside HostWindow(); it comes up asynchronously.
void CreateWebView();
// The window asks the web view to render or not (the controller's visibility).
void SetWebViewVisible(bool visible);
// Tear-down: release the web view.
void CloseWebView();
// The estimator: created on "ui-ready" or by the UI watchdog; stopped and deleted
// at tear-down; told to cancel by the close road; handed the upload consent.
void StartEstimator();
// The UI watchdog fired (no "ui-ready" in time): start headless, or say why not.
void StartEstimatorFromWatchdog();
void StopEstimator();
void CancelEstimator();
void HandUploadConsentToEstimator(bool allowed);
// Pushes to the page.
void PushShowScreen(const std::string& screen, const char* trigger);
void PushDpiChanged(double scale);
void PushTraceCopied(const std::string& scope, int lines);
