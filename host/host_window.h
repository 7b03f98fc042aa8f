// The widget window and the host services around it.
//
// One GTK main thread owns everything here: the window, its fade engine, the
// screen groups with their placements, the preference document of window.json, the
// tray and the timers. Other threads reach it only through PostToGui.
//
// Direction: the window sits above the tray (host_tray.h, to which it hands the
// menu's actions) and below the web view bridge (host/bridge/). The window is a
// GtkWindow (a GtkBin) into which the bridge adds its web view as the only
// child; the bridge calls the window through the functions below, and the window
// reaches the bridge only through the WindowHooks the bridge installs with
// SetWindowHooks before RunWidget. Unset hooks do nothing, so the window also
// runs with no page at all.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "lineest/core/config.h"

// ---- provided by the window (host_window.cpp, placement, window.json) ----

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
void SavePlacement();
void MoveWindowTo(int w, int h, int x, int y, bool has_position);
void ResizeAnchored(int w, int h, const std::string& anchor);
// A group switch: the current group's saved placement, or w x h anchored at the
// bottom-right. One that grows the window lets the page paint at the new size
// first (WindowHooks::paint_web_view_at) and follows when it has, or after a
// few seconds at most.
void ApplyCurrentPlacement();
void ResizeForGroup(int w, int h);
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

// Sign-in start, trace access, host trace lines, data folder.
void SetAutostart(bool on);
// Where the login start entry lives and what it starts ({"file", "program"}, the
// file with ~ for the home folder); null where no entry can be written.
nlohmann::json AutostartWhere();
void CopyTrace(const std::string& scope);  // answers through the push_trace_copied hook
void HostLog(const std::string& text);
std::string DataDir();

// The options the widget was started with; StartEstimator builds the estimator
// from them.
lineest::Config& HostConfig();

// ---- what the window asks of the web view bridge above it ----

struct WindowHooks {
  // Start-up: create the web view inside HostWindow(); it comes up asynchronously.
  std::function<void()> create_web_view;
  // The web view should render or not (the controller's visibility).
  std::function<void(bool visible)> set_web_view_visible;
  // Tear-down: release the web view.
  std::function<void()> close_web_view;
  // Before the window grows: the web view takes w x h (GTK's units, as the
  // window's own size) inside the window, cut to it, and calls painted once the
  // page has been drawn at that size; it keeps that size until the window's size
  // changes. False when there is no page shown to paint: grow at once.
  std::function<bool(int w, int h, std::function<void()> painted)> paint_web_view_at;
  // A grow given up: the web view follows the window's size again.
  std::function<void()> end_web_view_size;
  // The window is being shown (mapped, not yet seen): painted runs once the
  // page has been answered and drawn in it. False when there is no page to wait
  // for: show at once.
  std::function<bool(std::function<void()> painted)> paint_before_show;
  // The UI watchdog fired (no "ui-ready" in time): start headless, or say why not.
  std::function<void()> start_estimator_from_watchdog;
  // The estimator: stopped and deleted at tear-down; told to cancel by the close
  // road.
  std::function<void()> stop_estimator;
  std::function<void()> cancel_estimator;
  // Pushes to the page ("show-screen" follows SurfaceWindow).
  std::function<void(const std::string& screen)> push_show_screen;
  std::function<void(double scale)> push_dpi_changed;
  std::function<void(const std::string& scope, int lines)> push_trace_copied;
};
void SetWindowHooks(WindowHooks hooks);

// ---- used by the program entry (main.cpp) ----

// The full path of the running program, for the sign-in start entry.
void SetProgramPath(const std::string& path);

// The widget: window, tray, single instance, timers and the main loop; returns the
// process exit code. has_display is false when GTK found no display: the widget
// then runs without window and tray, and the UI watchdog starts the estimator.
int RunWidget(bool has_display);
