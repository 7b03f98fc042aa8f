// Weak stand-ins for what the web view bridge provides. They let the window run on
// its own (no page, the estimator left to the bridge); the bridge's definitions
// replace them at link time.
#include "host/host_window.h"

#define TEQO_WEAK __attribute__((weak))

TEQO_WEAK void CreateWebView() {}
TEQO_WEAK void SetWebViewVisible(bool) {}
TEQO_WEAK void CloseWebView() {}
TEQO_WEAK void StartEstimator() {}
TEQO_WEAK void StartEstimatorFromWatchdog() {}
TEQO_WEAK void StopEstimator() {}
TEQO_WEAK void CancelEstimator() {}
TEQO_WEAK void HandUploadConsentToEstimator(bool) {}
TEQO_WEAK void PushShowScreen(const std::string&, const char*) {}
TEQO_WEAK void PushDpiChanged(double) {}
TEQO_WEAK void PushTraceCopied(const std::string&, int) {}
