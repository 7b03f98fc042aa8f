// The user's consent record as the desktop host keeps it in window.json:
//   {"prefs": {"consent": {"licenseAccepted": true, ...}, ...}, ...}
// The estimator's own floods ask it at the point of use: no flood before the
// user accepted the terms. Anything that is not exactly a true
// "licenseAccepted" (no file, a broken file, another type) counts as not accepted.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lineest {

// window.json in the data directory (empty when there is none).
std::string window_json_path();

// The terms are accepted in a parsed window.json document.
bool terms_accepted_in(const nlohmann::json& window_doc);

// The terms are accepted in the file at path (read-only; a file that cannot be
// used is left where it is).
bool terms_accepted_at(const std::string& path);

}  // namespace lineest
