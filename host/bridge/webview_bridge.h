// The web view inside the host window: WebKitGTK showing the page from the app's
// own origin (teqo://app/), the page's window.chrome.webview on top of a WebKit
// script-message handler, and the host's posts to the page. GTK main thread only.
//
// It sits above the window (host_window.h) and below the bridge's glue
// (bridge_glue.cpp), which hands it what to do with the page's messages.
#pragma once

#include <functional>
#include <string>

// Start-up: creates the web view inside HostWindow(); it comes up asynchronously.
// Every message the page posts reaches on_page_message as its JSON text.
void CreateWebView(std::function<void(const std::string& json_text)> on_page_message);
// The window asks the web view to render or not.
void SetWebViewVisible(bool visible);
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
