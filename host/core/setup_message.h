// The setup screen's "set-setup" record applied to the current settings, and the
// "setup" record sent back. Every key is read leniently with the current value as
// its fallback, so a missing or mistyped key keeps the current setting. Values are
// checked before they reach the estimator: numbers must be finite and inside the
// setup screen's ranges (else the current value stays), the LAN floors are rounded
// and clamped, and the flood sink must be an IPv4 literal inside the documentation
// ranges (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24), the only places a flood
// may go: no real host can be made a flood target from the page.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "lineest/core/setup.h"

// True for a dotted-quad IPv4 literal (no leading zeros, no blanks) in one of the
// three documentation /24 ranges.
bool IsDocumentationFloodHost(const std::string& text);

// The settings after a "set-setup" message's "setup" object (a non-object is
// treated as an empty one).
lineest::Setup ApplySetupMessage(const nlohmann::json& incoming, const lineest::Setup& current);

// The 31 settings keys as the "setup" message carries them.
nlohmann::json SetupRecordJson(const lineest::Setup& setup);
