// The web view bridge as the window sees it: the hooks the program entry
// installs into the window (SetWindowHooks) before the widget runs.
#pragma once

#include "host/host_window.h"

WindowHooks WebViewBridgeHooks();
