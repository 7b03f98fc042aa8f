// The web view inside the host window: WebKitGTK showing the page from the app's
// own origin (teqo://app/), the page's window.chrome.webview on top of a WebKit
// script-message handler, and the host's posts to the page. GTK main thread only.
#pragma once

#include <string>

// Posts one message text (a JSON object) to the page. Dropped silently while there
// is no web view; a post before the page has loaded is lost.
void PostToPage(const std::string& json_text);

// True while the web view exists (pushes are no-ops otherwise).
bool WebViewExists();

// The UI source label reported in "config": "disk" until CreateWebView ran, then
// "embedded", "assets" or "assets:" + the overridden files.
const std::string& UiSourceLabelNow();

// Every message the page posts, as its JSON text; implemented by the dispatcher's glue.
void OnPageMessage(const std::string& json_text);
