// The web view inside the host window: WebKitGTK showing the page from the app's
// own origin (teqo://app/), the page's window.chrome.webview on top of a WebKit
// script-message handler, and the host's posts to the page. GTK main thread only.
//
// It sits above the window (host_window.h) and below the bridge's glue
// (bridge_glue.cpp), which hands it what to do with the page's messages and
// with the page's visibility.
#pragma once

#include <functional>
#include <string>

// What the web view tells the glue: every message the page posts (its JSON
// text), and whether the page is shown (false also while a page being restored
// loads, true once it may show).
struct WebViewEvents {
  std::function<void(const std::string& json_text)> page_message;
  std::function<void(bool shown)> page_shown;
};

// Start-up: creates the web view inside HostWindow(); it comes up asynchronously.
void CreateWebView(WebViewEvents events);
// The window asks the web view to render or not. A web view that stays hidden
// for a while on the dashboard lets its web processes go; the next show loads
// the page again, holds it back until the page has been answered
// (RevealWebView()) and shows it.
void SetWebViewVisible(bool visible);
// The page was answered after a (re)load: shows it when the window should render.
void RevealWebView();
// Before the window grows (WindowHooks::paint_web_view_at): the web view takes
// w x h inside the window and painted runs once the page has been drawn at that
// size. False when no page is shown.
bool PaintWebViewAt(int w, int h, std::function<void()> painted);
// Before the window is shown (WindowHooks::paint_before_show): painted runs once
// the page has been answered and drawn in the window. False when there is no
// web view. A newer call replaces an older one; hiding drops it.
bool PaintBeforeShow(std::function<void()> painted);
// The web view follows the window's size again (WindowHooks::end_web_view_size).
void EndWebViewSize();
// Tear-down: release the web view.
void CloseWebView();

// Posts one message text (a JSON object) to the page. Dropped silently while there
// is no web view; a post before the page has loaded is lost.
void PostToPage(const std::string& json_text);

// True while the web view exists (pushes are no-ops otherwise).
bool WebViewExists();

// The UI source label reported in "config": "disk" until CreateWebView ran, then
// "embedded", "assets" or "assets:" + the overridden files.
const std::string& UiSourceLabelNow();
